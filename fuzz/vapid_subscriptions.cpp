// The Vapid subscription file reader: any JSON text, in the single or the map form, with the
// endpoint checks and the browser key expansion behind it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/push/vapid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const nlohmann::json document = nlohmann::json::parse(input, nullptr, false);
  if (document.is_discarded()) return 0;
  (void)tidewing::services::read_vapid_subscription_file(document);
  return 0;
}
