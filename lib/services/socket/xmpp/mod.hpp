// XMPP: chat messages to users and group-chat messages to multi-user chat rooms over one
// client stream per delivery. The constructor reads the URL into an Xmpp record; the plan is
// one exchange step whose XmppExchange (a protocol machine of http/machine.hpp) opens the
// stream, upgrades it with STARTTLS, authenticates, binds a resource, opens the session,
// sends presence, joins rooms, sends the messages and closes the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/machine.hpp"
#include "services/socket/exchange.hpp"
#include "services/socket/xmpp/client.hpp"
#include "services/socket/xmpp/reader.hpp"

namespace tidewing::services {

extern const ServiceDetails xmpp_details;

namespace xmpp {

enum class XmppMode : std::uint8_t { None = 0, Tls = 1, StartTls = 2 };

struct XmppTarget {
  std::string jid;
  std::string type;  // "chat" or "groupchat"
  bool operator==(const XmppTarget&) const = default;
};

// The JID a target text names (the domain defaulting to `default_domain`) and whether it
// carried the room marker "#" (or "%23"); none when it names nothing.
std::optional<std::pair<std::string, bool>> parse_xmpp_target(std::string_view text,
                                                              std::string_view default_domain);

class Xmpp : public NotifyService {
 public:
  std::string jid;
  Secret password;
  std::string host;
  std::uint16_t port = 5222;
  XmppMode mode = XmppMode::StartTls;
  bool verify = true;
  std::vector<XmppTarget> targets;
  bool roster = false;
  bool subject = false;
  bool scramplus = true;
  std::optional<std::string> nick;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
};

Result<Xmpp> parse_xmpp_url(const ParsedUrl& url);

enum class XmppState : std::uint8_t {
  AwaitStreamHeader = 0,
  AwaitFeatures = 1,
  AwaitProceed = 2,
  Authenticating = 3,
  AwaitIq = 4,
  AwaitJoin = 5,
  StartingTls = 6,
  AwaitChannelBinding = 7,
  Closing = 8,
  Done = 9,
};

struct XmppExchangeSettings {
  std::string jid;
  Secret password;
  std::string nick;
  std::vector<XmppTarget> targets;
  std::string title;  // empty unless the title goes out as the subject
  std::string body;
  bool roster = false;
  bool scramplus = true;
  XmppMode mode = XmppMode::StartTls;
  std::string client_nonce;  // base64 of 24 random bytes
};

class XmppExchange {
 public:
  explicit XmppExchange(XmppExchangeSettings settings);

  MachineAction<void> next_action();
  void handle(MachineEvent event);

  XmppState state() const { return state_; }

 private:
  enum class IqPurpose : std::uint8_t { Bind, Session, Roster };

  void queue(std::string text) { core_.send_apart(std::move(text)); }
  void fail(NotifyError error);
  void finish();
  void open_stream(int phase);
  void on_read(StanzaRead read);
  void on_stanza(const XmppElement& stanza);
  void on_features(const XmppElement& features);
  void on_iq(const XmppElement& iq);
  void on_join(const XmppElement& presence);
  void apply(SaslOutcome outcome);
  void send_iq(std::string_view type, std::string payload, IqPurpose purpose);
  void session_step();
  void presence_step();
  void message_step(std::size_t from);
  void send_message(const XmppTarget& target);
  void on_end_of_stream(std::optional<IoError> error);

  XmppExchangeSettings settings_;
  SaslClient sasl_;
  ExchangeCore core_;
  XmppStreamReader reader_;
  bool encrypted_ = false;
  std::optional<XmppElement> features_;
  std::uint32_t iq_counter_ = 0;
  XmppState state_ = XmppState::AwaitStreamHeader;
  int phase_ = 0;
  std::string awaited_id_;
  IqPurpose purpose_ = IqPurpose::Bind;
  std::string awaited_join_;
  std::size_t join_index_ = 0;
  ChannelBindingKind binding_ = ChannelBindingKind::TlsExporter;
};

}  // namespace xmpp
}  // namespace tidewing::services
