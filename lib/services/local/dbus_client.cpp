/*
 * Finds the session bus socket and carries out one D-Bus method call as a state machine that does
 * no input or output itself. start_dbus_exchange queues the greeting; the caller then asks
 * dbus_next_action what to do and reports the outcome to dbus_handle_event until it gets Done. The
 * phases run from the text authentication through the reply to Hello to the reply to the call, and
 * an error can end them early. Incoming bytes gather in line_buffer during authentication and in
 * message_buffer afterwards. Messages are written little-endian but read in either byte order.
 */
#include "services/local/dbus_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "http/transport.hpp"

namespace tidewing::services {

namespace common_dbus {

constexpr std::string_view kLogTarget = "tidewing::services::_dbus";
// The length is given because the text starts with a zero byte, where a plain C string would end:
// 1 + 13 + 2 = 16 bytes. The protocol wants that zero byte ahead of the first command.
constexpr std::string_view kAuthLine = std::string_view("\0AUTH EXTERNAL\r\n", 16);
constexpr std::size_t kTextCut = 200;

// For trouble with the connection or the wire format. A refusal by the bus is reported as a
// service error instead.
NotifyError transport(std::string text) { return NotifyError::transient(std::move(text)); }

// "%XX" decoded; none on a short or non-hexadecimal escape or a result that is not UTF-8.
std::optional<std::string> decode_address_value(std::string_view value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // Both digits must be present: "%41" has size 3 and decodes to "A", while "%4" has size 2 and
    // fails.
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = hex(value[i + 1]);
    const int lo = hex(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

// Takes a single address, without ";". In "unix:path=/run/bus,guid=ab" the first pair gives
// "/run/bus". A pair that is of another key or does not decode is passed over, and the next one is
// tried.
std::optional<std::string> socket_of_address(std::string_view address) {
  if (address.size() < 5 || !address.starts_with("unix:")) return std::nullopt;
  std::string_view rest = address.substr(5);
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = pair.substr(0, eq);
      if (key == "path" || key == "abstract") {
        if (auto value = decode_address_value(pair.substr(eq + 1))) {
          if (key == "path") return value;
          // Linux marks an abstract socket name by a leading zero byte, so the result must be
          // handled by its length and not as a C string.
          return std::string(1, '\0') + *value;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// Needs four bytes at `at`; the callers check that. Bytes are taken from the most significant
// down, so little-endian 01 02 00 00 gives 0x0201, or 513.
std::uint32_t read_u32(std::string_view bytes, std::size_t at, bool big_endian) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[at + (big_endian ? i : 3 - i)]);
    v = (v << 8) | b;
  }
  return v;
}

// Rounds up to a multiple of n: 13 becomes 16 for n = 8, and 16 stays 16.
std::size_t aligned(std::size_t position, std::size_t n) { return (position + n - 1) / n * n; }

// Positions count from the start of reader.bytes, so that view has to begin on an 8-byte boundary
// of the message for the padding to come out right.
bool skip_padding(DbusReader& reader, std::size_t n) {
  const std::size_t to = aligned(reader.position, n);
  if (to > reader.end) return false;
  reader.position = to;
  return true;
}

std::optional<std::uint32_t> read_dbus_u32(DbusReader& reader) {
  // The padding check goes first: it ensures position <= end, so the unsigned subtraction cannot
  // wrap.
  if (!skip_padding(reader, 4) || reader.end - reader.position < 4) return std::nullopt;
  const auto v = read_u32(reader.bytes, reader.position, reader.big_endian);
  reader.position += 4;
  return v;
}

// Reads the header fields of a message whose fields end at `end`.
Result<void> read_header_fields(DbusReader reader, DbusReplyHeader& header) {
  const NotifyError malformed = transport("D-Bus: malformed message header");
  while (true) {
    // Padding before a field; fields end where the array ends.
    const std::size_t start = aligned(reader.position, 8);
    if (start >= reader.end) return {};
    reader.position = start;
    const auto code = static_cast<std::uint8_t>(reader.bytes[reader.position++]);
    auto signature = read_dbus_signature(reader);
    // A field's value is a variant, which starts with its own signature. Just single-character
    // types are handled here.
    if (!signature || signature->size() != 1) return std::unexpected(malformed);
    const char type = (*signature)[0];
    // Fields with codes not needed here are still read in full, because the next field can be
    // found only from where this one ends.
    if (type == 's' || type == 'o') {
      auto text = read_dbus_string(reader);
      if (!text) return std::unexpected(malformed);
      if (type == 's' && code == 3) header.member = std::move(*text);
      if (type == 's' && code == 4) header.error_name = std::move(*text);
    } else if (type == 'g') {
      auto text = read_dbus_signature(reader);
      if (!text) return std::unexpected(malformed);
      if (code == 8) header.body_signature = std::move(*text);
    } else if (type == 'u') {
      auto value = read_dbus_u32(reader);
      if (code == 5) {
        // A missing value leaves reply_serial empty, which matches no expected serial, so
        // handle_messages skips the message and the exchange goes on.
        header.reply_serial = value;
        if (!value) return {};  // the value runs past the fields: nothing more to read
      } else if (!value) {
        return std::unexpected(malformed);
      }
    } else {
      return std::unexpected(malformed);
    }
  }
}

void fail(DbusExchange& exchange, NotifyError error) {
  // The first result stands; a later failure does not replace it.
  if (!exchange.result) exchange.result = Result<void>(std::unexpect, std::move(error));
  exchange.phase = DbusPhase::Finished;
}

DbusMessage hello_message() {
  return DbusMessage{.destination = "org.freedesktop.DBus",
                     .path = "/org/freedesktop/DBus",
                     .interface = "org.freedesktop.DBus",
                     .member = "Hello"};
}

// BEGIN ends the text protocol, so Hello can follow in the same write, with serial 1. The bus's
// bytes after the OK line may already belong to a message; they move to message_buffer, as
// line_buffer is not read again.
void authenticated(DbusExchange& exchange) {
  exchange.pending_output += "BEGIN\r\n";
  exchange.pending_output += write_dbus_message(1, hello_message());
  exchange.phase = DbusPhase::AwaitHelloReply;
  exchange.message_buffer += exchange.line_buffer.take_rest();
}

void handle_auth_lines(DbusExchange& exchange) {
  // Relies on the order of the DbusPhase values: the authentication phases come before
  // AwaitHelloReply.
  while (exchange.phase < DbusPhase::AwaitHelloReply) {
    auto line = exchange.line_buffer.next();
    if (!line) {
      if (exchange.line_buffer.too_long())
        fail(exchange, transport(fmt::format("D-Bus: the bus sent a {}",
                                             exchange.line_buffer.too_long_text())));
      return;
    }
    // "OK 12ab" gives "OK"; a line without a space is taken whole.
    const std::string_view command = std::string_view(*line).substr(0, line->find(' '));
    if (command == "OK") {
      authenticated(exchange);
    } else if (command == "DATA" && exchange.phase == DbusPhase::AwaitAuthReply) {
      // The AUTH line carried no identity, so the bus may ask for one. An empty DATA leaves it to
      // use the identity known from the socket. The phase change means that a second DATA is a
      // failure.
      exchange.pending_output += "DATA\r\n";
      exchange.phase = DbusPhase::AwaitAuthOk;
    } else {
      fail(exchange, NotifyError::service(fmt::format("D-Bus authentication failed: {}",
                                                      utf8::prefix(*line, kTextCut))));
    }
  }
}

// The first string of an error reply's body, when its signature begins with "s".
std::string error_detail(const DbusReplyHeader& header) {
  if (!header.body_signature.starts_with('s')) return {};
  // The body starts on an 8-byte boundary of its message, so counting from 0 here keeps the
  // alignment right.
  DbusReader reader{header.body, 0, header.body.size(), header.big_endian};
  auto text = read_dbus_string(reader);
  if (!text) return {};
  return fmt::format(": {}", utf8::prefix(*text, kTextCut));
}

// Expects a reply already matched by serial. The bus requires Hello before other calls, so the
// real call is queued, with serial 2, once Hello has succeeded. The body of a successful reply is
// not read.
void handle_reply(DbusExchange& exchange, const DbusReplyHeader& reply) {
  const bool hello = exchange.phase == DbusPhase::AwaitHelloReply;
  if (reply.message_type == 3) {
    fail(exchange, NotifyError::service(fmt::format(
                       "D-Bus {} failed: {}{}", hello ? std::string("Hello") : exchange.call.member,
                       reply.error_name.value_or("unknown error"), error_detail(reply))));
    return;
  }
  if (hello) {
    exchange.pending_output += write_dbus_message(2, exchange.call);
    exchange.phase = DbusPhase::AwaitCallReply;
  } else {
    exchange.result = Result<void>{};
    exchange.phase = DbusPhase::Finished;
  }
}

// One read may bring part of a message or several, so the loop takes whole messages off the front
// and leaves the remainder for the next event.
void handle_messages(DbusExchange& exchange) {
  auto& buffer = exchange.message_buffer;
  while (exchange.phase == DbusPhase::AwaitHelloReply ||
         exchange.phase == DbusPhase::AwaitCallReply) {
    // The fixed part of the header is 12 bytes, followed by the 4-byte length of the field array.
    if (buffer.size() < 16) return;
    const char order = buffer[0];
    if (order != 'l' && order != 'B') {
      fail(exchange, transport(fmt::format("D-Bus: bad byte order 0x{:02x}",
                                           static_cast<std::uint8_t>(order))));
      return;
    }
    const bool big = order == 'B';
    const std::uint64_t body_length = read_u32(buffer, 4, big);
    const std::uint32_t serial = read_u32(buffer, 8, big);
    const std::uint64_t fields_length = read_u32(buffer, 12, big);
    // The fields are padded to 8 before the body: 109 bytes of fields and a body of 8 give 16 +
    // 109 = 125, rounded to 128, plus 8 = 136.
    const std::uint64_t length = aligned(16 + fields_length, 8) + body_length;
    // Tested before waiting for the rest, so an oversized message fails on its header instead of
    // being buffered.
    if (length > kDbusMaxMessage) {
      fail(exchange, transport(fmt::format("D-Bus: message of {} bytes", length)));
      return;
    }
    if (buffer.size() < length) return;
    // Copied out because the reader and the body are taken from it after the buffer has been
    // erased.
    const std::string message = buffer.substr(0, length);
    buffer.erase(0, length);

    DbusReplyHeader header;
    header.serial = serial;
    header.message_type = static_cast<std::uint8_t>(message[1]);
    header.big_endian = big;
    const DbusReader fields{message, 16, static_cast<std::size_t>(16 + fields_length), big};
    if (auto ok = read_header_fields(fields, header); !ok) {
      fail(exchange, std::move(ok.error()));
      return;
    }
    header.body = message.substr(aligned(16 + fields_length, 8));

    // These are the serials given to Hello in authenticated() and to the call in handle_reply();
    // change them together.
    const std::uint32_t expected = exchange.phase == DbusPhase::AwaitHelloReply ? 1 : 2;
    const bool is_reply = header.message_type == 2 || header.message_type == 3;
    // Signals and other traffic can arrive between replies and must not end the exchange.
    if (!is_reply || header.reply_serial != expected) {
      log::trace(kLogTarget, "D-Bus: skipped message {} of type {}", header.serial,
                 unsigned{header.message_type});
      continue;
    }
    handle_reply(exchange, header);
  }
}

// A field is a struct aligned to 8, holding a code and a variant. For one at offset 16, the code
// is at 16, the signature at 17 to 19 and a string's length at 20.
void put_field(std::string& out, std::uint8_t code, char type, std::string_view value) {
  pad_dbus_to(out, 8);
  out.push_back(static_cast<char>(code));
  put_dbus_signature(out, std::string_view(&type, 1));
  if (type == 'g') {
    put_dbus_signature(out, value);
  } else {
    put_dbus_string(out, value);
  }
}

// Overwrites four existing bytes, low byte first, so the buffer must already reach at + 4.
void set_u32(std::string& buffer, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) buffer[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t clamp_u32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace common_dbus

// The addresses are tried in order and the first usable one wins. If the variable is set but none
// fits, that is an error; XDG_RUNTIME_DIR is consulted only when the variable is unset or empty.
Result<std::string> session_bus_path(const Env& env) {
  const auto address = env.env_var("DBUS_SESSION_BUS_ADDRESS");
  if (address && !address->empty()) {
    std::string_view rest = *address;
    while (true) {
      const auto semi = rest.find(';');
      if (auto path = common_dbus::socket_of_address(rest.substr(0, semi))) return std::move(*path);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    return std::unexpected(NotifyError::unsupported(
        fmt::format("no unix:path or unix:abstract D-Bus address in {}", *address)));
  }
  const auto runtime = env.env_var("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty()) {
    std::string_view dir = *runtime;
    while (dir.ends_with('/')) dir.remove_suffix(1);
    return fmt::format("{}/bus", dir);
  }
  return std::unexpected(NotifyError::unsupported(
      "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are unset)"));
}

// Alignment is counted from the buffer's start, so a body may be built in a buffer of its own, as
// it later lands on an 8-byte boundary.
void pad_dbus_to(std::string& buffer, std::size_t n) {
  buffer.resize(common_dbus::aligned(buffer.size(), n), '\0');
}

void put_dbus_u32(std::string& buffer, std::uint32_t value) {
  pad_dbus_to(buffer, 4);
  const std::size_t at = buffer.size();
  buffer.resize(at + 4);
  common_dbus::set_u32(buffer, at, value);
}

void put_dbus_i32(std::string& buffer, std::int32_t value) {
  put_dbus_u32(buffer, static_cast<std::uint32_t>(value));
}

// The length leaves out the closing zero byte: "abc" in an empty buffer takes 4 + 3 + 1 = 8 bytes.
void put_dbus_string(std::string& buffer, std::string_view text) {
  put_dbus_u32(buffer, common_dbus::clamp_u32(text.size()));
  buffer.append(text);
  buffer.push_back('\0');
}

void put_dbus_signature(std::string& buffer, std::string_view text) {
  buffer.push_back(static_cast<char>(std::min<std::size_t>(text.size(), 255)));
  buffer.append(text);
  buffer.push_back('\0');
}

// Returns the offset of the length, which stays zero until end_dbus_array fills it in. Pass the
// same alignment to both.
std::size_t begin_dbus_array(std::string& buffer, std::size_t element_alignment) {
  pad_dbus_to(buffer, 4);
  const std::size_t at = buffer.size();
  buffer.append(4, '\0');
  pad_dbus_to(buffer, element_alignment);
  return at;
}

void end_dbus_array(std::string& buffer, std::size_t length_at, std::size_t element_alignment) {
  // Padding before the first element does not count: with the length at 8 and alignment 8,
  // elements start at 16, so a buffer of 30 bytes gives 14.
  const std::size_t first = common_dbus::aligned(length_at + 4, element_alignment);
  common_dbus::set_u32(buffer, length_at, common_dbus::clamp_u32(buffer.size() - first));
}

std::optional<std::string> read_dbus_string(DbusReader& reader) {
  // Works on a copy, so a failed read leaves the caller's position where it was.
  DbusReader r = reader;
  auto length = common_dbus::read_dbus_u32(r);
  if (!length) return std::nullopt;
  // The >= keeps room for the closing zero byte: a length of 3 needs 4 bytes left.
  if (static_cast<std::uint64_t>(*length) >= r.end - r.position) return std::nullopt;
  std::string text(r.bytes.substr(r.position, *length));
  if (!utf8::is_valid(text)) return std::nullopt;
  reader.position = r.position + *length + 1;
  return text;
}

std::optional<std::string> read_dbus_signature(DbusReader& reader) {
  if (reader.position >= reader.end) return std::nullopt;
  const std::size_t length = static_cast<std::uint8_t>(reader.bytes[reader.position]);
  // Length byte, text and closing zero must all fit: a length of 1 needs 3 bytes.
  if (length + 1 >= reader.end - reader.position) return std::nullopt;
  std::string text(reader.bytes.substr(reader.position + 1, length));
  if (!utf8::is_valid(text)) return std::nullopt;
  reader.position += length + 2;
  return text;
}

// The first four bytes are byte order, message type (1 is a method call), flags and protocol
// version. message.body must already be marshalled little-endian and match message.signature.
std::string write_dbus_message(std::uint32_t serial, const DbusMessage& message) {
  std::string out;
  out.push_back('l');
  out.push_back(1);
  out.push_back(0);
  out.push_back(1);
  put_dbus_u32(out, common_dbus::clamp_u32(message.body.size()));
  put_dbus_u32(out, serial);
  put_dbus_u32(out, 0);  // header-field array length, set below
  common_dbus::put_field(out, 1, 'o', message.path);
  common_dbus::put_field(out, 2, 's', message.interface);
  common_dbus::put_field(out, 3, 's', message.member);
  common_dbus::put_field(out, 6, 's', message.destination);
  if (!message.signature.empty()) common_dbus::put_field(out, 8, 'g', message.signature);
  // Set before the padding below, because the array length must not include it.
  common_dbus::set_u32(out, 12, common_dbus::clamp_u32(out.size() - 16));
  pad_dbus_to(out, 8);
  out += message.body;
  return out;
}

DbusExchange start_dbus_exchange(DbusMessage call) {
  DbusExchange exchange;
  exchange.call = std::move(call);
  exchange.pending_output = std::string(common_dbus::kAuthLine);
  return exchange;
}

MachineAction<void> dbus_next_action(DbusExchange& exchange) {
  // Output goes first even when the exchange has finished, and it is emptied as it is handed over,
  // so nothing is written twice.
  if (!exchange.pending_output.empty()) {
    return action::Write{std::exchange(exchange.pending_output, std::string())};
  }
  if (exchange.phase == DbusPhase::Finished) {
    return action::Done<void>{exchange.result.value_or(Result<void>{})};
  }
  return action::Read{};
}

void dbus_handle_event(DbusExchange& exchange, MachineEvent event) {
  if (exchange.phase == DbusPhase::Finished) return;
  if (auto* data = std::get_if<event::Data>(&event)) {
    // An empty read means that the bus closed the connection.
    if (data->bytes.empty()) {
      common_dbus::fail(exchange, common_dbus::transport("D-Bus: connection closed by the bus"));
      return;
    }
    if (exchange.phase < DbusPhase::AwaitHelloReply) {
      exchange.line_buffer.append(data->bytes);
      common_dbus::handle_auth_lines(exchange);
    } else {
      exchange.message_buffer.append(data->bytes);
    }
    // Runs after the authentication lines too, since the same read may have carried messages
    // behind the OK line. During authentication it does nothing.
    common_dbus::handle_messages(exchange);
  } else if (auto* read = std::get_if<event::ReadFailed>(&event)) {
    common_dbus::fail(exchange, common_dbus::transport(read->error.text()));
  } else if (auto* write = std::get_if<event::WriteFailed>(&event)) {
    common_dbus::fail(exchange, common_dbus::transport(write->error.text()));
  } else if (auto* tls = std::get_if<event::TlsResult>(&event)) {
    if (!tls->outcome) common_dbus::fail(exchange, std::move(tls->outcome.error()));
  }
}

MachineAction<void> DbusExchange::next_action() { return dbus_next_action(*this); }
void DbusExchange::handle(MachineEvent event) { dbus_handle_event(*this, std::move(event)); }

}  // namespace tidewing::services
