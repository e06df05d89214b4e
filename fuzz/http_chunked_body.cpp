// Feeds arbitrary bytes to the chunked body reader with a small limit, whole and in pieces
// whose sizes come from the input, and checks that both deliveries end the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/wire.hpp"

namespace {

using namespace tidewing;

std::string outcome(std::string_view bytes, std::size_t piece, std::uint64_t limit) {
  ResponseHead head;
  head.status = 200;
  head.framing = BodyFraming::Chunked;
  ResponseBodyMachine m(head, limit, limit, ByteQueue());
  std::size_t pos = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto a = m.next_action();
    if (std::holds_alternative<action::Read>(a)) {
      const std::size_t n = std::min(piece, bytes.size() - pos);
      m.handle(event::Data{bytes.substr(pos, n)});
      pos += n;
      continue;
    }
    auto* done = std::get_if<action::Done<std::string>>(&a);
    if (!done) std::abort();  // a body machine only reads
    if (!done->result) return "error " + done->result.error().display();
    if (limit && done->result->size() > limit) std::abort();
    return "body " + *done->result + "#" + m.take_buffer().take() + std::string(bytes.substr(pos));
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = (data[0] % 13) + 1;
  const std::uint64_t limit = data[1] < 128 ? data[1] * 4u : 0;  // 0: no limit
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (outcome(bytes, bytes.size() + 1, limit) != outcome(bytes, piece, limit)) std::abort();
  return 0;
}
