// libFuzzer target: the Matrix replies the client and its end-to-end encryption read:
// versions, well-known, login, alias and joined rooms, members, key upload, query and claim,
// sync and to-device events, media uploads. The first byte picks one of the ways a Matrix
// target is set up; the rest answers its requests in order (fuzz/delivery.hpp). The readers of
// stored and received key material are fed the answer bodies as JSON too.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "delivery.hpp"
#include "services/matrix/e2ee/devices.hpp"
#include "services/matrix/e2ee/megolm.hpp"
#include "services/matrix/e2ee/olm.hpp"

namespace {

constexpr std::string_view kMatrixUrls[] = {
    "matrixs://bot:Pa55@hs.example/!room:hs.example?e2ee=yes",
    "matrixs://bot:Pa55@hs.example/!room:hs.example?e2ee=yes&autoverify=yes",
    "matrixs://bot:Pa55@hs.example/%23alias:hs.example?discovery=yes",
    "matrixs://bot:Pa55@hs.example/?discovery=no",
    "matrixs://Tok3n@hs.example/!room:hs.example?e2ee=no&msgtype=notice",
    "matrix://bot:Pa55@hs.example:8008/!room:hs.example?v=2",
    "matrixs://bot:Pa55@hs.example/!a:hs.example/!b:hs.example?e2ee=yes&format=markdown",
    "matrixs://Tok3n@hs.example/%23alias:hs.example?e2ee=yes&discovery=yes",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  constexpr std::size_t kCount = std::size(kMatrixUrls);
  const std::size_t pick = data[0] % (2 * kCount);
  const std::string_view answers(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz_delivery::deliver(kMatrixUrls[pick % kCount], answers, pick >= kCount);

  for (const auto& answer : fuzz_delivery::parse_answers(answers)) {
    if (!answer) continue;
    const auto json = nlohmann::json::parse(answer->body, nullptr, false);
    if (json.is_discarded()) continue;
    namespace e2ee = tidewing::services::matrix::e2ee;
    (void)e2ee::room_device_map_from_json(json);
    (void)e2ee::olm_account_from_json(json);
    (void)e2ee::megolm_session_from_json(json, 1700000000.0);
  }
  return 0;
}
