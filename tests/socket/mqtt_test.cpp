// The MQTT service: URLs to records, the CONNECT and PUBLISH packets, the remaining-length
// codec, and the exchange against scripted brokers.
#include <gtest/gtest.h>

#include "core/asset.hpp"
#include "core/url.hpp"
#include "error_text.hpp"
#include "scripted.hpp"
#include "services/socket/mqtt.hpp"
#include "support/recording_platform.hpp"

namespace mqtt_test {

namespace tw = tidewing;
namespace mq = tidewing::services::mqtt;

namespace {

tw::Result<mq::Mqtt> parse(const std::string& url) {
  auto parsed = tw::parse_url(url);
  if (!parsed) return std::unexpected(tw::NotifyError::invalid_url(url));
  return mq::parse_mqtt_url(*parsed);
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(MqttUrl, RecordsFromUrls) {
  using T = std::vector<std::string>;
  const struct {
    std::string url;
    std::uint16_t port;
    T topics;
    mq::MqttVersion version;
    std::uint8_t qos;
    bool session;
  } cases[] = {
      {"mqtt://u:p@example.org/a/b/c", 1883, T{"a/b/c"}, mq::MqttVersion::V311, 0, false},
      {"mqtts://u:p@example.org//x%20y?to=b,a;x", 8883, T{"a", "b", "x", "y"},
       mq::MqttVersion::V311, 0, false},
      {"mqtt://u:p@example.org:1999/t?version=v3.1&qos=2", 1999, T{"t"}, mq::MqttVersion::V31, 2,
       false},
      {"mqtt://u:p@example.org/t?version=5&qos=1&session=yes", 1883, T{"t"}, mq::MqttVersion::V5, 1,
       false},
      {"mqtt://u:p@example.org/t?version=v5.0&client_id=me&session=yes", 1883, T{"t"},
       mq::MqttVersion::V5, 0, true},
  };
  for (const auto& c : cases) {
    auto got = parse(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().display();
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->topics, c.topics) << c.url;
    EXPECT_EQ(got->version, c.version) << c.url;
    EXPECT_EQ(got->qos, c.qos) << c.url;
    EXPECT_EQ(got->session, c.session) << c.url;
  }
  auto record = parse("mqtt://u:Pa55-mqtt@example.org/t");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->debug().find("Pa55-mqtt"), std::string::npos) << record->debug();
}

TEST(MqttUrl, Refusals) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"mqtt://u:p@example.org/t?qos=3", "An invalid MQTT QOS (3) was specified."},
      {"mqtt://u:p@example.org/t?qos=x", "An invalid MQTT QOS (x) was specified."},
      {"mqtt://u:p@example.org/t?version=v4",
       "An invalid MQTT Protocol version (v4) was specified."},
  };
  for (const auto& c : cases) {
    auto got = parse(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(tw::test::error_text(got.error()), c.error) << c.url;
  }
}

TEST(MqttPackets, RemainingLengthAndConnect) {
  const struct {
    std::size_t length;
    std::string encoded;
  } lengths[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {16383, bytes({0xFF, 0x7F})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
  };
  for (const auto& c : lengths) {
    const std::string packet = mq::mqtt_packet(0x30, std::string(c.length, 'x'));
    EXPECT_EQ(packet.substr(1, c.encoded.size()), c.encoded) << c.length;
    EXPECT_EQ(packet.size(), 1 + c.encoded.size() + c.length) << c.length;
  }

  tw::Asset asset = tw::default_asset();
  const tw::SendContext context{asset, nullptr, nullptr,
                                {},    {},      std::make_shared<tw::test::FakeEnv>()};
  tw::PreparedMessage message;
  message.body = "hi";
  auto v31 = parse("mqtt://u:pw@example.org/t?version=v3.1&session=yes");
  ASSERT_TRUE(v31);
  auto s = mq::mqtt_settings(*v31, message, context);
  EXPECT_EQ(s.client_id, "0123456789ABCDEFGHIJKL");  // random bytes 0..21
  EXPECT_TRUE(s.clean_session);
  auto exchange = mq::build_mqtt_connect(s);
  auto first = exchange.next_action();
  ASSERT_TRUE(std::holds_alternative<tw::action::Write>(first));
  EXPECT_EQ(std::get<tw::action::Write>(first).bytes,
            bytes({0x10, 43, 0, 6}) + "MQIsdp" + bytes({3, 0xC2, 0, 30, 0, 22}) +
                "0123456789ABCDEFGHIJKL" + bytes({0, 1}) + "u" + bytes({0, 2}) + "pw");

  for (const char* url : {"mqtt://u:pw@example.org/t", "mqtt://u:pw@example.org/t?version=5"}) {
    auto record = parse(url);
    ASSERT_TRUE(record);
    EXPECT_EQ(mq::mqtt_settings(*record, message, context).client_id, "") << url;
  }
  auto v5 = parse("mqtt://example.org/t?version=5&client_id=me&session=yes&retain=yes");
  ASSERT_TRUE(v5);
  s = mq::mqtt_settings(*v5, message, context);
  auto five = mq::build_mqtt_connect(s);
  EXPECT_EQ(std::get<tw::action::Write>(five.next_action()).bytes,
            bytes({0x10, 15, 0, 4}) + "MQTT" + bytes({5, 0x00, 0, 30, 0, 0, 2}) + "me");
  ASSERT_TRUE(s.publish);
  EXPECT_EQ(*s.publish, bytes({0x31, 6, 0, 1}) + "t" + bytes({0}) + "hi");
}

// ---- the exchange against a scripted broker ----

mq::MqttExchangeSettings settings(std::uint8_t qos, std::vector<std::string> topics,
                                  std::uint8_t level = 4) {
  mq::MqttExchangeSettings s;
  s.topics = std::move(topics);
  s.payload = "hi";
  s.qos = qos;
  s.level = level;
  return s;
}

std::string connack(int code) { return bytes({0x20, 2, 0, code}); }

// Acknowledges every PUBLISH (QoS 1 and 2) and PUBREL with the packet id it carries.
std::string acknowledging(const std::string& write) {
  std::string out;
  std::size_t pos = 0;
  while (pos < write.size()) {
    const auto type = static_cast<std::uint8_t>(write[pos]);
    const auto length = static_cast<std::uint8_t>(write[pos + 1]);  // short packets only
    const std::string body = write.substr(pos + 2, length);
    if (type == 0x10) out += connack(0);
    if ((type & 0xF0) == 0x30 && (type & 0x06)) {
      const std::size_t topic =
          (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]);
      const std::string id = body.substr(2 + topic, 2);
      out += ((type & 0x06) == 0x02 ? bytes({0x40, 2}) : bytes({0x50, 2})) + id;
    }
    if (type == 0x62) out += bytes({0x70, 2}) + body;
    pos += 2 + length;
  }
  return out;
}

TEST(MqttExchange, QosFlowsAndPacketIds) {
  const auto q0 = [] {
    auto e = mq::build_mqtt_connect(settings(0, {"a", "b"}));
    return tw::test::drive_script(e, {.answer = acknowledging});
  }();
  ASSERT_TRUE(q0.result) << q0.error();
  ASSERT_EQ(q0.writes.size(), 2u);
  EXPECT_EQ(q0.writes[1],
            bytes({0x30, 5, 0, 1}) + "ahi" + bytes({0x30, 5, 0, 1}) + "bhi" + bytes({0xE0, 0}));

  auto e1 = mq::build_mqtt_connect(settings(1, {"a", "b"}));
  const auto q1 = tw::test::drive_script(e1, {.answer = acknowledging, .chunk = 1});
  ASSERT_TRUE(q1.result) << q1.error();
  ASSERT_EQ(q1.writes.size(), 4u);
  EXPECT_EQ(q1.writes[1], bytes({0x32, 7, 0, 1}) + "a" + bytes({0, 1}) + "hi");
  EXPECT_EQ(q1.writes[2], bytes({0x32, 7, 0, 1}) + "b" + bytes({0, 2}) + "hi");
  EXPECT_EQ(q1.writes[3], bytes({0xE0, 0}));

  auto e2 = mq::build_mqtt_connect(settings(2, {"a"}, 5));
  const auto q2 = tw::test::drive_script(e2, {.answer = acknowledging});
  ASSERT_TRUE(q2.result) << q2.error();
  ASSERT_EQ(q2.writes.size(), 4u);
  EXPECT_EQ(q2.writes[1], bytes({0x34, 8, 0, 1}) + "a" + bytes({0, 1, 0}) + "hi");
  EXPECT_EQ(q2.writes[2], bytes({0x62, 2, 0, 1}));
}

TEST(MqttExchange, BrokerAnswersToOutcomes) {
  const struct {
    const char* name;
    std::uint8_t level;
    std::uint8_t qos;
    std::string answer;  // to the CONNECT
    std::string error;
  } cases[] = {
      {"3.1.1 not authorised", 4, 0, connack(5),
       "MQTT broker refused the connection: not authorised (code 5)"},
      {"3.1 bad credentials", 3, 0, connack(4),
       "MQTT broker refused the connection: bad user name or password (code 4)"},
      {"3.1.1 unknown code", 4, 0, connack(9),
       "MQTT broker refused the connection: connection refused (code 9)"},
      {"5.0 reason code", 5, 0, connack(0x87),
       "MQTT broker refused the connection: connection refused (code 135)"},
      {"short CONNACK", 4, 0, bytes({0x20, 1, 0}),
       "MQTT broker refused the connection: connection refused (code 255)"},
      {"closed before CONNACK", 4, 0, "", "connection closed"},
      {"fourth length byte continues", 4, 0, bytes({0x20, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "MQTT: malformed remaining length"},
      {"5.0 PUBACK rejects", 5, 1, connack(0) + bytes({0x40, 3, 0, 1, 0x87}),
       "MQTT broker rejected the message for t"},
      {"PUBACK for another id skipped, then closed", 4, 1, connack(0) + bytes({0x40, 2, 0, 9}),
       "connection closed"},
      {"other packets before CONNACK skipped", 4, 0, bytes({0xD0, 0}) + connack(0), ""},
      // Judged by the fixed header alone: no body follows.
      {"a CONNACK of 256 MiB", 4, 0, bytes({0x20, 0xFF, 0xFF, 0xFF, 0x7F}),
       "MQTT: packet of 268435455 bytes refused (at most 65536)"},
      {"a skipped packet past the bound", 4, 0, bytes({0x30, 0x81, 0x80, 0x04}),
       "MQTT: packet of 65537 bytes refused (at most 65536)"},
      {"3.1.1 CONNACK of 3 bytes", 4, 0, bytes({0x20, 3}),
       "MQTT: malformed CONNACK (remaining length 3)"},
      {"3.1.1 PUBACK of 3 bytes", 4, 1, connack(0) + bytes({0x40, 3}),
       "MQTT: malformed PUBACK (remaining length 3)"},
      {"5.0 PUBACK of 1 byte", 5, 1, connack(0) + bytes({0x40, 1}),
       "MQTT: malformed PUBACK (remaining length 1)"},
      {"SUBACK of 2 bytes", 4, 0, bytes({0x90, 2}), "MQTT: malformed SUBACK (remaining length 2)"},
      {"PINGRESP with a body", 4, 0, bytes({0xD0, 1}),
       "MQTT: malformed PINGRESP (remaining length 1)"},
      {"5.0 CONNACK with properties", 5, 0, bytes({0x20, 6, 0, 0, 3, 0x21, 0, 10}), ""},
      {"5.0 PUBACK with a reason string", 5, 1,
       connack(0) + bytes({0x40, 7, 0, 1, 0, 3, 0x1F, 0, 0}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = mq::build_mqtt_connect(settings(c.qos, {"t"}, c.level));
    bool first = true;
    const auto run =
        tw::test::drive_script(e, {.answer = [&](const std::string&) {
                                 return std::exchange(first, false) ? c.answer : std::string();
                               }});
    EXPECT_EQ(run.error(), c.error);
  }
}

}  // namespace

}  // namespace mqtt_test
