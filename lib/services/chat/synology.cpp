#include "services/chat/synology.hpp"

#include "base/json_text.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"

namespace tidewing::services {

namespace synology {

constexpr std::string_view kSchemes[] = {"synology", "synologys"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{host}/{token}",
                                           "{schema}://{host}:{port}/{token}",
                                           "{schema}://{user}@{host}/{token}",
                                           "{schema}://{user}@{host}:{port}/{token}",
                                           "{schema}://{user}:{password}@{host}/{token}",
                                           "{schema}://{user}:{password}@{host}:{port}/{token}"};
constexpr ArgSpec kTokens[] = {
    kChatHostArg,
    {.key = "password", .name = "Password", .secret = true},
    kChatPortArg,
    {.key = "token", .name = "Token", .required = true, .secret = true},
    {.key = "user", .name = "Username"},
};
constexpr ArgSpec kParams[] = {
    {.key = "file_url", .name = "Upload"},
    kChatTokenArg,
    {.key = "headers", .name = "HTTP Header", .prefix = "+"},
};

// Has to agree with the separators of split_items, because path_after_first_item cuts away by
// position the item that split_items returned.
bool item_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '\\' || c == '/';
}

}  // namespace synology

constinit const ServiceDetails synology_details = {
    .id = "synology",
    .name = "Synology Chat",
    .schemes = synology::kSchemes,
    .service_url = kSynologyHomePage,
    .constructor = construct_service<Synology, parse_synology_url>,
    .formats = synology::kFormats,
    .templates = synology::kTemplates,
    .tokens = synology::kTokens,
    .params = synology::kParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

// The first loop skips leading separators and the second the item itself. "//tok/x" leaves "/x",
// while "/tok,x" leaves ",x", which gets a slash and becomes "/,x".
std::string path_after_first_item(std::string_view path) {
  std::size_t at = 0;
  while (at < path.size() && synology::item_separator(path[at])) ++at;
  while (at < path.size() && !synology::item_separator(path[at])) ++at;
  const std::string_view rest = path.substr(at);
  if (rest.empty()) return {};
  return rest.front() == '/' ? std::string(rest) : "/" + std::string(rest);
}

Result<Synology> parse_synology_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, synology_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  Synology synology;
  synology.headers = url.plus_pairs;

  std::string path = url.fullpath.value_or("");
  // A token in the query leaves the path whole; only without one is the first path item used up as
  // the token.
  std::optional<std::string> token = query_value_decoded(url, "token");
  if (!token) {
    // The path loses its first item, cut by position where the item ends, so a path such as
    // "//tok/x" or "/tok,x" keeps its remainder below the host.
    const auto items = split_items(path);
    if (!items.empty()) {
      token = items.front();
      path = path_after_first_item(path);
    }
  }
  // An empty token is refused just like a missing one.
  if (!token || token->empty())
    return std::unexpected(
        NotifyError::config(synology_details.name, "an invalid Synology token was specified"));
  synology.token = std::move(*token);

  synology.url = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (url.port) synology.url += fmt::format(":{}", *url.port);
  synology.url += path;
  synology.url += "/webapi/entry.cgi";

  synology.file_url = arg_decoded(synology_details, url, "file_url");
  // An empty user counts as none, which later decides whether credentials are sent.
  if (url.user && !url.user->empty()) synology.user = percent_decode(*url.user);
  if (url.password) synology.password = Secret(percent_decode(*url.password));
  return synology;
}

std::string Synology::debug() const {
  return DebugStruct("Synology")
      .field("url", url)
      .field("token", token)
      .field("user", user)
      .raw("password", debug_optional(password))
      .field("file_url", file_url)
      .raw("headers", debug_header_pairs(headers))
      .finish();
}

PlanStep Synology::build_plan(const PreparedMessage& message, const SendContext& context) const {
  nlohmann::json payload = {{"text", body_text_slot()}};
  if (file_url) payload["file_url"] = *file_url;
  // The form field needs finished text, so the JSON is written out here with message.body at hand.
  // The "+" pairs of the URL go in as set_headers, apart from the fixed content type.
  ChatPost post{
      .url = url,
      .query = {{"api", "SYNO.Chat.External"},
                {"method", "incoming"},
                {"version", "2"},
                {"token", token.expose()}},
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .set_headers = headers,
      .body = FormPairs{{{"payload", json_to_string(payload, message.body)}}},
      .accepted = {},
  };
  // Credentials hang on the user: a user without a password sends an empty one, and a password
  // without a user is not sent.
  if (user) post.basic = BasicCredentials{*user, password ? password->expose() : std::string()};
  return chat_post_step(post, message.body, context);
}

}  // namespace tidewing::services
