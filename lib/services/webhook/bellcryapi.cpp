/*
 * Delivers a notification as one POST to the notify endpoint of another server. A plain http(s)
 * notify URL is first rewritten into a service URL, and the URL parser resolves a service URL into
 * a BellcryApi object holding the finished target URL, token, encoding and credentials. Building a
 * plan then only reads those fields, so one object can serve many messages. The API version
 * decides where the token travels: version 1 puts it in the URL path during parsing, version 2
 * sends it as a header with each request.
 */
#include "services/webhook/bellcryapi.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/form_boundary.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

namespace bellcryapi {

constexpr std::string_view kSchemes[] = {"bellcry", "bellcrys"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{token}",
    "{schema}://{host}:{port}/{token}",
    "{schema}://:{password}@{host}/{token}",
    "{schema}://:{password}@{host}:{port}/{token}",
    "{schema}://{user}@{host}/{token}",
    "{schema}://{user}@{host}:{port}/{token}",
    "{schema}://{user}:{password}@{host}/{token}",
    "{schema}://{user}:{password}@{host}:{port}/{token}",
};
constexpr std::string_view kMethods[] = {"form", "json"};
constexpr std::string_view kVersions[] = {"1", "2"};
constexpr std::string_view kVersionAliases[] = {"v"};
// Declares "to" as another way to give the token; the parser reads it only when the query has no
// "token".
constexpr std::string_view kSetsToken[] = {"token"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "token",
     .name = "Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[A-Z0-9_-]{1,128}$"},
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "method",
     .name = "Query Method",
     .type = ArgType::Choice,
     .default_value = "form",
     .values = kMethods},
    {.key = "tags", .name = "Tags", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kSetsToken},
    {.key = "version",
     .name = "API Version",
     .type = ArgType::Choice,
     .default_value = "2",
     .values = kVersions,
     .aliases = kVersionAliases},
    {.key = "headers", .name = "HTTP Header", .type = ArgType::String, .prefix = "+"},
};
// Characters left as they are when the base path is encoded again. The slash has to be among them,
// or a path of several segments would collapse into one.
constexpr std::string_view kPathSafe = "/!$&'()*+,;=:@~";

std::string_view format_debug(BodyFormat format) {
  switch (format) {
    case BodyFormat::Html:
      return "Html";
    case BodyFormat::Markdown:
      return "Markdown";
    default:
      return "Text";
  }
}

}  // namespace bellcryapi

// Constant initialization means the record is complete before any dynamic initializer runs, so
// other static objects can read it in any order.
constinit const ServiceDetails bellcryapi_details = {
    .id = "bellcryapi",
    .name = "Bellcry API",
    .schemes = bellcryapi::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<BellcryApi, parse_bellcryapi_url>,
    .formats = bellcryapi::kFormats,
    .templates = bellcryapi::kTemplates,
    .tokens = bellcryapi::kTokens,
    .params = bellcryapi::kParams,
    .native_url = parse_bellcryapi_native_url,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

std::optional<std::string> parse_bellcryapi_native_url(std::string_view text) {
  static const Regex re =
      Regex::fixed(R"((?i)^http(?P<secure>s?)://(?P<hostname>[A-Z0-9._-]+)(:(?P<port>[0-9]+))?)"
                   R"((?P<path>/[^?]+?)?/notify/(?P<token>[A-Z0-9_-]{1,32})/?(?P<params>\?.+)?$)");
  const auto m = re.match_at(text);
  if (!m) return std::nullopt;
  const auto port = m->named("port");
  const auto params = m->named("params");
  // The "s" group can take part in the match while empty, so its text is tested, not its presence.
  // The params group includes its own "?", which is why it is appended unchanged.
  std::string out = fmt::format(
      "{}://{}{}{}/{}/{}", !m->named("secure").value_or("").empty() ? "bellcrys" : "bellcry",
      *m->named("hostname"), port ? fmt::format(":{}", *port) : "", m->named("path").value_or(""),
      *m->named("token"), params.value_or(""));
  const auto parsed = parse_url(out);
  if (!parsed) return std::nullopt;
  // Version 1 has to be spelled out because the parameter defaults to 2, which would move the
  // token out of the path. A version already given, under either name, is kept. With "?tags=a" the
  // result ends in "?tags=a&version=1".
  if (!query_value(*parsed, "version") && !query_value(*parsed, "v"))
    out += params ? "&version=1" : "?version=1";
  return out;
}

Result<BellcryApi> parse_bellcryapi_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, bellcryapi_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::optional<std::string> token = query_value_decoded(url, "token");
  if (!token) token = query_value_decoded(url, "to");
  std::string base_path;
  // A token from the query leaves the whole path as the base path. Otherwise the last path item is
  // the token and the rest is the base: "/a/b/tok" gives the token "tok" and the base "a/b". An
  // empty path leaves the token unset, which the check below rejects.
  if (token) {
    base_path = percent_decode(url.fullpath.value_or(""));
  } else {
    std::vector<std::string> items = split_items(url.fullpath.value_or(""));
    if (!items.empty()) {
      token = std::move(items.back());
      items.pop_back();
    }
    for (std::size_t i = 0; i < items.size(); ++i) base_path += (i ? "/" : "") + items[i];
  }
  // The accepted characters need no percent-encoding, so the token can be appended to the version
  // 1 path as it is.
  static const Regex token_pattern = Regex::fixed(R"((?i)^[A-Z0-9_-]{1,128}$)");
  if (!token || !token_pattern.full_match(*token))
    return std::unexpected(
        config_error(bellcryapi_details, "the Bellcry API token specified is invalid"));

  BellcryApi api;
  // Lowercasing lets "JSON" and "json" mean the same; other values are refused here, so build_plan
  // can rely on a plain flag.
  const std::string method = unicode_lower(arg_text(bellcryapi_details, url, "method"));
  if (method != "form" && method != "json")
    return std::unexpected(config_error(bellcryapi_details, "the method specified is invalid"));
  api.json = method == "json";
  const std::string version = arg_text(bellcryapi_details, url, "version");
  if (version != "1" && version != "2")
    return std::unexpected(
        config_error(bellcryapi_details, "the Bellcry API version specified is invalid"));
  api.v1 = version == "1";
  api.tags = unique_items_of_text(query_value(url, "tags"));

  api.url = fmt::format("{}://{}", url.secure ? "https" : "http", url.host);
  if (url.port) api.url += fmt::format(":{}", *url.port);
  std::string_view trimmed = base_path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (!trimmed.empty()) api.url += "/" + percent_encode(trimmed, bellcryapi::kPathSafe);
  api.url += "/notify";
  if (api.v1) api.url += "/" + *token;
  // The token is moved from here, so this must stay after the version 1 path has been built.
  api.token = Secret(std::move(*token));
  api.headers = url.plus_pairs;
  // An empty user or password counts as absent; with both empty, build_plan sends no basic
  // authentication.
  if (url.user && !url.user->empty()) api.user = percent_decode(*url.user);
  if (url.password && !url.password->empty()) api.password = Secret(percent_decode(*url.password));
  api.format_override = url.format;
  // Drawn once per parsed URL, so every delivery through this object that brings no chain id of
  // its own shares this one.
  api.uid = system_env()->random_uuid();
  return api;
}

std::string BellcryApi::debug() const {
  DebugStruct out("BellcryApi");
  out.field("url", url)
      .field("token", token)
      .field("json", json)
      .field("v1", v1)
      .raw("tags", debug_list(tags))
      .raw("headers", debug_pairs(headers))
      .field("user", user)
      .raw("password", debug_optional(password))
      .raw("format_override",
           format_override ? fmt::format("Some({})", bellcryapi::format_debug(*format_override))
                           : "None")
      .field("uid", uid);
  return out.finish();
}

// Builds the request in layers: the user's headers, the body in the chosen encoding, then
// credentials and the protocol headers.
PlanStep BellcryApi::build_plan(const PreparedMessage& message, const SendContext& context) const {
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = set_headers(std::move(request), headers);
  std::optional<std::string_view> format;
  // A format declared by the message wins over the one in the URL. With neither, the field is left
  // out of the body altogether.
  if (!message.input_format_unset)
    format = format_name(message.body_format);
  else if (format_override)
    format = format_name(*format_override);
  const std::string_view type = notify_type_name(message.notify_type);

  // The JSON object carries a placeholder for the body, and the real text is handed to json_body
  // separately.
  if (json) {
    nlohmann::json body = {
        {"title", message.title}, {"body", std::string(BODY_TEXT_PLACEHOLDER)}, {"type", type}};
    if (format) body["format"] = *format;
    if (!tags.empty()) body["tag"] = tags;
    if (!message.attachments.empty()) {
      nlohmann::json attachments = nlohmann::json::array();
      for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        const Attachment& attachment = message.attachments[i];
        // Each inner pair starts with a string, so nlohmann::json turns the list into an object,
        // not an array of arrays.
        attachments.push_back({{"filename", attachment_file_name(attachment, i, "dat")},
                               {"base64", base64_encode(attachment.bytes())},
                               {"mimetype", attachment.mime}});
      }
      body["attachments"] = std::move(attachments);
    }
    request = set_header(std::move(request), "Content-Type", "application/json");
    request = json_body(std::move(request), body, message.body);
  } else {
    HeaderList fields = {
        {"title", message.title}, {"body", message.body}, {"type", std::string(type)}};
    if (format) fields.emplace_back("format", *format);
    // A form has no list type, so the field "tag" is repeated for each tag, where JSON sends one
    // array.
    for (const auto& tag : tags) fields.emplace_back("tag", tag);
    if (message.attachments.empty()) {
      request = form_body(std::move(request), fields);
    } else {
      MultipartForm form = new_multipart_form(*context.env);
      for (const auto& [name, value] : fields)
        form = add_form_part(std::move(form), name, std::nullopt, std::nullopt, value);
      // File parts follow the text fields and are numbered from one with at least two digits:
      // "file01", "file02", and "file10" for the tenth.
      for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        const Attachment& attachment = message.attachments[i];
        form = add_form_part(std::move(form), fmt::format("file{:02}", i + 1),
                             attachment_file_name(attachment, i, "dat"), attachment.mime,
                             attachment.data);
      }
      request = multipart_body(std::move(request), std::move(form));
    }
  }
  // Either half is enough to send credentials; the missing one goes out as an empty string.
  if (user || password) {
    std::optional<std::string_view> secret;
    if (password) secret = password->expose();
    request = basic_auth(std::move(request), user.value_or(""), secret.value_or(""));
  }
  // Version 1 already has the token in its URL, so only version 2 needs this header.
  if (!v1) request = set_header(std::move(request), "X-Bellcry-Config-ID", token.expose());
  request = set_header(std::move(request), "Accept", "application/json");
  // An id arriving with the delivery is passed on unchanged, which keeps one id along the whole
  // chain; uid only fills in when there is none.
  request = set_header(std::move(request), "X-Bellcry-ID", context.asset.bellcry_id.value_or(uid));
  // Counts this hop: a recursion of 0 is sent as "1". Widening before the addition keeps a
  // narrower counter from overflowing.
  request = set_header(std::move(request), "X-Bellcry-Recursion-Count",
                       std::to_string(static_cast<std::uint64_t>(context.asset.recursion) + 1));
  // Static storage keeps the array valid after this function returns, even if the plan holds just
  // a view of it.
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
