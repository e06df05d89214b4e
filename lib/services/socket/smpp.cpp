/*
 * Delivers a text message to phone numbers through an SMPP server. Parsing yields the sender,
 * credentials and targets; planning encodes the body once, cuts it into parts and hands them to an
 * exchange that works as a state machine. The exchange binds, submits one part at a time for one
 * target after another, then unbinds, and it waits for the answer to each request before queueing
 * the next. The expected sequence number ties an answer to its request, while the target and part
 * indexes record progress. A refused target is noted and the rest are still tried.
 */
#include "services/socket/smpp.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "base/overloaded.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"

namespace tidewing::services {

namespace smpp {

constexpr std::string_view kLogTarget = "tidewing::services::smpp";
constexpr std::string_view kSchemes[] = {"smpp", "smpps"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{user}:{password}@{host}/{from_phone}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}/{from_phone}/{targets}",
};
constexpr std::string_view kPhonePattern = "^[0-9\\s)(+-]+$";
constexpr std::string_view kTargetGroup[] = {"target_phone"};
constexpr std::array<ArgSpec, 7> kTokens = {{
    {.key = "from_phone",
     .name = "From Phone No",
     .type = ArgType::String,
     .required = true,
     .pattern = kPhonePattern},
    {.key = "host", .name = "Host", .type = ArgType::String, .required = true},
    {.key = "password",
     .name = "Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_phone",
     .name = "Target Phone No",
     .type = ArgType::String,
     .pattern = kPhonePattern,
     .prefix = "+"},
    targets_arg(kTargetGroup, true),
    {.key = "user", .name = "Username", .type = ArgType::String, .required = true},
}};
constexpr std::string_view kFromSets[] = {"from_phone"};
constexpr std::string_view kTargetsSet[] = {"targets"};
// In the parser `from` takes the place of the first path item as sender, so the whole path then
// lists targets; `to` adds its numbers after those of the path.
constexpr std::array<ArgSpec, 2> kParams = {{
    {.key = "from", .type = ArgType::String, .sets = kFromSets},
    {.key = "to", .type = ArgType::String, .sets = kTargetsSet},
}};

}  // namespace smpp

constinit const ServiceDetails smpp_details = {
    .id = "smpp",
    .name = "SMPP",
    .schemes = smpp::kSchemes,
    .service_url = "https://smpp.org/",
    .constructor = construct_service<smpp::Smpp, smpp::parse_smpp_url>,
    .formats = smpp::kFormats,
    .templates = smpp::kTemplates,
    .tokens = smpp::kTokens,
    .params = smpp::kParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

namespace smpp {

// The high bit of a command id marks a response: 0x80000015 answers 0x00000015. on_pdu relies on
// that bit to tell answers from requests of the server.
constexpr std::uint32_t kBindTransmitter = 0x00000002;
constexpr std::uint32_t kSubmitSm = 0x00000004;
constexpr std::uint32_t kUnbind = 0x00000006;
constexpr std::uint32_t kEnquireLink = 0x00000015;
constexpr std::uint32_t kEnquireLinkResp = 0x80000015;
constexpr std::uint32_t kGenericNack = 0x80000000;
constexpr std::uint8_t kEscape = 0x1B;

// GSM 03.38 default alphabet by code; 0x1B is the escape to the extension table.
constexpr std::u32string_view kGsmAlphabet =
    U"@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1B"
    U"ÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
    U"¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà";
// `code` is the byte that follows the escape, so the euro sign takes two bytes in a message, 0x1B
// 0x65.
struct Extension {
  char32_t c;
  std::uint8_t code;
};
constexpr Extension kGsmExtension[] = {{U'^', 0x14},  {U'{', 0x28}, {U'}', 0x29},
                                       {U'\\', 0x2F}, {U'[', 0x3C}, {U'~', 0x3D},
                                       {U']', 0x3E},  {U'|', 0x40}, {U'€', 0x65}};

// Character to code; extension entries as 0x80 + their code. Built once, on first use.
const std::unordered_map<char32_t, std::uint8_t>& gsm_table() {
  static const auto table = [] {
    std::unordered_map<char32_t, std::uint8_t> map;
    for (std::size_t i = 0; i < kGsmAlphabet.size(); ++i) {
      // The escape is no character of its own; left out of the table, a 0x1B in the text counts as
      // unencodable and cannot start a false extension pair.
      if (i == kEscape) continue;
      map.emplace(kGsmAlphabet[i], static_cast<std::uint8_t>(i));
    }
    // Plain codes stay below 0x80, so the added 0x80 tells the two kinds apart in one byte: the
    // euro sign is stored as 0xE5, and encode_sms subtracts 0x80 again.
    for (const auto& e : kGsmExtension) map.emplace(e.c, static_cast<std::uint8_t>(0x80 + e.code));
    return map;
  }();
  return table;
}

// Most significant byte first, as SMPP integers are sent: 16 becomes 00 00 00 10.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The caller must make sure that four bytes exist from `at` on. The cast to unsigned keeps a byte
// of 0x80 or more from being sign-extended over the higher bits.
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// A NUL-terminated octet string of at most `limit` bytes with its terminator.
void put_cstring(std::string& out, std::string_view text, std::size_t limit) {
  // Text whose characters all fit in one byte is written as Latin-1, so é costs one byte of the
  // limit and not two. A single character above 0xFF makes the whole field fall back to its UTF-8
  // bytes. `limit` counts the terminator and must be at least 1: a limit of 9 leaves room for 8
  // bytes.
  std::string latin;
  bool narrow = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8::decode_next(text, pos);
    if (c > 0xFF) {
      narrow = false;
      break;
    }
    latin += static_cast<char>(c);
  }
  if (narrow) {
    out += std::string_view(latin).substr(0, limit - 1);
  } else {
    out += text.substr(0, limit - 1);
  }
  out += '\0';
}

struct StatusText {
  std::uint32_t code;
  std::string_view text;
};
constexpr StatusText kStatusTexts[] = {
    {0x01, "Message Length is invalid"},
    {0x02, "Command Length is invalid"},
    {0x03, "Invalid Command ID"},
    {0x04, "Incorrect BIND Status for given command"},
    {0x05, "ESME Already in Bound State"},
    {0x08, "System Error"},
    {0x0A, "Invalid Source Address"},
    {0x0B, "Invalid Dest Addr"},
    {0x0D, "Bind Failed"},
    {0x0E, "Invalid Password"},
    {0x0F, "Invalid System ID"},
    {0x14, "Message Queue Full"},
    {0x45, "submit_sm or submit_multi failed"},
    {0x58, "Throttling error"},
};

Result<Smpp> parse_smpp_url(const ParsedUrl& url) {
  const auto& details = smpp_details;
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  Smpp smpp;
  std::optional<std::string> source = arg_decoded(details, url, "from");
  // Taking the sender out of the list matters: left in, it would also be messaged as a target.
  if (!source && !items.empty()) {
    source = items.front();
    items.erase(items.begin());
  }
  for (auto& item : to_targets(url)) items.push_back(std::move(item));

  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  const std::string password = url.password ? percent_decode(*url.password) : std::string();
  if (user.empty() || password.empty())
    return std::unexpected(
        NotifyError::config(details.name, "no SMPP user/pass combination was provided"));
  // A missing sender and a malformed one both end as an empty result, and so share one error.
  const auto checked = source ? phone_number_check(*source, 10) : std::nullopt;
  if (!checked)
    return std::unexpected(
        NotifyError::config(details.name, "the Account (From) Phone # specified is invalid"));
  smpp.source = checked->number;
  smpp.system_id = user;
  smpp.password = Secret(password);

  // A bad target is dropped with a warning instead of failing the URL. The list may therefore end
  // up empty, which build_plan reports when a message is sent.
  for (const auto& item : split_phone_list(items, true)) {
    const auto phone = phone_number_check(item, 10);
    if (!phone) {
      service_warning(kLogTarget, fmt::format("SMPP: dropped invalid phone # ({})", item));
      continue;
    }
    smpp.targets.push_back(phone->number);
  }
  smpp.host = percent_decode(url.host);
  smpp.tls = url.schema == "smpps";
  smpp.port = url.port.value_or(smpp.tls ? 3550 : 2775);
  return smpp;
}

std::string Smpp::debug() const {
  DebugStruct out("Smpp");
  out.field("host", host)
      .field("port", static_cast<std::int64_t>(port))
      .field("tls", tls)
      .field("system_id", system_id)
      .field("password", password)
      .field("source", source)
      .raw("targets", debug_list(targets));
  return out.finish();
}

// Tries the GSM alphabet first, one byte per code and two for extension characters. The first
// character outside it discards that output and the whole text is encoded again as big-endian
// UTF-16, marked by data coding 8, because one message can carry only one coding.
SmsEncoding encode_sms(std::string_view text) {
  const auto& table = gsm_table();
  SmsEncoding out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto found = table.find(utf8::decode_next(text, pos));
    if (found == table.end()) {
      out.bytes.clear();
      out.data_coding = 8;
      break;
    }
    if (found->second >= 0x80) {
      out.bytes += static_cast<char>(kEscape);
      out.bytes += static_cast<char>(found->second - 0x80);
    } else {
      out.bytes += static_cast<char>(found->second);
    }
  }
  if (out.data_coding == 0) return out;
  pos = 0;
  const auto unit = [&](std::uint32_t u) {
    out.bytes += static_cast<char>(u >> 8);
    out.bytes += static_cast<char>(u & 0xFF);
  };
  while (pos < text.size()) {
    const char32_t c = utf8::decode_next(text, pos);
    if (c > 0xFFFF) {
      // Characters beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives the
      // units D83D and DE00.
      const std::uint32_t v = c - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// Sizes count stored bytes, one per 7-bit GSM code. A message holds 140 octets, which is 160 such
// codes; the six-octet header of a split message leaves 134 octets or 153 codes. So 200 GSM bytes
// become parts of 153 and 47, while an empty text still yields one empty part.
std::optional<SmsParts> split_sms(const SmsEncoding& encoded, std::uint8_t reference) {
  const bool gsm = encoded.data_coding == 0;
  const std::size_t limit = gsm ? 160 : 140;
  const std::size_t size = gsm ? 153 : 134;
  SmsParts out;
  out.data_coding = encoded.data_coding;
  const std::string& bytes = encoded.bytes;
  if (bytes.size() <= limit) {
    out.parts.push_back(bytes);
    return out;
  }
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = std::min(pos + size, bytes.size());
    if (end < bytes.size()) {
      // A character cut in two would reach the handset as two broken ones.
      if (gsm && static_cast<std::uint8_t>(bytes[end - 1]) == kEscape) --end;
      if (!gsm) {
        // The piece size of 134 and the step back of 2 are both even, so pieces start on a unit
        // boundary and this is the high byte of the last unit. D8 to DB marks the first half of a
        // surrogate pair, which moves to the next piece.
        const auto high = static_cast<std::uint8_t>(bytes[end - 2]);
        if (high >= 0xD8 && high <= 0xDB) end -= 2;
      }
    }
    pieces.push_back(std::string_view(bytes).substr(pos, end - pos));
    pos = end;
  }
  // The header holds the part count in one byte, so more than 255 pieces cannot be numbered.
  if (pieces.size() > 255) return std::nullopt;
  // Tells the receiver that the payload starts with a user data header; without it the six bytes
  // below would show up as text.
  out.esm_class = 0x40;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Concatenation header: five bytes follow, element 0 has three bytes of data, then come the
    // reference shared by all parts, the total and the part number counted from 1. The second of
    // three parts ends in 03 02.
    std::string part = {0x05,
                        0x00,
                        0x03,
                        static_cast<char>(reference),
                        static_cast<char>(pieces.size()),
                        static_cast<char>(i + 1)};
    part += pieces[i];
    out.parts.push_back(std::move(part));
  }
  return out;
}

PlanStep Smpp::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::invalid_message("there were no SMPP targets to notify"));
  // One random reference serves all targets; it lets a handset group the parts of this message
  // apart from those of another.
  std::array<std::uint8_t, 1> reference{};
  context.env->fill_random(reference);
  auto parts = split_sms(encode_sms(message.body), reference[0]);
  if (!parts)
    return PlanStep::failed(NotifyError::invalid_message(
        "message too long for SMPP concatenation (more than 255 parts)"));
  ConnectRequest connect;
  connect.host = host;
  connect.port = port;
  connect.tls = tls;
  connect.verify_tls = true;
  connect.connect_timeout = std::chrono::seconds(5);
  connect.io_timeout = std::chrono::seconds(30);
  connect.answers = targets.size() * parts->parts.size();  // a submit_sm_resp for each
  return exchange_step(std::move(connect), build_smpp_bind({.system_id = system_id,
                                                            .password = password,
                                                            .source = source,
                                                            .targets = targets,
                                                            .message = std::move(*parts)}));
}

std::string smpp_pdu(std::uint32_t command_id, std::uint32_t sequence, std::string_view body) {
  std::string out;
  out.reserve(16 + body.size());
  // The length field counts its own 16-byte header, so a PDU without a body says 16.
  put_u32(out, static_cast<std::uint32_t>(16 + body.size()));
  put_u32(out, command_id);
  put_u32(out, 0);
  put_u32(out, sequence);
  out += body;
  return out;
}

std::string smpp_status_text(std::uint32_t status) {
  for (const auto& entry : kStatusTexts) {
    if (entry.code == status) return fmt::format("status 0x{:x} ({})", status, entry.text);
  }
  return fmt::format("status 0x{:x}", status);
}

SmppExchange build_smpp_bind(SmppSettings settings) { return SmppExchange(std::move(settings)); }

// Queues the bind request at once, so next_action has something to write before any event arrives.
// Fields are read from settings_, since the parameter has been moved from. Empty strings still add
// their terminator, which keeps the later fields in place.
SmppExchange::SmppExchange(SmppSettings settings) : settings_(std::move(settings)) {
  std::string body;
  put_cstring(body, settings_.system_id, 16);
  put_cstring(body, settings_.password.expose(), 9);
  put_cstring(body, "", 13);
  body += '\x34';
  body += '\0';
  body += '\0';
  put_cstring(body, "", 41);
  core_.send(smpp_pdu(kBindTransmitter, expected_, body));
}

// A failure keeps what is queued: it is still written before the exchange ends.
void SmppExchange::fail(NotifyError error) {
  core_.store(std::move(error));
  state_ = SmppState::Done;
}

MachineAction<void> SmppExchange::next_action() {
  return core_.next_action(state_ == SmppState::Done);
}

void SmppExchange::handle(MachineEvent event) {
  std::visit(
      overloaded{
          [&](event::Data& data) {
            if (state_ == SmppState::Done) return;
            // An empty read means that the server closed the connection.
            if (data.bytes.empty())
              return on_stream_error(NotifyError::transport_unknown("failed to fill whole buffer"));
            buffer_.append(data.bytes);
            // One read may hold several PDUs or only part of one. Complete ones are handled in
            // order, and a remainder stays in the buffer for the next read.
            while (state_ != SmppState::Done && buffer_.size() >= 16) {
              const std::uint32_t length = get_u32(buffer_, 0);
              // Checked before waiting for the rest: a length below 16 could not cover the header,
              // and a huge one would keep the buffer growing.
              if (length < 16 || length > 65536)
                return fail(NotifyError::transport_unknown(
                    fmt::format("invalid SMPP PDU length {}", length)));
              if (buffer_.size() < length) return;
              const std::uint32_t id = get_u32(buffer_, 4);
              const std::uint32_t status = get_u32(buffer_, 8);
              const std::uint32_t sequence = get_u32(buffer_, 12);
              // Removed before the PDU is handled, as the three header fields are already copied
              // out. The body is dropped unread.
              buffer_.erase(0, length);
              on_pdu(id, status, sequence);
            }
          },
          [&](event::ReadFailed& failed) { on_stream_error(io_transport_error(failed.error)); },
          [&](event::TlsResult& tls) {
            if (!tls.outcome) fail(std::move(tls.outcome.error()));
          },
          [&](event::ChannelBinding&) {},
          [&](event::WriteFailed& failed) { on_stream_error(io_transport_error(failed.error)); },
      },
      event);
}

void SmppExchange::on_stream_error(NotifyError error) {
  if (state_ == SmppState::Done) return;
  // The unbind went out: a connection lost now still counts as finished.
  if (state_ == SmppState::Unbinding) return finish();
  fail(std::move(error));
}

void SmppExchange::on_pdu(std::uint32_t id, std::uint32_t status, std::uint32_t sequence) {
  // A keep-alive probe is answered under the server's own sequence number and leaves the pending
  // request and the unrelated count untouched.
  if (id == kEnquireLink) {
    core_.send(smpp_pdu(kEnquireLinkResp, sequence, {}));
    return;
  }
  if (!(id & 0x80000000u) || sequence != expected_) {
    // Other requests and answers with a foreign sequence number are skipped, but the 64th in a row
    // for one pending request ends the exchange, so a chatty server cannot hold it open forever.
    if (++unrelated_ >= 64) fail(NotifyError::transport_unknown("no SMPP response"));
    return;
  }
  const bool ok = status == 0 && id != kGenericNack;
  switch (state_) {
    case SmppState::Binding:
      if (!ok)
        return fail(NotifyError::service(
            fmt::format("SMPP bind_transmitter failed: {}", smpp_status_text(status))));
      return submit();
    case SmppState::Submitting:
      // A refused part gives up the remaining parts of that target, as an incomplete message is of
      // no use. With two targets of three parts, a refusal of the first target's second part leads
      // straight to the second target's first.
      if (ok && part_ + 1 < settings_.message.parts.size()) {
        ++part_;
      } else {
        if (!ok)
          failures_.push_back(
              fmt::format("{}: {}", settings_.targets[target_], smpp_status_text(status)));
        ++target_;
        part_ = 0;
      }
      return submit();
    case SmppState::Unbinding:
      return finish();
    case SmppState::Done:
      return;
  }
}

// Sequence numbers run from 1 to 0x7FFFFFFF and then start again at 1. Call it once per request:
// the value returned is the one on_pdu will demand from the answer.
std::uint32_t SmppExchange::advance() {
  expected_ = expected_ >= 2147483647u ? 1 : expected_ + 1;
  unrelated_ = 0;
  return expected_;
}

// Sends whatever target_ and part_ point at, or the unbind once the targets are used up; on_pdu
// must move the indexes before calling it. The body fields have a fixed order without names, so
// none may be left out.
void SmppExchange::submit() {
  if (target_ >= settings_.targets.size()) {
    core_.send(smpp_pdu(kUnbind, advance(), {}));
    state_ = SmppState::Unbinding;
    return;
  }
  const std::string& part = settings_.message.parts[part_];
  std::string body;
  put_cstring(body, "", 6);
  body += '\x01';
  body += '\0';
  put_cstring(body, settings_.source, 21);
  body += '\x01';
  body += '\0';
  put_cstring(body, settings_.targets[target_], 21);
  body += static_cast<char>(settings_.message.esm_class);
  body += '\0';  // protocol_id
  body += '\0';  // priority_flag
  put_cstring(body, "", 17);
  put_cstring(body, "", 17);
  body += '\x01';  // registered_delivery
  body += '\0';    // replace_if_present_flag
  body += static_cast<char>(settings_.message.data_coding);
  body += '\0';  // sm_default_msg_id
  // The length covers the concatenation header too and fits in its one byte, as split_sms makes no
  // part longer than 160 bytes.
  body += static_cast<char>(part.size());
  body += part;
  core_.send(smpp_pdu(kSubmitSm, advance(), body));
  state_ = SmppState::Submitting;
}

void SmppExchange::finish() {
  // One refused target makes the whole delivery an error that names each refused number, even if
  // others were accepted.
  if (!failures_.empty()) {
    core_.store(NotifyError::service(
        fmt::format("SMPP submit_sm failed for {}", fmt::join(failures_, ", "))));
  } else {
    core_.succeed();
  }
  state_ = SmppState::Done;
}

}  // namespace smpp
}  // namespace tidewing::services
