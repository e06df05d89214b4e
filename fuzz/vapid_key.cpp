// The VAPID key reader: PEM text (label and base64 body) and the DER walk of SEC1 and PKCS#8
// keys behind it, fed both as PEM and as raw DER of either form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/push/webpush.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)tidewing::services::vapid_key_from_pem(input);
  (void)tidewing::services::read_sec1_private_key(input);
  (void)tidewing::services::read_pkcs8_private_key(input);
  return 0;
}
