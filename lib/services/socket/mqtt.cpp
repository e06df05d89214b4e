/*
 * Publishes one message to a list of MQTT topics over a single connection, for protocol versions
 * 3.1, 3.1.1 and 5. parse_mqtt_url fills an Mqtt record, mqtt_settings turns it and the message
 * into exchange settings, and MqttExchange runs the protocol on them. Its constructor queues
 * CONNECT; handle then cuts the incoming bytes into packets for on_packet, which accepts just the
 * reply that state_ waits for. publish_step sends the next topic and, after the last one,
 * DISCONNECT. Packets are built by mqtt_packet and mqtt_publish, whose layout depends on the
 * protocol level.
 */
#include "services/socket/mqtt.hpp"

#include <fmt/format.h>

#include <array>

#include "base/overloaded.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace mqtt {

constexpr std::string_view kSchemes[] = {"mqtt", "mqtts"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}@{host}/{topic}",
    "{schema}://{user}@{host}:{port}/{topic}",
    "{schema}://{user}:{password}@{host}/{topic}",
    "{schema}://{user}:{password}@{host}:{port}/{topic}",
};
constexpr std::string_view kTopicGroup[] = {"topic"};
constexpr std::array<ArgSpec, 6> kTokens = {{
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password",
     .name = "Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    targets_arg(kTopicGroup),
    {.key = "topic", .name = "Target Queue", .type = ArgType::String, .required = true},
    {.key = "user", .name = "User Name", .type = ArgType::String, .required = true},
}};
constexpr std::string_view kVersions[] = {"v3.1.1", "v3.1", "v5.0"};
constexpr std::string_view kTargetsSet[] = {"targets"};
constexpr std::array<ArgSpec, 6> kParams = {{
    {.key = "client_id", .name = "Client ID", .type = ArgType::String},
    {.key = "qos", .name = "QOS", .type = ArgType::Int, .default_value = "0", .min = 0, .max = 2},
    {.key = "retain", .name = "Retain Messages", .type = ArgType::Bool, .default_value = "no"},
    {.key = "session", .name = "Use Session", .type = ArgType::Bool, .default_value = "no"},
    {.key = "to", .type = ArgType::String, .sets = kTargetsSet},
    {.key = "version",
     .name = "Version",
     .type = ArgType::Choice,
     .default_value = "v3.1.1",
     .values = kVersions},
}};

// No packet from the broker is read past this remaining length: the replies the exchange
// waits for carry a few bytes, at most a reason string and user properties under MQTT 5.
constexpr std::size_t kMaxPacketBody = 65536;

// Why a packet of `type` with `length` bytes after its fixed header cannot be read, judged
// before its body is buffered: too long for any packet, or a length the protocol `level`
// does not give that type. Levels 3 and 4: a CONNACK carries at most 2 bytes (a shorter one
// is a refusal, code 255) and an acknowledgement exactly 2; level 5 adds a reason code and
// properties, so an acknowledgement has at least 2. A SUBACK has at least 3, a PINGRESP none.
std::optional<std::string> packet_fault(std::uint8_t type, std::size_t length, std::uint8_t level) {
  // Indexed by the packet type, the upper four bits of the first byte, so the sixteen entries
  // cover every value.
  static constexpr std::string_view kNames[16] = {
      "",        "CONNECT",  "CONNACK",    "PUBLISH", "PUBACK",      "PUBREC",
      "PUBREL",  "PUBCOMP",  "SUBSCRIBE",  "SUBACK",  "UNSUBSCRIBE", "UNSUBACK",
      "PINGREQ", "PINGRESP", "DISCONNECT", "AUTH"};
  // Tested ahead of the type, so the limit also holds for packets the exchange would merely skip,
  // such as a PUBLISH. Those have to be buffered whole before they can be removed.
  if (length > kMaxPacketBody)
    return fmt::format("MQTT: packet of {} bytes refused (at most {})", length, kMaxPacketBody);
  const bool v5 = level == 5;
  bool allowed = true;
  switch (type) {
    case 2:  // CONNACK
      // A level 5 reply is longer because of its properties. One that is too short is let through
      // here, and on_packet reads it as refusal code 255.
      allowed = v5 || length <= 2;
      break;
    case 4:  // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK
    case 5:
    case 6:
    case 7:
    case 11:
      // The two bytes are the packet identifier. At level 4 a length of 3 is a fault; at level 5
      // it is an identifier followed by a reason code.
      allowed = v5 ? length >= 2 : length == 2;
      break;
    case 9:  // SUBACK
      allowed = length >= 3;
      break;
    case 13:  // PINGRESP
      allowed = length == 0;
      break;
    // Types without a rule pass and are left to on_packet, which ignores what it does not wait
    // for. The empty name of type 0 therefore does not reach a message.
    default:
      break;
  }
  if (allowed) return std::nullopt;
  return fmt::format("MQTT: malformed {} (remaining length {})", kNames[type], length);
}

}  // namespace mqtt

// Sits outside the mqtt namespace, between two parts of it. The parser it refers to is defined
// further down and reads this record for argument lookups and for the service name in its errors.
constinit const ServiceDetails mqtt_details = {
    .throttle = std::chrono::milliseconds(500),
    .id = "mqtt",
    .name = "MQTT Notification",
    .schemes = mqtt::kSchemes,
    .service_url = "https://mqtt.org/",
    .constructor = construct_service<mqtt::Mqtt, mqtt::parse_mqtt_url>,
    .formats = mqtt::kFormats,
    .templates = mqtt::kTemplates,
    .tokens = mqtt::kTokens,
    .params = mqtt::kParams,
    .title_maxlen = 0,
    .body_maxlen = 268435455,
};

namespace mqtt {

// 62 letters and digits. mqtt_settings takes random bytes modulo 62, so the number there has to
// follow a change of this text.
constexpr std::string_view kClientIdAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// With no default in the switch, a compiler can point out an enumerator that lacks a name. V311
// leaves the switch and shares the final return.
std::string_view version_name(MqttVersion version) {
  switch (version) {
    case MqttVersion::V31:
      return "V31";
    case MqttVersion::V5:
      return "V5";
    case MqttVersion::V311:
      break;
  }
  return "V311";
}

// MQTT sends numbers with the high byte first: 0x1234 is written as 0x12, 0x34. carries_packet_id
// reads them back in the same order.
void put_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

// A two-byte length and the bytes, cut to 65535 bytes.
void put_string(std::string& out, std::string_view text) {
  text = text.substr(0, 65535);
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out += text;
}

// The texts fit the return codes of levels 3 and 4. Level 5 numbers its reasons differently, so it
// gets the general text; the caller adds the code to the message in both cases.
std::string_view refusal_text(std::uint8_t level, std::uint8_t code) {
  if (level == 5) return "connection refused";
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorised";
    default:
      return "connection refused";
  }
}

Result<Mqtt> parse_mqtt_url(const ParsedUrl& url) {
  const auto& details = mqtt_details;
  // The host and port are checked before anything is read from the URL, so the rest can rely on
  // them.
  if (auto checked = host_port_check(url, details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  Mqtt mqtt;
  mqtt.host = percent_decode(url.host);
  const std::string fullpath = url.fullpath.value_or("");
  std::string_view path = fullpath;
  while (path.starts_with('/')) path.remove_prefix(1);
  // The path is decoded as a whole and its inner slashes belong to the topic: "/home/door" is the
  // one topic "home/door". Leading slashes were removed before decoding, so a topic that starts
  // with a slash can be written as "/%2Fhome".
  std::vector<std::string> texts = {percent_decode(path)};
  if (const auto to = arg_decoded(details, url, "to")) texts.push_back(*to);
  mqtt.topics = unique_items(texts);

  const std::string version_text = arg_text(details, url, "version");
  // Compares digits alone, so "v3.1.1", "3.1.1" and "311" mean the same, and both "5" and "v5.0"
  // select version 5. Text without digits, or with others such as "4", is an error that quotes the
  // text as given.
  std::string digits;
  for (char c : version_text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits == "31") {
    mqtt.version = MqttVersion::V31;
  } else if (digits == "311") {
    mqtt.version = MqttVersion::V311;
  } else if (digits == "5" || digits == "50") {
    mqtt.version = MqttVersion::V5;
  } else {
    return std::unexpected(NotifyError::config(
        details.name,
        fmt::format("An invalid MQTT Protocol version ({}) was specified.", version_text)));
  }

  mqtt.client_id = arg_decoded(details, url, "client_id");
  // A kept session is stored by the broker under the client ID, so the flag has no effect without
  // one. This also ensures that an empty client ID goes out with the clean session flag set, as
  // version 3.1.1 demands.
  mqtt.session = mqtt.client_id && !mqtt.client_id->empty() && arg_flag(details, url, "session");
  mqtt.retain = arg_flag(details, url, "retain");
  const std::string qos_text = arg_text(details, url, "qos");
  const auto qos = text_to_int(qos_text);
  // The range is checked before the value is narrowed to a byte; 256 would otherwise become 0. The
  // publish header has two bits for it.
  if (!qos || *qos < 0 || *qos > 2)
    return std::unexpected(NotifyError::config(
        details.name, fmt::format("An invalid MQTT QOS ({}) was specified.", qos_text)));
  mqtt.qos = static_cast<std::uint8_t>(*qos);

  mqtt.secure = url.schema == "mqtts";
  // An explicit port wins; otherwise the scheme decides between 8883 with TLS and 1883 without.
  mqtt.port = url.port.value_or(mqtt.secure ? 8883 : 1883);
  if (url.user) {
    std::string user = percent_decode(*url.user);
    // An empty user name counts as none, so CONNECT carries neither its flag nor its field.
    if (!user.empty()) mqtt.user = std::move(user);
  }
  if (url.password) mqtt.password = Secret(percent_decode(*url.password));
  return mqtt;
}

std::string Mqtt::debug() const {
  DebugStruct out("Mqtt");
  out.field("host", host)
      .field("port", static_cast<std::int64_t>(port))
      .field("secure", secure)
      .field("user", user)
      .raw("password", debug_optional(password))
      .raw("topics", debug_list(topics))
      .raw("version", version_name(version))
      .field("qos", static_cast<std::int64_t>(qos))
      .field("client_id", client_id)
      .field("session", session)
      .field("retain", retain);
  return out.finish();
}

// Resolves what the exchange should not have to decide: the protocol level, the client ID and, in
// the simplest case, the finished packet.
MqttExchangeSettings mqtt_settings(const Mqtt& mqtt, const PreparedMessage& message,
                                   const SendContext& context) {
  MqttExchangeSettings s;
  s.topics = mqtt.topics;
  s.payload = message.body;
  s.qos = mqtt.qos;
  s.retain = mqtt.retain;
  // The enum's number goes on the wire as the protocol level: 3 for version 3.1, 4 for 3.1.1 and 5
  // for 5.0. The level tests in the functions here depend on those values.
  s.level = static_cast<std::uint8_t>(mqtt.version);
  s.user = mqtt.user;
  s.password = mqtt.password;
  s.clean_session = !mqtt.session;
  if (mqtt.client_id && !mqtt.client_id->empty()) {
    s.client_id = *mqtt.client_id;
  } else if (mqtt.version == MqttVersion::V31) {
    std::array<std::uint8_t, 22> random{};
    context.env->fill_random(random);
    for (const std::uint8_t byte : random) s.client_id += kClientIdAlphabet[byte % 62];
  }
  // With one topic at QoS 0 the packet depends on nothing the exchange learns later, so it is
  // built here. publish_step sends it as it stands for whatever topic is next, which is right
  // because there is just one. The packet identifier 1 is not written at QoS 0.
  if (s.topics.size() == 1 && s.qos == 0)
    s.publish = mqtt_publish(s.topics[0], s.payload, 0, s.retain, 1, s.level);
  return s;
}

PlanStep Mqtt::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Without topics the exchange would connect and disconnect with nothing published, so the step
  // fails before a connection is planned.
  if (topics.empty())
    return PlanStep::failed(NotifyError::invalid_message("there were no MQTT topics to notify"));
  ConnectRequest connect;
  connect.host = host;
  connect.port = port;
  connect.tls = secure;
  connect.verify_tls = true;
  connect.connect_timeout = std::chrono::seconds(5);
  connect.io_timeout = std::chrono::seconds(30);
  // QoS 1 acknowledges each publish once, QoS 2 twice (PUBREC, PUBCOMP).
  connect.answers = topics.size() * qos;
  return exchange_step(std::move(connect),
                       build_mqtt_connect(mqtt_settings(*this, message, context)));
}

// Writes the fixed header and the body. The length goes out seven bits at a time, lowest first,
// with the top bit set while more follow: 321 is 2 * 128 + 65 and becomes 0xC1, 0x02. An empty
// body still gets its one zero byte, which is why the loop tests at the end. The reservation
// counts one type byte and four length bytes.
std::string mqtt_packet(std::uint8_t type_byte, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 5);
  out += static_cast<char>(type_byte);
  std::size_t length = body.size();
  do {
    std::uint8_t digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out += static_cast<char>(digit);
  } while (length > 0);
  out += body;
  return out;
}

// Field order is fixed: topic, packet identifier, properties, payload. The payload has no length
// of its own and runs to the end of the packet, so nothing may follow it.
std::string mqtt_publish(std::string_view topic, std::string_view payload, std::uint8_t qos,
                         bool retain, std::uint16_t packet_id, std::uint8_t level) {
  std::string body;
  body.reserve(topic.size() + payload.size() + 5);
  put_string(body, topic);
  // The identifier exists at QoS 1 and 2 only; at QoS 0 a receiver would take the two bytes for
  // payload.
  if (qos > 0) put_u16(body, packet_id);
  // Level 5 expects a property length here, and zero means no properties. Without this byte the
  // broker would read the start of the payload as that length.
  if (level == 5) body += '\0';
  body += payload;
  // 0x30 is type 3, PUBLISH, in the upper bits; QoS sits in bits 1 and 2, and retain in bit 0. QoS
  // 1 with retain gives 0x33.
  return mqtt_packet(static_cast<std::uint8_t>(0x30 | (qos << 1) | (retain ? 1 : 0)), body);
}

MqttExchange build_mqtt_connect(MqttExchangeSettings settings) {
  return MqttExchange(std::move(settings));
}

// Queues CONNECT, which must be the first packet on the connection. The publishes wait for the
// broker's answer in on_packet.
MqttExchange::MqttExchange(MqttExchangeSettings settings) : settings_(std::move(settings)) {
  std::string body;
  // Version 3.1 has its own protocol name; the later ones share "MQTT" and differ in the level
  // byte that follows.
  put_string(body, settings_.level == 3 ? "MQIsdp" : "MQTT");
  body += static_cast<char>(settings_.level);
  // The flags announce which fields follow, so they must agree with the optional fields appended
  // below. User, password and clean session together give 0xC2.
  std::uint8_t flags = 0;
  if (settings_.user) flags |= 0x80;
  if (settings_.password) flags |= 0x40;
  if (settings_.clean_session) flags |= 0x02;
  body += static_cast<char>(flags);
  // The keep-alive time in seconds, a mandatory field in front of the level 5 properties.
  put_u16(body, 30);
  if (settings_.level == 5) body += '\0';
  // The protocol fixes this order: client ID, user, password. The ID is written even when empty,
  // as a zero length.
  put_string(body, settings_.client_id);
  if (settings_.user) put_string(body, *settings_.user);
  if (settings_.password) put_string(body, settings_.password->expose());
  core_.send(mqtt_packet(0x10, body));
}

// Done also ends the loop in handle and makes next_action report the exchange as ended.
void MqttExchange::fail(NotifyError error) {
  core_.fail(std::move(error));
  state_ = MqttState::Done;
}

MachineAction<void> MqttExchange::next_action() {
  // The comparison needs Disconnecting and Done to be the last enumerators of MqttState, after the
  // waiting states; handle relies on the same order. Done is entered once core_ has sent the final
  // packet.
  const bool ended = state_ >= MqttState::Disconnecting;
  if (ended && !core_.sending()) state_ = MqttState::Done;
  return core_.next_action(ended);
}

void MqttExchange::handle(MachineEvent event) {
  std::visit(
      overloaded{
          [&](event::Data& data) {
            // This test comes before the one for empty data: a broker closes the connection after
            // DISCONNECT, and that must not count as an error.
            if (state_ >= MqttState::Disconnecting) return;
            if (data.bytes.empty())
              return fail(NotifyError::transport_unknown("connection closed"));
            buffer_.append(data.bytes);
            // Two bytes are the shortest packet, a type and a length. One read may bring several
            // packets or part of one, so the loop goes on until the buffer runs short or the state
            // ends the exchange.
            while (state_ < MqttState::Disconnecting && buffer_.size() >= 2) {
              std::size_t length = 0;
              std::size_t pos = 1;
              bool complete = false;
              for (unsigned shift = 0; pos < buffer_.size(); shift += 7) {
                const auto byte = static_cast<std::uint8_t>(buffer_[pos++]);
                // Rebuilds the length from groups of seven bits, lowest first: 0x80, 0x01 gives 0
                // + (1 << 7) = 128.
                length |= static_cast<std::size_t>(byte & 0x7F) << shift;
                if (!(byte & 0x80)) {
                  complete = true;
                  break;
                }
                // pos is 5 after four length bytes, the most MQTT allows. A fourth byte that still
                // announces another is malformed, and stopping here also bounds the shift at 21.
                if (pos == 5)
                  return fail(NotifyError::transport_unknown("MQTT: malformed remaining length"));
              }
              // The length itself is cut off. The buffer is left untouched, and the header is
              // parsed again from its start when more bytes arrive.
              if (!complete) return;
              // The inner cast makes the byte unsigned before the shift; where char is signed, a
              // first byte of 0x80 or more would otherwise be shifted as a negative number.
              const auto type =
                  static_cast<std::uint8_t>(static_cast<std::uint8_t>(buffer_[0]) >> 4);
              // Judged before waiting for the body, so an oversized announcement fails at once and
              // does not make the buffer grow.
              if (auto fault = packet_fault(type, length, settings_.level))
                return fail(NotifyError::transport_unknown(std::move(*fault)));
              // pos is at most the buffer size, so the subtraction cannot wrap; adding length to
              // pos is avoided in the comparison.
              if (buffer_.size() - pos < length) return;
              // A copy, since the erase below would invalidate a view into the buffer. The packet
              // is removed first, so the next round starts at a packet boundary.
              const std::string body = buffer_.substr(pos, length);
              buffer_.erase(0, pos + length);
              on_packet(type, body);
            }
          },
          [&](event::ReadFailed& failed) { fail(io_transport_error(failed.error)); },
          [&](event::TlsResult& tls) {
            if (!tls.outcome) fail(std::move(tls.outcome.error()));
          },
          [&](event::ChannelBinding&) {},
          [&](event::WriteFailed& failed) { fail(io_transport_error(failed.error)); },
      },
      event);
}

// Matches a reply to the publish in flight; identifier 258 is expected as the bytes 1 and 2. A
// reply to something else is skipped by the caller, and a body under two bytes does not match.
bool MqttExchange::carries_packet_id(std::string_view body) const {
  return body.size() >= 2 && static_cast<std::uint8_t>(body[0]) == (packet_id_ >> 8) &&
         static_cast<std::uint8_t>(body[1]) == (packet_id_ & 0xFF);
}

void MqttExchange::on_packet(std::uint8_t type, std::string_view body) {
  // At level 5 an acknowledgement may carry a reason code in its third byte, and values from 0x80
  // up report a failure. A body of two bytes has no code and means success. The flag is read just
  // in the states that wait for PUBACK or PUBREC, as the third byte of a CONNACK means something
  // else.
  const bool rejected =
      settings_.level == 5 && body.size() >= 3 && static_cast<std::uint8_t>(body[2]) >= 0x80;
  switch (state_) {
    case MqttState::AwaitConnack: {
      if (type != 2) return;
      // The second byte holds the code; the first holds flags. A reply too short to have one
      // counts as a refusal with 255, so a cut-off CONNACK does not pass as success.
      const std::uint8_t code = body.size() >= 2 ? static_cast<std::uint8_t>(body[1]) : 255;
      if (code != 0)
        return fail(
            NotifyError::service(fmt::format("MQTT broker refused the connection: {} (code {})",
                                             refusal_text(settings_.level, code), code)));
      return publish_step(0);
    }
    case MqttState::AwaitPuback:
      if (type != 4 || !carries_packet_id(body)) return;
      // A rejection ends the whole exchange, so the topics after this one are not published, while
      // those before it already are. topic_ supplies the name for the message.
      if (rejected)
        return fail(NotifyError::service(
            fmt::format("MQTT broker rejected the message for {}", settings_.topics[topic_])));
      return publish_step(topic_ + 1);
    case MqttState::AwaitPubrec: {
      if (type != 5 || !carries_packet_id(body)) return;
      if (rejected)
        return fail(NotifyError::service(
            fmt::format("MQTT broker rejected the message for {}", settings_.topics[topic_])));
      std::string id;
      put_u16(id, packet_id_);
      // PUBREL, the second half of the QoS 2 handshake: type 6 with the low bits set to 2, as the
      // protocol requires. It repeats the identifier of the publish, which packet_id_ still holds.
      core_.send(mqtt_packet(0x62, id));
      state_ = MqttState::AwaitPubcomp;
      return;
    }
    case MqttState::AwaitPubcomp:
      // PUBCOMP closes the handshake for this identifier; the next topic is published after that,
      // so one message is in flight at a time.
      if (type != 7 || !carries_packet_id(body)) return;
      return publish_step(topic_ + 1);
    default:
      return;
  }
}

// At QoS 0 the loop sends the topics in one go and falls through to DISCONNECT. At QoS 1 or 2 it
// returns after one publish, and on_packet calls again with the next index once the broker has
// answered. With two topics at QoS 1 it runs with 0, 1 and 2, the last call just disconnecting.
void MqttExchange::publish_step(std::size_t topic) {
  for (std::size_t i = topic; i < settings_.topics.size(); ++i) {
    // Identifier 0 is not allowed, so 65535 is followed by 1. The number also advances at QoS 0,
    // where it is not sent.
    packet_id_ = packet_id_ == 65535 ? 1 : static_cast<std::uint16_t>(packet_id_ + 1);
    topic_ = i;
    if (settings_.publish) {
      core_.send(*settings_.publish);
    } else {
      core_.send(mqtt_publish(settings_.topics[i], settings_.payload, settings_.qos,
                              settings_.retain, packet_id_, settings_.level));
    }
    if (settings_.qos == 1) {
      state_ = MqttState::AwaitPuback;
      return;
    }
    if (settings_.qos == 2) {
      state_ = MqttState::AwaitPubrec;
      return;
    }
  }
  // DISCONNECT with an empty body. The explicit length 2 is needed because the second byte is zero
  // and would end the literal early.
  core_.send(std::string_view("\xE0\x00", 2));
  state_ = MqttState::Disconnecting;
}

}  // namespace mqtt
}  // namespace tidewing::services
