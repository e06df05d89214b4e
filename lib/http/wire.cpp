/*
 * Writes HTTP/1.x requests and reads responses without touching a socket. The two response
 * machines are driven by a caller that asks next_action() what to do, performs the write or read,
 * and reports the outcome through handle() until the action is Done. The head machine sends the
 * prepared writes, then buffers bytes up to the blank line and decides how the body is framed. The
 * body machine starts from that head and from bytes already received, and collects the body under
 * a size limit, an optional cut length and an optional shared memory budget.
 */
#include "http/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/digest.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"

namespace tidewing {

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A name as a quoted literal: quotes and backslashes escaped, control characters spelled out.
std::string quoted_literal(std::string_view raw) {
  // Invalid bytes are replaced first, so the loop below steps through valid UTF-8.
  const std::string text = utf8::decode_lossy(raw);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(text, start, pos - start);
    }
  }
  out += '"';
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return header_name_equals(h.first, name); });
}

std::string basic_credentials(const std::optional<std::string>& user, std::string_view password) {
  // A missing user still leaves the colon, giving ":password".
  std::string plain = user.value_or("");
  plain += ':';
  plain += password;
  return base64_encode(plain);
}

std::string host_for_authority(const std::string& host) {
  // A colon marks an IPv6 address, which needs brackets to keep it apart from a port: "::1"
  // becomes "[::1]".
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

NotifyError bad_response(std::string_view what) {
  return NotifyError::transport_unknown(fmt::format("bad response: {}", what));
}

// Calls `each` with every comma-separated, trimmed item of the values of headers `name`.
template <class F>
void for_each_token(const HeaderList& headers, std::string_view name, F&& each) {
  for (const auto& [n, v] : headers) {
    // An exact comparison, which works because parse_head lowercases the names and callers pass
    // lowercase. Empty items are passed on too: "a,,b" gives three calls.
    if (n != name) continue;
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      each(utf8::trim_ascii(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Must run before the head is written, since write_request_head copies names and values as they
// are. All names are checked before the first value, so a bad name is the one reported when both
// occur.
std::expected<void, std::string> validate_request_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        }))
      return std::unexpected("invalid header name " + quoted_literal(name));
  }
  for (const auto& [name, value] : headers) {
    // A CR or LF would end the header line early and let the value add lines of its own. The
    // explicit length of 3 keeps the leading NUL in the search set.
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return std::unexpected("invalid value for header " + name);
  }
  return {};
}

// The caller's headers take precedence: Host, User-Agent, Accept and both authorization headers
// are filled in only where the list lacks them. The body is used here for its size alone;
// request_writes adds its bytes.
std::string write_request_head(std::string_view user_agent, HttpMethod method,
                               const RequestUrl& url, const HeaderList& headers,
                               std::string_view body, const ProxyServer* proxy) {
  std::string out;
  out.reserve(std::min<std::size_t>(body.size(), 16384) + 256);
  out += method_text(method);
  out += ' ';
  if (proxy) {
    out += "http://";
    out += format_authority(url);
  }
  out += url.path_and_query;
  out += " HTTP/1.1\r\n";
  if (!has_header(headers, "host")) {
    out += "Host: ";
    out += format_authority(url);
    out += "\r\n";
  }
  for (const auto& [name, value] : headers) {
    // The caller's framing headers are dropped because the length is computed from the real body
    // below; two differing statements would leave the message end unclear.
    if (header_name_equals(name, "content-length") || header_name_equals(name, "transfer-encoding"))
      continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!has_header(headers, "user-agent")) {
    out += "User-Agent: ";
    out += user_agent;
    out += "\r\n";
  }
  if (!has_header(headers, "accept")) out += "Accept: */*\r\n";
  if (url.user && !has_header(headers, "authorization")) {
    out += "Authorization: Basic ";
    out += basic_credentials(url.user, url.password);
    out += "\r\n";
  }
  if (proxy && proxy->authorization && !has_header(headers, "proxy-authorization")) {
    out += "Proxy-Authorization: ";
    out += *proxy->authorization;
    out += "\r\n";
  }
  // A POST, PUT or PATCH with an empty body still says "Content-Length: 0", while an empty GET
  // sends no length.
  if (!body.empty() || method == HttpMethod::Post || method == HttpMethod::Put ||
      method == HttpMethod::Patch)
    out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  return out;
}

Result<std::vector<std::string>> request_writes(std::string_view user_agent, HttpMethod method,
                                                const RequestUrl& url, const HeaderList& headers,
                                                std::string_view body, const ProxyServer* proxy) {
  if (auto valid = validate_request_headers(headers); !valid)
    return std::unexpected(NotifyError::transient("bad request: " + valid.error()));
  std::vector<std::string> writes;
  writes.push_back(write_request_head(user_agent, method, url, headers, body, proxy));
  // A small body joins the head in one write; a larger one becomes a second write, which the head
  // machine sends after the first.
  if (body.size() <= kInlineBodyMax)
    writes.front() += body;
  else
    writes.emplace_back(body);
  return writes;
}

std::string connect_head(const RequestUrl& target, const ProxyServer& proxy) {
  // The port is always spelled out, as in "example.com:443" or "[::1]:443", and the same text
  // serves as target and Host.
  const std::string authority = fmt::format("{}:{}", host_for_authority(target.host), target.port);
  std::string out = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
  if (proxy.authorization) out += fmt::format("Proxy-Authorization: {}\r\n", *proxy.authorization);
  out += "\r\n";
  return out;
}

NotifyError io_error_context(const IoError& error, std::string_view label) {
  // A timeout names only the label; the system's own text is left out.
  if (error.kind == IoErrorKind::TimedOut)
    return NotifyError::transport_unknown(fmt::format("timed out ({})", label));
  return NotifyError::transport_unknown(fmt::format("{}: {}", label, error.text()));
}

// Shows the requested limit when there is one, even if the limit in force is a different number.
NotifyError body_limit_error(std::uint64_t limit, std::uint64_t requested_limit) {
  return NotifyError::transient(fmt::format("the response body is larger than request limit: {}",
                                            requested_limit != 0 ? requested_limit : limit));
}

// ---- response head ----

ResponseHeadMachine::ResponseHeadMachine(std::vector<std::string> writes, ByteQueue receive,
                                         HttpMethod method)
    : writes_(std::move(writes)), receive_(std::move(receive)), method_(method) {}

// Hands out the pending writes one per call, then asks for reads until a result exists. The result
// is moved out with Done, so it can be taken once.
MachineAction<HeadOutcome> ResponseHeadMachine::next_action() {
  if (next_write_ < writes_.size()) return action::Write{std::move(writes_[next_write_++])};
  while (!result_) {
    const std::string_view buffered = receive_.view();
    // The end marker is four bytes long, so fewer cannot hold it.
    if (buffered.size() <= 3) return action::Read{};
    // Resume the search a few bytes before where the last one stopped: the end marker may
    // straddle two reads.
    const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    // After 100 searched bytes the search resumes at offset 97, which finds a marker whose first
    // three bytes were the last ones received.
    const auto end = buffered.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
      scanned_ = buffered.size();
      if (buffered.size() > kMaxHeadBytes) {
        result_ = std::unexpected(NotifyError::transport_unknown("the response head is too large"));
        break;
      }
      return action::Read{};
    }
    const std::size_t head_len = end + 4;
    // True means an interim response was read and another head must follow, so the loop searches
    // again from the front of the queue.
    const bool keep_going = parse_head(buffered.substr(0, head_len));
    // The parsed head holds copies, so its bytes can go now. Whatever follows the blank line stays
    // queued.
    receive_.consume(head_len);
    scanned_ = 0;
    if (!keep_going) break;
  }
  return action::Done<HeadOutcome>{std::move(*result_)};
}

// Returns true only for an interim head to skip; otherwise result_ is set, to a head or to an
// error, and it returns false.
bool ResponseHeadMachine::parse_head(std::string_view raw) {
  std::string decoded;
  std::string_view head = raw;
  if (!all_ascii(raw)) {
    // Replacement characters can change the length, so parsing uses the size of the decoded text
    // while the caller consumes the raw length.
    decoded = utf8::decode_lossy(raw);
    head = decoded;
  }
  auto fail = [&](std::string_view what) {
    result_ = std::unexpected(bad_response(what));
    return false;
  };
  // The status line.
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  std::string_view words = status_line;
  auto next_word = [&]() {
    while (!words.empty() && is_space(words.front())) words.remove_prefix(1);
    std::size_t n = 0;
    while (n < words.size() && !is_space(words[n])) ++n;
    std::string_view w = words.substr(0, n);
    words.remove_prefix(n);
    return w;
  };
  const std::string_view version = next_word();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail("not HTTP/1.x");
  std::string_view code = next_word();
  // One leading plus is tolerated: "+200" reads as 200.
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  auto status = parse_radix_int(code, 10);
  if (!status || *status < 100 || *status > 999) return fail("status");

  ResponseHead out;
  // Each header line ends in LF, so the count of LFs is enough room for all headers.
  out.headers.reserve(static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')));
  out.status = static_cast<std::uint16_t>(*status);
  out.http10 = version == "HTTP/1.0";
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view line = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    // A folded continuation line is skipped, not joined to the header before it. The blank line at
    // the end is skipped here as well.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("header");
    std::string name(utf8::trim_ascii(line.substr(0, colon)));
    // The lookups below compare names exactly and depend on this.
    for (char& c : name) c = utf8::ascii_lower(c);
    out.headers.emplace_back(std::move(name),
                             std::string(utf8::trim_ascii(line.substr(colon + 1))));
  }

  std::optional<std::uint64_t> length;
  bool bad_length = false, conflicting = false;
  // Repeated lengths must agree, whether in one header or several: "5, 5" is 5, "5, 6" is a
  // conflict. An unreadable first item is a bad length, an unreadable later one a conflict.
  for_each_token(out.headers, "content-length", [&](std::string_view part) {
    if (bad_length || conflicting) return;
    auto n = parse_radix_int(part, 10);
    if (!length) {
      if (!n)
        bad_length = true;
      else
        length = n;
    } else if (!n || *n != *length) {
      conflicting = true;
    }
  });
  if (bad_length) return fail("content-length");
  if (conflicting) return fail("conflicting content-length");

  bool close_token = false, keep_alive = false;
  for_each_token(out.headers, "connection", [&](std::string_view token) {
    if (utf8::iequals(token, "close")) close_token = true;
    if (utf8::iequals(token, "keep-alive")) keep_alive = true;
  });
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless told to keep alive. A close
  // token wins when both are present.
  out.close = close_token || (out.http10 && !keep_alive);

  std::optional<std::string_view> last_coding;
  for_each_token(out.headers, "transfer-encoding",
                 [&](std::string_view token) { last_coding = token; });
  // Only the last coding counts: "gzip, chunked" is chunked, "chunked, gzip" is not.
  const bool chunked = last_coding && utf8::iequals(*last_coding, "chunked");

  // The order matters. A HEAD reply and the statuses 1xx, 204 and 304 have no body whatever their
  // headers say, and chunked coding overrides a Content-Length. With neither, the body runs until
  // the connection closes.
  if (method_ == HttpMethod::Head || out.status == 204 || out.status == 304 ||
      (out.status >= 100 && out.status <= 199)) {
    out.framing = BodyFraming::None;
  } else if (chunked) {
    out.framing = BodyFraming::Chunked;
  } else if (length) {
    out.framing = BodyFraming::Length;
    out.content_length = *length;
  } else {
    out.framing = BodyFraming::UntilClose;
  }
  // 101 is final because the connection changes protocol after it, so no further HTTP head
  // follows.
  if (out.status >= 100 && out.status <= 199 && out.status != 101) return true;  // interim
  // The declared length is kept even without length framing, so a HEAD reply with "Content-Length:
  // 500" still reports 500.
  if (length) out.content_length = *length;
  result_ = HeadOutcome(std::move(out));
  return false;
}

void ResponseHeadMachine::handle(MachineEvent event) {
  if (result_) return;
  std::visit(overloaded{
                 [&](event::Data& d) {
                   // Empty data means end of stream. With nothing buffered that is the separate
                   // Closed outcome, not an error; with part of a head buffered the response was
                   // cut off.
                   if (!d.bytes.empty()) {
                     receive_.append(d.bytes);
                   } else if (receive_.empty()) {
                     result_ = HeadOutcome(head_outcome::Closed{});
                   } else {
                     result_ = std::unexpected(
                         NotifyError::transport_unknown("connection closed mid-response"));
                   }
                 },
                 [&](event::ReadFailed& f) {
                   const auto k = f.error.kind;
                   // A dropped connection with nothing buffered counts as Closed, like a plain end
                   // of stream. Other failures, or a partial head, become errors.
                   if (receive_.empty() &&
                       (k == IoErrorKind::ConnectionReset || k == IoErrorKind::ConnectionAborted ||
                        k == IoErrorKind::BrokenPipe || k == IoErrorKind::UnexpectedEof))
                     result_ = HeadOutcome(head_outcome::Closed{});
                   else
                     result_ = std::unexpected(io_error_context(f.error, "receive response"));
                 },
                 [&](event::WriteFailed& f) {
                   // next_action() looks at the writes before the result, so the remaining ones
                   // must go or they would still be sent.
                   writes_.clear();
                   next_write_ = 0;
                   result_ = HeadOutcome(head_outcome::WriteFailed{std::move(f.error)});
                 },
                 [](auto&) {},
             },
             event);
}

// ---- response body ----

ResponseBodyMachine::ResponseBodyMachine(const ResponseHead& head, std::uint64_t limit,
                                         std::uint64_t requested_limit, ByteQueue receive,
                                         std::uint64_t keep, ReplyBudget* budget)
    : state_(State::Done),
      receive_(std::move(receive)),
      limit_(limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit),
      requested_limit_(requested_limit),
      keep_(std::numeric_limits<std::uint64_t>::max()),
      budget_(budget) {
  // A body cut at the keep never reaches the limit.
  if (keep != 0 && keep < limit_) {
    // A keep below the limit replaces it: with keep 1000 and limit 5000 the body stops at 1000
    // bytes without an error. With keep 5000 and limit 1000 the keep is ignored and the limit
    // applies.
    keep_ = keep;
    limit_ = std::numeric_limits<std::uint64_t>::max();
  }
  switch (head.framing) {
    case BodyFraming::None:
      break;
    case BodyFraming::Length:
      // A declared length over the limit fails before any body byte is taken.
      if (head.content_length > limit_) {
        fail(body_limit_error(limit_, requested_limit_));
        break;
      }
      // The reservation is capped, so a huge declared length does not claim memory before its
      // bytes arrive.
      body_.reserve(std::min({head.content_length, keep_, std::uint64_t{kMaxBodyReserve}}));
      expected_ = head.content_length;
      state_ = State::Length;
      break;
    case BodyFraming::Chunked:
      state_ = State::ChunkSize;
      break;
    case BodyFraming::UntilClose:
      state_ = State::UntilClose;
      break;
  }
}

ResponseBodyMachine::~ResponseBodyMachine() {
  // The charge lasts as long as the machine, even after the body has been moved out, so the budget
  // must outlive it.
  if (budget_ && charged_ > 0) budget_->give(charged_);
}

void ResponseBodyMachine::fail(NotifyError error) {
  // The first error stays. Done covers failure too, and next_action() tells the two apart by
  // error_.
  if (!error_) error_ = std::move(error);
  state_ = State::Done;
}

bool ResponseBodyMachine::over_limit(std::uint64_t more) const {
  // Subtracts instead of adding so nothing can overflow. With limit 100 and 60 bytes held, 40 more
  // fit and 41 do not; the first test keeps limit_ - more from wrapping.
  return more > limit_ || body_.size() > limit_ - more;
}

// Takes as much as the framing and the keep allow and returns that count, which the caller removes
// from its own input. Zero can also mean the budget refused, so callers look for State::Done
// afterwards.
std::size_t ResponseBodyMachine::add(std::string_view bytes) {
  std::size_t n = bytes.size();
  if (state_ != State::UntilClose)
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, expected_));
  // The body never grows past keep_, so this subtraction cannot wrap.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, keep_ - body_.size()));
  if (n == 0) return 0;
  if (budget_) {
    // Charged before the bytes are stored; a refusal stores none of them and ends the body with an
    // error.
    if (!budget_->take(n)) {
      fail(NotifyError::transient(
          fmt::format("the response bodies of this run would hold more than {} bytes at once",
                      budget_->size())));
      return 0;
    }
    charged_ += n;
  }
  body_.append(bytes.substr(0, n));
  if (state_ != State::UntilClose) expected_ -= n;
  return n;
}

bool ResponseBodyMachine::cut_at_keep() {
  // Ends the body early but successfully, with cut_ recording that it was shortened.
  if (body_.size() < keep_) return false;
  cut_ = true;
  state_ = State::Done;
  return true;
}

// No line means either that more bytes are needed or that the line grew too long and the machine
// failed; callers check for State::Done to tell which.
std::optional<std::string> ResponseBodyMachine::take_line() {
  const std::string_view buffered = receive_.view();
  // A CR seen last time may begin the line's end.
  const auto end = buffered.find("\r\n", line_scanned_ > 0 ? line_scanned_ - 1 : 0);
  if (end == std::string_view::npos) {
    line_scanned_ = buffered.size();
    if (buffered.size() > kMaxHeadBytes) fail(NotifyError::transport_unknown("bad chunk framing"));
    return std::nullopt;
  }
  // The next line starts at the new front of the queue, so the old search position no longer
  // applies.
  line_scanned_ = 0;
  const std::string_view raw = buffered.substr(0, end);
  std::string line = all_ascii(raw) ? std::string(raw) : utf8::decode_lossy(raw);
  receive_.consume(end + 2);
  if (state_ == State::Trailers) trailer_bytes_ += end + 2;
  return line;
}

// A break goes round the loop again in the new state; only a read or Done returns. The input
// "5\r\nhello\r\n0\r\n\r\n" passes through ChunkSize, ChunkData, ChunkEnd, ChunkSize with 0, then
// Trailers, and yields "hello".
MachineAction<std::string> ResponseBodyMachine::next_action() {
  for (;;) {
    switch (state_) {
      case State::Done:
        if (error_) return action::Done<std::string>{std::unexpected(*error_)};
        return action::Done<std::string>{std::move(body_)};
      case State::Length:
      case State::ChunkData: {
        if (expected_ > 0) {
          if (cut_at_keep()) break;
          const std::size_t n = add(receive_.view());
          if (state_ == State::Done) break;
          receive_.consume(n);
          if (expected_ > 0) {
            // Reached only when more bytes are due, so a body that ends exactly at the keep is
            // complete, not cut.
            if (cut_at_keep()) break;
            return action::Read{};
          }
        }
        state_ = state_ == State::Length ? State::Done : State::ChunkEnd;
        break;
      }
      case State::ChunkSize: {
        auto line = take_line();
        if (!line) {
          if (state_ == State::Done) break;
          return action::Read{};
        }
        std::string_view size_text = *line;
        // Anything after a semicolon is a chunk extension and is ignored: "1a;name=x" means 26
        // bytes.
        size_text = utf8::trim_ascii(size_text.substr(0, size_text.find(';')));
        auto size = parse_radix_int(size_text, 16);
        if (!size) {
          fail(NotifyError::transport_unknown("bad chunk size"));
          break;
        }
        if (*size == 0) {
          state_ = State::Trailers;
        } else if (over_limit(*size)) {
          // Refused on the size line, before the chunk's data is taken: with limit 100 and 80
          // bytes held, a size of "1e" (30) fails.
          fail(body_limit_error(limit_, requested_limit_));
        } else {
          expected_ = *size;
          state_ = State::ChunkData;
        }
        break;
      }
      case State::ChunkEnd: {
        auto line = take_line();
        if (!line) {
          if (state_ == State::Done) break;
          return action::Read{};
        }
        // The data must be followed directly by CR LF, so the line read here has to be empty.
        if (!line->empty())
          fail(NotifyError::transport_unknown("bad chunk"));
        else
          state_ = State::ChunkSize;
        break;
      }
      case State::Trailers: {
        // The trailers together are bounded like a head.
        auto line = take_line();
        if (state_ == State::Done) break;
        // A line just taken is already in trailer_bytes_; an unfinished one is still queued, so
        // the queue is added.
        const std::uint64_t held = trailer_bytes_ + (line ? 0 : receive_.size());
        if (held > kMaxHeadBytes) {
          fail(NotifyError::transport_unknown("the response trailers are too large"));
          break;
        }
        if (!line) return action::Read{};
        // The blank line ends the body; earlier trailer lines are read and dropped.
        if (line->empty()) state_ = State::Done;
        break;
      }
      case State::UntilClose: {
        if (!receive_.empty()) {
          // The limit is tested against the whole queue before storing, as no length was
          // announced.
          if (over_limit(receive_.size())) {
            fail(body_limit_error(limit_, requested_limit_));
            break;
          }
          // add() may take less than the queue when the keep is reached; the check below then ends
          // the body and the rest stays queued.
          receive_.consume(add(receive_.view()));
          if (state_ == State::Done) break;
        }
        if (cut_at_keep()) break;
        return action::Read{};
      }
    }
  }
}

void ResponseBodyMachine::handle(MachineEvent event) {
  if (state_ == State::Done) return;
  std::visit(
      overloaded{
          [&](event::Data& d) {
            std::string_view bytes = d.bytes;
            if (bytes.empty()) {
              // End of stream completes a body only when closing is its framing. A failed read is
              // an error in every framing.
              if (state_ == State::UntilClose)
                state_ = State::Done;
              else
                fail(NotifyError::transport_unknown("connection closed before the body ended"));
              return;
            }
            // Body bytes go straight to the body when nothing is queued before them,
            // so large bodies are copied once.
            if (receive_.empty() && (state_ == State::Length || state_ == State::ChunkData) &&
                expected_ > 0) {
              // Bytes beyond the expected count, such as the CR LF after a chunk, are left over
              // and queued below for next_action().
              bytes.remove_prefix(add(bytes));
              if (state_ == State::Done) return;
            }
            if (!bytes.empty()) receive_.append(bytes);
          },
          [&](event::ReadFailed& f) { fail(io_error_context(f.error, "receive body")); },
          [](auto&) {},
      },
      event);
}

}  // namespace tidewing
