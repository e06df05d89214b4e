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

class ResponseBodyMachine {
 public:
  // `limit` 0 means no limit; `requested_limit` only shapes the limit message.
  ResponseBodyMachine(const ResponseHead& head, std::uint64_t limit, std::uint64_t requested_limit,
                      ByteQueue receive);

  MachineAction<std::string> next_action();
  void handle(MachineEvent event);
  ByteQueue take_buffer() { return std::move(receive_); }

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
  std::optional<std::string> take_line();
  void fail(NotifyError error);
  bool over_limit(std::uint64_t more) const;

  State state_;
  std::uint64_t expected_ = 0;
  ByteQueue receive_;
  std::string body_;
  std::uint64_t limit_;
  std::uint64_t requested_limit_;
  std::optional<NotifyError> error_;
};

}  // namespace tidewing
