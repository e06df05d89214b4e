#include "services/push/notica.hpp"

#include <fmt/format.h>

#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace notica {

constexpr std::string_view kSchemes[] = {"notica", "noticas"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{token}",
    "{schema}://{host}/{token}",
    "{schema}://{host}:{port}/{token}",
    "{schema}://{user}@{host}/{token}",
    "{schema}://{user}@{host}:{port}/{token}",
    "{schema}://{user}:{password}@{host}/{token}",
    "{schema}://{user}:{password}@{host}:{port}/{token}",
    "{schema}://{host}{path}/{token}",
    "{schema}://{host}:{port}/{path}/{token}",
    "{schema}://{user}@{host}/{path}/{token}",
    "{schema}://{user}@{host}:{port}{path}/{token}",
    "{schema}://{user}:{password}@{host}{path}/{token}",
    "{schema}://{user}:{password}@{host}:{port}/{path}/{token}",
};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "path", .name = "Path", .type = ArgType::String, .default_value = "/"},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "token",
     .name = "Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = R"(^\?*(?P<token>[^/]+)\s*$)"},
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "headers", .name = "HTTP Header", .type = ArgType::String, .prefix = "+"},
};

Result<std::string> checked_token(std::string_view text) {
  if (!regex_check(text, R"(\s*[^\s]+)", "i"))
    return std::unexpected(
        NotifyError::config(notica_details.name, "an invalid Notica token was specified"));
  return std::string(text);
}

}  // namespace notica

constinit const ServiceDetails notica_details = {
    .id = "notica",
    .name = "Notica",
    .schemes = notica::kSchemes,
    .service_url = "https://notica.us/",
    .constructor = construct_service<Notica, parse_notica_url>,
    .formats = notica::kFormats,
    .templates = notica::kTemplates,
    .tokens = notica::kTokens,
    .params = notica::kParams,
    .native_url = parse_notica_native_url,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

std::optional<std::string> parse_notica_native_url(std::string_view text) {
  static const Regex pattern =
      Regex::fixed(R"((?i)^https?://notica\.us/?\??(?P<token>[^&]+)(?:[&\s]*(?P<params>.+))?\n?$)");
  const auto m = pattern.match_at(text);
  if (!m) return std::nullopt;
  std::string out = fmt::format("notica://{}/", *m->named("token"));
  if (const auto params = m->named("params"); params && m->matched(2))
    out += fmt::format("?{}", *params);
  return out;
}

Result<Notica> parse_notica_url(const ParsedUrl& url) {
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  Notica notica;
  if (items.empty()) {
    auto token = notica::checked_token(percent_decode(url.host));
    if (!token) return std::unexpected(std::move(token.error()));
    notica.token = Secret(*token);
    return notica;
  }
  auto token = notica::checked_token(items.back());
  if (!token) return std::unexpected(std::move(token.error()));
  notica.token = Secret(*token);
  items.pop_back();
  std::string path = "/";
  for (const auto& item : items) path += item + "/";
  const std::string host = percent_decode(url.host);
  if (host.empty()) return notica;
  NoticaSelfHosted self;
  self.base = fmt::format("{}://{}", url.secure ? "https" : "http", host);
  if (url.port) self.base += fmt::format(":{}", *url.port);
  self.base += path;
  self.headers = url.plus_pairs;
  if (url.user) self.user = percent_decode(*url.user);
  if (url.password) self.password = Secret(percent_decode(*url.password));
  notica.self_hosted = std::move(self);
  return notica;
}

std::string Notica::debug() const {
  DebugStruct out("Notica");
  out.field("token", token);
  if (!self_hosted) {
    out.raw("mode", "Official");
  } else {
    DebugStruct mode("SelfHosted");
    mode.field("base", self_hosted->base)
        .field("user", self_hosted->user)
        .raw("password", debug_optional(self_hosted->password))
        .raw("headers", debug_pairs(self_hosted->headers));
    out.raw("mode", mode.finish());
  }
  return out.finish();
}

PlanStep Notica::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The token goes into the query as written, as the service expects it.
  const std::string url = self_hosted
                              ? fmt::format("{}?token={}", self_hosted->base, token.expose())
                              : fmt::format("{}/?{}", kNoticaOfficialBase, token.expose());
  OutgoingRequest request = new_request(HttpMethod::Post, url);
  request = append_header(std::move(request), "User-Agent", context.asset.app_id);
  request = append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
  if (self_hosted) {
    request = set_headers(std::move(request), self_hosted->headers);
    if (self_hosted->user && !self_hosted->user->empty())
      request = basic_auth(std::move(request), *self_hosted->user,
                           self_hosted->password ? self_hosted->password->expose() : std::string());
  }
  request = set_body_bytes(std::move(request), make_shared_bytes("d:" + message.body));
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
