// MQTT: the notification body published to one or more topics of a broker, speaking MQTT 3.1,
// 3.1.1 or 5.0 over one connection per delivery. The constructor reads the URL into an Mqtt
// record; the plan is one exchange step whose MqttExchange (a protocol machine of
// http/machine.hpp) connects, waits for CONNACK, publishes to each topic with the QoS 1 and 2
// acknowledgements and disconnects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/machine.hpp"
#include "services/socket/exchange.hpp"

namespace tidewing::services {

extern const ServiceDetails mqtt_details;

namespace mqtt {

enum class MqttVersion : std::uint8_t { V31 = 3, V311 = 4, V5 = 5 };  // the protocol levels

class Mqtt : public NotifyService {
 public:
  std::string host;
  std::uint16_t port = 1883;
  bool secure = false;
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::vector<std::string> topics;
  MqttVersion version = MqttVersion::V311;
  std::uint8_t qos = 0;
  std::optional<std::string> client_id;
  bool session = false;
  bool retain = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Mqtt> parse_mqtt_url(const ParsedUrl& url);

struct MqttExchangeSettings {
  std::vector<std::string> topics;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  std::uint8_t level = 4;
  std::string client_id;
  std::optional<std::string> user;
  std::optional<Secret> password;
  bool clean_session = true;
  std::optional<std::string> publish;  // built beforehand: one topic at QoS 0
};

// What the exchange of one message needs (the client id made here when it must be).
MqttExchangeSettings mqtt_settings(const Mqtt& mqtt, const PreparedMessage& message,
                                   const SendContext& context);

// The type byte, the remaining length of `body` and `body`.
std::string mqtt_packet(std::uint8_t type_byte, std::string_view body);
std::string mqtt_publish(std::string_view topic, std::string_view payload, std::uint8_t qos,
                         bool retain, std::uint16_t packet_id, std::uint8_t level);

enum class MqttState : std::uint8_t {
  AwaitConnack = 0,
  AwaitPuback = 1,
  AwaitPubrec = 2,
  AwaitPubcomp = 3,
  Disconnecting = 4,
  Done = 5,
};

class MqttExchange {
 public:
  explicit MqttExchange(MqttExchangeSettings settings);

  MachineAction<void> next_action();
  void handle(MachineEvent event);

  MqttState state() const { return state_; }

 private:
  void fail(NotifyError error);
  void on_packet(std::uint8_t type, std::string_view body);
  void publish_step(std::size_t topic);
  bool carries_packet_id(std::string_view body) const;

  MqttExchangeSettings settings_;
  ExchangeCore core_;
  std::string buffer_;
  std::uint16_t packet_id_ = 0;
  std::size_t topic_ = 0;
  MqttState state_ = MqttState::AwaitConnack;
};

// The exchange with its CONNECT packet queued.
MqttExchange build_mqtt_connect(MqttExchangeSettings settings);

}  // namespace mqtt
}  // namespace tidewing::services
