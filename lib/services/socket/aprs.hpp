// APRS-IS: the notification as an APRS text message to amateur radio call signs. The
// constructor reads the URL into an Aprs record; the plan is one exchange step whose AprsLogin
// (a protocol machine of http/machine.hpp) logs in to an APRS-IS server, checks its login
// response and sends one message line per addressee with a pause between lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/machine.hpp"
#include "services/socket/exchange.hpp"

namespace tidewing::services {

extern const ServiceDetails aprs_details;

namespace aprs {

// APRS-IS servers take logins on this port.
inline constexpr std::uint16_t kAprsIsPort = 10152;

class Aprs : public NotifyService {
 public:
  std::string user;  // the sender's call sign, upper case
  Secret password;   // the passcode
  std::string server;
  double delay = 0.0;
  std::vector<std::string> targets;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Aprs> parse_aprs_url(const ParsedUrl& url);

// The body as APRS message text: at most 67 characters on one line, ending in "\r\n".
std::string aprs_message_text(std::string_view body);
// One line per addressee: "{source}>BELLCR::{addressee padded to 9}:{text}".
std::vector<std::string> format_aprs_message(std::string_view source,
                                             const std::vector<std::string>& addressees,
                                             std::string_view text);

struct AprsSettings {
  std::string callsign;
  std::string login;  // the login line
  std::vector<std::string> lines;
  Duration pause{};
};

AprsSettings aprs_settings(const Aprs& aprs, const PreparedMessage& message);

class AprsLogin {
 public:
  explicit AprsLogin(AprsSettings settings);

  MachineAction<void> next_action();
  void handle(MachineEvent event);

  int phase() const { return phase_; }

 private:
  void fail(NotifyError error);
  void evaluate();

  AprsSettings settings_;
  ExchangeCore core_;
  std::string buffer_;
  std::string response_;
  int portions_ = 0;
  std::size_t portion_limit_ = 0;
  std::size_t next_ = 0;
  int phase_ = 0;
  bool send_next_ = true;
};

}  // namespace aprs
}  // namespace tidewing::services
