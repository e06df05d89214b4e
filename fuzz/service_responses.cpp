// libFuzzer target: every kind's response handlers. The first byte picks a target URL from the
// table of every kind (and whether the notification carries a file); the rest answers each HTTP
// request of its delivery with a status, headers and body (fuzz/delivery.hpp). Whatever a server
// answers, the delivery ends without a crash, a hang or requests without end.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "delivery.hpp"
#include "service_urls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  constexpr std::size_t kCount = std::size(fuzz_service_urls::kServiceUrls);
  const std::size_t pick = (std::size_t(data[0]) << 8 | data[1]) % (2 * kCount);
  const std::string_view answers(reinterpret_cast<const char*>(data) + 2, size - 2);
  fuzz_delivery::deliver(fuzz_service_urls::kServiceUrls[pick % kCount], answers, pick >= kCount);
  return 0;
}
