/*
 * Turns an fcm URL into a service object and that object into a two-stage delivery plan.
 * parse_fcm_url checks and stores the settings without opening the key file. build_plan then
 * prepares one request per target, reads the key file, signs a JWT assertion and returns a single
 * step that posts it to the token endpoint. When the reply arrives, handle_fcm_token adds the
 * access token to the prepared requests and returns them as the next steps. No token is kept
 * between plans, so each build_plan call signs a new assertion.
 */
#include "services/push/fcm.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

#include "base/crypto.hpp"
#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/target_list.hpp"
#include "core/value_source.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace fcm {

constexpr std::string_view kSchemes[] = {"fcm"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kHomePage = "https://firebase.google.com/";
constexpr std::string_view kTemplates[] = {"{schema}://{project}/{targets}?keyfile={keyfile}"};
constexpr std::string_view kTargetGroups[] = {"target_device", "target_topic"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kModes[] = {"oauth2"};
constexpr std::string_view kPriorityNames[] = {"min", "low", "normal", "high", "max"};
constexpr std::size_t kKeyFileLimit = 5000;
// Seconds between the "iat" and "exp" claims. Google accepts at most one hour here, so raising it
// would make the token endpoint refuse the assertion.
constexpr std::int64_t kAssertionLifetime = 3600;

constexpr ArgSpec kTokens[] = {
    {.key = "keyfile",
     .name = "OAuth2 KeyFile",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "project", .name = "Project ID", .type = ArgType::String},
    {.key = "target_device", .name = "Target Device", .type = ArgType::String},
    {.key = "target_topic", .name = "Target Topic", .type = ArgType::String, .prefix = "#"},
    targets_arg(kTargetGroups, true),
};

constexpr ArgSpec kParams[] = {
    {.key = "color", .name = "Notification Color", .type = ArgType::String, .default_value = "no"},
    {.key = "image",
     .name = "Include Image",
     .type = ArgType::Bool,
     .default_value = "no",
     .inferred = true},
    {.key = "image_url", .name = "Custom Image URL", .type = ArgType::String},
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "oauth2",
     .values = kModes,
     .note = "`legacy` is rejected: that API was shut down in July 2024"},
    {.key = "priority", .name = "Priority", .type = ArgType::Choice, .values = kPriorityNames},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "data_kwargs", .name = "Data Entries", .type = ArgType::String, .prefix = "+"},
};

// (apns-priority, apns-push-type or "", Urgency, Android priority) per priority name.
struct PriorityHeaders {
  std::string_view name, apns_priority, apns_push_type, urgency, android;
};
// Rows are found by comparing `name` with the stored priority, so each entry of kPriorityNames
// needs a row here; without one, no priority fields would be written. The lower three differ only
// in their web push urgency, and high and max send identical values.
constexpr PriorityHeaders kPriorityHeaders[] = {
    {"min", "5", "", "very-low", "NORMAL"},  {"low", "5", "", "low", "NORMAL"},
    {"normal", "5", "", "normal", "NORMAL"}, {"high", "10", "alert", "high", "HIGH"},
    {"max", "10", "alert", "high", "HIGH"},
};

// The six-digit form is tried first; otherwise "a1b2c3" would match as the short form "a1b". There
// is no end anchor, so "abcd" is read as the short colour "abc".
const Regex& color_pattern() {
  static const Regex re = Regex::fixed(
      "(?i)^#?(?:(?P<r1>[0-9A-F]{2})(?P<g1>[0-9A-F]{2})(?P<b1>[0-9A-F]{2})|"
      "(?P<r2>[0-9A-F])(?P<g2>[0-9A-F])(?P<b2>[0-9A-F]))");
  return re;
}

// Hexadecimal is tried before the yes/no words, and whatever fails both tests turns colour off.
// "#F0a" takes the short branch, where each digit is doubled to "FF00aa" and then lowered to
// "ff00aa".
FcmColor read_color(std::string_view value) {
  if (const auto m = color_pattern().match_at(value)) {
    std::string rgb;
    if (m->named("r1")) {
      rgb = fmt::format("{}{}{}", *m->named("r1"), *m->named("g1"), *m->named("b1"));
    } else {
      for (const char* group : {"r2", "g2", "b2"}) rgb.append(2, (*m->named(group))[0]);
    }
    return {FcmColor::Kind::Rgb, utf8::to_ascii_lower(rgb)};
  }
  return {text_to_bool(value, false) ? FcmColor::Kind::Asset : FcmColor::Kind::Off, {}};
}

NotifyError keyfile_error(std::string_view text) { return NotifyError::service(std::string(text)); }

}  // namespace fcm

// constinit makes the compiler reject an initialiser that needs run-time work, so other static
// objects can read this record during start-up whatever the initialisation order.
constinit const ServiceDetails fcm_details = {
    .id = "fcm",
    .name = "Firebase Cloud Messaging",
    .schemes = fcm::kSchemes,
    .service_url = fcm::kHomePage,
    .constructor = construct_service<Fcm, parse_fcm_url>,
    .formats = fcm::kFormats,
    .templates = fcm::kTemplates,
    .tokens = fcm::kTokens,
    .params = fcm::kParams,
    .title_maxlen = 250,
    .body_maxlen = 1024,
};

// The checks run in the order mode, key file, project, priority, and the first failure is
// returned. An empty target list and the content of the key file are not examined here; both
// surface as failed steps in build_plan.
Result<Fcm> parse_fcm_url(const ParsedUrl& url) {
  Fcm fcm;
  fcm.project = percent_decode(url.host);
  // A `project` query value replaces the host, even when the host is filled in.
  if (auto project = query_value_decoded(url, "project")) fcm.project = std::move(*project);

  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  // Items are split while still percent-encoded and decoded one by one, so an escaped separator
  // stays part of its item. Items that decode to nothing are dropped.
  if (const auto to = query_value(url, "to"))
    for (const auto& item : split_plain(*to))
      if (auto decoded = percent_decode(item); !decoded.empty())
        targets.push_back(std::move(decoded));

  const auto keyfile = query_value_decoded(url, "keyfile");
  const auto priority = arg_decoded(fcm_details, url, "priority");
  const auto color = arg_decoded(fcm_details, url, "color");
  fcm.include_image = arg_flag(fcm_details, url, "image");
  if (auto image = arg_decoded(fcm_details, url, "image_url")) {
    fcm.image_src = std::move(image);
    // Giving an image URL implies that an image is wanted, unless the URL also carries `image`:
    // `image_url=...&image=no` stores the address but leaves the image out.
    if (!query_value(url, "image")) fcm.include_image = true;
  }

  // An empty `mode=` counts as no mode given.
  const auto mode = arg_raw(fcm_details, url, "mode");
  const bool mode_given = mode && !mode->empty();
  static constexpr std::string_view kLegacy =
      "the FCM legacy API (server key) was shut down in July 2024: give the project ID and "
      "?keyfile= with a service account JSON key";
  if (mode_given) {
    const std::string lowered = utf8::to_ascii_lower(*mode);
    if (lowered == "legacy")
      return std::unexpected(config_error(fcm_details, std::string(kLegacy)));
    if (lowered != "oauth2")
      return std::unexpected(config_error(fcm_details, "the FCM mode specified is invalid"));
  }
  // Without a mode, a URL lacking a key file is taken for the old server-key form and gets the
  // explanation of the shutdown. With `mode=oauth2` the user has already chosen the right API, so
  // only the missing file is reported.
  if (!keyfile)
    return std::unexpected(
        config_error(fcm_details, mode_given ? std::string("no FCM JSON KeyFile was specified")
                                             : std::string(kLegacy)));
  fcm.keyfile = *keyfile;
  if (trim_text(fcm.project).empty())
    return std::unexpected(config_error(fcm_details, "an invalid FCM Project ID was specified"));
  if (priority) {
    // Two characters are considered because "min" and "max" share their first letter. The result
    // is stored as a string_view, so it has to refer to the static kPriorityNames and not to the
    // local `priority` string, which dies with this function.
    fcm.priority = prefix_lookup_word(
        fcm::kPriorityNames, *priority,
        {.direction = PrefixDirection::ValueStartsKey, .lower_case = true, .value_chars = 2});
    if (!fcm.priority)
      return std::unexpected(config_error(fcm_details, "an invalid FCM Priority was specified"));
  }
  // Path targets were gathered before those of `to`, and duplicates between the two are removed
  // here so that no device or topic is addressed twice.
  fcm.targets = unique_items(targets);
  fcm.data = url.plus_pairs;
  if (color) fcm.color = fcm::read_color(*color);
  return fcm;
}

std::string Fcm::debug() const {
  DebugStruct out("Fcm");
  std::string color_text = "Off";
  if (color.kind == FcmColor::Kind::Asset) color_text = "Asset";
  if (color.kind == FcmColor::Kind::Rgb) color_text = "Rgb(" + debug_quote(color.rgb) + ")";
  out.field("project", project)
      .field("keyfile", keyfile)
      .raw("targets", debug_list(targets))
      .raw("data", debug_pairs(data))
      .field("include_image", include_image)
      .field("image_src", image_src)
      .raw("priority", debug_optional(priority))
      .raw("color", color_text);
  return out.finish();
}

std::vector<FileOp> Fcm::local_resources(const SendContext& context) const {
  return fcm_local_resources(*this, context);
}

// Works on the same `keyfile` setting that build_plan later resolves with value_or_file, so the
// two must keep reading the same field.
std::vector<FileOp> fcm_local_resources(const Fcm& fcm, const SendContext& context) {
  return value_or_file_text(context, fcm.keyfile);
}

// Merges `from` into `into`, descending only where both sides hold an object; otherwise the value
// in `from` wins, arrays included. Merging {"a":{"y":3},"b":4} into {"a":{"x":1},"b":2} gives
// {"a":{"x":1,"y":3},"b":4}.
void json_deep_merge(nlohmann::json& into, const nlohmann::json& from) {
  if (!into.is_object() || !from.is_object()) {
    into = from;
    return;
  }
  for (const auto& [key, value] : from.items()) {
    auto found = into.find(key);
    if (found != into.end() && found->is_object() && value.is_object())
      json_deep_merge(*found, value);
    else
      into[key] = value;
  }
}

// Needs no access token, which is why build_plan can call it before the token request is sent. The
// returned label is the target exactly as configured, including a leading "#".
std::pair<std::string, OutgoingRequest> build_fcm_message(const Fcm& fcm, const std::string& target,
                                                          const PreparedMessage& message,
                                                          const SendContext& context,
                                                          std::string_view send_url) {
  // An empty `image_src` counts as none and falls back to the asset image for the notification
  // type. The choice is made even when images are off; `include_image` decides below whether it is
  // used.
  std::optional<std::string> image = fcm.image_src && !fcm.image_src->empty()
                                         ? fcm.image_src
                                         : asset_image_url(context.asset, message.notify_type, 3);
  std::optional<std::string> color;
  // The enumerator's numeric value is the index, so html_colors has to stay in the order of the
  // notification types.
  if (fcm.color.kind == FcmColor::Kind::Asset)
    color = context.asset.html_colors[static_cast<std::size_t>(message.notify_type)];
  if (fcm.color.kind == FcmColor::Kind::Rgb) color = "#" + fcm.color.rgb;

  nlohmann::json msg = nlohmann::json::object();
  // Only a placeholder goes into the JSON; the real text is handed to json_body separately as
  // message.body, so the two have to be kept together.
  msg["notification"] = {{"title", message.title}, {"body", std::string(BODY_TEXT_PLACEHOLDER)}};
  // operator[] creates the missing "android" and "notification" objects on the way. The priority
  // block below writes into the same "android" object.
  if (color) msg["android"]["notification"]["color"] = *color;
  if (fcm.include_image && image) msg["notification"]["image"] = *image;
  // The member is left out when there are no entries. Assigning by key means that a repeated key
  // keeps its last value.
  if (!fcm.data.empty()) {
    nlohmann::json data = nlohmann::json::object();
    for (const auto& [key, value] : fcm.data) data[key] = value;
    msg["data"] = std::move(data);
  }
  // FCM takes either "topic" or "token" for a message, so exactly one is set. "#news" becomes the
  // topic "news", without the marker.
  if (target.starts_with('#'))
    msg["topic"] = target.substr(1);
  else
    msg["token"] = target;
  nlohmann::json body = {{"message", std::move(msg)}};

  if (fcm.priority) {
    for (const auto& p : fcm::kPriorityHeaders) {
      if (p.name != *fcm.priority) continue;
      nlohmann::json apns_headers = {{"apns-priority", p.apns_priority}};
      // An empty push type means that the header is left out, not sent with an empty value.
      if (!p.apns_push_type.empty()) apns_headers["apns-push-type"] = p.apns_push_type;
      const nlohmann::json extra = {{"message",
                                     {{"android", {{"priority", p.android}}},
                                      {"apns", {{"headers", std::move(apns_headers)}}},
                                      {"webpush", {{"headers", {{"Urgency", p.urgency}}}}}}}};
      // The merge has to be deep: `body` may already hold message.android.notification.color, and
      // a shallow update would replace the whole "message" object, losing title, body and target.
      // For "high" it adds android.priority "HIGH", apns-priority "10", apns-push-type "alert" and
      // Urgency "high".
      json_deep_merge(body, extra);
    }
  }
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, send_url);
  request = json_body(std::move(request), body, message.body);
  return {target, std::move(request)};
}

// Works in two halves: it validates the key file, then builds the JWT as header, claims and
// signature, each base64url-encoded and joined by dots. The project is compared last, so a file
// with a broken private key reports the key even if it also belongs to another project. `now`
// comes from the caller, which keeps the claims independent of the system clock.
Result<FcmAssertion> build_fcm_assertion(std::string_view keyfile_text, std::string_view project,
                                         std::int64_t now) {
  nlohmann::json key = read_json(keyfile_text);
  if (key.is_discarded())
    return std::unexpected(fcm::keyfile_error("FCM keyfile is not valid JSON"));
  if (!key.is_object())
    return std::unexpected(fcm::keyfile_error("FCM keyfile is incorrectly structured"));
  // This loop tests presence and truth, not type, so the later code still has to check for strings
  // before it uses these members as such.
  for (const char* member :
       {"client_email", "private_key_id", "private_key", "type", "project_id"}) {
    const auto found = key.find(member);
    if (found == key.end() || !json_truthy(*found))
      return std::unexpected(fcm::keyfile_error("FCM keyfile is missing required information"));
  }
  if (key["type"] != "service_account")
    return std::unexpected(fcm::keyfile_error("FCM keyfile is not of type service_account"));

  // The PEM label selects the DER layout: "RSA PRIVATE KEY" is PKCS#1 and "PRIVATE KEY" is PKCS#8.
  // A value that is not a string, is not PEM, has another label or fails to load leaves `signer`
  // empty, and all of these end in the same error.
  std::optional<RsaSigner> signer;
  if (key["private_key"].is_string()) {
    if (const auto pem = pem_body(key["private_key"].get_ref<const std::string&>())) {
      if (pem->first == "RSA PRIVATE KEY")
        signer = RsaSigner::from_der_shared(pem->second, RsaKeyForm::Pkcs1);
      if (pem->first == "PRIVATE KEY")
        signer = RsaSigner::from_der_shared(pem->second, RsaKeyForm::Pkcs8);
    }
  }
  if (!signer) return std::unexpected(fcm::keyfile_error("FCM provided private key is invalid"));
  // These type checks have to precede the comparison below, because get_ref throws when the JSON
  // value is not a string.
  if (!key["project_id"].is_string())
    return std::unexpected(fcm::keyfile_error("FCM keyfile project_id is not a string"));
  if (!key["client_email"].is_string())
    return std::unexpected(fcm::keyfile_error("FCM keyfile client_email is not a string"));
  if (!key["private_key_id"].is_string())
    return std::unexpected(fcm::keyfile_error("FCM keyfile private_key_id is not a string"));
  // The default applies only when the member is absent; one of the wrong type is an error. The
  // chosen address is used twice, as the "aud" claim and as the URL build_plan posts to, and the
  // token endpoint expects the two to agree.
  std::string token_uri(kFcmDefaultTokenUri);
  if (const auto found = key.find("token_uri"); found != key.end()) {
    if (!found->is_string())
      return std::unexpected(fcm::keyfile_error("FCM keyfile token_uri is not a string"));
    token_uri = found->get<std::string>();
  }
  if (key["project_id"].get_ref<const std::string&>() != project)
    return std::unexpected(
        fcm::keyfile_error("FCM keyfile identifies itself for a different project"));

  const nlohmann::json header = {{"alg", "RS256"}, {"kid", key["private_key_id"]}, {"typ", "JWT"}};
  // With `now` at 1700000000, "iat" is 1700000000 and "exp" is 1700003600.
  const nlohmann::json claims = {{"aud", token_uri},
                                 {"exp", now + fcm::kAssertionLifetime},
                                 {"iat", now},
                                 {"iss", key["client_email"]},
                                 {"scope", kFcmScope}};
  std::string input = base64url_encode(header.dump());
  input += '.';
  input += base64url_encode(claims.dump());
  // The signature covers the encoded header, the dot and the encoded claims byte for byte, so
  // nothing before this point in `input` may change afterwards; only the dot and the signature are
  // appended.
  const auto signature = signer->sign_sha256(input);
  if (!signature)
    return std::unexpected(fcm::keyfile_error("FCM JWT assertion could not be signed"));
  input += '.';
  input += base64url_encode(*signature);
  return FcmAssertion{std::move(token_uri), std::move(input)};
}

namespace fcm {

// Only the form of "expires_in" is judged, since the value is not used for anything: 3600 and
// "3600" both pass, while null, an array or a word such as "soon" does not.
bool usable_expiry(const nlohmann::json& value) {
  if (value.is_number() || value.is_boolean()) return true;
  return value.is_string() && text_to_int(value.get_ref<const std::string&>()).has_value();
}

// Numeric tokens are accepted as their JSON text, so 12345 becomes "12345". A boolean, null, array
// or object leaves `text` empty and yields no token. A missing "expires_in" is fine, but an
// unusable one rejects the whole reply.
std::optional<std::string> access_token_of(const HttpResponse& response) {
  const auto body = response_json(response);
  if (!body || !body->is_object()) return std::nullopt;
  const auto token = body->find("access_token");
  if (token == body->end()) return std::nullopt;
  std::string text;
  if (token->is_string())
    text = token->get<std::string>();
  else if (token->is_number_integer() || token->is_number_unsigned())
    text = token->dump();
  else if (token->is_number_float() && std::isfinite(token->get<double>()))
    text = token->dump();
  if (text.empty()) return std::nullopt;
  if (const auto expires = body->find("expires_in");
      expires != body->end() && !usable_expiry(*expires))
    return std::nullopt;
  return text;
}

using PreparedMessages = std::vector<std::pair<std::string, OutgoingRequest>>;

// Second stage of the plan. If the token request fails or its reply holds no token, a single
// failed step is returned and none of the prepared messages is sent.
PlanStep handle_fcm_token(Result<HttpResponse> sent, PreparedMessages messages) {
  // This check has to come first, because `*sent` may be read only when the result holds a
  // response.
  if (auto ok = check_status(sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const auto token = access_token_of(*sent);
  if (!token)
    return PlanStep::failed(NotifyError::service("FCM access token could not be acquired"));
  static constexpr std::uint16_t kAccepted[] = {200, 204};
  std::vector<PlanStep> steps;
  steps.reserve(messages.size());
  for (auto& [target, request] : messages) {
    // Each request is moved out of `messages` and gets the same bearer token. The inner label
    // names the stage and the outer one the target, so a failure can be traced to both.
    PlanStep send = label_step(
        PlanStep::request(expect_status(bearer_auth(std::move(request), *token), kAccepted)),
        "send");
    steps.push_back(labelled_request_step(std::move(send), std::move(target)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace fcm

// Targets are checked first, so a service without any fails before the key file is read. The
// messages are completed here, while `message` and `context` are at hand, because the handler runs
// only after the token reply.
PlanStep Fcm::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(
        config_error(fcm_details, "there are no FCM devices or topics to notify"));
  const std::string send_url = fmt::format("{}/v1/projects/{}/messages:send", kFcmApiBase, project);
  fcm::PreparedMessages messages;
  messages.reserve(targets.size());
  for (const auto& target : targets)
    messages.push_back(build_fcm_message(*this, target, message, context, send_url));

  const auto text = value_or_file(context, keyfile, fcm::kKeyFileLimit);
  if (!text) return PlanStep::failed(fcm::keyfile_error("FCM keyfile could not be accessed"));
  // The JWT claims count whole seconds since the Unix epoch, read from the clock in `context.env`.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(context.env->now().time_since_epoch())
          .count();
  auto assertion = build_fcm_assertion(*text, project, now);
  if (!assertion) return PlanStep::failed(std::move(assertion.error()));

  OutgoingRequest request = new_request(HttpMethod::Post, assertion->token_uri);
  request = append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
  request = append_header(std::move(request), "User-Agent", context.asset.app_id);
  // This is the JWT bearer grant of RFC 7523: the signed assertion itself is the credential, so no
  // client secret or further authorisation header is added.
  request = form_body(std::move(request),
                      HeaderList{{"assertion", std::move(assertion->assertion)},
                                 {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}});
  // The handler owns the messages and captures neither `this` nor the context, so it does not
  // depend on their lifetime. It is mutable because it moves the messages out, which makes it good
  // for one call only.
  ResponseHandler handler = [messages = std::move(messages)](Result<HttpResponse> sent) mutable {
    return fcm::handle_fcm_token(std::move(sent), std::move(messages));
  };
  return labelled_request_step(PlanStep::request(std::move(request), std::move(handler)), "token");
}

}  // namespace tidewing::services
