/*
 * Supplies the parts of the stream layer that do not depend on a particular transport: error
 * texts, exact reads and line framing. The line reader keeps received bytes in one buffer with two
 * offsets, the front of what is not taken and the point already searched, where start_ never
 * passes scanned_.
 */
#include "http/transport.hpp"

#include <fmt/format.h>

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
      // An interrupted read is repeated; the bytes already placed stay, since filled is unchanged.
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      co_return std::unexpected(std::move(n.error()));
    }
    if (*n == 0)
      co_return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    filled += *n;
  }
  co_return IoResult<void>{};
}

void LineReader::append(std::string_view bytes) {
  if (too_long_) return;
  // Taken lines leave the front once they are at least half the buffer, so each byte moves
  // at most once more than it is appended.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    // Cannot wrap, because scanned_ is at least start_.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineReader::next() {
  if (too_long_) return std::nullopt;
  const auto lf = buffer_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = buffer_.size();
    if (buffer_.size() - start_ > limit_) too_long_ = true;
    return std::nullopt;
  }
  // The limit counts the line ending: with 16384, a line of 16382 bytes plus CR LF passes and one
  // of 16383 plus CR LF does not.
  if (lf + 1 - start_ > limit_) {
    too_long_ = true;
    return std::nullopt;
  }
  std::string_view line(buffer_.data() + start_, lf - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out = utf8::decode_lossy(line);
  start_ = scanned_ = lf + 1;
  return out;
}

std::string LineReader::too_long_text() const {
  return fmt::format("line longer than {} bytes", limit_);
}

std::string LineReader::take_rest() {
  // Copied before clear() empties the buffer and also lifts the too-long stop.
  std::string rest = buffer_.substr(start_);
  clear();
  return rest;
}

void LineReader::clear() {
  buffer_.clear();
  start_ = scanned_ = 0;
  too_long_ = false;
}

}  // namespace tidewing
