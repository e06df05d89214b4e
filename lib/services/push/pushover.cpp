/*
 * Parses a Pushover URL and turns each notification into requests to the messages endpoint,
 * sealing the text fields first when a key is set. build_plan gathers the fields common to all
 * targets, seals them once, then copies them for the device set and for each group. Each copy
 * becomes one request, or one per attachment, through build_pushover_attachment, and
 * handle_pushover_response judges the reply. Sealing runs from Sealer through seal_pushover_value
 * to pushover_gzip_stored, whose output is what gets encrypted. The order matters: fields added
 * after the sealing loop go out as they are unless sealed separately.
 */
#include "services/push/pushover.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "convert/escape.hpp"
#include "convert/markdown.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/form_boundary.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace pushover {

constexpr std::string_view kLogTarget = "tidewing::services::pushover";
constexpr std::string_view kSchemes[] = {"pover"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
constexpr std::string_view kHomePage = "https://pushover.net/";
// The messages endpoint lives under this base.
constexpr std::string_view kApiBase = "https://api.pushover.net";
constexpr std::string_view kTemplates[] = {"{schema}://{user_key}@{token}",
                                           "{schema}://{user_key}@{token}/{targets}"};
constexpr std::string_view kTargetGroups[] = {"target_device", "target_group"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kPriorities[] = {"-2", "-1", "0", "1", "2"};
// 5 MiB (5 * 1024 * 1024); an image of exactly this size still passes.
constexpr std::size_t kMaxImageBytes = 5'242'880;

constexpr ArgSpec kTokens[] = {
    {.key = "target_device",
     .name = "Target Device",
     .type = ArgType::String,
     .pattern = "^[a-z0-9_-]{1,25}$"},
    {.key = "target_group", .name = "Target Group", .type = ArgType::String, .prefix = "#"},
    targets_arg(kTargetGroups),
    {.key = "token",
     .name = "Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "user_key",
     .name = "User Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
};

constexpr ArgSpec kParams[] = {
    {.key = "e2ee", .name = "E2EE", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "expire",
     .name = "Expire",
     .type = ArgType::Int,
     .default_value = "3600",
     .min = 0,
     .max = 10800},
    {.key = "interval",
     .name = "Emergency Retry Interval",
     .type = ArgType::Int,
     .default_value = "900",
     .min = 30},
    {.key = "key", .name = "Encryption Key", .type = ArgType::String, .secret = true},
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "0",
     .values = kPriorities},
    {.key = "sound",
     .name = "Sound",
     .type = ArgType::String,
     .default_value = "pushover",
     .pattern = "^[a-z]{1,12}$"},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "url", .name = "URL", .type = ArgType::String},
    {.key = "url_title", .name = "URL Title", .type = ArgType::String},
};

// Each priority has a letter and a number, such as e or 2 for emergency. No key is a prefix of
// another, so the order of the rows does not affect a lookup.
constexpr PrefixEntry<std::int64_t> kPriorityTable[] = {
    {"l", -2},  {"m", -1},  {"n", 0}, {"h", 1}, {"e", 2},
    {"-2", -2}, {"-1", -1}, {"0", 0}, {"1", 1}, {"2", 2},
};

// Takes both "#ops" and "%23ops", because the parser escapes "#" before it splits the path. The
// capture holds the bare name, ops.
const Regex& group_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^\s*(?:%23|#)(?P<group>[a-z0-9]+)\s*$)");
  return re;
}
const Regex& device_pattern() {
  static const Regex re = Regex::fixed(R"((?i)^\s*(?P<device>[a-z0-9_-]{1,25})\s*$)");
  return re;
}
const Regex& key_pattern() {
  static const Regex re = Regex::fixed("^[0-9a-f]{64}$");
  return re;
}

bool has_visible(std::string_view text) { return !trim_text(text).empty(); }

// Replaces the first pair with this key in place, or appends one. The attachment loop relies on
// this to change message, title and sound without sending a field twice.
void set_value(HeaderList& pairs, std::string_view key, std::string value) {
  for (auto& [k, v] : pairs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  pairs.emplace_back(std::string(key), std::move(value));
}

// The pair's value sealed when sealing is on.
struct Sealer {
  std::optional<std::string> key;  // 32 bytes
  const Env* env = nullptr;

  // Draws a new random IV for each value, so equal texts seal to different strings. Both key and
  // env must be set before the call, as neither is checked here.
  std::optional<std::string> operator()(std::string_view value) const {
    std::array<std::uint8_t, 16> iv{};
    env->fill_random(iv);
    return seal_pushover_value(*key, std::string_view(reinterpret_cast<const char*>(iv.data()), 16),
                               value);
  }
};

// Lowest byte first, as the gzip trailer requires: 0x01020304 is written as 04 03 02 01.
void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace pushover

constinit const ServiceDetails pushover_details = {
    .id = "pushover",
    .name = "Pushover",
    .schemes = pushover::kSchemes,
    .service_url = pushover::kHomePage,
    .constructor = construct_service<Pushover, parse_pushover_url>,
    .formats = pushover::kFormats,
    .templates = pushover::kTemplates,
    .tokens = pushover::kTokens,
    .params = pushover::kParams,
    .title_maxlen = 250,
    .body_maxlen = 1024,
    .attachments = true,
};

Result<Pushover> parse_pushover_url(const ParsedUrl& original) {
  // "#" before the query starts a group, not a fragment: parse the text again with it escaped.
  std::string text = original.url_text;
  const auto query = text.find('?');
  std::string head = text.substr(0, query);
  std::string fixed;
  for (const char c : head) fixed += c == '#' ? std::string("%23") : std::string(1, c);
  if (query != std::string::npos) fixed += text.substr(query);
  std::optional<ParsedUrl> reparsed;
  // The limit applies to the escaped text, in which each "#" has grown from one byte to three.
  if (fixed.size() <= 65536) reparsed = parse_url(fixed);
  if (!reparsed) return std::unexpected(config_error(pushover_details, "unparseable Pushover URL"));
  const ParsedUrl& url = *reparsed;

  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value(url, "to"))
    for (auto& item : split_plain(*to)) targets.push_back(std::move(item));

  Pushover pushover;
  const std::string token = percent_decode(url.host);
  // Blanks are trimmed only for this test; the token is stored as decoded. The user key below is
  // handled the same way.
  if (!pushover::has_visible(token))
    return std::unexpected(
        config_error(pushover_details, "an invalid Pushover Access Token was specified"));
  const std::string user_key = url.user ? percent_decode(*url.user) : std::string();
  if (!pushover::has_visible(user_key))
    return std::unexpected(
        config_error(pushover_details, "an invalid Pushover User Key was specified"));
  pushover.token = Secret(token);
  pushover.user_key = Secret(user_key);

  targets = unique_items(targets);
  if (targets.empty()) targets.emplace_back("ALL_DEVICES");
  for (const auto& target : targets) {
    // No text fits both patterns, since "#" and "%" are not allowed in a device name. "#ops" gives
    // group ops, while "ops" gives device ops.
    if (const auto m = pushover::group_pattern().match_at(target)) {
      push_unique(pushover.groups, *m->named("group"));
    } else if (const auto d = pushover::device_pattern().match_at(target)) {
      push_unique(pushover.devices, *d->named("device"));
    } else {
      log::warn(pushover::kLogTarget, "Pushover: dropped invalid target");
      warning_push("Pushover: dropped invalid target");
    }
  }
  // Captures of distinct, sorted targets can collide only through the surrounding blanks
  // and "#"/"%23" forms; keep the lists sorted after that.
  std::sort(pushover.groups.begin(), pushover.groups.end());
  std::sort(pushover.devices.begin(), pushover.devices.end());

  pushover.sound = utf8::to_ascii_lower(arg_text(pushover_details, url, "sound"));
  // A priority that the table does not know becomes 0, not an error.
  pushover.priority = prefix_lookup<std::int64_t>(pushover::kPriorityTable,
                                                  arg_text(pushover_details, url, "priority"))
                          .value_or(0);
  // interval and expire are read and checked only for priority 2; with other priorities they are
  // ignored, even when out of range. A filled emergency is what makes build_plan send retry and
  // expire.
  if (pushover.priority == 2) {
    const std::int64_t interval = arg_int(pushover_details, url, "interval");
    const std::int64_t expire = arg_int(pushover_details, url, "expire");
    if (interval < 30)
      return std::unexpected(
          config_error(pushover_details, "the emergency interval must be at least 30 seconds"));
    if (expire < 0 || expire > 10800)
      return std::unexpected(
          config_error(pushover_details, "expire must reside in the range of 0 to 10800 seconds"));
    pushover.emergency = std::make_pair(interval, expire);
  }
  if (const auto raw = arg_raw(pushover_details, url, "key"); raw && !raw->empty()) {
    // Lowercased first because the key pattern accepts only a to f in lower case. The 64 digits
    // stand for the 32 bytes that sealing needs.
    std::string key = utf8::to_ascii_lower(trim_text(percent_decode(*raw)));
    if (!pushover::key_pattern().full_match(key))
      return std::unexpected(
          config_error(pushover_details, "the encryption key must be exactly 64 hex characters"));
    pushover.encryption_key = Secret(std::move(key));
  }
  // Without this argument e2ee keeps its default, true. It has no effect unless an encryption key
  // is set too.
  if (const auto raw = arg_raw(pushover_details, url, "e2ee"); raw && !raw->empty())
    pushover.e2ee = text_to_bool(*raw, false);
  pushover.url = arg_decoded(pushover_details, url, "url");
  pushover.url_title = arg_decoded(pushover_details, url, "url_title");
  return pushover;
}

std::string Pushover::debug() const {
  DebugStruct out("Pushover");
  out.field("token", token)
      .field("user_key", user_key)
      .raw("devices", debug_list(devices))
      .raw("groups", debug_list(groups))
      .field("priority", priority)
      .field("sound", sound)
      .field("url", url)
      .field("url_title", url_title)
      .raw("emergency", emergency
                            ? fmt::format("Some(({}, {}))", emergency->first, emergency->second)
                            : std::string("None"))
      .raw("encryption_key", debug_optional(encryption_key))
      .field("e2ee", e2ee);
  return out.finish();
}

std::optional<std::string> Pushover::dialect_convert(std::string_view body,
                                                     BodyFormat format) const {
  return pushover_dialect_convert(body, format);
}

// Returns none for plain text, which needs no conversion. Markdown becomes HTML first, so both
// formats pass through the same whitelist.
std::optional<std::string> pushover_dialect_convert(std::string_view body, BodyFormat format) {
  if (format != BodyFormat::Html && format != BodyFormat::Markdown) return std::nullopt;
  const std::string html =
      format == BodyFormat::Markdown ? markdown_to_html(body, false, true) : std::string(body);
  std::string rewritten = sanitize_html(html, kPushoverWhitelist);
  // Sanitizing can remove everything, for instance when the body is nothing but tags outside the
  // whitelist. If the body had visible text and the result has none, the loop below sends the
  // trimmed original instead, with "a\nb" turned into "a<br>b".
  if (pushover::has_visible(rewritten) || !pushover::has_visible(body)) return rewritten;
  std::string joined;
  const std::string_view trimmed = trim_text(body);
  std::size_t start = 0;
  while (true) {
    const auto end = trimmed.find('\n', start);
    // start is 0 only on the first pass, so a break goes between lines and not before the first.
    if (start) joined += "<br>";
    joined += trimmed.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return joined;
}

// Wraps the value in gzip framing without compressing it: a 10-byte header, 5 bytes before each
// block and an 8-byte trailer. "hi" therefore takes 10 + 5 + 2 + 8 = 25 bytes.
std::string pushover_gzip_stored(std::string_view value) {
  static constexpr unsigned char kHeader[] = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0xff};
  constexpr std::size_t kBlock = 65535;
  // A stored block has a 16-bit length, hence the 65,535 limit. 70,000 bytes need two blocks, of
  // 65,535 and 4,465. An empty value still gets one block, because a deflate stream must end with
  // a block marked final.
  const std::size_t blocks = value.empty() ? 1 : (value.size() + kBlock - 1) / kBlock;
  std::string out;
  out.reserve(sizeof kHeader + value.size() + blocks * 5 + 8);
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  std::size_t offset = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t len = std::min(kBlock, value.size() - offset);
    const bool last = b + 1 == blocks;
    out.push_back(static_cast<char>(last ? 0x01 : 0x00));  // BFINAL, BTYPE 00 (stored)
    // The length, then its one's complement, both low byte first. A reader compares the two, so a
    // length of 2 is written as 02 00 fd ff.
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(~len & 0xff));
    out.push_back(static_cast<char>((~len >> 8) & 0xff));
    out.append(value.substr(offset, len));
    offset += len;
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < value.size()) {  // crc32 takes a uInt length
    const std::size_t chunk = std::min<std::size_t>(value.size() - done, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(value.data() + done), static_cast<uInt>(chunk));
    done += chunk;
  }
  pushover::append_le32(out, static_cast<std::uint32_t>(crc));
  // gzip stores the uncompressed length modulo 2^32, after the checksum of the same uncompressed
  // bytes.
  pushover::append_le32(out, static_cast<std::uint32_t>(value.size() & 0xffffffffu));
  return out;
}

// One key serves both the cipher and the HMAC. For "hi", the 25 gzip bytes are padded to 32; with
// the IV and the 32-byte HMAC that makes 80 bytes, or 108 base64 characters.
std::optional<std::string> seal_pushover_value(std::string_view key, std::string_view iv,
                                               std::string_view value) {
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  auto cipher = AesBlockEncryptor::make(key);
  if (!cipher) return std::nullopt;
  std::string plain = pushover_gzip_stored(value);
  // 25 bytes give 16 - 9 = 7 bytes of padding. A length that is already a multiple of 16 gets a
  // full extra block, so the reader can always strip the padding.
  const std::size_t pad = 16 - plain.size() % 16;  // PKCS#7: 1 to 16 bytes
  plain.append(pad, static_cast<char>(pad));
  std::string out;
  out.reserve(16 + plain.size() + 32);
  out.append(iv);
  std::array<std::uint8_t, 16> chain{};
  std::memcpy(chain.data(), iv.data(), 16);
  // CBC by hand: chain starts as the IV, is XORed with the plain block and encrypted in place. It
  // then holds the cipher block, which is both the output and the input to the next round.
  for (std::size_t i = 0; i < plain.size(); i += 16) {
    for (std::size_t j = 0; j < 16; ++j) chain[j] ^= static_cast<std::uint8_t>(plain[i + j]);
    if (!cipher->encrypt_block(chain, chain)) return std::nullopt;
    out.append(reinterpret_cast<const char*>(chain.data()), 16);
  }
  // The HMAC is computed before it is appended, so it covers the IV and the ciphertext but not
  // itself.
  out += hmac_sha256(key, out);
  return base64_encode(out);
}

PlanStep Pushover::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (devices.empty() && groups.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("there were no Pushover targets to notify"));

  HeaderList common;
  common.emplace_back("token", token.expose());
  common.emplace_back("priority", fmt::format("{}", priority));
  // The app description stands in for a missing title.
  common.emplace_back("title", message.title.empty() ? context.asset.app_desc : message.title);
  common.emplace_back("message", message.body);
  common.emplace_back("sound", sound);
  if (url) common.emplace_back("url", *url);
  if (url_title) common.emplace_back("url_title", *url_title);
  // Markdown counts as HTML only when the input format was stated; with an unset format the text
  // goes out without the html flag.
  if (message.body_format == BodyFormat::Html ||
      (message.body_format == BodyFormat::Markdown && !message.input_format_unset))
    common.emplace_back("html", "1");
  if (emergency) {
    common.emplace_back("retry", fmt::format("{}", emergency->first));
    common.emplace_back("expire", fmt::format("{}", emergency->second));
  }

  std::optional<pushover::Sealer> sealer;
  if (encryption_key && e2ee) {
    // Checked again although the parser did so, because encryption_key is a public field that can
    // be set without the parser.
    auto key = hex_decode(encryption_key->expose());
    if (!key || key->size() != 32)
      return PlanStep::failed(
          config_error(pushover_details, "the encryption key must be exactly 64 hex characters"));
    sealer = pushover::Sealer{std::move(*key), context.env.get()};
    // Only the four text fields are sealed; token, priority, sound, retry and expire stay
    // readable. This runs before the lists are copied, so each target gets the same sealed values.
    for (auto& [name, value] : common) {
      if (name != "message" && name != "title" && name != "url" && name != "url_title") continue;
      auto sealed = (*sealer)(value);
      if (!sealed) return PlanStep::failed(NotifyError::service("Pushover: sealing failed"));
      value = std::move(*sealed);
    }
    common.emplace_back("encrypted", "1");
  }

  // Takes pairs by value, so changes for one target do not reach the next. With body "Hi" and
  // three attachments, the first request carries the title and "Hi", and the other two carry their
  // attachment's name as the message. The requests of a target form one step.
  const auto target_step = [&](HeaderList pairs) -> PlanStep {
    if (message.attachments.empty())
      return build_pushover_attachment(*this, pairs, nullptr, context);
    std::vector<PlanStep> steps;
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& attachment = message.attachments[i];
      if (i > 0 || message.body.empty()) {
        // The attachment's name stands in for the body; sealed too, so that a sealed message
        // never carries a field the app cannot open or that shows the name in the clear.
        std::string name = attachment.name;
        if (sealer) {
          auto sealed = (*sealer)(name);
          if (!sealed) return PlanStep::failed(NotifyError::service("Pushover: sealing failed"));
          name = std::move(*sealed);
        }
        pushover::set_value(pairs, "message", std::move(name));
      }
      steps.push_back(build_pushover_attachment(*this, pairs, &attachment, context));
      // Changes what the later attachments send: no title and no sound, so one notification does
      // not ring once per file.
      pushover::set_value(pairs, "title", "");
      pushover::set_value(pairs, "sound", "none");
    }
    return PlanStep::all(std::move(steps));
  };

  std::vector<PlanStep> sets;
  if (!devices.empty()) {
    HeaderList pairs = common;
    pairs.emplace_back("user", user_key.expose());
    std::string joined;
    // All devices share one request under the user's key, as in "phone,tablet".
    for (const auto& device : devices) joined += (joined.empty() ? "" : ",") + device;
    pairs.emplace_back("device", std::move(joined));
    sets.push_back(labelled_request_step(target_step(std::move(pairs)), "account"));
  }
  for (const auto& group : groups) {
    HeaderList pairs = common;
    // A group takes the place of the user key, so each group needs its own request and has no
    // device field.
    pairs.emplace_back("user", group);
    sets.push_back(labelled_request_step(target_step(std::move(pairs)), "group:" + group));
  }
  return PlanStep::all(std::move(sets));
}

PlanStep build_pushover_attachment(const Pushover& pushover, const HeaderList& pairs,
                                   const Attachment* attachment, const SendContext& context) {
  bool image = false;
  // Only images are uploaded and checked for size; for another type the fields go out as a plain
  // form without the file. The type is lowercased, so "Image/PNG" counts as well.
  if (attachment && utf8::to_ascii_lower(attachment->mime).starts_with("image/")) {
    if (attachment->size() < 1 || attachment->size() > pushover::kMaxImageBytes)
      return PlanStep::failed(
          NotifyError::invalid_message("Pushover attachment size exceeds the limit"));
    image = true;
  }
  OutgoingRequest request = new_request_with_agent(
      context, HttpMethod::Post, fmt::format("{}/1/messages.json", pushover::kApiBase));
  // The token is the user name with an empty password; it is also among the form fields.
  request = basic_auth(std::move(request), pushover.token.expose(), "");
  if (image) {
    MultipartForm form = new_multipart_form(*context.env);
    for (const auto& [name, value] : pairs)
      form = add_form_part(std::move(form), name, std::nullopt, std::nullopt, value);
    form = add_form_part(std::move(form), "attachment", std::string_view(attachment->name),
                         std::nullopt, attachment->data);
    request = multipart_body(std::move(request), std::move(form));
  } else {
    request = form_body(std::move(request), pairs);
  }
  return PlanStep::request(std::move(request), handle_pushover_response);
}

// A failed send passes its own error on, and 401 gets a message that names the token. Any status
// other than 200 is a failure.
PlanStep handle_pushover_response(Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  if (sent->status == 401)
    return PlanStep::failed(NotifyError::http_status(401, "Unauthorized - Invalid Token."));
  if (sent->status == 200) return PlanStep::done();
  return PlanStep::failed(status_error(*sent));
}

}  // namespace tidewing::services
