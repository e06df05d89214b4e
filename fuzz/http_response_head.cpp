// Feeds arbitrary bytes to the response head machine, whole and in pieces whose sizes come
// from the input itself, and checks that both deliveries end the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/wire.hpp"

namespace {

using namespace tidewing;

std::string outcome(std::string_view bytes, std::size_t piece, HttpMethod method) {
  ResponseHeadMachine m({"GET / HTTP/1.1\r\n\r\n"}, ByteQueue(), method);
  std::size_t pos = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto a = m.next_action();
    if (std::holds_alternative<action::Write>(a)) continue;
    if (std::holds_alternative<action::Read>(a)) {
      const std::size_t n = std::min(piece, bytes.size() - pos);
      m.handle(event::Data{bytes.substr(pos, n)});
      pos += n;
      continue;
    }
    auto& done = std::get<action::Done<HeadOutcome>>(a);
    if (!done.result) return "error " + done.result.error().display();
    if (auto* h = std::get_if<ResponseHead>(&*done.result)) {
      std::string s = std::to_string(h->status) + " " + std::to_string(int(h->framing)) + " " +
                      std::to_string(h->content_length) + (h->close ? " close" : "");
      for (const auto& [n, v] : h->headers) s += "|" + n + "=" + v;
      return s + "#" + m.take_buffer().take() + std::string(bytes.substr(pos));
    }
    return "closed";
  }
  std::abort();  // the machine never finished
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = (data[0] % 17) + 1;
  const HttpMethod method = (data[0] & 0x80) ? HttpMethod::Head : HttpMethod::Get;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = outcome(bytes, bytes.size() + 1, method);
  const std::string pieces = outcome(bytes, piece, method);
  if (whole != pieces) std::abort();
  return 0;
}
