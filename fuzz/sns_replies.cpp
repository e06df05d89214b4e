// libFuzzer target: the XML replies of Amazon SNS. The TopicArn reader takes any bytes, and a
// delivery to a topic and to phone numbers reads its CreateTopic and Publish replies from the
// input (fuzz/delivery.hpp: the first answer after the selector byte is the reader's input
// too).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "delivery.hpp"
#include "services/sms/sns.hpp"

namespace {

constexpr std::string_view kSnsUrls[] = {
    "sns://AKID/sec/us-east-1/%23alerts/news",
    "sns://AKID/sec/EU-West-2/%23alerts/alerts/123456789/15551234567",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)tidewing::services::sns_topic_arn(rest);
  fuzz_delivery::deliver(kSnsUrls[data[0] % std::size(kSnsUrls)], rest, false);
  return 0;
}
