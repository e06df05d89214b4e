// IRC: the notification as PRIVMSG lines to channels and users over one client connection per
// delivery. The constructor reads the URL into an Irc record; the plan is one exchange step
// whose IrcExchange (a protocol machine of http/machine.hpp) registers (with a server
// password, through a ZNC bouncer or identifying to NickServ), joins each channel and waits
// for the server to confirm it, sends the message lines and quits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/machine.hpp"
#include "services/socket/exchange.hpp"

namespace tidewing::services {

extern const ServiceDetails irc_details;

namespace irc {

enum class IrcMode : std::uint8_t { Znc = 0, Server = 1, NickServ = 2, None = 3 };

struct IrcRecipient {
  std::string name;  // without "#"
  std::optional<std::string> key;
  bool operator==(const IrcRecipient&) const = default;
};

class Irc : public NotifyService {
 public:
  std::string host;
  std::uint16_t port = 6667;
  bool secure = false;
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::string nickname;
  std::optional<std::string> fullname;
  IrcMode mode = IrcMode::Server;
  bool join = true;
  std::vector<IrcRecipient> channels;
  std::vector<std::string> users;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Irc> parse_irc_url(const ParsedUrl& url);

// A nickname of at most 9 characters: the first letters of `base` and random characters;
// with a `number` other than 0 it ends in that number.
std::string make_irc_nickname(std::string_view base, unsigned number, const Env& env);

struct IrcChannel {
  std::string name;  // with "#"
  std::optional<std::string> key;
  bool join = true;
};

struct IrcExchangeSettings {
  std::string nickname;
  std::string fullname;
  std::string nickname_base;  // retry nicknames are made from it
  std::vector<IrcChannel> channels;
  std::vector<std::string> users;
  std::vector<std::string> lines;
  std::string quit;
  std::optional<Secret> pass;
  std::optional<Secret> nickserv;
  bool znc = false;
  EnvHandle env;
};

// What the exchange of one message needs: nickname, names, password use and message lines.
IrcExchangeSettings irc_settings(const Irc& irc, const PreparedMessage& message,
                                 const SendContext& context);

enum class IrcState : std::uint8_t {
  Registering = 0,
  ZncCheck = 1,
  Joining = 2,
  Quitting = 3,
  Done = 4
};

// One line from the server, its prefix removed.
struct IrcLine {
  std::string command;
  std::vector<std::string> params;
  std::optional<std::string> trailing;
};
IrcLine parse_irc_line(std::string_view line);

class IrcExchange {
 public:
  explicit IrcExchange(IrcExchangeSettings settings);

  MachineAction<void> next_action();
  void handle(MachineEvent event);

  IrcState state() const { return state_; }

 private:
  void send(std::string_view line);
  void fail(NotifyError error);
  void on_line(const IrcLine& line);
  void on_end_of_stream();
  void channel_step(std::size_t from);
  void send_message(std::string_view target);

  IrcExchangeSettings settings_;
  LineReader lines_;
  ExchangeCore core_;
  unsigned retries_ = 0;
  IrcState state_ = IrcState::Registering;
  std::size_t channel_ = 0;
};

}  // namespace irc
}  // namespace tidewing::services
