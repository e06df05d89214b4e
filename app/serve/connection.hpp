// One client connection and the HTTP/1 framing around Beast: reading each request's head under
// the request time-out, refusing framing a front proxy could read differently, reading the body
// under the body limit and the body budget, and writing the answers with Beast's serializer.
// What comes between the head and the answer is the request pipeline's; the loop over a
// connection's requests is the server's.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "http/platform.hpp"
#include "http/runtime/conn/io.hpp"
#include "serve/http.hpp"

namespace tidewing::app::serve {

struct Core;

// The part of the body budget a body without a declared length reserves, in bytes.
inline constexpr std::uint64_t kNoLengthReservation = 1048576;

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct Conn {
  explicit Conn(boost::asio::ip::tcp::socket s) : ex(s.get_executor()), stream(std::move(s)) {}
  boost::asio::any_io_executor ex;  // the worker loop the connection lives on
  runtime::AnyStream stream;
  boost::beast::flat_buffer buffer;  // read, not yet parsed
  std::optional<Parser> parser;      // of the request being served
  std::string remote;
  PlatformHandle platform;  // the loop's
  // Nothing of a next request has come (a stopping server closes the connection then): no
  // bytes wait in the buffer and the request being read has had none. Once its head is read,
  // the connection stays busy until the next request's parser takes over.
  bool idle() const { return buffer.size() == 0 && (!parser || !parser->got_some()); }
};

// The head of a request as the layers judge it. Its fields are Beast's, raw bytes.
struct Head {
  const boost::beast::http::fields* fields = nullptr;
  std::string method;
  std::string target;
  bool keep_alive = true;
  bool has_body = false;
  bool expect_continue = false;
  std::optional<std::uint64_t> content_length;
};

// The first field of that name (any case), its raw bytes.
std::optional<std::string_view> raw_header(const Head& head, std::string_view name);

// A request's answer as the connection writes it: the response, and whether the connection
// closes after it (the one place that says so; write_answer writes it as "Connection: close").
struct Answer {
  ApiResponse response;
  bool close = false;
};

// The body of the request being served, under the server's limit; each read under the request
// time-out. A body without a declared length reserved 1 MiB of the body budget; each further
// KiB read takes one more permit, counted in `charged`, and when none is left the answer is
// busy.
Task<std::expected<std::string, ApiResponse>> read_body(Core& core, std::shared_ptr<Conn> conn,
                                                        const Head& head, std::uint64_t& charged);

// The head of the next request on the connection, under one time-out from the wait for its
// first bytes; none when the connection is to close: the client left, went quiet or the read
// failed, or the head was malformed or its framing refused (400 or 501, written here).
Task<std::optional<Head>> next_head(Core& core, std::shared_ptr<Conn> conn);

// An answer on the wire: the content type, the length (or the chunked coding of a stream),
// the answer's own headers in their order and "Connection: close" when the connection ends
// after it; then the body, which is taken from `r`, unless the request was HEAD or the body
// is streamed (its chunks follow as they come). False when the write failed.
Task<bool> write_answer(Core& core, std::shared_ptr<Conn> conn, ApiResponse& r, bool head_only,
                        bool close);

// Writes bytes of our own (the chunks of a live stream) under the request time-out.
Task<bool> write_all(Core& core, std::shared_ptr<Conn> conn, std::string bytes);

}  // namespace tidewing::app::serve
