// The byte stream under every protocol exchange: TCP, TLS or a Unix socket behind one
// interface, plus the two TLS facilities protocols need (STARTTLS and channel binding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/task.hpp"

namespace tidewing {

enum class IoErrorKind : std::uint8_t {
  Other,
  Interrupted,
  TimedOut,
  UnexpectedEof,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  WriteZero,
};

// An input/output failure of a stream. `message` is the system's text; when it is empty the
// kind's standard text is shown.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  std::string text() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

enum class ChannelBindingKind : std::uint8_t { TlsExporter = 0, TlsServerEndPoint = 1 };

// Used through an exclusive handle by one task at a time; each waiting operation completes
// before the next starts. The buffer and bytes stay borrowed until the operation completes.
class Transport {
 public:
  virtual ~Transport() = default;

  // Bytes placed at the start of `buffer` (at most its size; 0 at end of stream).
  virtual Task<IoResult<std::size_t>> read(std::span<char> buffer) = 0;
  // Succeeds once every byte is written.
  virtual Task<IoResult<void>> write(std::string_view bytes) = 0;
  virtual Task<IoResult<void>> flush() = 0;
  virtual Task<Result<void>> start_tls() = 0;
  virtual bool is_tls() const = 0;
  // Never fails: every problem gives none.
  virtual std::optional<std::string> channel_binding(ChannelBindingKind kind) = 0;
  // Fills the whole buffer; an early end of stream is "failed to fill whole buffer".
  virtual Task<IoResult<void>> read_exact(std::span<char> buffer);
};

using TransportBox = std::unique_ptr<Transport>;

// Lines a peer may send, CR LF included: room for an IRC line with IRCv3 tags (8,191 bytes of
// tags and 512 of message) twice over, and 32 times an SMTP reply line's 512 octets.
inline constexpr std::size_t kMaxLineBytes = 16384;

// The line framing of the line-based protocols: bytes go in as they are received, complete
// lines (up to LF, one CR before it dropped) come out from the front. Each byte is searched
// for LF once, however the lines arrive, and no more than a line's limit (plus the bytes of
// one append) is held: a longer line, complete or not, stops the reader.
class LineReader {
 public:
  explicit LineReader(std::size_t limit = kMaxLineBytes) : limit_(limit) {}

  // Adds received bytes; ignored once a line was too long.
  void append(std::string_view bytes);
  // The next complete line, invalid UTF-8 as U+FFFD; none when the bytes end inside a line
  // or the line at the front is longer than the limit (then too_long() tells).
  std::optional<std::string> next();
  bool too_long() const { return too_long_; }
  // "line longer than 16384 bytes"
  std::string too_long_text() const;
  // The bytes after the last line taken, which leave the reader (the protocol goes on
  // without lines).
  std::string take_rest();
  // What is buffered and not yet taken.
  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
  void clear();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // the front of what is not taken
  std::size_t scanned_ = 0;  // bytes before this hold no LF after start_
  std::size_t limit_;
  bool too_long_ = false;
};

}  // namespace tidewing
