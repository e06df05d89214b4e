// A minimal D-Bus session-bus client: finding the bus socket, writing one method call
// (little-endian), reading the bus's messages in either byte order, and DbusExchange, the
// protocol machine that authenticates with SASL EXTERNAL, says Hello and makes one call.
// No file descriptors, no signals, no bodies beyond what the caller marshals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "http/machine.hpp"

namespace tidewing::services {

// One method call to write; `body` is already marshalled, `signature` empty without a body.
struct DbusMessage {
  std::string body{};
  std::string destination{};
  std::string path{};
  std::string interface {};
  std::string member{};
  std::string signature{};
};

// What the reader keeps of a received message.
struct DbusReplyHeader {
  std::uint32_t serial = 0;
  std::uint8_t message_type = 0;
  bool big_endian = false;
  std::optional<std::uint32_t> reply_serial;
  std::optional<std::string> error_name;
  std::optional<std::string> member;
  std::string body_signature;
  std::string body;
};

enum class DbusPhase : std::uint8_t {
  AwaitAuthReply = 0,
  AwaitAuthOk = 1,
  AwaitHelloReply = 2,
  AwaitCallReply = 3,
  Finished = 4,
};

// Received messages larger than this fail the exchange.
inline constexpr std::size_t kDbusMaxMessage = 1048576;

class DbusExchange {
 public:
  DbusMessage call;
  LineReader line_buffer;
  std::string message_buffer;
  std::string pending_output;
  std::optional<Result<void>> result;
  DbusPhase phase = DbusPhase::AwaitAuthReply;

  MachineAction<void> next_action();
  void handle(MachineEvent event);
};

// The session bus socket path from DBUS_SESSION_BUS_ADDRESS, else "$XDG_RUNTIME_DIR/bus"; a
// leading NUL names an abstract socket.
Result<std::string> session_bus_path(const Env& env);

std::string write_dbus_message(std::uint32_t serial, const DbusMessage& message);
DbusExchange start_dbus_exchange(DbusMessage call);
MachineAction<void> dbus_next_action(DbusExchange& exchange);
void dbus_handle_event(DbusExchange& exchange, MachineEvent event);

// Marshalling over a growing buffer whose length is the current offset (alignment counted
// from the start of the message).
void pad_dbus_to(std::string& buffer, std::size_t n);
void put_dbus_string(std::string& buffer, std::string_view text);
void put_dbus_signature(std::string& buffer, std::string_view text);
void put_dbus_u32(std::string& buffer, std::uint32_t value);
void put_dbus_i32(std::string& buffer, std::int32_t value);
// Starts an array: aligns, reserves the length and aligns to the element type; returns the
// position of the length. end_dbus_array fills it in.
std::size_t begin_dbus_array(std::string& buffer, std::size_t element_alignment);
void end_dbus_array(std::string& buffer, std::size_t length_at, std::size_t element_alignment);

// A read position in received bytes, in the message's byte order.
struct DbusReader {
  std::string_view bytes;
  std::size_t position = 0;
  std::size_t end = 0;
  bool big_endian = false;
};

// None when the value does not fit before `end`, its NUL would lie at or beyond `end`, or the
// text is not UTF-8.
std::optional<std::string> read_dbus_string(DbusReader& reader);
std::optional<std::string> read_dbus_signature(DbusReader& reader);

}  // namespace tidewing::services
