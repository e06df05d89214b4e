/*
 * Turns ntfy URLs into posts to topics, on the public host or a private server.
 * parse_ntfy_native_url rewrites a web address of the public host into the service's own scheme.
 * parse_ntfy_url settles credentials, mode and topics, inferring what the URL leaves open.
 * build_plan makes one request per topic, or one per topic and attachment, through
 * build_ntfy_request, which picks between a JSON post and a raw file upload. handle_ntfy_response
 * turns each answer into success or into an error with the server's own code and text where it
 * gives them.
 */
#include "services/push/ntfy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace ntfy {

constexpr std::string_view kSchemes[] = {"ntfy", "ntfys"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{topic}",
    "{schema}://{host}/{targets}",
    "{schema}://{host}:{port}/{targets}",
    "{schema}://{user}@{host}/{targets}",
    "{schema}://{user}@{host}:{port}/{targets}",
    "{schema}://{user}:{password}@{host}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}/{targets}",
    "{schema}://{token}@{host}/{targets}",
    "{schema}://{token}@{host}:{port}/{targets}",
};
constexpr std::string_view kTopicGroup[] = {"topic"};
constexpr std::string_view kAuthValues[] = {"basic", "token"};
constexpr std::string_view kModeValues[] = {"cloud", "private"};
constexpr std::string_view kPriorityValues[] = {"max", "high", "default", "low", "min"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kTokenSets[] = {"token"};
constexpr std::string_view kTagsAliases[] = {"tags"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    targets_arg(kTopicGroup, true),
    {.key = "token", .name = "Token", .type = ArgType::String, .secret = true},
    {.key = "topic", .name = "Topic", .type = ArgType::String, .pattern = "^[a-z0-9_-]{1,64}$"},
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "actions", .name = "Actions", .type = ArgType::String},
    {.key = "attach", .name = "Attach", .type = ArgType::String},
    {.key = "auth",
     .name = "Authentication Type",
     .type = ArgType::Choice,
     .default_value = "basic",
     .values = kAuthValues,
     .inferred = true},
    {.key = "avatar_url", .name = "Avatar URL", .type = ArgType::String},
    {.key = "click", .name = "Click", .type = ArgType::String},
    {.key = "delay", .name = "Delay", .type = ArgType::String},
    {.key = "email", .name = "Email", .type = ArgType::String},
    {.key = "filename", .name = "Attach Filename", .type = ArgType::String},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "mode",
     .name = "Mode",
     .type = ArgType::Choice,
     .default_value = "private",
     .values = kModeValues,
     .inferred = true},
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "default",
     .values = kPriorityValues},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "token", .type = ArgType::String, .sets = kTokenSets},
    {.key = "xtags", .name = "Tags", .type = ArgType::String, .aliases = kTagsAliases},
};
// The words in "m" need two letters to be told apart, so a bare "m" has no row. When the lookup
// finds nothing, parse_ntfy_url uses "default" and does not reject the URL.
constexpr PrefixEntry<std::string_view> kPriorityTable[] = {
    {"l", "low"},     {"mo", "low"}, {"n", "default"}, {"h", "high"}, {"e", "max"},
    {"mi", "min"},    {"ma", "max"}, {"d", "default"}, {"1", "min"},  {"2", "low"},
    {"3", "default"}, {"4", "high"}, {"5", "max"},
};
// Compared with the size of the serialized JSON in bytes, not with the length of the body. Escapes
// count: 4100 newlines take 8200 bytes as "\n" pairs and pass the limit, though the body is well
// under body_maxlen.
constexpr std::size_t kJsonLimit = 8000;

const Regex& token_pattern() {
  // At least one character must follow the prefix; a user name equal to the bare prefix is taken
  // as a basic login.
  static const Regex re = Regex::fixed(fmt::format("(?i)^{}[^ \\t]+", kNtfyTokenPrefix));
  return re;
}
const Regex& cloud_host_pattern() {
  static const Regex re = Regex::fixed(R"((?i)ntfy\.sh)");
  return re;
}
const Regex& topic_pattern() {
  static const Regex re = Regex::fixed("(?i)^[a-z0-9_-]{1,64}$");
  return re;
}

std::optional<std::string> decoded(const ParsedUrl& url, std::string_view key) {
  return query_value_decoded(url, key);
}

// "/a/cat.png" gives "cat.png", text without a slash comes back whole, and a trailing slash gives
// an empty string, which callers may have to handle.
std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Settings that are the same for all requests of one message; build_plan fills it once and passes
// it to each build_ntfy_request call.
struct RequestContext {
  std::string user_agent;
  EnvHandle env;
  std::optional<std::string> icon;
  bool markdown = false;
};

struct Upload {
  std::string name;
  SharedBytes bytes;
};

// Builds one post in one of two forms. Without a file, a JSON object that names the topic goes to
// the server root; with a file, the raw bytes go to "/topic" and the texts travel in the query.
// The option headers and credentials are added after that choice, so they apply to both forms.
PlanStep build_ntfy_request(const Ntfy& ntfy, const std::string& topic, std::string_view title,
                            std::string_view body, const std::optional<Upload>& upload,
                            const RequestContext& ctx) {
  std::string url =
      ntfy.mode == NtfyMode::Private ? ntfy.base : fmt::format("https://{}", kNtfyCloudHost);
  // A local copy, because text that is too long for JSON is turned into a file below and then
  // takes the upload path.
  std::optional<Upload> file = upload;
  std::string json_text;
  if (!file) {
    nlohmann::json object = {{"topic", topic}};
    // A remote attachment and its file name are members of the JSON form; the upload form takes
    // its name from the file instead.
    if (ntfy.attach) object["attach"] = *ntfy.attach;
    if (ntfy.filename) object["filename"] = *ntfy.filename;
    if (!title.empty()) object["title"] = title;
    if (!body.empty()) object["message"] = std::string(BODY_TEXT_PLACEHOLDER);
    // Serialized here, with the body put in, because the size check needs the finished text.
    json_text = json_to_string(object, body);
    if (json_text.size() > kJsonLimit) {
      // The text has to be put together before title and body are cleared. Clearing them keeps the
      // upload branch from repeating in the query what the file already holds.
      const std::string text =
          title.empty() ? std::string(body) : fmt::format("{}\n{}", title, body);
      file = Upload{ctx.env->random_uuid() + ".txt", make_shared_bytes(text)};
      title = {};
      body = {};
    }
  }
  OutgoingRequest request;
  if (file) {
    HeaderList query = {{"filename", file->name}};
    if (!title.empty()) query.emplace_back("title", std::string(title));
    if (!body.empty()) query.emplace_back("message", std::string(body));
    // The topic is joined to the path without escaping. parse_ntfy_url makes this possible by
    // keeping just topics of letters, digits, "_" and "-"; a looser topic pattern would need
    // escaping here.
    request = add_query(new_request(HttpMethod::Post, url + "/" + topic), query);
    request = append_header(std::move(request), "User-Agent", ctx.user_agent);
    request = set_body_bytes(std::move(request), file->bytes);
  } else {
    request = new_request(HttpMethod::Post, url);
    request = append_header(std::move(request), "User-Agent", ctx.user_agent);
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = set_body_bytes(std::move(request), make_shared_bytes(std::move(json_text)));
  }
  // Credentials are sent in private mode alone. Token authentication without a token fails the
  // step before anything is sent, so the message does not go out unauthenticated.
  if (ntfy.mode == NtfyMode::Private && ntfy.auth == NtfyAuth::Token) {
    if (!ntfy.token)
      return PlanStep::failed(config_error(ntfy_details, "no ntfy token was specified"));
    request = append_header(std::move(request), "Authorization",
                            fmt::format("Bearer {}", ntfy.token->expose()));
  }
  if (ctx.icon) request = append_header(std::move(request), "X-Icon", *ctx.icon);
  if (ctx.markdown) request = append_header(std::move(request), "X-Markdown", "yes");
  // "default" is left out, so the server applies its own default.
  if (ntfy.priority != "default")
    request = append_header(std::move(request), "X-Priority", ntfy.priority);
  if (ntfy.delay) request = append_header(std::move(request), "X-Delay", *ntfy.delay);
  // Encoded once, here: "%" stays, so escapes the user wrote arrive as written.
  if (ntfy.click)
    request = append_header(std::move(request), "X-Click", percent_encode(*ntfy.click, ":/?@&=#%"));
  if (ntfy.email) request = append_header(std::move(request), "X-Email", *ntfy.email);
  if (!ntfy.tags.empty()) {
    std::string joined;
    for (const auto& tag : ntfy.tags) joined += (joined.empty() ? "" : ",") + tag;
    request = append_header(std::move(request), "X-Tags", joined);
  }
  if (ntfy.actions && !ntfy.actions->empty())
    request = append_header(std::move(request), "X-Actions", *ntfy.actions);
  // A user without a password is sent with an empty one.
  if (ntfy.mode == NtfyMode::Private && ntfy.auth == NtfyAuth::Basic && ntfy.user)
    request = basic_auth(std::move(request), *ntfy.user,
                         ntfy.password ? ntfy.password->expose() : std::string());
  return PlanStep::request(std::move(request), handle_ntfy_response);
}

}  // namespace ntfy

constinit const ServiceDetails ntfy_details = {
    .id = "ntfy",
    .name = "ntfy",
    .schemes = ntfy::kSchemes,
    .service_url = "https://ntfy.sh/",
    .constructor = construct_service<Ntfy, parse_ntfy_url>,
    .formats = ntfy::kFormats,
    .templates = ntfy::kTemplates,
    .tokens = ntfy::kTokens,
    .params = ntfy::kParams,
    .native_url = parse_ntfy_native_url,
    .title_maxlen = 200,
    .body_maxlen = 7600,
    .attachments = true,
};

std::optional<std::string> parse_ntfy_native_url(std::string_view text) {
  static const Regex pattern =
      Regex::fixed(R"((?i)^(?:http|ntfy)s?://ntfy\.sh(?P<topics>/[^?]+)?(?P<params>\?.+)?\n?$)");
  const auto m = pattern.match_at(text);
  if (!m) return std::nullopt;
  const std::string topics(m->matched(1) ? m->group(1) : std::string_view());
  const bool has_params = m->matched(2);
  return fmt::format(
      "ntfys://{}{}", topics,
      has_params ? fmt::format("{}&mode=cloud", m->group(2)) : std::string("?mode=cloud"));
}

Result<Ntfy> parse_ntfy_url(const ParsedUrl& url) {
  Ntfy ntfy;
  const auto priority = ntfy::decoded(url, "priority");
  if (auto attach = ntfy::decoded(url, "attach")) {
    // The attachment's file name is first taken from the last path segment of its URL; an explicit
    // "filename" then replaces it. Without "attach", "filename" is not read at all.
    if (const auto parsed = parse_url(*attach); parsed && parsed->fullpath) {
      const std::string segment = ntfy::last_segment(*parsed->fullpath);
      if (!segment.empty()) ntfy.filename = segment;
    }
    ntfy.attach = std::move(attach);
    if (const auto raw = query_value(url, "filename"); raw && !raw->empty())
      ntfy.filename = ntfy::last_segment(percent_decode(*raw));
  }
  ntfy.click = ntfy::decoded(url, "click");
  ntfy.delay = ntfy::decoded(url, "delay");
  ntfy.email = ntfy::decoded(url, "email");
  ntfy.actions = ntfy::decoded(url, "actions");
  ntfy.avatar_url = ntfy::decoded(url, "avatar_url");
  std::vector<std::string> tags;
  auto raw_tags = query_value(url, "xtags");
  if (!raw_tags || raw_tags->empty()) raw_tags = query_value(url, "tags");
  // Tags are decoded before the split, so an escaped separator splits them. The items of "to"
  // below are split first and decoded after, so there an escaped separator stays inside its item.
  if (raw_tags && !raw_tags->empty()) tags = split_plain(percent_decode(*raw_tags));
  ntfy.include_image = arg_flag(ntfy_details, url, "image");
  std::vector<std::string> topics = split_items(url.fullpath.value_or(""));
  if (const auto to = query_value(url, "to"))
    for (const auto& item : split_plain(*to))
      if (auto d = percent_decode(item); !d.empty()) topics.push_back(std::move(d));

  const std::string user = url.user ? percent_decode(*url.user) : std::string();
  const std::string password = url.password ? percent_decode(*url.password) : std::string();
  std::optional<std::string> auth_text;
  std::optional<std::string> token;
  // Authentication is settled by precedence: "auth" overrides what "token" implies, and the user
  // name is examined just when neither is given and there is no password. With user:password and
  // no "auth" or "token", auth_text stays empty and ntfy.auth keeps its default.
  if (const auto raw = query_value(url, "token"); raw && !raw->empty()) {
    auth_text = "token";
    token = percent_decode(*raw);
  }
  if (auto auth = ntfy::decoded(url, "auth")) auth_text = std::move(auth);
  if (!auth_text && !user.empty() && password.empty())
    auth_text = ntfy::token_pattern().match_at(user) ? "token" : "basic";
  // The token may also stand in the login part: "TOKEN@host" supplies it as the user, and with
  // "any:TOKEN@host" the password is taken and the user name ignored.
  if (auth_text == "token" && (!token || token->empty())) {
    if (password.empty() && !user.empty())
      token = user;
    else if (!password.empty())
      token = password;
  }

  const std::string host = percent_decode(url.host);
  std::string mode_text;
  if (auto mode = ntfy::decoded(url, "mode")) {
    mode_text = *mode;
  } else {
    const bool valid_host =
        hostname_check(host, true, true, true) || ip_address_check(host, true, true);
    mode_text = valid_host && !topics.empty() ? "private" : "cloud";
  }
  if (mode_text == "cloud" && !ntfy::cloud_host_pattern().search(host))
    topics.insert(topics.begin(), host);
  if (mode_text == "private" && !hostname_check(host, true, true, true))
    return std::unexpected(config_error(ntfy_details, "an invalid ntfy hostname was specified"));
  const std::string mode = utf8::to_ascii_lower(trim_text(mode_text));
  if (mode == "private")
    ntfy.mode = NtfyMode::Private;
  else if (mode == "cloud")
    ntfy.mode = NtfyMode::Cloud;
  else
    return std::unexpected(config_error(ntfy_details, "an invalid ntfy mode was specified"));
  if (auth_text) {
    const std::string auth = utf8::to_ascii_lower(trim_text(*auth_text));
    if (auth == "basic")
      ntfy.auth = NtfyAuth::Basic;
    else if (auth == "token")
      ntfy.auth = NtfyAuth::Token;
    else
      return std::unexpected(
          config_error(ntfy_details, "an invalid ntfy authentication type was specified"));
  }
  // The click URL is kept as written; the X-Click header encodes it once.
  if (priority)
    ntfy.priority = std::string(
        prefix_lookup<std::string_view>(ntfy::kPriorityTable, *priority).value_or("default"));
  ntfy.tags = unique_items(tags);
  // Topics that do not fit the pattern are dropped without an error. If none remains, parsing
  // still succeeds and build_plan reports the failure.
  for (auto& topic : unique_items(topics))
    if (ntfy::topic_pattern().full_match(topic)) ntfy.topics.push_back(std::move(topic));
  // Used in private mode; in cloud mode build_ntfy_request ignores it, port included, and posts to
  // the fixed host over https.
  ntfy.base = fmt::format("{}://{}", url.secure ? "https" : "http", host);
  if (url.port) ntfy.base += fmt::format(":{}", *url.port);
  if (!user.empty()) ntfy.user = user;
  // Tests for presence, not content, so an empty password after a colon is stored as empty and
  // stays distinct from none.
  if (url.password) ntfy.password = Secret(password);
  if (token && !token->empty()) ntfy.token = Secret(*token);
  return ntfy;
}

std::string Ntfy::debug() const {
  DebugStruct out("Ntfy");
  out.raw("mode", mode == NtfyMode::Cloud ? "Cloud" : "Private")
      .raw("auth", auth == NtfyAuth::Basic ? "Basic" : "Token")
      .field("base", base)
      .field("user", user)
      .raw("password", debug_optional(password))
      .raw("token", debug_optional(token))
      .raw("topics", debug_list(topics))
      .field("attach", attach)
      .field("filename", filename)
      .field("click", click)
      .field("delay", delay)
      .field("email", email)
      .field("priority", priority)
      .raw("tags", debug_list(tags))
      .field("actions", actions)
      .field("include_image", include_image)
      .field("avatar_url", avatar_url);
  return out.finish();
}

PlanStep Ntfy::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (topics.empty())
    return PlanStep::failed(config_error(ntfy_details, "there are no ntfy topics to notify"));
  ntfy::RequestContext ctx{context.asset.app_id, context.env, std::nullopt,
                           message.body_format == BodyFormat::Markdown};
  // A non-empty avatar_url wins over the asset image for the notify type. With include_image off
  // neither is sent.
  if (include_image)
    ctx.icon = avatar_url && !avatar_url->empty()
                   ? avatar_url
                   : asset_image_url(context.asset, message.notify_type, 3);
  std::vector<PlanStep> steps;
  for (const auto& topic : topics) {
    if (message.attachments.empty()) {
      steps.push_back(labelled_request_step(
          ntfy::build_ntfy_request(*this, topic, message.title, message.body, std::nullopt, ctx),
          topic));
      continue;
    }
    std::vector<PlanStep> uploads;
    // The first upload carries title and body and the rest go without, so the text arrives once
    // per topic. Two topics with three attachments make six requests.
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& a = message.attachments[i];
      uploads.push_back(ntfy::build_ntfy_request(
          *this, topic, i == 0 ? std::string_view(message.title) : "",
          i == 0 ? std::string_view(message.body) : "", ntfy::Upload{a.name, a.data}, ctx));
    }
    steps.push_back(labelled_request_step(PlanStep::sequence(std::move(uploads)), topic));
  }
  // Uploads are put in sequence, within a topic and across topics, which keeps the file that
  // carries the text ahead of the others. Plain messages have no such order to keep and go into
  // all().
  return message.attachments.empty() ? PlanStep::all(std::move(steps))
                                     : PlanStep::sequence(std::move(steps));
}

// Success is status 200 exactly; another 2xx is treated as a failure. On failure a string "error"
// in a JSON object replaces the general response text, and "code" may replace the HTTP status in
// the error.
PlanStep handle_ntfy_response(Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  if (sent->status == 200) return PlanStep::done();
  std::string text = response_error_text(*sent);
  std::optional<std::uint32_t> code;
  if (const auto body = response_json(*sent); body && body->is_object()) {
    if (const auto e = body->find("error"); e != body->end() && e->is_string())
      text = utf8::clean_line(e->get_ref<const std::string&>());
    if (const auto c = body->find("code"); c != body->end()) {
      // The sign is checked before the value is read as unsigned, since -1 would wrap to a huge
      // number. The limit of 65536 makes the later cast to uint16_t lossless: 40301 is kept, 70000
      // is ignored.
      if (c->is_number_unsigned() || (c->is_number_integer() && c->get<std::int64_t>() >= 0)) {
        if (c->get<std::uint64_t>() < 65536)
          code = static_cast<std::uint32_t>(c->get<std::uint64_t>());
      } else if (c->is_string()) {
        std::string_view t = c->get_ref<const std::string&>();
        if (t.starts_with('+')) t.remove_prefix(1);
        // At most five digits, checked one by one, mean that stoul can neither throw nor overflow.
        // "65536" gets this far and is then turned away by the range check.
        if (!t.empty() && t.size() <= 5 &&
            std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
          const auto n = std::stoul(std::string(t));
          if (n < 65536) code = static_cast<std::uint32_t>(n);
        }
      }
    }
  }
  // A code equal to the HTTP status adds nothing, so that case, like a missing or unusable code,
  // goes through status_error with the whole response.
  if (code && *code != sent->status)
    return PlanStep::failed(
        NotifyError::http_status(static_cast<std::uint16_t>(*code), std::move(text)));
  return PlanStep::failed(status_error(*sent, std::move(text)));
}

}  // namespace tidewing::services
