#include "services/sms/ringcentral.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace ringcentral {

constexpr std::string_view kSchemes[] = {"ringc"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
// Two layouts: with a password in the URL the user is the sender and the password is the token;
// without one the user is the token and the sender follows the secret in the path.
constexpr std::string_view kTemplates[] = {
    "{schema}://{from_phone}:{token}@{client_id}/{secret}/",
    "{schema}://{from_phone}:{token}@{client_id}/{secret}/{targets}",
    "{schema}://{token}@{client_id}/{secret}/{from_phone}",
    "{schema}://{token}@{client_id}/{secret}/{from_phone}/{targets}",
};
constexpr std::array<ArgSpec, 6> kTokens = {{
    {.key = "client_id",
     .name = "Client ID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9_-]+$"},
    {.key = "from_phone", .name = "From Phone No", .type = ArgType::String, .required = true},
    {.key = "secret",
     .name = "Client Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9_-]+$"},
    {.key = "target_phone", .name = "Target Phone No", .type = ArgType::String, .prefix = "+"},
    kOptionalTargetsToken,
    {.key = "token",
     .name = "Token / Password",
     .type = ArgType::String,
     .required = true,
     .secret = true},
}};
constexpr std::string_view kEnvValues[] = {"prod"};
constexpr std::string_view kModes[] = {"basic", "jwt"};
constexpr std::string_view kSetsFrom[] = {"from_phone"};
constexpr std::array<ArgSpec, 7> kParams = {{
    {.key = "env",
     .name = "Environment",
     .type = ArgType::Choice,
     .default_value = "prod",
     .values = kEnvValues,
     .note = "`sandbox` is rejected: RingCentral retired its sandbox on 2025-01-01"},
    kFromSetsFromPhone,
    {.key = "mode", .name = "Authentication Mode", .type = ArgType::Choice, .values = kModes},
    kSecretSetsSecret,
    {.key = "source", .type = ArgType::String, .sets = kSetsFrom},
    kToTargetsParam,
    kTokenSetsToken,
}};

// The login handler writes under this key, and build_plan and the teardown read it, so they must
// agree on it.
constexpr std::string_view kTokenKey = "access_token";
constexpr std::uint16_t kSendAccepted[] = {200};
// Upper bound in seconds, about 31 years, applied before the conversion to Duration: casting a
// double that the integer type cannot hold is undefined behaviour. Counted in nanoseconds, the
// bound is 1e18, which still fits 64 signed bits.
constexpr double kMaxTokenLifetime = 1'000'000'000.0;

// The user's text comes first and the full word second, so "j" matches "jwt" but "jwts" does not.
// An empty text is a prefix of every word, which callers must allow for.
bool is_prefix_of(std::string_view text, std::string_view word) { return word.starts_with(text); }

// The same token field serves both grants: as the assertion for JWT, or as the password beside the
// sender's number as username. The password grant also asks for lifetimes of one hour (3600 s) and
// seven days (604800 s).
HeaderList login_pairs(const RingCentral& service) {
  if (service.jwt)
    return {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
            {"assertion", service.token.expose()}};
  return {{"grant_type", "password"},
          {"username", "+" + service.source},
          {"password", service.token.expose()},
          {"access_token_ttl", "3600"},
          {"refresh_token_ttl", "604800"}};
}

// What the login's handler needs once the request has left: the service's fields, the
// message and the store, all owned.
struct LoginState {
  RingCentral service;
  std::string body;
  std::vector<Attachment> attachments;
  std::string user_agent;
  EnvHandle env;
  StoreHandle store;
};

// Runs when the login reply arrives. A bad status, a body that is not a JSON object, a non-numeric
// expiry or a missing token ends the plan in failure; otherwise the returned step carries the
// message requests, so nothing is sent before a token is in hand.
PlanStep handle_ringcentral_token(const LoginState& state, Result<HttpResponse> sent) {
  if (auto ok = check_status(sent, kStatusOk); !ok) return PlanStep::failed(ok.error());
  const HttpResponse& response = *sent;
  const auto reply = response_json(response);
  if (!reply || !reply->is_object())
    return PlanStep::failed(NotifyError::service("RingCentral login returned no access token"));
  // Stays 0 when the reply names no expiry; the token is then used for this delivery but not
  // stored.
  double expires_in = 0;
  if (const auto found = reply->find("expires_in"); found != reply->end()) {
    if (!found->is_number())
      return PlanStep::failed(NotifyError::service("RingCentral login returned a bad expiry"));
    expires_in = found->get<double>();
  }
  std::string token;
  // A non-empty string is taken as it is. Another value that json_truthy accepts is used as its
  // JSON text, so the number 12345 becomes "12345". What is left keeps the token empty and fails
  // below.
  if (const auto found = reply->find("access_token"); found != reply->end()) {
    if (found->is_string() && !found->get_ref<const std::string&>().empty())
      token = found->get<std::string>();
    else if (json_truthy(*found))
      token = found->dump();
  }
  if (token.empty())
    return PlanStep::failed(NotifyError::service("RingCentral login returned no access token"));
  // The store may be null, and a lifetime of zero or less would make an entry that is already out
  // of date. With expires_in 3600 the token is kept for 3600 seconds.
  if (expires_in > 0 && state.store) {
    const double seconds = std::min(expires_in, kMaxTokenLifetime);
    state.store->set_transient(
        kTokenKey, token,
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
  }
  return ringcentral_send_steps(state.service, token, state.body, state.attachments,
                                state.user_agent, state.env);
}

// Builds the request for a single target. The same message object is the whole body of an SMS, or
// the first part of a multipart MMS, so a field added to it reaches both forms.
OutgoingRequest ringcentral_message_request(const RingCentral& service, std::string_view url,
                                            std::string_view access_token, std::string_view target,
                                            std::string_view body,
                                            std::span<const Attachment> attachments,
                                            std::string_view user_agent, const EnvHandle& env) {
  nlohmann::json message = nlohmann::json::object();
  message["from"] = {{"phoneNumber", "+" + service.source}};
  // The API field is a list; json::array makes it a list of one object, as in [{"phoneNumber":
  // "+15551230001"}].
  message["to"] = nlohmann::json::array({{{"phoneNumber", "+" + std::string(target)}}});
  message["text"] = std::string(body);
  const std::string bearer = fmt::format("Bearer {}", access_token);
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  if (attachments.empty()) {
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = append_header(std::move(request), "Authorization", bearer);
    request = json_value_body(std::move(request), message);
  } else {
    // The JSON Content-Type is left out here, since a multipart body's header has to name the
    // boundary chosen below.
    request = append_header(std::move(request), "Authorization", bearer);
    MultipartForm form;
    // Drawn anew for each request, so that the separator is unlikely to occur within the
    // attachment data.
    form.boundary = env->random_text(16);
    form = add_form_part(std::move(form), "json", std::nullopt, "application/json",
                         json_to_string(message, {}));
    for (const auto& attachment : attachments)
      form = add_form_part(std::move(form), "attachment", attachment.name, attachment.mime,
                           attachment.data);
    request = multipart_body(std::move(request), std::move(form));
  }
  request = append_header(std::move(request), "User-Agent", user_agent);
  return append_header(std::move(request), "Accept", "application/json");
}

}  // namespace ringcentral

constinit const ServiceDetails ringcentral_details = {
    .id = "ringcentral",
    .name = "RingCentral",
    .schemes = ringcentral::kSchemes,
    .service_url = "https://www.ringcentral.com/",
    .constructor = construct_service<RingCentral, parse_ringcentral_url>,
    .formats = ringcentral::kFormats,
    .templates = ringcentral::kTemplates,
    .tokens = ringcentral::kTokens,
    .params = ringcentral::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
    .attachments = true,
};

// Reads the URL by position first, lets query values override what was found, then checks the
// parts in turn and returns the first error. The service's credentials and numbers are filled in
// only after the last check has passed.
Result<RingCentral> parse_ringcentral_url(const ParsedUrl& url) {
  std::vector<std::string> items = url_path_items(url);
  std::string client_id = url_host(url);
  // Items are taken off the front in a fixed order: the secret, then perhaps the sender, and the
  // rest are targets. A ?secret= value replaces the one taken here but does not put it back, so
  // the path must still hold an item in that place.
  std::optional<std::string> secret = take_front(items);
  std::optional<std::string> sender;
  std::string token;
  // An empty password counts as none, so "user:@host" is read in the layout where the user is the
  // token.
  if (url.password && !url.password->empty()) {
    sender = url_user(url);
    token = url_password(url);
  } else {
    sender = take_front(items);
    token = url_user(url);
  }
  const auto env = query_value_decoded(url, "env");
  if (auto value = query_value_decoded(url, "token")) token = std::move(*value);
  // Without ?mode= the token's length decides, so this must follow the ?token= override. A count
  // of 60 gives basic and 61 gives jwt; a password of 61 or more characters needs mode=basic
  // spelled out.
  std::string mode_text;
  if (auto mode = query_value_decoded(url, "mode"))
    mode_text = std::move(*mode);
  else
    mode_text = utf8::count(token) < 61 ? "basic" : "jwt";
  if (auto value = query_value_decoded(url, "secret")) secret = std::move(*value);
  if (auto value = first_query_decoded(url, {"source", "from"})) sender = std::move(*value);
  // Comes after the secret and the sender have left the list, so that numbers added here can only
  // become targets.
  append_to_phone_list(items, url, false);

  RingCentral service;
  // Abbreviations are accepted in either case: "B" selects basic and "jw" selects jwt. Basic is
  // tested first, so a blank mode also ends up there.
  const std::string mode = utf8::to_ascii_lower(trim_text(mode_text));
  if (ringcentral::is_prefix_of(mode, "basic")) {
    service.jwt = false;
  } else if (ringcentral::is_prefix_of(mode, "jwt")) {
    service.jwt = true;
  } else {
    return std::unexpected(config_error(
        ringcentral_details, "an invalid RingCentral Authentication Mode was specified"));
  }
  auto checked_id = regex_check(client_id, "^[a-z0-9_-]+$", "i");
  if (!checked_id)
    return std::unexpected(
        config_error(ringcentral_details, "an invalid RingCentral Client ID was specified"));
  std::optional<std::string> checked_secret;
  if (secret) checked_secret = regex_check(*secret, "^[a-z0-9_-]+$", "i");
  if (!checked_secret)
    return std::unexpected(
        config_error(ringcentral_details, "an invalid RingCentral Client Secret was specified"));
  // Only a JWT is held to a character set. A basic mode password may contain other characters and
  // passes through unchanged.
  if (service.jwt) {
    auto checked_token = regex_check(token, "^[a-z0-9._-]+$", "i");
    if (!checked_token)
      return std::unexpected(
          config_error(ringcentral_details, "an invalid RingCentral JWT Token was specified"));
    token = std::move(*checked_token);
  }
  std::optional<PhoneNumber> sender_number;
  if (sender) sender_number = phone_number_check(*sender, 10);
  if (!sender_number)
    return std::unexpected(
        config_error(ringcentral_details, "the RingCentral source (From) phone # is invalid"));
  // A URL without env passes. A blank value is refused explicitly because it would count as a
  // prefix of "prod". "p" is accepted, "sand" gets the message about the retired sandbox, and
  // "test" is reported as invalid.
  if (env) {
    const std::string value = utf8::to_ascii_lower(trim_text(*env));
    if (value.empty() ||
        (!ringcentral::is_prefix_of(value, "prod") && !ringcentral::is_prefix_of(value, "sandbox")))
      return std::unexpected(
          config_error(ringcentral_details, "an invalid RingCentral environment was specified"));
    if (!ringcentral::is_prefix_of(value, "prod"))
      return std::unexpected(config_error(
          ringcentral_details,
          fmt::format("the RingCentral sandbox ({}) was retired on 2025-01-01; remove ?env= to "
                      "use production",
                      kRingCentralSandboxHost)));
  }
  service.client_id = std::move(*checked_id);
  service.client_secret = std::move(*checked_secret);
  service.token = std::move(token);
  service.source = std::move(sender_number->number);
  // The list may be empty here; ringcentral_send_steps then puts the sender in its place.
  service.targets = valid_phone_digits(items, 10);
  return service;
}

std::string RingCentral::debug() const {
  DebugStruct out("RingCentral");
  out.field("jwt", jwt)
      .field("client_id", client_id)
      .field("client_secret", client_secret)
      .field("token", token)
      .field("source", source)
      .raw("targets", debug_list(targets));
  return out.finish();
}

ServiceIdentity RingCentral::identity_parts() const { return ringcentral_identity_parts(*this); }

std::optional<PlanStep> RingCentral::teardown_request(const SendContext& context) const {
  return ringcentral_teardown_request(*this, context);
}

// Targets and the login mode are left out, so two services that differ only in their targets have
// the same identity parts.
ServiceIdentity ringcentral_identity_parts(const RingCentral& service) {
  return ServiceIdentity::of({"ringc", service.client_id, service.client_secret.expose(),
                              service.token.expose(), service.source});
}

// Shared by the login ("token") and the teardown ("revoke"). It already declares a form body, so
// the caller must add one with form_body.
OutgoingRequest ringcentral_oauth_request(const RingCentral& service, std::string_view path,
                                          std::string_view user_agent) {
  OutgoingRequest request =
      new_request(HttpMethod::Post, fmt::format("{}/oauth/{}", kRingCentralApiBase, path));
  request = append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
  // Basic credentials are the Base64 of "id:secret": "abc" and "xyz" become "abc:xyz", sent as
  // "YWJjOnh5eg==".
  request = append_header(
      std::move(request), "Authorization",
      "Basic " + base64_encode(service.client_id + ":" + service.client_secret.expose()));
  request = append_header(std::move(request), "User-Agent", user_agent);
  return append_header(std::move(request), "Accept", "application/json");
}

// Expects a valid access token and builds all the requests at once, one step per target. Reached
// from build_plan with a stored token and from the login handler with a new one.
PlanStep ringcentral_send_steps(const RingCentral& service, std::string_view access_token,
                                std::string_view body, std::span<const Attachment> attachments,
                                std::string_view user_agent, const EnvHandle& env) {
  const std::string url = fmt::format("{}/v1.0/account/~/extension/~/{}", kRingCentralApiBase,
                                      attachments.empty() ? "sms" : "mms");
  std::span<const std::string> targets = service.targets;
  // A one-element view of the sender's own string, without a copy; it is valid because the service
  // outlives this call. It also means the list of steps is never empty.
  if (targets.empty()) targets = std::span<const std::string>(&service.source, 1);
  std::vector<PlanStep> steps;
  for (const auto& target : targets) {
    OutgoingRequest request = ringcentral::ringcentral_message_request(
        service, url, access_token, target, body, attachments, user_agent, env);
    // The target labels the outer step, which tells apart sends that otherwise share the label
    // "send".
    steps.push_back(labelled_request_step(
        label_step(PlanStep::request(expect_status(std::move(request), ringcentral::kSendAccepted)),
                   "send"),
        target));
  }
  return PlanStep::all(std::move(steps));
}

PlanStep RingCentral::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string& user_agent = context.asset.app_id;
  // A stored, non-empty token saves the login round trip. A null store or an empty text falls
  // through to the login.
  if (context.store) {
    if (auto cached = context.store->get_text(ringcentral::kTokenKey); cached && !cached->empty())
      return ringcentral_send_steps(*this, *cached, message.body, message.attachments, user_agent,
                                    context.env);
  }
  OutgoingRequest request = form_body(ringcentral_oauth_request(*this, "token", user_agent),
                                      ringcentral::login_pairs(*this));
  // The reply arrives after this method has returned, so the handler cannot refer to the message
  // or the context. The copies sit behind a shared pointer, so copying the callback does not copy
  // the attachments.
  auto state = std::make_shared<ringcentral::LoginState>(ringcentral::LoginState{
      *this, message.body,
      std::vector<Attachment>(message.attachments.begin(), message.attachments.end()), user_agent,
      context.env, context.store});
  // The login is not a labelled piece: a retry must log in again (or find the cached token)
  // before it can send, so its acceptance is never recorded on its own.
  return label_step(PlanStep::request(std::move(request),
                                      [state](Result<HttpResponse> sent) {
                                        return ringcentral::handle_ringcentral_token(
                                            *state, std::move(sent));
                                      }),
                    "login");
}

// Returns no step when there is no store or no stored token, since there is then nothing to
// revoke.
std::optional<PlanStep> ringcentral_teardown_request(const RingCentral& service,
                                                     const SendContext& context) {
  if (!context.store) return std::nullopt;
  auto token = context.store->get_text(ringcentral::kTokenKey);
  if (!token) return std::nullopt;
  // Removed before the request is even built, so a later plan logs in afresh instead of picking up
  // a token that is being revoked, even if the revocation fails.
  context.store->remove({std::string(ringcentral::kTokenKey)});
  OutgoingRequest request = form_body(
      ringcentral_oauth_request(service, "revoke", context.asset.app_id), {{"token", *token}});
  // The reply is ignored on purpose: a failed revocation does not turn the teardown into a
  // failure.
  return PlanStep::request(std::move(request),
                           [](Result<HttpResponse>) { return PlanStep::done(); });
}

}  // namespace tidewing::services
