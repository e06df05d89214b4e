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

// Takes one complete line (up to LF, one CR before it dropped) from the front of `buffer`;
// none when the buffer holds no LF. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> next_line(std::string& buffer);

}  // namespace tidewing
