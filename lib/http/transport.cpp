#include "http/transport.hpp"

#include "base/utf8.hpp"

namespace tidewing {

std::string IoError::text() const {
  if (!message.empty()) return message;
  switch (kind) {
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::ConnectionReset:
      return "connection reset";
    case IoErrorKind::ConnectionAborted:
      return "connection aborted";
    case IoErrorKind::BrokenPipe:
      return "broken pipe";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Other:
      break;
  }
  return "other error";
}

Task<IoResult<void>> Transport::read_exact(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = co_await read(buffer.subspan(filled));
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      co_return std::unexpected(std::move(n.error()));
    }
    if (*n == 0)
      co_return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    filled += *n;
  }
  co_return IoResult<void>{};
}

std::optional<std::string> next_line(std::string& buffer) {
  const auto lf = buffer.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  std::string_view line(buffer.data(), lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out = utf8::decode_lossy(line);
  buffer.erase(0, lf + 1);
  return out;
}

}  // namespace tidewing
