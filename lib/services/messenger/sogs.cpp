/*
 * Posts a signed bot message to rooms of a Session open group server. parse_sogs_url turns two
 * hexadecimal keys into the server's public key bytes and an Ed25519 signing key, and insists on
 * at least one valid room. build_plan wraps and signs the message once, then makes one request per
 * room, each with its own nonce and its own signature over the request. The bytes that are signed,
 * hashed and sent must agree exactly, so a change to the body, the path or a header value has to
 * be made in the signed text too.
 */
#include "services/messenger/sogs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/digest.hpp"
#include "base/env.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace sogs {

constexpr std::string_view kSchemes[] = {"session", "sessions", "sogs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{password}@{host}/{targets}",
                                           "{schema}://{user}:{password}@{host}:{port}/{targets}"};
constexpr std::string_view kUserSets[] = {"user"};
constexpr std::string_view kPasswordSets[] = {"password"};
constexpr std::array<ArgSpec, 5> kTokens = {{
    kMessengerHostArg,
    {.key = "password", .name = "Seed", .type = ArgType::String, .required = true, .secret = true},
    kMessengerPortArg,
    {.key = "targets", .name = "Rooms", .type = ArgType::List, .delim = "/"},
    {.key = "user", .name = "Public Key", .type = ArgType::String, .required = true},
}};
constexpr std::array<ArgSpec, 4> kParams = {{
    {.key = "key", .type = ArgType::String, .sets = kUserSets},
    {.key = "public_key", .type = ArgType::String, .sets = kUserSets},
    {.key = "seed", .type = ArgType::String, .sets = kPasswordSets},
    kMessengerToArg,
}};

// Case matters here: a room name with upper-case letters does not match, and parse_sogs_url drops
// it.
const Regex& room_pattern() {
  static const Regex pattern = Regex::fixed("^[a-z0-9_-]{1,64}$");
  return pattern;
}

// 32 bytes from exactly 64 hexadecimal digits (trimmed, any case).
std::optional<std::string> key_bytes(std::string_view text) {
  const std::string lower = utf8::to_ascii_lower(trim_text(text));
  if (lower.size() != 64) return std::nullopt;
  return hex_decode(lower);
}

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xAC 0x02: 300 & 0x7F is 0x2C, plus the 0x80 flag, then 300 >> 7 is 2. Zero still writes
// one byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

PlanStep on_sogs_reply(Result<HttpResponse> result) {
  if (!result) return PlanStep::failed(std::move(result.error()));
  // Checked before the status, so an oversized answer is a failure even with status 200.
  if (result->body.size() > kSogsReplyLimit)
    return PlanStep::failed(NotifyError::service("SOGS response exceeds the size limit"));
  if (result->status == 200 || result->status == 201) return PlanStep::done();
  return PlanStep::failed(status_error(*result));
}

}  // namespace sogs

constinit const ServiceDetails sogs_details = {
    .id = "sogs",
    .name = "Session Open Group Server",
    .schemes = sogs::kSchemes,
    .service_url = "https://getsession.org/",
    .constructor = construct_service<Sogs, parse_sogs_url>,
    .formats = sogs::kFormats,
    .templates = sogs::kTemplates,
    .tokens = sogs::kTokens,
    .params = sogs::kParams,
    .title_maxlen = 0,
    .body_maxlen = 2000,
};

std::string sogs_length_field(std::string_view bytes) {
  std::string out = "\x0A";
  sogs::put_varint(out, bytes.size());
  out += bytes;
  return out;
}

// For the body "hi" the inner field is 0A 02 68 69, the outer one puts 0A 04 in front of that, and
// the result ends in 80: seven bytes in all.
std::string sogs_message_data(std::string_view body) {
  return sogs_length_field(sogs_length_field(body)) + "\x80";
}

Result<Sogs> parse_sogs_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, sogs_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::string public_key = percent_decode(url.user.value_or(""));
  // Later sources win: the URL's user part is replaced by key, and that by public_key. The seed
  // option replaces the password part in the same way.
  if (auto value = arg_decoded(sogs_details, url, "key")) public_key = std::move(*value);
  if (auto value = arg_decoded(sogs_details, url, "public_key")) public_key = std::move(*value);
  std::string seed = percent_decode(url.password.value_or(""));
  if (auto value = arg_decoded(sogs_details, url, "seed")) seed = std::move(*value);
  std::vector<std::string> items = path_and_to_items(url);

  auto server_key = sogs::key_bytes(public_key);
  if (!server_key)
    return std::unexpected(
        config_error(sogs_details, "the SOGS public_key must be exactly 64 hex characters"));
  const auto seed_bytes = sogs::key_bytes(seed);
  if (!seed_bytes)
    return std::unexpected(
        config_error(sogs_details, "the SOGS bot seed must be exactly 64 hex characters"));
  auto bot = Ed25519Key::from_seed(*seed_bytes);
  if (!bot)
    return std::unexpected(config_error(sogs_details, "the SOGS bot seed could not be loaded"));
  std::vector<std::string> rooms;
  // Duplicates are removed first, then names outside the pattern are skipped without a warning. It
  // becomes an error when no room is left.
  for (auto& room : unique_items(items))
    if (sogs::room_pattern().match_at(room)) rooms.push_back(std::move(room));
  if (rooms.empty())
    return std::unexpected(
        config_error(sogs_details, "at least one valid SOGS room token must be specified"));
  std::string base =
      fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  // A port equal to the scheme's default is left out, so an https URL with port 443 and one
  // without a port give the same base.
  if (url.port && *url.port != (url.secure ? 443 : 80)) base += fmt::format(":{}", *url.port);
  // The seed is written back from its decoded bytes, which gives one lower-case spelling whatever
  // case the URL used.
  return Sogs(std::move(base), std::move(*server_key), Secret(hex_lower(*seed_bytes)),
              std::move(*bot), std::move(rooms));
}

std::string Sogs::debug() const {
  return DebugStruct("Sogs")
      .field("base", base)
      .field("seed", seed)
      .raw("rooms", debug_list(rooms))
      .finish();
}

PlanStep Sogs::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Shared by every room: the data, its signature and the body.
  const std::string data = sogs_message_data(message.body);
  // The signature covers the raw data bytes, not their base64 form.
  const nlohmann::json object = {{"data", base64_encode(data)},
                                 {"signature", base64_encode(bot.sign(data))}};
  // Serialised once and shared, because the digest below must be of the very bytes that are
  // posted.
  const SharedBytes body = make_shared_bytes(object.dump());
  const std::string body_digest = blake2b512_digest(*body);
  // "00" followed by the 32-byte public key in hexadecimal, 66 characters in total.
  const std::string bot_key = "00" + hex_lower(bot.public_key());
  std::vector<PlanStep> steps;
  for (const auto& room : rooms) {
    const std::string path = fmt::format("/room/{}/message", room);
    // A fresh nonce for each room, so no two requests of the plan are meant to share one.
    std::array<std::uint8_t, 16> nonce{};
    context.env->fill_random(nonce);
    const std::string nonce_bytes(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    const std::string timestamp =
        fmt::format("{}", static_cast<std::int64_t>(context.env->unix_seconds()));
    // The order of the parts is fixed by the protocol. The server key and the nonce go in as raw
    // bytes although the nonce header is base64, the timestamp is the same text as in its header,
    // and the path leaves out scheme and host.
    const std::string signed_text =
        server_key + nonce_bytes + timestamp + "POST" + path + body_digest;
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, base + path);
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = append_header(std::move(request), "X-SOGS-Pubkey", bot_key);
    request = append_header(std::move(request), "X-SOGS-Nonce", base64_encode(nonce_bytes));
    request = append_header(std::move(request), "X-SOGS-Timestamp", timestamp);
    request =
        append_header(std::move(request), "X-SOGS-Signature", base64_encode(bot.sign(signed_text)));
    request = set_body_bytes(std::move(request), body);
    steps.push_back(
        labelled_request_step(PlanStep::request(std::move(request), sogs::on_sogs_reply), room));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
