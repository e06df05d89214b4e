/*
 * Sends one application message to WeCom users, departments and tags, fetching an access token
 * first when none is cached. build_plan renders the message body, then either goes straight to
 * send_step with the token from the store or requests a token whose answer token_reply handles.
 * token_reply caches the new token and returns send_step as the next step of the plan. Both
 * answers pass through wechat_error_text, because a 200 status can still carry an error code. When
 * a send shows the token was rejected, send_step removes it from the store, so a later plan asks
 * for a new one.
 */
#include "services/messenger/wechat.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/store.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace wechat {

constexpr std::string_view kLog = "tidewing::services::wechat";
constexpr std::string_view kSchemes[] = {"wechat"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{password}@{host}",
                                           "{schema}://{user}:{password}@{host}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_department", "target_tag", "target_user"};
constexpr std::array<ArgSpec, 7> kTokens = {{
    {.key = "host",
     .name = "Agent ID",
     .type = ArgType::String,
     .required = true,
     .pattern = "^[0-9]+$"},
    {.key = "password",
     .name = "App Secret",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_department",
     .name = "Target Department",
     .type = ArgType::String,
     .prefix = "#"},
    {.key = "target_tag", .name = "Target Tag", .type = ArgType::String, .prefix = "+"},
    {.key = "target_user", .name = "Target User", .type = ArgType::String, .prefix = "@"},
    targets_arg(kTargetGroup),
    {.key = "user", .name = "Corp ID", .type = ArgType::String, .required = true},
}};
constexpr std::array<ArgSpec, 1> kParams = {{
    kMessengerToArg,
}};
// Names the store entry that token_reply writes, build_plan reads and send_step removes; all three
// have to use the same key.
constexpr std::string_view kTokenKey = "access_token";

// The static local is built on the first call and reused after that; the tag and user patterns
// work the same way.
const Regex& department_pattern() {
  static const Regex pattern = Regex::fixed("^#(?P<dept>[0-9]+)$");
  return pattern;
}
const Regex& tag_pattern() {
  static const Regex pattern = Regex::fixed(R"(^\+(?P<tag>[0-9]+)$)");
  return pattern;
}
const Regex& user_pattern() {
  // The "@" is optional, so a bare word is a user: "#12" is department 12, "+12" is tag 12, and
  // plain "12" is user 12. The first character of the name must be a letter or digit, which keeps
  // "#" and "+" items out.
  static const Regex pattern = Regex::fixed(R"(^@?(?P<user>[A-Za-z0-9][A-Za-z0-9_@.\-]*)$)");
  return pattern;
}

// An integer errcode naming an invalid or expired token.
bool token_rejected(const HttpResponse& response) {
  const auto body = response_json(response);
  if (!body || !body->is_object()) return false;
  const auto code = body->find("errcode");
  // A code sent as text or as a fraction is not recognized here and leaves the cached token in
  // place.
  if (code == body->end() || !code->is_number_integer()) return false;
  // nlohmann stores parsed non-negative integers as unsigned and negative ones as signed, so each
  // kind is read in its own width.
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    return value == 40001 || value == 40014 || value == 42001;
  }
  const auto value = code->get<std::int64_t>();
  return value == 40001 || value == 40014 || value == 42001;
}

PlanStep send_step(const std::string& user_agent, const std::string& body, const std::string& token,
                   const StoreHandle& store) {
  OutgoingRequest request =
      new_request(HttpMethod::Post,
                  fmt::format("{}/cgi-bin/message/send?access_token={}", kWeChatApiBase, token));
  request = append_header(std::move(request), "User-Agent", user_agent);
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = set_body_bytes(std::move(request), make_shared_bytes(body));
  // The store handle is captured by value because the handler runs once the answer arrives, after
  // build_plan has returned.
  ResponseHandler handler = [store](Result<HttpResponse> result) -> PlanStep {
    if (!result) return PlanStep::failed(std::move(result.error()));
    // Only a starting value: both branches below replace it before it is used.
    NotifyError error = NotifyError::service("");
    if (result->status == 200) {
      const auto text = wechat_error_text(*result);
      if (!text) return PlanStep::done();
      error = NotifyError::service(
          fmt::format("failed to send WeChat (WeCom) notification: {}", *text));
    } else {
      error = status_error(*result);
    }
    // Reached after a refusal inside a 200 answer and after any other status alike. The current
    // send still fails; only the cached token is dropped.
    if (store && token_rejected(*result)) store->remove({std::string(kTokenKey)});
    return PlanStep::failed(std::move(error));
  };
  // The label sets failures of this step apart from those of the token request, which are labelled
  // "token".
  return label_step(PlanStep::request(std::move(request), std::move(handler)), "send");
}

// The token of a gettoken reply: a non-empty string, or a non-zero number in decimal.
std::optional<std::string> reply_token(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto token = body.find("access_token");
  if (token == body.end()) return std::nullopt;
  if (token->is_string() && !token->get<std::string>().empty()) return token->get<std::string>();
  // A numeric token such as 12345 becomes the text "12345"; zero counts as no token.
  if (token->is_number() && token->get<double>() != 0) return token->dump();
  return std::nullopt;
}

double reply_ttl_seconds(const json& body) {
  // A body that is not an object yields end(), so it takes the default below just as a missing
  // member does.
  const auto expires = body.is_object() ? body.find("expires_in") : body.end();
  if (expires == body.end() || !expires->is_number()) return kWeChatDefaultTtlSeconds;
  // The 300 seconds taken off let the cached entry lapse before the token does: 7200 is kept for
  // 6900. Small values are raised to a minute, so 100 gives -200 and then 60, and huge ones are
  // capped at the longest time.
  return std::clamp(expires->get<double>() - 300, 60.0, kWeChatLongestTtlSeconds);
}

// Every failure of the token request reads "token: ...".
PlanStep token_failure(NotifyError error) {
  return PlanStep::failed(label_error(std::move(error), "token"));
}

// Checks run from the outside in: transport error, HTTP status, error code, then the token itself.
// Each failure goes through token_failure and ends the plan before anything is cached or sent.
PlanStep token_reply(const std::string& user_agent, const std::string& body,
                     const StoreHandle& store, Result<HttpResponse> result) {
  if (!result) return token_failure(std::move(result.error()));
  if (result->status != 200) return token_failure(status_error(*result));
  if (const auto text = wechat_error_text(*result))
    return token_failure(
        NotifyError::service(fmt::format("WeChat access token request failed: {}", *text)));
  const json reply = response_json(*result).value_or(json());
  const auto token = reply_token(reply);
  if (!token)
    return token_failure(NotifyError::service("WeChat access token response contained no token"));
  // Without a store the token is simply not cached, and each plan requests its own.
  if (store)
    store->set(kTokenKey, *token,
               std::chrono::duration_cast<Duration>(
                   std::chrono::duration<double>(reply_ttl_seconds(reply))));
  // Uses the token just received instead of reading it back, so sending does not depend on the
  // store.
  return send_step(user_agent, body, *token, store);
}

}  // namespace wechat

constinit const ServiceDetails wechat_details = {
    .id = "wechat",
    .name = "WeChat (WeCom)",
    .schemes = wechat::kSchemes,
    .service_url = "https://work.weixin.qq.com/",
    .constructor = construct_service<WeChat, parse_wechat_url>,
    .formats = wechat::kFormats,
    .templates = wechat::kTemplates,
    .tokens = wechat::kTokens,
    .params = wechat::kParams,
    .title_maxlen = 0,
    .body_maxlen = 2048,
};

Result<WeChat> parse_wechat_url(const ParsedUrl& url) {
  const std::string user = percent_decode(url.user.value_or(""));
  const std::string password = percent_decode(url.password.value_or(""));
  const std::string host = percent_decode(url.host);
  std::vector<std::string> items = path_and_to_items(url);
  // Duplicates go before sorting into kinds, and the comparison is on the raw items.
  const auto targets = unique_items(items);

  WeChat out;
  const auto corpid = nonblank_check(user);
  if (!corpid)
    return std::unexpected(
        config_error(wechat_details, "a WeChat (WeCom) Corp ID must be specified"));
  const auto secret = nonblank_check(password);
  if (!secret)
    return std::unexpected(
        config_error(wechat_details, "a WeChat (WeCom) App Secret must be specified"));
  // The pattern rejects an empty host and any sign, while from_chars catches overflow:
  // 18446744073709551616 is all digits but one more than 64 bits can hold. The end check makes
  // sure the whole host was read.
  const auto [end, ec] = std::from_chars(host.data(), host.data() + host.size(), out.agentid);
  if (!regex_check(host, "^[0-9]+$", "") || ec != std::errc{} || end != host.data() + host.size())
    return std::unexpected(
        config_error(wechat_details,
                     "the WeChat (WeCom) Agent ID is invalid; it must be a non-negative integer"));
  out.corpid = *corpid;
  out.corpsecret = *secret;
  for (const auto& target : targets) {
    if (const auto m = wechat::department_pattern().match_at(target)) {
      out.departments.emplace_back(*m->named("dept"));
    } else if (const auto m = wechat::tag_pattern().match_at(target)) {
      out.tags.emplace_back(*m->named("tag"));
    } else if (const auto m = wechat::user_pattern().match_at(target)) {
      const std::string name(*m->named("user"));
      // The pattern strips a leading "@", so "all" and "@all" both arrive as "all" and are both
      // sent as "@all".
      out.users.push_back(name == "all" ? "@all" : name);
    } else {
      // An unknown item does not fail the URL. If no recipient is left, build_plan reports it.
      service_warning(wechat::kLog, "WeChat (WeCom): ignoring unrecognized target");
    }
  }
  return out;
}

std::string WeChat::debug() const {
  return DebugStruct("WeChat")
      .field("corpid", corpid)
      .field("corpsecret", corpsecret)
      .raw("agentid", fmt::format("{}", agentid))
      .raw("users", debug_list(users))
      .raw("departments", debug_list(departments))
      .raw("tags", debug_list(tags))
      .finish();
}

ServiceIdentity WeChat::identity_parts() const {
  // Recipients are left out, so URLs that differ only in their recipients produce the same parts.
  return ServiceIdentity::of({"wechat", corpid, corpsecret.expose(), fmt::format("{}", agentid)});
}

std::optional<std::string> wechat_error_text(const HttpResponse& response) {
  const auto body = response_json(response);
  // An empty object is refused too, whereas a non-empty one without "errcode" counts as success
  // below.
  if (!body || !body->is_object() || body->empty()) return std::string("unexpected response");
  const auto code = body->find("errcode");
  if (code == body->end()) return std::nullopt;
  // Zero may come as false, 0 or 0.0. Any other kind of value, text included, is reported as an
  // error.
  if (code->is_boolean() && !code->get<bool>()) return std::nullopt;
  if (code->is_number() && code->get<double>() == 0) return std::nullopt;
  const auto message = body->find("errmsg");
  // Code 5 with the message "busy" reads "errcode=5: busy".
  return fmt::format("errcode={}: {}", code->dump(),
                     message != body->end() && message->is_string() ? message->get<std::string>()
                                                                    : "Unknown error");
}

PlanStep WeChat::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (users.empty() && departments.empty() && tags.empty())
    return PlanStep::failed(NotifyError::service("no WeChat (WeCom) recipients configured"));
  // The type is both the value of "msgtype" and the name of the member holding the content, so the
  // two must come from one variable.
  const std::string type = message.body_format == BodyFormat::Markdown ? "markdown" : "text";
  json body = {{"agentid", agentid},
               {"msgtype", type},
               {type, {{"content", std::string(BODY_TEXT_PLACEHOLDER)}}}};
  // Recipients of a kind are joined into one string, users a and b giving "a|b". A kind without
  // recipients is left out of the body.
  if (!users.empty()) body["touser"] = fmt::to_string(fmt::join(users, "|"));
  if (!departments.empty()) body["toparty"] = fmt::to_string(fmt::join(departments, "|"));
  if (!tags.empty()) body["totag"] = fmt::to_string(fmt::join(tags, "|"));
  // Rendered here because the send may happen only after the token answer, when the message is no
  // longer at hand.
  std::string text = json_to_string(body, message.body);
  const std::string& user_agent = context.asset.app_id;
  const StoreHandle& store = context.store;

  // A missing or empty cached token falls through to the token request.
  if (store)
    if (const auto token = store->get_text(wechat::kTokenKey); token && !token->empty())
      return wechat::send_step(user_agent, text, *token, store);
  OutgoingRequest request =
      new_request(HttpMethod::Get, fmt::format("{}/cgi-bin/gettoken", kWeChatApiBase));
  request =
      add_query(std::move(request), {{"corpid", corpid}, {"corpsecret", corpsecret.expose()}});
  return PlanStep::request(
      std::move(request), [user_agent, text = std::move(text), store](Result<HttpResponse> result) {
        return wechat::token_reply(user_agent, text, store, std::move(result));
      });
}

}  // namespace tidewing::services
