// The bytes the HTTP/1 client writes (request and CONNECT heads) and the two machines that
// read what comes back: the response head and the response body. Both are protocol machines
// run by run_exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "http/byte_queue.hpp"
#include "http/machine.hpp"
#include "http/proxy.hpp"
#include "http/request.hpp"
#include "http/request_url.hpp"

namespace tidewing {

// The largest head, and the longest chunk-framing line, buffered before giving up.
inline constexpr std::size_t kMaxHeadBytes = 65536;
// The body is never reserved beyond this, whatever length is announced.
inline constexpr std::size_t kMaxBodyReserve = 1048576;

enum class BodyFraming : std::uint8_t { None, Length, Chunked, UntilClose };

struct ResponseHead {
  std::uint16_t status = 0;
  bool http10 = false;
  HeaderList headers;  // names trimmed and lower-cased, values trimmed, duplicates kept
  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;
  bool close = false;
};

// Every name a token, every value free of NUL, CR and LF; the message names the first fault.
std::expected<void, std::string> validate_request_headers(const HeaderList& headers);

// `proxy` only for an http URL sent through a proxy (absolute-form target).
std::string write_request_head(std::string_view user_agent, HttpMethod method,
                               const RequestUrl& url, const HeaderList& headers,
                               std::string_view body, const ProxyServer* proxy);
// What the client writes for one request: the headers validated first (a failure is the
// TransportTransient "bad request: {}"), then the head, with a body of at most 16,384 bytes
// in the same buffer and a larger one as a second buffer. The one way the client produces
// request bytes, so no unchecked header reaches the wire.
Result<std::vector<std::string>> request_writes(std::string_view user_agent, HttpMethod method,
                                                const RequestUrl& url, const HeaderList& headers,
                                                std::string_view body, const ProxyServer* proxy);
inline constexpr std::size_t kInlineBodyMax = 16384;

std::string connect_head(const RequestUrl& target, const ProxyServer& proxy);

NotifyError io_error_context(const IoError& error, std::string_view label);
NotifyError body_limit_error(std::uint64_t limit, std::uint64_t requested_limit);

namespace head_outcome {
struct Closed {};  // the peer closed before sending any byte of a response
struct WriteFailed {
  IoError error;
};
}  // namespace head_outcome

using HeadOutcome = std::variant<ResponseHead, head_outcome::Closed, head_outcome::WriteFailed>;

class ResponseHeadMachine {
 public:
  ResponseHeadMachine(std::vector<std::string> writes, ByteQueue receive, HttpMethod method);

  MachineAction<HeadOutcome> next_action();
  void handle(MachineEvent event);
  // The bytes after the head (the start of the body, or of the next response).
  ByteQueue take_buffer() { return std::move(receive_); }

 private:
  bool parse_head(std::string_view head);  // false when an error was stored

  std::vector<std::string> writes_;
  std::size_t next_write_ = 0;
  ByteQueue receive_;
  std::size_t scanned_ = 0;  // bytes of receive_ already searched for the end of the head
  HttpMethod method_;
  std::optional<Result<HeadOutcome>> result_;
};

// Reads one body. `limit` 0 means no limit; `requested_limit` only shapes the limit message.
// With a `keep` (0: none) below the limit, a longer body is cut to its first `keep` bytes
// instead of failing: the machine ends as soon as it holds them, and cut() tells that the
// rest is unread. With a `budget`, every byte kept is taken from it (a body it cannot hold
// fails) and given back when the machine is dropped. Trailers are bounded like a head.
class ResponseBodyMachine {
 public:
  ResponseBodyMachine(const ResponseHead& head, std::uint64_t limit, std::uint64_t requested_limit,
                      ByteQueue receive, std::uint64_t keep = 0, ReplyBudget* budget = nullptr);
  ~ResponseBodyMachine();
  ResponseBodyMachine(const ResponseBodyMachine&) = delete;
  ResponseBodyMachine& operator=(const ResponseBodyMachine&) = delete;

  MachineAction<std::string> next_action();
  void handle(MachineEvent event);
  ByteQueue take_buffer() { return std::move(receive_); }
  // The body was cut at the keep: the connection holds unread bytes.
  bool cut() const { return cut_; }

 private:
  enum class State : std::uint8_t {
    Length,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailers,
    UntilClose,
    Done
  };
  // One CRLF-ended line from the buffer; none when more bytes are needed (or on an error).
  // Each byte is searched once, however many reads a line takes.
  std::optional<std::string> take_line();
  void fail(NotifyError error);
  bool over_limit(std::uint64_t more) const;
  // Moves up to `bytes` of the current length or chunk (all of them until the close) into the
  // body, as far as the keep and the budget allow; the count moved.
  std::size_t add(std::string_view bytes);
  // Ends the machine with the body it holds when the keep is reached and more is coming.
  bool cut_at_keep();

  State state_;
  std::uint64_t expected_ = 0;
  ByteQueue receive_;
  std::size_t line_scanned_ = 0;  // bytes of receive_ already searched for the line's end
  std::uint64_t trailer_bytes_ = 0;
  std::string body_;
  std::uint64_t limit_;
  std::uint64_t requested_limit_;
  std::uint64_t keep_;
  bool cut_ = false;
  ReplyBudget* budget_;
  std::uint64_t charged_ = 0;
  std::optional<NotifyError> error_;
};

}  // namespace tidewing
