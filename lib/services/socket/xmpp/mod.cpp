/*
 * Sends a notification over XMPP, from URL to closing stream tag. The URL becomes an account, a
 * connection mode and a sorted list of people and rooms; the plan adds a fresh nonce and hands
 * these to an exchange that the driver feeds with events and asks for actions. The exchange opens
 * up to three streams on one connection: the first, another after STARTTLS and another after the
 * login. Then it binds a resource, announces presence and works through the targets, pausing at
 * each room until its join is answered. Handlers only queue text and change state, and queued text
 * goes out before any other action.
 */
#include "services/socket/xmpp/mod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"

namespace tidewing::services {

namespace xmpp {

constexpr std::string_view kLogTarget = "tidewing::services::xmpp";
constexpr std::string_view kSchemes[] = {"xmpp", "xmpps"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}:{password}@{host}",
    "{schema}://{user}:{password}@{host}:{port}",
    "{schema}://{user}:{password}@{host}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_channels", "target_user"};
constexpr std::array<ArgSpec, 7> kTokens = {{
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password",
     .name = "Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_channels", .name = "Target Channel", .type = ArgType::String, .prefix = "#"},
    {.key = "target_user", .name = "Target User", .type = ArgType::String},
    {.key = "targets",
     .name = "Targets",
     .type = ArgType::List,
     .delim = "/",
     .group = kTargetGroup},
    {.key = "user", .name = "User", .type = ArgType::String, .required = true},
}};
// parse_xmpp_url maps an index in this list to a mode, so the order must stay starttls, tls, none.
constexpr std::string_view kModes[] = {"starttls", "tls", "none"};
constexpr std::string_view kTargetsSet[] = {"targets"};
constexpr std::array<ArgSpec, 7> kParams = {{
    {.key = "mode",
     .name = "Secure Mode",
     .type = ArgType::Choice,
     .default_value = "starttls",
     .values = kModes,
     .inferred = true},
    {.key = "name", .name = "MUC Nickname", .type = ArgType::String},
    {.key = "roster", .name = "Get Roster", .type = ArgType::Bool, .default_value = "no"},
    {.key = "scramplus",
     .name = "SCRAM-PLUS Channel Binding",
     .type = ArgType::Bool,
     .default_value = "yes"},
    {.key = "subject", .name = "Use Subject", .type = ArgType::Bool, .default_value = "no"},
    {.key = "to", .type = ArgType::String, .sets = kTargetsSet},
    {.key = "xmpp", .name = "XMPP Server", .type = ArgType::String},
}};

}  // namespace xmpp

constinit const ServiceDetails xmpp_details = {
    .id = "xmpp",
    .name = "XMPP",
    .schemes = xmpp::kSchemes,
    .service_url = "https://xmpp.org/",
    .constructor = construct_service<xmpp::Xmpp, xmpp::parse_xmpp_url>,
    .formats = xmpp::kFormats,
    .templates = xmpp::kTemplates,
    .tokens = xmpp::kTokens,
    .params = xmpp::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

namespace xmpp {

constexpr std::string_view kStreamsNamespace = "http://etherx.jabber.org/streams";
constexpr std::string_view kTlsNamespace = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr std::string_view kBindNamespace = "urn:ietf:params:xml:ns:xmpp-bind";
constexpr std::string_view kSessionNamespace = "urn:ietf:params:xml:ns:xmpp-session";
constexpr std::string_view kRosterNamespace = "jabber:iq:roster";
constexpr std::string_view kMucNamespace = "http://jabber.org/protocol/muc";

std::string_view mode_name(XmppMode mode) {
  switch (mode) {
    case XmppMode::None:
      return "None";
    case XmppMode::Tls:
      return "Tls";
    case XmppMode::StartTls:
      break;
  }
  return "StartTls";
}

// Names the reason for an error stanza by its first child other than the free text, or "unknown"
// when there is none.
std::string condition_of(const XmppElement& stanza) {
  if (const XmppElement* error = xmpp_child(stanza, "error")) {
    for (const auto& child : error->children) {
      if (xmpp_local_name(child) != "text") return std::string(xmpp_local_name(child));
    }
  }
  return "unknown";
}

std::optional<std::pair<std::string, bool>> parse_xmpp_target(std::string_view text,
                                                              std::string_view default_domain) {
  static const Regex pattern = Regex::fixed(
      R"(^\s*(?P<is_room>#|%23)?(?P<local>[^@\s/]+)((@|%40)(?P<domain>[^@\s/]+))?(?:(/|%2F)(?P<resource>[^%/\s]+)((/|%2F).*)?)?\s*$)");
  const auto match = pattern.match_at(utf8::trim_ascii(text));
  if (!match) return std::nullopt;
  const auto local = match->named("local");
  const auto domain = match->named("domain");
  const auto resource = match->named("resource");
  std::string jid = fmt::format("{}@{}", local.value_or(""),
                                domain && !domain->empty() ? *domain : default_domain);
  if (resource && !resource->empty()) jid += fmt::format("/{}", *resource);
  const auto room = match->named("is_room");
  return std::pair{std::move(jid), room && !room->empty()};
}

Result<Xmpp> parse_xmpp_url(const ParsedUrl& url) {
  const auto& details = xmpp_details;
  const std::string host = percent_decode(url.host);
  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  // The host serves as the domain when the user has none of its own. An empty user fails here too,
  // because the pattern needs a local part.
  const auto account = parse_xmpp_target(user, host);
  if (!account)
    return std::unexpected(NotifyError::config(details.name, "an invalid XMPP JID was specified"));
  Xmpp xmpp;
  xmpp.jid = account->first;
  xmpp.password = Secret(url.password ? percent_decode(*url.password) : std::string());
  // Bare targets get the account's domain, which differs from the URL host when the user part
  // names its own.
  const std::string account_domain = split_xmpp_jid(xmpp.jid).domain;

  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  if (auto to = arg_decoded(details, url, "to")) {
    auto more = split_items(*to);
    items.insert(items.end(), more.begin(), more.end());
  }
  static const Regex separators = Regex::fixed(R"([\s,;\[\]]+)");
  std::vector<std::string> pieces;
  for (const auto& item : items) {
    for (std::string_view piece : separators.split(item)) {
      if (!piece.empty()) pieces.emplace_back(piece);
    }
  }
  // Duplicates must be adjacent for unique to find them, hence the sort, which also makes the
  // delivery order alphabetical and not that of the URL. Only equal texts are merged: "bob" and
  // "bob" with the domain written out stay two targets.
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  for (const auto& piece : pieces) {
    const auto target = parse_xmpp_target(piece, account_domain);
    // One bad target costs only itself: it is reported and the others are kept.
    if (!target) {
      log::warn(kLogTarget, "dropped invalid XMPP target");
      warning_push("dropped invalid XMPP target");
      continue;
    }
    xmpp.targets.push_back({target->first, target->second ? "groupchat" : "chat"});
  }

  const std::string mode_text =
      utf8::to_ascii_lower(utf8::trim_ascii(arg_decoded(details, url, "mode").value_or("")));
  std::optional<XmppMode> mode;
  if (!mode_text.empty()) {
    for (std::size_t i = 0; i < std::size(kModes); ++i) {
      // Any beginning of a name is enough, so "t" means tls and "n" means none.
      if (kModes[i].starts_with(mode_text)) {
        mode = i == 0 ? XmppMode::StartTls : i == 1 ? XmppMode::Tls : XmppMode::None;
        break;
      }
    }
    if (!mode)
      return std::unexpected(
          NotifyError::config(details.name, "the XMPP secure mode specified is invalid"));
  }
  // A plain stream only when the URL asks for one; the secure schema never has one.
  if (!mode || (*mode == XmppMode::None && url.schema == "xmpps")) mode = XmppMode::StartTls;
  xmpp.mode = *mode;

  static const Regex nickname = Regex::fixed("^[a-zA-Z0-9_]+$", {.case_insensitive = true});
  // A name with other characters than letters, digits and underscore is ignored without an error,
  // and the user takes its place.
  if (auto name = arg_decoded(details, url, "name"); name && nickname.full_match(*name)) {
    xmpp.nick = *name;
  } else if (!user.empty()) {
    xmpp.nick = user;
  }
  const std::string server(utf8::trim_ascii(arg_decoded(details, url, "xmpp").value_or("")));
  // The xmpp parameter changes only where the connection goes; the account's domain, and so the
  // address in the stream header, stays as it was.
  xmpp.host = server.empty() ? host : server;
  // 5223 is the customary port for TLS from the first byte, 5222 the one for streams that begin in
  // plain text.
  xmpp.port = url.port.value_or(xmpp.mode == XmppMode::Tls ? 5223 : 5222);
  xmpp.roster = text_to_bool(arg_text(details, url, "roster"), false);
  xmpp.subject = text_to_bool(arg_text(details, url, "subject"), false);
  xmpp.scramplus = arg_flag(details, url, "scramplus");
  xmpp.verify = url.verify;
  return xmpp;
}

std::string Xmpp::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) list += ", ";
    // Address and type are quoted here, so the finished list goes into the output raw.
    list += fmt::format("({}, {})", debug_quote(targets[i].jid), debug_quote(targets[i].type));
  }
  list += "]";
  DebugStruct out("Xmpp");
  out.field("jid", jid)
      .field("password", password)
      .field("host", host)
      .field("port", static_cast<std::int64_t>(port))
      .raw("mode", mode_name(mode))
      .field("verify", verify)
      .raw("targets", list)
      .field("roster", roster)
      .field("subject", subject)
      .field("scramplus", scramplus)
      .field("nick", nick);
  return out.finish();
}

std::optional<MessageLimits> Xmpp::limits_override(std::string_view, std::string_view, BodyFormat,
                                                   const SendContext&) const {
  // A title has a place only when it is sent as the subject. Without that option its limit is 0,
  // in line with build_plan, which then passes an empty title.
  return MessageLimits{.title_maxlen = subject ? 250u : 0u, .body_maxlen = 32768};
}

// Describes the connection and packs all the exchange needs into its own settings. The count of
// expected answers grows with the work: with the roster and two rooms it is 2 + 1 + 2 = 5, so a
// new request that waits for a reply must be added there as well.
PlanStep Xmpp::build_plan(const PreparedMessage& message, const SendContext& context) const {
  ConnectRequest connect;
  connect.host = host;
  connect.port = port;
  // Only Tls mode encrypts at connect time; StartTls begins in plain text and is upgraded by the
  // exchange.
  connect.tls = mode == XmppMode::Tls;
  connect.verify_tls = verify;
  connect.connect_timeout = std::chrono::seconds(5);
  connect.io_timeout = std::chrono::seconds(30);
  // Beyond the stream's opening: the login, the resource binding with the session, the
  // roster, and each room's join.
  connect.answers = 2 + (roster ? 1 : 0) +
                    static_cast<std::size_t>(std::count_if(
                        targets.begin(), targets.end(),
                        [](const XmppTarget& target) { return target.type == "groupchat"; }));
  // SCRAM relies on a nonce that is new for each login. The 24 bytes give 32 base64 characters,
  // without padding and without the comma that separates SCRAM attributes.
  std::array<std::uint8_t, 24> nonce{};
  context.env->fill_random(nonce);
  XmppExchangeSettings settings{
      .jid = jid,
      .password = password,
      .nick = nick.value_or(context.asset.app_id),
      .targets = targets,
      .title = subject ? message.title : std::string(),
      .body = message.body,
      .roster = roster,
      .scramplus = scramplus,
      .mode = mode,
      .client_nonce = base64_encode(
          std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())),
  };
  return exchange_step(std::move(connect), XmppExchange(std::move(settings)));
}

// ---- the exchange ----

XmppExchange::XmppExchange(XmppExchangeSettings settings)
    : settings_(std::move(settings)),
      sasl_(split_xmpp_jid(settings_.jid).local.value_or(""), settings_.password,
            settings_.scramplus, settings_.client_nonce),
      encrypted_(settings_.mode == XmppMode::Tls) {
  // The stream header is queued at construction, so the first action is already a write.
  open_stream(0);
}

// Starts a stream from scratch, which XMPP requires after TLS and again after the login. The
// reader is reset because the new stream is a new XML document. The phase tells on_features what
// to do next: 0 is the first stream, 1 the one after STARTTLS, 2 the one after authentication.
void XmppExchange::open_stream(int phase) {
  reader_.restart();
  queue(fmt::format(
      "<?xml version='1.0'?><stream:stream to='{}' xmlns='jabber:client' xmlns:stream='{}' "
      "xml:lang='en' version='1.0'>",
      escape_xml_text(split_xmpp_jid(settings_.jid).domain), kStreamsNamespace));
  state_ = XmppState::AwaitStreamHeader;
  phase_ = phase;
}

void XmppExchange::fail(NotifyError error) {
  core_.fail(std::move(error));
  state_ = XmppState::Done;
}

void XmppExchange::finish() {
  core_.succeed();
  state_ = XmppState::Done;
}

MachineAction<void> XmppExchange::next_action() {
  // Pending output goes first, so everything queued is written before the handshake starts or
  // binding data is requested.
  if (core_.sending()) return core_.next_action(false);
  switch (state_) {
    case XmppState::StartingTls:
      return action::StartTls{};
    case XmppState::AwaitChannelBinding:
      return action::ChannelBinding{binding_};
    default:
      return core_.next_action(state_ == XmppState::Done);
  }
}

void XmppExchange::handle(MachineEvent event) {
  std::visit(overloaded{
                 [&](event::Data& data) {
                   // An empty read means that the peer closed the connection.
                   if (data.bytes.empty()) return on_end_of_stream(std::nullopt);
                   reader_.feed(data.bytes);
                   // One read can hold several stanzas, so the reader is drained until it needs
                   // more input. The loop also stops in states where the driver has to act first,
                   // leaving later input in the reader.
                   while (state_ != XmppState::StartingTls &&
                          state_ != XmppState::AwaitChannelBinding && state_ != XmppState::Done) {
                     StanzaRead read = reader_.next();
                     if (std::holds_alternative<stanza_read::NeedMore>(read)) break;
                     on_read(std::move(read));
                   }
                 },
                 [&](event::ReadFailed& failed) { on_end_of_stream(std::move(failed.error)); },
                 [&](event::TlsResult& tls) {
                   // A failed handshake ends the exchange; there is no return to the unencrypted
                   // stream.
                   if (!tls.outcome) return fail(std::move(tls.outcome.error()));
                   // Set before the next features arrive, since the choice of mechanism depends on
                   // it for PLAIN and channel binding.
                   encrypted_ = true;
                   open_stream(1);
                 },
                 [&](event::ChannelBinding& binding) {
                   // Binding data that comes when none is awaited is dropped, so it cannot disturb
                   // the SASL state.
                   if (state_ != XmppState::AwaitChannelBinding) return;
                   apply(sasl_.on_channel_binding(std::move(binding.data)));
                 },
                 [&](event::WriteFailed& failed) { fail(io_transport_error(failed.error)); },
             },
             event);
}

// A closed connection is a success only when the exchange has already begun closing its stream.
// Otherwise an error from input still in the reader is preferred, since it says more than a lost
// connection; next comes the read error, then a general message.
void XmppExchange::on_end_of_stream(std::optional<IoError> error) {
  if (state_ == XmppState::Done) return;
  if (state_ == XmppState::Closing) return finish();
  if (!reader_.idle()) {
    StanzaRead read = reader_.next();
    if (auto* bad = std::get_if<stanza_read::Failed>(&read)) return fail(std::move(bad->error));
  }
  if (error) return fail(io_transport_error(*error));
  fail(NotifyError::transport_unknown("XMPP connection closed"));
}

void XmppExchange::on_read(StanzaRead read) {
  // True from the features up to the binding request, Closing excepted. The comparison relies on
  // the order of the XmppState enumerators, so a new state has to be placed with care.
  const bool between = state_ >= XmppState::AwaitFeatures &&
                       state_ <= XmppState::AwaitChannelBinding && state_ != XmppState::Closing;
  std::visit(overloaded{
                 [&](stanza_read::Failed& bad) { fail(std::move(bad.error)); },
                 [&](stanza_read::NeedMore&) {},
                 [&](stanza_read::StreamHeader&) {
                   // Exactly one header is expected per stream; a second one after the features
                   // are awaited is an error.
                   if (state_ == XmppState::AwaitStreamHeader) {
                     state_ = XmppState::AwaitFeatures;
                   } else if (between) {
                     fail(NotifyError::service("XMPP: unexpected stream header"));
                   }
                 },
                 [&](stanza_read::StreamEnd&) {
                   // A close of the server's before ours went out leaves what still waits
                   // for a write (messages among it) undelivered.
                   const bool closing = state_ == XmppState::Closing;
                   if (closing && !core_.sending()) return finish();
                   if (state_ == XmppState::AwaitStreamHeader)
                     return fail(NotifyError::service("XMPP: server did not open a stream"));
                   if (between || closing)
                     fail(NotifyError::service("XMPP: server closed the stream"));
                 },
                 [&](stanza_read::Stanza& stanza) {
                   if (state_ == XmppState::AwaitStreamHeader)
                     return fail(NotifyError::service("XMPP: server did not open a stream"));
                   // The messages are queued and the stream's end is on its way, so late stanzas
                   // such as room history no longer matter.
                   if (state_ == XmppState::Closing) return;
                   on_stanza(stanza.element);
                 },
             },
             read);
}

void XmppExchange::on_stanza(const XmppElement& stanza) {
  const std::string_view local = xmpp_local_name(stanza);
  // The colon separates a prefixed stream error, which ends the whole stream, from an unprefixed
  // element that is also called error.
  if (local == "error" && stanza.name.find(':') != std::string::npos) {
    const std::string_view first =
        stanza.children.empty() ? std::string_view() : xmpp_local_name(stanza.children.front());
    return fail(NotifyError::service(fmt::format("XMPP stream error: {}", first)));
  }
  switch (state_) {
    case XmppState::AwaitFeatures:
      if (local == "features") on_features(stanza);
      return;
    case XmppState::AwaitProceed:
      if (local != "proceed")
        return fail(NotifyError::service("XMPP: the server refused STARTTLS"));
      // Bytes that arrive together with proceed were sent before encryption. They must not pass
      // for part of the protected stream, so the exchange stops here.
      if (!reader_.idle())
        return fail(NotifyError::service("XMPP: unexpected data after STARTTLS proceed"));
      state_ = XmppState::StartingTls;
      return;
    case XmppState::Authenticating:
      return apply(sasl_.on_sasl_stanza(stanza));
    case XmppState::AwaitIq:
      return on_iq(stanza);
    case XmppState::AwaitJoin:
      return on_join(stanza);
    default:
      return;
  }
}

void XmppExchange::on_features(const XmppElement& features) {
  if (phase_ == 2) {
    // Kept for session_step, which runs only after the answer to the binding request and still
    // needs the features.
    features_ = features;
    // Without a resource in the account's address the bind element stays empty, and the server
    // picks one.
    if (xmpp_child(features, "bind")) {
      const auto resource = split_xmpp_jid(settings_.jid).resource;
      const std::string content =
          resource ? fmt::format("<resource>{}</resource>", escape_xml_text(*resource)) : "";
      return send_iq("set", fmt::format("<bind xmlns='{}'>{}</bind>", kBindNamespace, content),
                     IqPurpose::Bind);
    }
    return session_step();
  }
  // Authentication starts at once when TLS is already on or the mode is not StartTls. In mode None
  // the encrypted flag is false, so the SASL client refuses PLAIN.
  if (phase_ == 1 || settings_.mode != XmppMode::StartTls || encrypted_) {
    state_ = XmppState::Authenticating;
    return apply(sasl_.choose_sasl_mechanism(features, encrypted_));
  }
  // StartTls mode insists on the upgrade: a server that does not offer it ends the exchange before
  // any credentials are sent.
  if (!xmpp_child(features, "starttls"))
    return fail(NotifyError::service("XMPP: the server does not offer STARTTLS"));
  queue(fmt::format("<starttls xmlns='{}'/>", kTlsNamespace));
  state_ = XmppState::AwaitProceed;
}

void XmppExchange::apply(SaslOutcome outcome) {
  std::visit(overloaded{
                 [&](sasl::Send& send) {
                   queue(std::move(send.text));
                   state_ = XmppState::Authenticating;
                 },
                 [&](sasl::AskBinding& ask) {
                   binding_ = ask.kind;
                   state_ = XmppState::AwaitChannelBinding;
                 },
                 [&](sasl::Authenticated&) { open_stream(2); },
                 [&](NotifyError& error) { fail(std::move(error)); },
             },
             outcome);
}

// Sends one request and waits for its answer. Ids count up ("tidewing1", "tidewing2"), so each
// answer can be matched to its own request, and the purpose tells on_iq how to continue. The
// payload is inserted as XML, so text inside it must be escaped by the caller.
void XmppExchange::send_iq(std::string_view type, std::string payload, IqPurpose purpose) {
  ++iq_counter_;
  awaited_id_ = fmt::format("tidewing{}", iq_counter_);
  queue(fmt::format("<iq type='{}' id='{}'>{}</iq>", type, awaited_id_, payload));
  purpose_ = purpose;
  state_ = XmppState::AwaitIq;
}

void XmppExchange::on_iq(const XmppElement& iq) {
  // Other stanzas may arrive in between, such as presence or requests from the server; they are
  // skipped and the wait goes on.
  if (xmpp_local_name(iq) != "iq" || xmpp_attribute(iq, "id") != awaited_id_) return;
  const bool ok = xmpp_attribute(iq, "type") == "result";
  switch (purpose_) {
    case IqPurpose::Bind:
      return ok ? session_step() : fail(xmpp_stanza_error("resource binding", iq));
    case IqPurpose::Session:
      return ok ? presence_step() : fail(xmpp_stanza_error("session", iq));
    case IqPurpose::Roster:
      // The roster's content is not used, and an error answer does not keep the messages from
      // being sent.
      return message_step(0);
  }
}

void XmppExchange::session_step() {
  const XmppElement* session = features_ ? xmpp_child(*features_, "session") : nullptr;
  // A separate session request comes from the older XMPP standard. It is made only when the server
  // offers the feature and does not mark it optional; otherwise the step is skipped.
  if (session && !xmpp_child(*session, "optional")) {
    return send_iq("set", fmt::format("<session xmlns='{}'/>", kSessionNamespace),
                   IqPurpose::Session);
  }
  presence_step();
}

void XmppExchange::presence_step() {
  // Presence has no answer to wait for, so the next step follows at once in the same output.
  queue("<presence/>");
  if (settings_.roster) {
    return send_iq("get", fmt::format("<query xmlns='{}'/>", kRosterNamespace), IqPurpose::Roster);
  }
  message_step(0);
}

// Sends to the targets from the given index on, and stops at the first room to await its join. For
// bob, a room and carol it writes to bob, joins the room at index 1 and returns; on_join then
// writes to the room and calls again with 2 for carol. After the last target the stream is closed.
void XmppExchange::message_step(std::size_t from) {
  // Without targets the notification goes to the account itself. The loop then has nothing to do
  // and the closing tag follows.
  if (settings_.targets.empty() && from == 0) {
    send_message({settings_.jid, "chat"});
    from = 1;
  }
  for (std::size_t i = from; i < settings_.targets.size(); ++i) {
    const XmppTarget& target = settings_.targets[i];
    if (target.type == "groupchat") {
      // The room answers from this address, the room name with the nickname as resource, so it is
      // kept for the comparison in on_join.
      awaited_join_ = fmt::format("{}/{}", target.jid, settings_.nick);
      join_index_ = i;
      queue(fmt::format("<presence to='{}'><x xmlns='{}'/></presence>",
                        escape_xml_text(awaited_join_), kMucNamespace));
      state_ = XmppState::AwaitJoin;
      return;
    }
    send_message(target);
  }
  queue("</stream:stream>");
  state_ = XmppState::Closing;
}

void XmppExchange::on_join(const XmppElement& presence) {
  if (xmpp_local_name(presence) != "presence") return;
  const auto from = xmpp_attribute(presence, "from");
  if (!from) return;
  const XmppTarget& target = settings_.targets[join_index_];
  const bool error = xmpp_attribute(presence, "type") == "error";
  // A bounced join (banned, members-only, nickname in use) may come from the bare room.
  if (error && (utf8::iequals(*from, awaited_join_) || utf8::iequals(*from, target.jid))) {
    // The failure is recorded but does not end the exchange, so the remaining targets still get
    // their messages.
    core_.store(NotifyError::service(
        fmt::format("XMPP: could not join {}: {}", target.jid, condition_of(presence))));
    return message_step(join_index_ + 1);
  }
  // A room also sends the presence of its other occupants. Only the one under our own nickname
  // shows that the join is complete, and the message must wait for it because rooms commonly
  // reject messages from outsiders.
  if (!utf8::iequals(*from, awaited_join_)) return;
  send_message(target);
  message_step(join_index_ + 1);
}

void XmppExchange::send_message(const XmppTarget& target) {
  // An empty title leaves the subject element out altogether. In a room this matters, because a
  // message with a subject and no body would be a change of the room's topic.
  const std::string subject =
      settings_.title.empty()
          ? std::string()
          : fmt::format("<subject>{}</subject>", escape_xml_text(settings_.title));
  // Address, title and body come from outside and are escaped; the type is one of the two fixed
  // words set in this code.
  queue(fmt::format("<message to='{}' type='{}'>{}<body>{}</body></message>",
                    escape_xml_text(target.jid), target.type, subject,
                    escape_xml_text(settings_.body)));
}

}  // namespace xmpp
}  // namespace tidewing::services
