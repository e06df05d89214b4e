/*
 * Turns a notification URL and a prepared message into a scripted APRS-IS session. Parsing
 * validates the URL and yields an Aprs object; build_plan derives from it the login text, a
 * ready-made line per target and a pause, and hands them to AprsLogin. That machine runs through
 * phase_: 0 writes the login and gathers the reply, 1 writes message lines with sleeps between
 * them, 2 has ended. handle records what happened and next_action turns that state into the next
 * step, so a failure noted in handle surfaces on the following next_action call. No message line
 * goes out until evaluate accepts the reply.
 */
#include "services/socket/aprs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/overloaded.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"
#include "core/version.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"

namespace tidewing::services {

namespace aprs {

constexpr std::string_view kLogTarget = "tidewing::services::aprs";
constexpr std::string_view kSchemes[] = {"aprs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{password}@{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_callsign"};
constexpr std::array<ArgSpec, 4> kTokens = {{
    {.key = "password",
     .name = "Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_callsign",
     .name = "Target Callsign",
     .type = ArgType::String,
     .pattern = "^[a-z0-9]{2,5}(-[a-z0-9]{1,2})?$"},
    targets_arg(kTargetGroup, true),
    {.key = "user", .name = "User Name", .type = ArgType::String, .required = true},
}};
// parse_aprs_url looks the chosen name up in kRotations, so a region added here needs a row there
// as well.
constexpr std::string_view kLocales[] = {"NOAM", "SOAM", "EURO", "ASIA", "AUNZ", "ROTA"};
constexpr std::string_view kTargetsSet[] = {"targets"};
constexpr std::array<ArgSpec, 3> kParams = {{
    {.key = "delay",
     .name = "Resend Delay",
     .type = ArgType::Float,
     .default_value = "0.0",
     .min = 0,
     .max = 5},
    {.key = "locale",
     .name = "Locale",
     .type = ArgType::Choice,
     .default_value = "EURO",
     .values = kLocales},
    {.key = "to", .name = "Target Callsign", .type = ArgType::String, .sets = kTargetsSet},
}};

}  // namespace aprs

// body_maxlen has its counterpart in kTextChars, which aprs_message_text applies again after its
// replacements may have lengthened the text; change the two together.
constinit const ServiceDetails aprs_details = {
    .throttle = std::chrono::milliseconds(800),
    .id = "aprs",
    .name = "Aprs",
    .schemes = aprs::kSchemes,
    .service_url = "https://www.aprs2.net/",
    .constructor = construct_service<aprs::Aprs, aprs::parse_aprs_url>,
    .formats = aprs::kFormats,
    .templates = aprs::kTemplates,
    .tokens = aprs::kTokens,
    .params = aprs::kParams,
    .title_maxlen = 0,
    .body_maxlen = 67,
};

namespace aprs {

struct Rotation {
  std::string_view locale;
  std::string_view host;
};
// The APRS-IS (aprs2.net) server rotations by region, and the worldwide one.
constexpr std::array<Rotation, 6> kRotations = {{
    {"NOAM", "noam.aprs2.net"},
    {"SOAM", "soam.aprs2.net"},
    {"EURO", "euro.aprs2.net"},
    {"ASIA", "asia.aprs2.net"},
    {"AUNZ", "aunz.aprs2.net"},
    {"ROTA", "rotate.aprs2.net"},
}};

constexpr std::string_view kDestination = "BELLCR";
constexpr std::size_t kTextChars = 67;

// The zero of every block of ten decimal digits the passcode check takes besides ASCII.
constexpr char32_t kDigitZeros[] = {0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6,
                                    0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50,
                                    0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0xFF10};

// Empty text passes, so the caller has to rule it out first, as parse_aprs_url does. Each listed
// zero stands for ten consecutive code points: U+0663 lies between 0x0660 and 0x0669 and counts as
// a digit.
bool is_numeric_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8::decode_next(text, pos);
    if (c >= U'0' && c <= U'9') continue;
    bool digit = false;
    for (const char32_t zero : kDigitZeros) digit = digit || (c >= zero && c <= zero + 9);
    if (!digit) return false;
  }
  return true;
}

// Keeps a whole number recognisable as a float: 2.0 formats as "2" and becomes "2.0", while "0.5"
// or a text with an exponent stays as it is.
std::string debug_float(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The first failed check ends parsing with a configuration error. Bad targets are the exception:
// they are dropped one by one.
Result<Aprs> parse_aprs_url(const ParsedUrl& url) {
  const auto& details = aprs_details;
  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  const std::string password = url.password ? percent_decode(*url.password) : std::string();
  if (user.empty() || password.empty())
    return std::unexpected(config_error(aprs_details, "An APRS user/pass was not provided."));
  // Tested ahead of the digit check, which would refuse the minus sign too, but with a less
  // specific message.
  if (password == "-1")
    return std::unexpected(
        config_error(aprs_details, "APRS read-only passwords are not supported."));
  if (!is_numeric_text(password))
    return std::unexpected(config_error(aprs_details, "Invalid APRS-IS password"));

  Aprs aprs;
  // The call sign goes into the login line and every message line: only the call sign and
  // its SSID are taken, never what the check lets trail them.
  const auto sender = aprs_callsign_check(user);
  if (!sender)
    return std::unexpected(config_error(
        aprs_details, fmt::format("An invalid APRS call sign ({}) was specified.", user)));
  // Call sign "AB1CD" with SSID "7" gives "AB1CD-7". evaluate later compares this exact string
  // with the name in the server's reply.
  aprs.user = sender->ssid.empty() ? sender->callsign : sender->callsign + "-" + sender->ssid;
  aprs.password = Secret(password);

  // Upper-cased because the table lookup is an exact match; "euro" finds EURO this way.
  const std::string locale = utf8::to_ascii_upper(arg_text(details, url, "locale"));
  const auto* rotation = std::find_if(kRotations.begin(), kRotations.end(),
                                      [&](const Rotation& r) { return r.locale == locale; });
  if (rotation == kRotations.end())
    return std::unexpected(config_error(
        aprs_details, fmt::format("Unsupported APRS-IS server locale. Received: {}.", locale)));
  aprs.server = rotation->host;

  const std::string delay_text(utf8::trim_ascii(arg_text(details, url, "delay")));
  const auto delay = text_to_float(delay_text);
  // The lower bound is inclusive and the upper one exclusive: 0 and 4.9 pass, 5 does not. Text
  // that does not parse as a number is refused here too.
  if (!delay || *delay < 0.0 || *delay >= 5.0)
    return std::unexpected(config_error(
        aprs_details, fmt::format("Unsupported APRS-IS delay ({}) specified.", delay_text)));
  aprs.delay = *delay;

  std::vector<std::optional<std::string>> items;
  // The host position of the URL holds a call sign, not a server name; the server comes from the
  // locale. Host, path and the "to" argument are gathered in that order.
  if (!url.host.empty()) items.emplace_back(percent_decode(url.host));
  for (auto& item : split_items(url.fullpath.value_or(""))) items.emplace_back(std::move(item));
  if (const auto to = arg_decoded(details, url, "to")) {
    for (auto& item : split_items(*to)) items.emplace_back(std::move(item));
  }
  for (const auto& item : split_target_items(items)) {
    // An invalid call sign costs only itself. The list may end up empty, which still parses and is
    // reported by build_plan.
    if (!aprs_callsign_check(item)) {
      service_warning(kLogTarget,
                      fmt::format("Dropping invalid Amateur radio call sign ({}).", item));
      continue;
    }
    aprs.targets.push_back(utf8::to_ascii_upper(item));
  }
  return aprs;
}

std::string Aprs::debug() const {
  DebugStruct out("Aprs");
  out.field("user", user)
      .field("password", password)
      .field("server", server)
      .raw("delay", debug_float(delay))
      .raw("targets", debug_list(targets));
  return out.finish();
}

// Replacements come before the cut because they can lengthen the text: 67 characters with one "ä"
// among them become 68, and the last is then cut off.
std::string aprs_message_text(std::string_view body) {
  std::string text;
  std::size_t pos = 0;
  while (pos < body.size()) {
    // decode_next moves pos past the character; start remembers where it began, so the default
    // branch can copy its bytes unchanged.
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(body, pos);
    switch (c) {
      // In APRS message text "{" introduces a message number, so it must not come from the body.
      // These four characters vanish without a substitute.
      case U'{':
      case U'|':
      case U'}':
      case U'~':
        break;
      case U'Ä':
        text += "Ae";
        break;
      case U'Ö':
        text += "Oe";
        break;
      case U'Ü':
        text += "Ue";
        break;
      case U'ä':
        text += "ae";
        break;
      case U'ö':
        text += "oe";
        break;
      case U'ü':
        text += "ue";
        break;
      case U'ß':
        text += "ss";
        break;
      default:
        text += body.substr(start, pos - start);
    }
  }
  const auto trim_breaks = [](std::string_view t) {
    while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    return t;
  };
  // Compiled once, on the first call. The protocol is line based, so a break left inside the body
  // would split one message into two lines. "\nHi \r\n there\n" first loses its outer breaks and
  // then becomes "Hi there"; without that first trim the outer breaks would turn into blanks.
  static const Regex breaks = Regex::fixed(R"([ \t]*[\r\n]+[ \t]*)");
  std::string joined = breaks.replace_all(trim_breaks(text), " ");
  std::string out(trim_breaks(utf8::prefix(joined, kTextChars)));
  // Added after the cut, so the line end is not counted in the 67 characters and cannot be cut
  // off.
  out += "\r\n";
  return out;
}

// Source "AB1CD", addressee "XY2ZZ" and text "Hi\r\n" give "AB1CD>BELLCR::XY2ZZ    :Hi\r\n". The
// width of 9 is a minimum: a longer addressee is not shortened. The text must bring its own line
// end, since none is added here.
std::vector<std::string> format_aprs_message(std::string_view source,
                                             const std::vector<std::string>& addressees,
                                             std::string_view text) {
  std::vector<std::string> lines;
  lines.reserve(addressees.size());
  for (const auto& to : addressees)
    lines.push_back(fmt::format("{}>{}::{:9}:{}", source, kDestination, to, text));
  return lines;
}

AprsSettings aprs_settings(const Aprs& aprs, const PreparedMessage& message) {
  AprsSettings s;
  s.callsign = aprs.user;
  // This string contains the exposed passcode, so the settings must be kept out of logs and debug
  // output.
  s.login = fmt::format("user {} pass {} vers tidewing {}\r\n", aprs.user, aprs.password.expose(),
                        kTidewingVersion);
  s.lines = format_aprs_message(aprs.user, aprs.targets, aprs_message_text(message.body));
  // The configured delay comes on top of a fixed 0.8 seconds, the same length as the service's
  // throttle: a delay of 1.5 gives 2.3 seconds, and the default still leaves 0.8.
  s.pause = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(aprs.delay + 0.8));
  return s;
}

PlanStep Aprs::build_plan(const PreparedMessage& message, const SendContext&) const {
  // Fails before a connection is described; with no lines to send, the machine would log in and
  // then report success.
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("there are no amateur radio call signs to notify"));
  ConnectRequest connect;
  connect.host = server;
  connect.port = kAprsIsPort;
  connect.tls = false;
  connect.verify_tls = true;
  connect.connect_timeout = std::chrono::seconds(5);
  connect.io_timeout = std::chrono::seconds(30);
  return exchange_step(std::move(connect), AprsLogin(aprs_settings(*this, message)));
}

// ---- the exchange ----

AprsLogin::AprsLogin(AprsSettings settings) : settings_(std::move(settings)) {
  // Only queues the login; the first next_action call hands it out as a write.
  core_.send(settings_.login);
  // Caps how much handle moves into response_ at a time: a login of 50 bytes gives portions of at
  // most 150.
  portion_limit_ = settings_.login.size() + 100;
}

// Discards queued writes and ends the machine, so next_action returns Done with the stored error
// instead of asking for another read. An error stored earlier is kept.
void AprsLogin::fail(NotifyError error) {
  core_.fail(std::move(error));
  phase_ = 2;
}

// Outside phase 1 the core decides: queued login first, then reads, or Done once phase_ is 2. In
// phase 1 writes and sleeps alternate; two lines give Write, Sleep, Write, Done.
MachineAction<void> AprsLogin::next_action() {
  if (core_.sending() || phase_ != 1) return core_.next_action(phase_ == 2);
  // Checked before the pause, so no sleep follows the last line.
  if (next_ >= settings_.lines.size()) {
    phase_ = 2;
    return action::Done<void>{Result<void>{}};
  }
  if (send_next_) {
    send_next_ = false;
    return action::Write{settings_.lines[next_++]};
  }
  send_next_ = true;
  return action::Sleep{settings_.pause};
}

void AprsLogin::handle(MachineEvent event) {
  std::visit(overloaded{
                 [&](event::Data& data) {
                   // Bytes arriving after the login has been judged are ignored; otherwise they
                   // could trigger evaluate again and change the phase.
                   if (phase_ != 0) return;
                   // An empty chunk marks the end of the input, so the reply is judged on what has
                   // arrived.
                   if (data.bytes.empty()) return evaluate();
                   buffer_.append(data.bytes);
                   // Gathers until two line feeds or two portions are in, whichever comes first.
                   // With a limit of 150, a 200-byte chunk without line feeds is taken as 150 and
                   // 50 bytes. A short chunk also uses up a whole portion, so two small chunks are
                   // enough to end the wait.
                   while (!buffer_.empty() && portions_ < 2 &&
                          std::count(response_.begin(), response_.end(), '\n') < 2) {
                     const std::size_t take = std::min(portion_limit_, buffer_.size());
                     response_.append(buffer_, 0, take);
                     buffer_.erase(0, take);
                     ++portions_;
                   }
                   if (portions_ >= 2 || std::count(response_.begin(), response_.end(), '\n') >= 2)
                     evaluate();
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

// Judges the second line of the reply and skips the first, which is the server's greeting. The
// second line may lack its line feed; it then runs to the end of the text.
void AprsLogin::evaluate() {
  const std::string text = utf8::decode_lossy(response_);
  const auto first_lf = text.find('\n');
  if (first_lf == std::string::npos)
    return fail(NotifyError::service("APRS-IS login response is too short"));
  const auto second_lf = text.find('\n', first_lf + 1);
  const std::string_view second = std::string_view(text).substr(
      first_lf + 1,
      second_lf == std::string::npos ? std::string_view::npos : second_lf - first_lf - 1);
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  // Four words split at runs of blanks, then the rest of the line as one field. "# logresp AB1CD
  // verified, server X" gives "#", "logresp", "AB1CD", "verified," and "server X". A line with
  // only four words yields four fields and is refused below.
  while (pos < second.size() && fields.size() < 5) {
    while (pos < second.size() && second[pos] == ' ') ++pos;
    if (pos >= second.size()) break;
    if (fields.size() == 4) {
      fields.push_back(second.substr(pos));
      break;
    }
    const auto blank = second.find(' ', pos);
    const auto end = blank == std::string_view::npos ? second.size() : blank;
    fields.push_back(second.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 5)
    return fail(NotifyError::service("received an invalid login response from APRS-IS"));
  // Case counts in this comparison, so the reply has to repeat the call sign exactly as it was
  // sent in the login.
  if (fields[2] != settings_.callsign)
    return fail(NotifyError::service(fmt::format("APRS-IS call signs differ: {}", fields[2])));
  if (fields[3].starts_with("unverified"))
    return fail(NotifyError::service("invalid APRS-IS password for the given call sign"));
  phase_ = 1;
  // Makes the first message line go out at once, without a pause before it.
  send_next_ = true;
}

}  // namespace aprs
}  // namespace tidewing::services
