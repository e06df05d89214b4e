// What the SMS, voice and paging kinds share: the common ArgSpec rows, reading credentials
// and senders from a URL, gathering target texts, cutting targets into batches, labelling
// batches, the "no valid targets" error, the check of a JSON reply, and the gateway shape: one
// table record per kind (method, body kind, batch size, label rule, accepted statuses, what to do
// without targets) that turns a target list and a per-batch payload builder into the kind's plan.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "core/plan.hpp"
#include "core/registry.hpp"
#include "core/service.hpp"
#include "core/url.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

// The ArgSpec rows most gateways share; a kind places them in its tables in key order.
inline constexpr std::string_view kPhoneTargetGroup[] = {"target_phone"};
inline constexpr std::string_view kSetsPhoneTargets[] = {"targets"};
// Tokens: the sender's number, one target number ("+" marks the numbers written in a row),
// and the path's numbers, required or not.
inline constexpr ArgSpec kFromPhoneToken = {.key = "from_phone",
                                            .name = "From Phone No",
                                            .type = ArgType::String,
                                            .required = true,
                                            .pattern = R"(^\+?[0-9\s)(+-]+$)"};
inline constexpr ArgSpec kTargetPhoneToken = {.key = "target_phone",
                                              .name = "Target Phone No",
                                              .type = ArgType::String,
                                              .pattern = R"(^[0-9\s)(+-]+$)",
                                              .prefix = "+"};
// The `targets` list over the target numbers, required or not.
inline constexpr ArgSpec kTargetsToken = targets_arg(kPhoneTargetGroup, true);
inline constexpr ArgSpec kOptionalTargetsToken = targets_arg(kPhoneTargetGroup);
// The `source` token: the sender's number, which the "+" list of target numbers follows.
constexpr ArgSpec source_phone_token(bool required) {
  return {.key = "source",
          .name = "Source Phone No",
          .type = ArgType::String,
          .required = required,
          .pattern = R"(^[0-9\s)(+-]+$)",
          .prefix = "+"};
}
// The account's secret password (the API key is kApikeyToken).
inline constexpr ArgSpec kPasswordToken = {.key = "password",
                                           .name = "Password",
                                           .type = ArgType::String,
                                           .required = true,
                                           .secret = true};
// The URL forms and tokens of a gateway addressed by an API key and the sender's number.
inline constexpr std::string_view kApikeyFromPhoneTemplates[] = {
    "{schema}://{apikey}@{from_phone}",
    "{schema}://{apikey}@{from_phone}/{targets}",
};
inline constexpr std::array<ArgSpec, 4> kApikeyFromPhoneTokens = {{
    kApikeyToken,
    kFromPhoneToken,
    kTargetPhoneToken,
    kTargetsToken,
}};
// Query rows: `from` (the sender's number), `to` (more targets) and `batch`.
inline constexpr ArgSpec kFromPhoneParam = {.key = "from",
                                            .name = "From Phone No",
                                            .type = ArgType::String,
                                            .pattern = R"(^\+?[0-9\s)(+-]+$)"};
inline constexpr ArgSpec kToTargetsParam = {
    .key = "to", .type = ArgType::String, .sets = kSetsPhoneTargets};
inline constexpr ArgSpec kBatchParam = {
    .key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "no"};
// Query rows that only name another argument: `key` for the API key, `from` for the sender's
// number (`from_phone`, and with `source` as its alias) or for `source`, `token` and `secret`.
inline constexpr std::string_view kSmsSetsApikey[] = {"apikey"};
inline constexpr std::string_view kSmsSetsFromPhone[] = {"from_phone"};
inline constexpr std::string_view kSmsSetsSource[] = {"source"};
inline constexpr std::string_view kSmsSetsToken[] = {"token"};
inline constexpr std::string_view kSmsSetsSecret[] = {"secret"};
inline constexpr std::string_view kSmsSourceAlias[] = {"source"};
inline constexpr ArgSpec kKeySetsApikey = {
    .key = "key", .type = ArgType::String, .sets = kSmsSetsApikey};
inline constexpr ArgSpec kFromSetsFromPhone = {
    .key = "from", .type = ArgType::String, .sets = kSmsSetsFromPhone};
inline constexpr ArgSpec kFromSetsFromPhoneWithSource = {
    .key = "from", .type = ArgType::String, .aliases = kSmsSourceAlias, .sets = kSmsSetsFromPhone};
inline constexpr ArgSpec kFromSetsSource = {
    .key = "from", .type = ArgType::String, .sets = kSmsSetsSource};
inline constexpr ArgSpec kTokenSetsToken = {
    .key = "token", .type = ArgType::String, .sets = kSmsSetsToken};
inline constexpr ArgSpec kSecretSetsSecret = {
    .key = "secret", .type = ArgType::String, .sets = kSmsSetsSecret};

// A value must hold a non-blank character; regex_check stores it trimmed.
inline constexpr std::string_view kNonBlankPattern = R"(\s*[^\s]+)";

// The value trimmed when it holds a non-blank character; else none.
std::optional<std::string> non_blank(std::string_view value);
std::optional<std::string> non_blank_of(const std::optional<std::string>& value);

// Removes and returns the first item; none when there is none.
std::optional<std::string> take_front(std::vector<std::string>& items);

// The URL's user, password and host, percent-decoded; "" when absent.
std::string url_user(const ParsedUrl& url);
std::string url_password(const ParsedUrl& url);
std::string url_host(const ParsedUrl& url);
// The URL's path cut into items (split_items of the full path).
std::vector<std::string> url_path_items(const ParsedUrl& url);
// The first of `keys` whose query value (exact key, percent-decoded) is present and not empty.
std::optional<std::string> first_query_decoded(const ParsedUrl& url,
                                               std::initializer_list<std::string_view> keys);
// Appends the raw `to` value, split as a phone list, to `items` (nothing when absent or empty).
void append_to_phone_list(std::vector<std::string>& items, const ParsedUrl& url, bool allow_prefix);
// The digits of every item that passes phone_number_check with `min_digits`, in order; the
// others are dropped without a message.
std::vector<std::string> valid_phone_digits(std::span<const std::string> items,
                                            std::size_t min_digits);

// As valid_phone_digits on items already split, with "+" kept in front of the digits of an
// item written with one.
std::vector<std::string> dialable_digits(std::span<const std::string> items,
                                         std::size_t min_digits);

// A gateway's answer as a JSON object once the send went through with one of `statuses`: the
// send or status error otherwise; none when the body is no JSON object.
Result<std::optional<nlohmann::json>> gateway_reply(Result<HttpResponse> sent,
                                                    std::span<const std::uint16_t> statuses);

// "there are no valid {name} targets to notify"
std::string no_valid_targets_text(std::string_view name);
enum class NoTargetError : std::uint8_t { InvalidMessage, Config };
PlanStep no_valid_targets_step(const ServiceDetails& details, NoTargetError kind);

// Consecutive batches of at most `size` items (0: all in one); none for an empty list.
std::vector<std::span<const std::string>> target_batches(std::span<const std::string> targets,
                                                         std::size_t size);

// How a batch's step is labelled: its items joined by the separator (one item: the item), or
// "{n} targets" with the batch's size.
struct LabelRule {
  enum class Kind : std::uint8_t { Joined, Count } kind = Kind::Joined;
  std::string_view separator = ",";
};
std::string batch_label(const LabelRule& rule, std::span<const std::string> batch);

// How a gateway request is authorised.
struct GatewayAuth {
  enum class Kind : std::uint8_t { None, Basic, Bearer, Header } kind = Kind::None;
  std::string name;  // the Basic user or the header name
  Secret secret;     // the Basic password, the bearer token or the header value

  static GatewayAuth none() { return {}; }
  static GatewayAuth basic(std::string user, Secret password) {
    return {Kind::Basic, std::move(user), std::move(password)};
  }
  static GatewayAuth bearer(Secret token) { return {Kind::Bearer, {}, std::move(token)}; }
  static GatewayAuth header(std::string name, Secret value) {
    return {Kind::Header, std::move(name), std::move(value)};
  }
};

// What one gateway request carries besides its frame. The record's body kind says which of
// the members is used: `pairs` for a form or the query, `json` (BODY_TEXT_PLACEHOLDER marks
// the message body) or `form`.
struct GatewayPayload {
  HeaderList pairs;
  nlohmann::json json;
  MultipartForm form;
  std::string url_suffix;  // appended to the request URL before the query
};

// The fixed shape of one gateway kind; a static record in the kind's source.
struct GatewayShape {
  enum class Body : std::uint8_t { Form, Json, Query, Multipart, None };
  HttpMethod method = HttpMethod::Post;
  Body body = Body::Form;
  std::size_t batch = 1;  // targets per request; 0: all in one
  LabelRule label{};
  std::span<const std::uint16_t> statuses{};
  NoTargetError no_target = NoTargetError::InvalidMessage;
  bool user_agent = true;  // the context's User-Agent as the first header
};

// Where and as whom one instance sends.
struct GatewayCall {
  std::string url;
  GatewayAuth auth;
  HeaderList headers;       // appended before the authorisation, in order
  HeaderList after_auth{};  // appended after it
};

using GatewayBuilder = std::function<GatewayPayload(std::span<const std::string> batch)>;

// One gateway request for a batch: method and URL (plus the payload's suffix), User-Agent,
// the call's headers, the authorisation, the headers after it, then the body or query of the
// record's kind.
OutgoingRequest gateway_request(const GatewayShape& shape, const GatewayCall& call,
                                GatewayPayload payload, const PreparedMessage& message,
                                const SendContext& context);
// The step of one request: accepted for the record's statuses, else the status error.
PlanStep gateway_step(const GatewayShape& shape, OutgoingRequest request);
// The plan: an error step of the record's kind when `targets` is empty, else one labelled
// step per batch, in order, each run whatever the others give.
PlanStep gateway_plan(const ServiceDetails& details, const GatewayShape& shape,
                      const GatewayCall& call, std::span<const std::string> targets,
                      const GatewayBuilder& build, const PreparedMessage& message,
                      const SendContext& context);

}  // namespace tidewing::services
