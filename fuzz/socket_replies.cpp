// libFuzzer target: the socket protocol exchanges read what a server sends (SMTP replies, IRC
// lines, MQTT packets, SMPP PDUs, APRS-IS lines, D-Bus messages and their SASL lines). The
// first byte picks the exchange and the size of the reads; the rest is the server's bytes, then
// the end of the stream. Every exchange ends, whatever it reads, and the line and packet
// readers end it the same way for the same bytes read in one piece or in small pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "http/machine.hpp"
#include "services/email/smtp.hpp"
#include "services/local/dbus_client.hpp"
#include "services/socket/aprs.hpp"
#include "services/socket/irc/mod.hpp"
#include "services/socket/mqtt.hpp"
#include "services/socket/smpp.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

// No server sends more than this in an exchange the fuzzer makes; a machine asking for more
// actions is looping.
constexpr int kMaxActions = 200000;

// Runs `machine` on `bytes` read `piece` bytes at a time; the outcome as text.
template <class M>
std::string drive(M& machine, std::string_view bytes, std::size_t piece) {
  std::string written;
  std::size_t pos = 0;
  for (int step = 0; step < kMaxActions; ++step) {
    auto next = machine.next_action();
    if (auto* write = std::get_if<tw::action::Write>(&next)) {
      written += write->bytes;
    } else if (std::holds_alternative<tw::action::Read>(next)) {
      // An empty read is the end of the stream.
      const std::size_t n = std::min(piece, bytes.size() - pos);
      machine.handle(tw::event::Data{bytes.substr(pos, n)});
      pos += n;
    } else if (std::holds_alternative<tw::action::StartTls>(next)) {
      machine.handle(tw::event::TlsResult{{}});
    } else if (std::holds_alternative<tw::action::ChannelBinding>(next)) {
      machine.handle(tw::event::ChannelBinding{std::string(32, 'b')});
    } else if (std::holds_alternative<tw::action::Sleep>(next)) {
      continue;
    } else {
      const auto& done = std::get<tw::action::Done<void>>(next).result;
      return done ? "done" : "error " + done.error().display();
    }
  }
  std::abort();
}

std::string run(std::uint8_t kind, std::string_view bytes, std::size_t piece) {
  switch (kind % 6) {
    case 0: {
      sv::SmtpExchange smtp;
      smtp.messages = {
          {"me@example.org", {"a@example.org", "b@example.org"}, "Subject: x\r\n\r\n.\r\nhi\r\n"},
          {"me@example.org", {"c@example.org"}, "body\r\n"}};
      smtp.user = "user";
      smtp.password = "password";
      smtp.security = (kind & 0x40) ? sv::SecureMode::Insecure : sv::SecureMode::StartTls;
      smtp.allow_password_without_tls = kind & 0x80;
      return drive(smtp, bytes, piece);
    }
    case 1: {
      sv::irc::IrcExchangeSettings settings;
      settings.nickname = settings.nickname_base = "tidewing";
      settings.fullname = "Tidewing";
      settings.channels = {{"#ops", "key", true}, {"#dev", std::nullopt, (kind & 0x40) != 0}};
      settings.users = {"bob"};
      settings.lines = {"hello", "world"};
      settings.quit = "bye";
      settings.pass = tw::Secret("pass");
      if (kind & 0x80) settings.nickserv = tw::Secret("nick");
      settings.znc = kind & 0x20;
      settings.env = std::make_shared<tw::test::FakeEnv>();
      sv::irc::IrcExchange irc(std::move(settings));
      return drive(irc, bytes, piece);
    }
    case 2: {
      sv::mqtt::MqttExchangeSettings settings;
      settings.topics = {"a/b", "c"};
      settings.payload = "payload";
      settings.qos = (kind >> 6) % 3;
      settings.client_id = "tidewing";
      settings.user = "user";
      settings.password = tw::Secret("password");
      settings.level = (kind & 0x20) ? 5 : 4;
      auto mqtt = sv::mqtt::build_mqtt_connect(std::move(settings));
      return drive(mqtt, bytes, piece);
    }
    case 3: {
      sv::smpp::SmppSettings settings;
      settings.system_id = "system";
      settings.password = tw::Secret("secret");
      settings.source = "tidewing";
      settings.targets = {"15550001111", "15550002222"};
      const std::string text = (kind & 0x40) ? std::string(200, 'x') : "hello";
      settings.message = sv::smpp::split_sms(sv::smpp::encode_sms(text), 7).value();
      auto smpp = sv::smpp::build_smpp_bind(std::move(settings));
      return drive(smpp, bytes, piece);
    }
    case 4: {
      sv::aprs::AprsSettings settings;
      settings.callsign = "N0CALL";
      settings.login = "user N0CALL pass 13023 vers Tidewing 1.0\r\n";
      settings.lines = {"N0CALL>BELLCR::W1AW     :hello\r\n"};
      sv::aprs::AprsLogin aprs(std::move(settings));
      return drive(aprs, bytes, piece);
    }
    default: {
      sv::DbusMessage call;
      call.destination = "org.freedesktop.Notifications";
      call.path = "/org/freedesktop/Notifications";
      call.interface = "org.freedesktop.Notifications";
      call.member = "Notify";
      auto dbus = sv::start_dbus_exchange(std::move(call));
      return drive(dbus, bytes, piece);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t kind = data[0];
  const std::size_t piece = ((kind >> 3) % 7) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Two exchanges see the read sizes by design: SMTP drops what arrived with the reply to
  // STARTTLS (a server may not slip commands in before the handshake), and the APRS-IS login
  // reads the server's first two portions as they arrive, whatever lines they hold. The
  // others must end alike for any read size.
  const std::string whole = run(kind, bytes, bytes.size() + 1);
  const std::string pieces = run(kind, bytes, piece);
  if (kind % 6 != 0 && kind % 6 != 4 && whole != pieces) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    const auto line = sv::irc::parse_irc_line(bytes.substr(at, end - at));
    (void)line;
    at = end + 1;
  }
  return 0;
}
