/*
 * Turns an IRC URL into a delivery and drives the client side of the protocol until the message
 * lines are out. parse_irc_url fills an Irc record, build_plan has irc_settings reduce record and
 * message to ready-made strings, and IrcExchange works from those alone. The constructor queues
 * the registration lines; after that, handle feeds server lines to on_line, which answers through
 * send and moves state_ forward, while next_action hands the queued work to the caller.
 * channel_step is the hub: it is entered after registration and again after each join, and once no
 * channel is left it messages the users and queues QUIT.
 */
#include "services/socket/irc/mod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"

namespace tidewing::services {

namespace irc {

constexpr std::string_view kLogTarget = "tidewing::services::irc";
constexpr std::string_view kSchemes[] = {"irc", "ircs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{targets}",
    "{schema}://{host}:{port}/{targets}",
    "{schema}://{user}@{host}/{targets}",
    "{schema}://{user}@{host}:{port}/{targets}",
    "{schema}://{user}:{password}@{host}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_channel", "target_user"};
constexpr std::array<ArgSpec, 7> kTokens = {{
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_channel", .name = "Target Channel", .type = ArgType::String, .prefix = "#"},
    {.key = "target_user", .name = "Target User", .type = ArgType::String, .prefix = "@"},
    targets_arg(kTargetGroup, true),
    {.key = "user", .name = "User", .type = ArgType::String},
}};
// The order must match the values of IrcMode, because parse_irc_url casts the index of the
// matching entry to the enum. It also settles ambiguous prefixes: "n" finds "nickserv" before
// "none".
constexpr std::string_view kModes[] = {"znc", "server", "nickserv", "none"};
constexpr std::string_view kTargetsSet[] = {"targets"};
constexpr std::array<ArgSpec, 5> kParams = {{
    {.key = "join", .name = "Join Channels", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "mode",
     .name = "Auth Mode",
     .type = ArgType::Choice,
     .default_value = "server",
     .values = kModes,
     .inferred = true},
    {.key = "name", .name = "Real Name", .type = ArgType::String},
    {.key = "nick", .name = "Nickname", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kTargetsSet},
}};

}  // namespace irc

// Stands outside the irc namespace because the header declares it in tidewing::services. It names
// irc::parse_irc_url as the parser, and the functions below read it back for argument lookups and
// for the service name in error messages.
constinit const ServiceDetails irc_details = {
    .throttle = std::chrono::milliseconds(20),
    .id = "irc",
    .name = "IRC",
    .schemes = irc::kSchemes,
    .service_url = "https://www.rfc-editor.org/rfc/rfc2812",
    .constructor = construct_service<irc::Irc, irc::parse_irc_url>,
    .formats = irc::kFormats,
    .templates = irc::kTemplates,
    .tokens = irc::kTokens,
    .params = irc::kParams,
    .title_maxlen = 0,
    .body_maxlen = 380,
};

namespace irc {

// Connection defaults for one network, matched against the end of the host name. The suffix starts
// with a dot so that "irc.libera.chat" matches and "notlibera.chat" does not.
struct Network {
  std::string_view suffix;
  std::uint16_t port;
  bool tls;
  IrcMode mode;
};
// Networks whose host names need no port or mode in the URL.
constexpr Network kLiberaChat = {".libera.chat", 6697, true, IrcMode::NickServ};
constexpr Network kOftc = {".oftc.net", 6697, true, IrcMode::NickServ};
constexpr Network kEfnet = {".efnet.org", 6667, false, IrcMode::Server};
// parse_irc_url takes the first match, so an entry whose suffix is contained in another's would
// have to come after the longer one.
constexpr std::array<Network, 3> kNetworks = {kLiberaChat, kOftc, kEfnet};

// 37 characters that make_irc_nickname picks from. Letters are lower case, like the base part of
// the nickname.
constexpr std::string_view kNickAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. None leaves the switch and shares the final return, which gives every path a value.
std::string_view mode_name(IrcMode mode) {
  switch (mode) {
    case IrcMode::Znc:
      return "Znc";
    case IrcMode::Server:
      return "Server";
    case IrcMode::NickServ:
      return "NickServ";
    case IrcMode::None:
      break;
  }
  return "None";
}

// Line breaks and NUL bytes would end an IRC line early and start another of the sender's
// choosing.
bool breaks_line(std::string_view text) {
  // The explicit length 3 is needed: built from the bare literal, the view would end at the NUL
  // and the search would miss that byte.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Replaces instead of refusing, unlike the URL fields checked with breaks_line: a description
// spread over two lines should not stop a delivery. Each offending byte becomes one space, so
// "a\r\nb" turns into "a" and "b" with two spaces between.
std::string without_line_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The message names the field and leaves out its value, since the field may be the password.
NotifyError invalid_field(std::string_view field) {
  return NotifyError::config(irc_details.name,
                             fmt::format("The IRC {} specified is invalid.", field));
}

std::string_view cut_chars(std::string_view text, std::size_t chars) {
  return utf8::prefix(text, chars);
}

// Builds the record in a fixed order: targets first, then credentials, then the nickname (which
// falls back to the user), and the mode last, because its default depends on the host. A bad
// target is dropped with a warning, whereas a bad user, password, nickname, name or mode fails the
// whole URL.
Result<Irc> parse_irc_url(const ParsedUrl& url) {
  const auto& details = irc_details;
  Irc irc;
  irc.host = percent_decode(url.host);

  std::vector<std::string> items;
  if (const auto host_key = arg_raw(details, url, "host"); host_key && !host_key->empty())
    items.push_back(irc.host);
  for (auto& item : split_items(url.fullpath.value_or(""))) items.push_back(std::move(item));
  if (const auto to = arg_decoded(details, url, "to")) {
    for (auto& item : split_items(*to)) items.push_back(std::move(item));
  }
  // Both patterns are compiled once and shared by later calls. "#ops:secret" gives channel "ops"
  // with key "secret", and "%23ops" is accepted for a "#" that is still encoded. "#ops:" matches
  // neither pattern, because a colon needs a key after it and a user name may not contain "#".
  static const Regex channel_pattern =
      Regex::fixed(R"(^\s*(?:#|%23)(?P<channel>[^ \t\r\n@#:]+)(?::(?P<key>[^ \t\r\n]+))?\s*$)");
  static const Regex user_pattern = Regex::fixed(R"(^\s*(?:@|%40)?(?P<user>[^ \t\r\n@#]+)\n?$)");
  for (const auto& target : unique_items(items)) {
    // The channel pattern is tried first and insists on a "#", so a plain "ops" falls through to
    // the user pattern and becomes a user.
    if (const auto m = channel_pattern.match_at(target)) {
      const std::string name(m->named("channel").value_or(""));
      std::optional<std::string> key;
      if (const auto k = m->named("key"); k && !k->empty()) key = std::string(*k);
      // unique_items has compared whole texts, so "#ops:a" and "#ops:b" both get here. They are
      // merged by name to avoid joining a channel twice, and the later key wins: "#ops:a" followed
      // by "#ops" leaves the channel without a key.
      auto found = std::find_if(irc.channels.begin(), irc.channels.end(),
                                [&](const IrcRecipient& c) { return c.name == name; });
      if (found != irc.channels.end()) {
        found->key = std::move(key);
      } else {
        irc.channels.push_back({name, std::move(key)});
      }
    } else if (const auto u = user_pattern.match_at(target)) {
      irc.users.emplace_back(u->named("user").value_or(""));
    } else {
      service_warning(kLogTarget, fmt::format("Dropped invalid IRC target ({}).", target));
    }
  }

  irc.join = arg_flag(details, url, "join");
  if (url.user) {
    std::string user = percent_decode(*url.user);
    // The check has to follow the decoding, since an encoded "%0D%0A" becomes a line break only
    // then. In ZNC mode the user is written into the PASS line.
    if (breaks_line(user)) return std::unexpected(invalid_field("user"));
    if (!user.empty()) irc.user = std::move(user);
  }
  if (url.password) {
    std::string password = percent_decode(*url.password);
    if (breaks_line(password)) return std::unexpected(invalid_field("password"));
    irc.password = Secret(std::move(password));
  }
  const std::string nick(utf8::trim_ascii(arg_decoded(details, url, "nick").value_or("")));
  // Without a nick argument the user name serves as nickname. If both are blank the field stays
  // empty, and irc_settings makes up a nickname for each delivery.
  irc.nickname = !nick.empty() ? nick : std::string(utf8::trim_ascii(irc.user.value_or("")));
  // A nickname goes into NICK and USER as a middle parameter. A blank would end the parameter
  // early, and a leading colon would make the rest of the line one trailing parameter. This also
  // covers a nickname taken from the user name, so "my name" as user without a nick is refused.
  if (breaks_line(irc.nickname) || irc.nickname.find_first_of(" \t") != std::string::npos ||
      irc.nickname.starts_with(':'))
    return std::unexpected(invalid_field("nickname"));
  if (const auto name = arg_decoded(details, url, "name")) {
    // Tested before trimming, so a line break at either end is refused too. A name of blanks
    // leaves fullname unset, and irc_settings then uses the application description.
    if (breaks_line(*name)) return std::unexpected(invalid_field("name"));
    const std::string trimmed(utf8::trim_ascii(*name));
    if (!trimmed.empty()) irc.fullname = trimmed;
  }

  IrcMode default_mode = IrcMode::Server;
  if (url.port) {
    irc.port = *url.port;
    irc.secure = url.schema == "ircs";
  } else {
    const std::string lowered = utf8::to_ascii_lower(irc.host);
    const auto network = std::find_if(kNetworks.begin(), kNetworks.end(), [&](const Network& n) {
      // The strict size comparison demands at least one character before the suffix. "libera.chat"
      // has no leading dot, so it does not match and takes the defaults of its scheme.
      return lowered.size() > n.suffix.size() && lowered.ends_with(n.suffix);
    });
    if (network != kNetworks.end()) {
      irc.port = network->port;
      irc.secure = network->tls;
      default_mode = network->mode;
    } else {
      irc.secure = url.schema == "ircs";
      irc.port = irc.secure ? 6697 : 6667;
    }
  }
  irc.mode = default_mode;
  const std::string mode_text =
      utf8::to_ascii_lower(utf8::trim_ascii(arg_decoded(details, url, "mode").value_or("")));
  if (!mode_text.empty()) {
    // Accepts a prefix of a mode name in either case: "Z" selects znc and "nick" selects nickserv.
    // Blank text is excluded by the test above; it would otherwise be a prefix of the first entry.
    const auto* found = std::find_if(std::begin(kModes), std::end(kModes),
                                     [&](std::string_view m) { return m.starts_with(mode_text); });
    if (found == std::end(kModes))
      return std::unexpected(NotifyError::config(
          details.name, fmt::format("The IRC auth mode specified ({}) is invalid.", mode_text)));
    irc.mode = static_cast<IrcMode>(found - std::begin(kModes));
  }
  return irc;
}

std::string Irc::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("IrcRecipient {{ name: {}, key: {} }}", debug_quote(channels[i].name),
                        channels[i].key ? "Some(" + debug_quote(*channels[i].key) + ")" : "None");
  }
  list += "]";
  DebugStruct out("Irc");
  out.field("host", host)
      .field("port", static_cast<std::int64_t>(port))
      .field("secure", secure)
      .field("user", user)
      .raw("password", debug_optional(password))
      .field("nickname", nickname)
      .field("fullname", fullname)
      .raw("mode", mode_name(mode))
      .field("join", join)
      .raw("channels", list)
      .raw("users", debug_list(users));
  return out.finish();
}

// Takes up to six characters of the base and fills up to nine with random ones: "Tidewing" gives
// "tidewi" and three random characters. With number 2, the first eight are kept and "2" takes the
// ninth place.
std::string make_irc_nickname(std::string_view base, unsigned number, const Env& env) {
  std::string nick = utf8::to_ascii_lower(utf8::trim_ascii(cut_chars(base, 6)));
  // Nine random bytes are drawn although three usually suffice, because a short or blank base
  // leaves up to nine places to fill.
  std::array<std::uint8_t, 9> random{};
  env.fill_random(random);
  for (const std::uint8_t byte : random) nick += kNickAlphabet[byte % kNickAlphabet.size()];
  nick = std::string(cut_chars(nick, 9));
  if (number == 0) return nick;
  // Cutting to eight leaves room for one digit. IrcExchange passes 1 to 3; a two-digit number
  // would lose its last digit to the outer cut.
  return std::string(cut_chars(fmt::format("{}{}", cut_chars(nick, 8), number), 9));
}

IrcExchangeSettings irc_settings(const Irc& irc, const PreparedMessage& message,
                                 const SendContext& context) {
  const std::string description = without_line_breaks(context.asset.app_desc);
  IrcExchangeSettings settings;
  settings.nickname_base = context.asset.app_id;
  settings.env = context.env;
  // A generated nickname is new for each call, so two deliveries without a configured nickname
  // rarely collide on the server.
  settings.nickname = irc.nickname.empty()
                          ? make_irc_nickname(context.asset.app_id, 0, *context.env)
                          : irc.nickname;
  settings.fullname = irc.fullname.value_or(description);
  settings.quit = description;
  // An empty password counts as none in Server and NickServ mode, which avoids a PASS or IDENTIFY
  // line without an argument.
  const bool has_password = irc.password && !irc.password->empty();
  switch (irc.mode) {
    case IrcMode::Znc:
      // The bouncer gets user and password joined in one PASS, such as "bob:secret". The colon is
      // written even if one side is missing.
      settings.pass = Secret(
          fmt::format("{}:{}", irc.user.value_or(""), irc.password ? irc.password->expose() : ""));
      settings.znc = true;
      break;
    case IrcMode::Server:
      if (has_password) settings.pass = irc.password;
      break;
    case IrcMode::NickServ:
      // Kept apart from pass because it is sent at a different time: PASS opens the connection,
      // while IDENTIFY waits for the server's welcome.
      if (has_password) settings.nickserv = irc.password;
      break;
    case IrcMode::None:
      break;
  }
  const std::string text =
      message.title.empty()
          ? message.body
          : std::string(utf8::trim_ascii(fmt::format("{} {}", message.title, message.body)));
  // Every line of the text becomes its own PRIVMSG, since a line break would end the command.
  // Splitting at either character makes "a\r\nb" yield "a", an empty piece and "b"; blank pieces
  // are dropped. Kept pieces retain their indentation.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece = std::string_view(text).substr(start, end - start);
    if (!utf8::trim_ascii(piece).empty()) settings.lines.emplace_back(piece);
    // Steps over the break. After the last piece, end equals the text size, so start passes it and
    // the loop ends; an empty text runs through once and adds nothing.
    start = end + 1;
  }
  for (const auto& channel : irc.channels) {
    // The record holds names without "#", while the exchange needs them with it, both for sending
    // and for comparing with what the server echoes.
    settings.channels.push_back(
        {channel.name.starts_with('#') ? channel.name : "#" + channel.name, channel.key, irc.join});
  }
  settings.users = irc.users;
  return settings;
}

// Without targets it fails before a connection is planned. Otherwise the exchange gets its own
// copy of the settings, so the record is left unchanged and can serve further messages.
PlanStep Irc::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (channels.empty() && users.empty())
    return PlanStep::failed(NotifyError::invalid_message("no IRC targets specified"));
  ConnectRequest connect;
  connect.host = host;
  connect.port = port;
  connect.tls = secure;
  connect.verify_tls = true;
  connect.connect_timeout = std::chrono::seconds(5);
  connect.io_timeout = std::chrono::seconds(30);
  // Each join is confirmed, and so is the bouncer's check.
  connect.answers = (join ? channels.size() : 0) + (mode == IrcMode::Znc ? 1 : 0);
  return exchange_step(std::move(connect), IrcExchange(irc_settings(*this, message, context)));
}

// ---- the exchange ----

IrcLine parse_irc_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Drops the sender prefix. A line that is nothing but a prefix becomes empty and gives an empty
  // command, which on_line matches to nothing.
  if (line.starts_with(':')) {
    const auto blank = line.find(' ');
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  }
  IrcLine out;
  std::string_view head = line;
  // The first " :" starts the trailing parameter, which may itself contain blanks and colons.
  // ":srv 366 bob #ops :End of list" gives command "366", parameters "bob" and "#ops", and
  // trailing "End of list".
  if (const auto colon = line.find(" :"); colon != std::string_view::npos) {
    out.trailing = std::string(line.substr(colon + 2));
    head = line.substr(0, colon);
  }
  std::size_t pos = 0;
  while (pos < head.size()) {
    const auto blank = head.find(' ', pos);
    const auto end = blank == std::string_view::npos ? head.size() : blank;
    // Runs of blanks produce no empty parameters, so the positions on_line relies on stay right.
    if (end > pos) out.params.emplace_back(head.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!out.params.empty()) {
    out.command = std::move(out.params.front());
    out.params.erase(out.params.begin());
  }
  return out;
}

bool is_numeric(std::string_view command) {
  return command.size() == 3 &&
         std::all_of(command.begin(), command.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Picks the most readable text for an error: the trailing part, else the parameters, else a fixed
// phrase, so that the message does not end after its colon.
std::string detail_of(const IrcLine& line) {
  if (line.trailing && !line.trailing->empty()) return *line.trailing;
  if (!line.params.empty()) return fmt::format("{}", fmt::join(line.params, " "));
  return "IRC error";
}

struct NumericText {
  std::string_view code;
  std::string_view text;
};
// Replies that end the exchange while registering. Other numerics in that state, such as the
// server's greeting texts, are passed over.
constexpr NumericText kRegistrationErrors[] = {
    {"464", "Password incorrect"},
    {"465", "Banned from server"},
    {"468", "Only registered users allowed"},
};
// Replies that end the exchange while a join is pending. They are looked up in that state alone,
// so the same number during registration has no effect.
constexpr NumericText kJoinErrors[] = {
    {"403", "No such channel"},       {"471", "Channel is full"},
    {"473", "Invite only channel"},   {"474", "Banned from channel"},
    {"475", "Bad channel key"},       {"476", "Bad channel mask"},
    {"477", "Need to be registered"}, {"489", "Cannot join channel"},
};

std::optional<std::string_view> numeric_text(std::span<const NumericText> table,
                                             std::string_view code) {
  for (const auto& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return std::nullopt;
}

// Queues the whole registration before the server has said anything. PASS has to come first,
// because a server takes the password only ahead of NICK and USER. The nickname doubles as the
// user name in USER.
IrcExchange::IrcExchange(IrcExchangeSettings settings) : settings_(std::move(settings)) {
  if (settings_.pass) send(fmt::format("PASS {}", settings_.pass->expose()));
  send(fmt::format("NICK {}", settings_.nickname));
  send(fmt::format("USER {} 0 * :{}", settings_.nickname, settings_.fullname));
}

void IrcExchange::send(std::string_view line) {
  core_.send(line);
  core_.send("\r\n");
}

// Moving to Done also stops the loop in handle, so lines that arrived together with the fatal one
// are not processed.
void IrcExchange::fail(NotifyError error) {
  core_.fail(std::move(error));
  state_ = IrcState::Done;
}

MachineAction<void> IrcExchange::next_action() {
  const bool ended = state_ == IrcState::Quitting || state_ == IrcState::Done;
  // Quitting turns into Done once core_ has nothing left to send, so QUIT and the messages ahead
  // of it go out first. The flag was computed before and holds for both states.
  if (ended && !core_.sending()) state_ = IrcState::Done;
  return core_.next_action(ended);
}

void IrcExchange::handle(MachineEvent event) {
  std::visit(overloaded{
                 [&](event::Data& data) {
                   // Empty data marks the end of the stream. It is tested before the state, and
                   // on_end_of_stream itself ignores it once QUIT is queued.
                   if (data.bytes.empty()) return on_end_of_stream();
                   if (state_ == IrcState::Quitting || state_ == IrcState::Done) return;
                   lines_.append(data.bytes);
                   // One read may hold several lines, and a line may change the state, so the
                   // state is tested again before each. Without a full line the loop stops until
                   // more bytes come, unless the line has outgrown the reader's limit, which is
                   // fatal.
                   while (state_ == IrcState::Registering || state_ == IrcState::ZncCheck ||
                          state_ == IrcState::Joining) {
                     const auto line = lines_.next();
                     if (!line) {
                       if (lines_.too_long())
                         fail(NotifyError::transport_unknown(
                             fmt::format("IRC server sent a {}", lines_.too_long_text())));
                       break;
                     }
                     on_line(parse_irc_line(*line));
                   }
                 },
                 [&](event::ReadFailed&) { on_end_of_stream(); },
                 [&](event::TlsResult& tls) {
                   if (!tls.outcome) fail(std::move(tls.outcome.error()));
                 },
                 [&](event::ChannelBinding&) {},
                 [&](event::WriteFailed& failed) { fail(io_transport_error(failed.error)); },
             },
             event);
}

void IrcExchange::on_line(const IrcLine& line) {
  const bool numeric = is_numeric(line.command);
  if (state_ == IrcState::ZncCheck) {
    // The PONG answers the PING sent after the welcome and shows that the bouncer responds; the
    // channels are started from here instead of at the welcome.
    if (utf8::iequals(line.command, "PONG")) channel_step(0);
    return;
  }
  // The token must come back unchanged or the server may drop the connection: "PING :abc" is
  // answered with "PONG :abc". It may also arrive as a plain parameter.
  if (utf8::iequals(line.command, "PING")) {
    return send(fmt::format("PONG :{}", line.trailing          ? *line.trailing
                                        : !line.params.empty() ? line.params.front()
                                                               : std::string()));
  }
  if (line.command == "432" || line.command == "433") {
    // Three replacements are tried, ending in 1, 2 and 3; the fourth refusal fails the exchange.
    // They are built from nickname_base and not from the refused nickname. USER need not be
    // repeated.
    if (retries_ >= 3) return fail(NotifyError::service("IRC nickname is already in use"));
    ++retries_;
    return send(fmt::format("NICK {}",
                            make_irc_nickname(settings_.nickname_base, retries_, *settings_.env)));
  }
  if (state_ == IrcState::Registering) {
    if (line.command == "001") {
      // Identification is queued ahead of the first JOIN, since some channels admit registered
      // users only.
      if (settings_.nickserv)
        send(fmt::format("PRIVMSG NickServ :IDENTIFY {}", settings_.nickserv->expose()));
      if (settings_.znc) {
        send("PING :tidewing");
        state_ = IrcState::ZncCheck;
        return;
      }
      return channel_step(0);
    }
    if (numeric) {
      if (const auto text = numeric_text(kRegistrationErrors, line.command))
        return fail(NotifyError::service(fmt::format("{}: {}", *text, detail_of(line))));
    }
    return;
  }
  // Joining channel_.
  const std::string& name = settings_.channels[channel_].name;
  if (numeric) {
    // One refused join fails the whole exchange: later channels and the users get nothing, though
    // channels already confirmed have had their messages queued.
    if (const auto text = numeric_text(kJoinErrors, line.command))
      return fail(NotifyError::service(fmt::format("{}: {}", *text, detail_of(line))));
  }
  bool confirmed = false;
  if (line.command == "366" || line.command == "443") {
    // In a 366 reply the first parameter is the client's own nickname and the second the channel,
    // as in "366 bob #ops".
    confirmed = line.params.size() >= 2 && line.params[1] == name;
  } else if (utf8::iequals(line.command, "JOIN")) {
    // Servers write the channel either as trailing text, "JOIN :#ops", or as a plain parameter,
    // "JOIN #ops". With neither, joined is empty and compares unequal to the name.
    const std::optional<std::string> joined = line.trailing ? line.trailing
                                              : line.params.empty()
                                                  ? std::nullopt
                                                  : std::optional<std::string>(line.params.front());
    confirmed = joined == name;
  }
  if (!confirmed) return;
  send_message(name);
  channel_step(channel_ + 1);
}

// Reached for a closed stream and for a failed read alike; what it means depends on the state.
// Before the channels start it is an error. While joining it counts as a missing confirmation: the
// message is sent anyway and the next channel follows. After QUIT it is expected.
void IrcExchange::on_end_of_stream() {
  switch (state_) {
    case IrcState::Registering:
      return fail(NotifyError::transport_unknown("IRC registration timeout"));
    case IrcState::ZncCheck:
      return fail(NotifyError::service("ZNC connection check failed"));
    case IrcState::Joining: {
      const std::string& name = settings_.channels[channel_].name;
      log::debug(kLogTarget, "IRC join confirmation not observed for {}", name);
      send_message(name);
      return channel_step(channel_ + 1);
    }
    case IrcState::Quitting:
    case IrcState::Done:
      return;
  }
}

// Works through the channels from the given index and returns at the first one that needs a join;
// on_line or on_end_of_stream calls again with the next index. Channels without join get their
// lines at once. With "#a" and "#b" to join, it runs with 0, 1 and 2, and the last call reaches
// the users and QUIT.
void IrcExchange::channel_step(std::size_t from) {
  for (std::size_t i = from; i < settings_.channels.size(); ++i) {
    const IrcChannel& channel = settings_.channels[i];
    if (channel.join) {
      send(channel.key ? fmt::format("JOIN {} {}", channel.name, *channel.key)
                       : fmt::format("JOIN {}", channel.name));
      state_ = IrcState::Joining;
      // Remembers which channel the confirmation belongs to; the handlers read it while the state
      // is Joining.
      channel_ = i;
      return;
    }
    send_message(channel.name);
  }
  for (const auto& user : settings_.users) {
    // A "@" marks a user in the URL and is no part of the nickname. parse_irc_url strips it
    // already; this covers settings filled in another way.
    send_message(user.starts_with('@') ? std::string_view(user).substr(1) : std::string_view(user));
  }
  send(fmt::format("QUIT :{}", settings_.quit));
  state_ = IrcState::Quitting;
}

void IrcExchange::send_message(std::string_view target) {
  for (const auto& line : settings_.lines) send(fmt::format("PRIVMSG {} :{}", target, line));
}

}  // namespace irc
}  // namespace tidewing::services
