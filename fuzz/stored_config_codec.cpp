// libFuzzer target: the stored-configuration reader against zlib. Whenever zlib inflates every
// gzip member of the input, within the reader's 16 MiB cap and with nothing after the last
// member, and the text is UTF-8, the reader gives the same text. Whatever the reader gives is
// UTF-8 within the cap, and writing it again reads back the same.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "serve/codec.hpp"

namespace serve = tidewing::app::serve;

namespace {

std::optional<std::string> zlib_members(std::string_view in) {
  std::string out;
  std::size_t pos = 0;
  char buffer[1 << 16];
  while (pos < in.size()) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
    z.avail_in = static_cast<uInt>(in.size() - pos);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
      if (out.size() > serve::kMaxStoredText) rc = Z_DATA_ERROR;
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0))
        rc = Z_DATA_ERROR;
    }
    pos = in.size() - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto ours = serve::decode_stored_config(in);
  if (ours) {
    if (ours->size() > serve::kMaxStoredText || !tidewing::utf8::is_valid(*ours)) std::abort();
    if (serve::decode_stored_config(serve::encode_stored_config(*ours)) != ours) std::abort();
  }
  const auto theirs = zlib_members(in);
  if (theirs && tidewing::utf8::is_valid(*theirs) && ours != theirs) std::abort();
  return 0;
}
