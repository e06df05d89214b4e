/*
 * Turns a Matrix URL into a checked, immutable Config and routes each message by its mode: Off
 * uses the client API, the other modes post to a webhook. Parsing fills the Config in a fixed
 * order, because the mode, the token and the meaning of the host depend on one another. The Matrix
 * object shares that Config and opens its keystore on first use under a mutex. The identity parts
 * built from the Config also name the keystore's namespace, so a change to them separates a URL
 * from its saved state. The last functions shape message bodies and the event content.
 */
#include "services/matrix/mod.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/escape.hpp"
#include "convert/html.hpp"
#include "convert/markdown.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/matrix/server/auth.hpp"
#include "services/matrix/server/frame.hpp"
#include "services/matrix/server/send.hpp"
#include "services/matrix/sizing.hpp"
#include "services/matrix/webhook.hpp"

namespace tidewing::services {

namespace matrix {
using nlohmann::json;

constexpr std::string_view kLog = "tidewing::services::matrix";
constexpr std::string_view kHomePage = "https://matrix.org/";

constexpr std::string_view kSchemes[] = {"matrix", "matrixs"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {
    "{schema}://{token}",
    "{schema}://{user}@{token}",
    "{schema}://{user}:{password}@{host}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}/{targets}",
    "{schema}://{token}@{host}/{targets}",
    "{schema}://{token}@{host}:{port}/{targets}",
    "{schema}://{user}:{token}@{host}/{targets}",
    "{schema}://{user}:{token}@{host}:{port}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_room_alias", "target_room_id", "target_user"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .required = true},
    {.key = "password", .name = "Password", .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_room_alias", .name = "Target Room Alias", .prefix = "#"},
    {.key = "target_room_id", .name = "Target Room ID", .prefix = "!"},
    {.key = "target_user", .name = "Target User", .prefix = "@"},
    targets_arg(kTargetGroup),
    {.key = "token", .name = "Access Token", .required = true, .secret = true},
    {.key = "user", .name = "Username"},
};
constexpr std::string_view kModeValues[] = {"off", "matrix", "slack", "t2bot", "hookshot"};
constexpr std::string_view kMsgtypeValues[] = {"text", "notice"};
constexpr std::string_view kVersionValues[] = {"2", "3"};
constexpr std::string_view kVersionAliases[] = {"v"};
// The `to` and `token` arguments carry no setting of their own; they feed the targets and the
// token declared in kTokens.
constexpr std::string_view kSetsTargets[] = {"targets"};
constexpr std::string_view kSetsToken[] = {"token"};
constexpr ArgSpec kParams[] = {
    {.key = "autoverify",
     .name = "Automatic Device Verification",
     .type = ArgType::Bool,
     .default_value = "no"},
    {.key = "discovery", .name = "Server Discovery", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "e2ee", .name = "End-to-End Encryption", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "hsreq",
     .name = "Force Home Server on Room IDs",
     .type = ArgType::Bool,
     .default_value = "yes"},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "no"},
    {.key = "mode",
     .name = "Webhook Mode",
     .type = ArgType::Choice,
     .default_value = "off",
     .values = kModeValues,
     .inferred = true},
    {.key = "msgtype",
     .name = "Message Type",
     .type = ArgType::Choice,
     .default_value = "text",
     .values = kMsgtypeValues},
    {.key = "path", .name = "Webhook Path", .default_value = "/webhook"},
    {.key = "to", .sets = kSetsTargets},
    {.key = "token", .sets = kSetsToken},
    {.key = "version",
     .name = "Matrix API Version",
     .type = ArgType::Choice,
     .default_value = "3",
     .values = kVersionValues,
     .aliases = kVersionAliases},
    {.key = "keystore",
     .name = "Key store directory",
     .note = "keeps this URL's state under the directory"},
};

// A part that is present but empty counts as absent, so later steps need to test only whether the
// optional is set.
std::optional<std::string> decoded_non_empty(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string text = percent_decode(*raw);
  if (text.empty()) return std::nullopt;
  return text;
}

// Gives a path with one added leading slash if it had none and no trailing slashes: "hooks/"
// becomes "/hooks". Blank input gives the default.
std::string webhook_path_of(std::optional<std::string> path) {
  if (!path || trim_text(*path).empty()) return "/webhook";
  std::string out = std::move(*path);
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  // A path made only of slashes, such as "///", has lost them all in the loop above and becomes
  // the root.
  if (out.empty()) out = "/";
  return out;
}

// Expects lower case, which the caller provides. An empty word gives NotSet, while an unknown word
// gives nullopt and so a configuration error. NotSet is not Off, so such a URL is handled as a
// webhook.
std::optional<WebhookMode> mode_from_word(std::string_view word) {
  if (word.empty()) return WebhookMode::NotSet;
  if (word == "off") return WebhookMode::Off;
  if (word == "matrix") return WebhookMode::Matrix;
  if (word == "slack") return WebhookMode::Slack;
  if (word == "t2bot") return WebhookMode::T2bot;
  if (word == "hookshot") return WebhookMode::Hookshot;
  return std::nullopt;
}

std::string_view webhook_mode_word(WebhookMode mode) {
  switch (mode) {
    case WebhookMode::Off:
      return "off";
    case WebhookMode::Matrix:
      return "matrix";
    case WebhookMode::Slack:
      return "slack";
    case WebhookMode::T2bot:
      return "t2bot";
    case WebhookMode::Hookshot:
      return "hookshot";
    case WebhookMode::NotSet:
      break;
  }
  return "";
}

// The order of the steps matters: the t2bot guess needs the password as it stood in the URL,
// before the `token` argument or the user name can fill it, and the host is checked only after the
// mode is settled.
Result<Config> matrix_config_from_url(const ParsedUrl& url) {
  const auto& d = matrix_details;
  // 1. The host.
  if (url.host.empty())
    return std::unexpected(config_error(matrix_details, "no host was specified"));
  Config cfg;
  cfg.secure = url.schema == "matrixs";
  cfg.host = percent_decode(url.host);
  cfg.port = url.port;

  // 2. Targets from the path, then from `to`.
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  // Adds to the path's targets rather than replacing them; duplicates between the two are removed
  // in step 11.
  if (auto to = arg_decoded(d, url, "to"))
    for (auto& item : unique_items_of_text(*to)) targets.push_back(std::move(item));

  // 3. Flags.
  cfg.include_image = arg_flag(d, url, "image");
  cfg.discovery = arg_flag_or_false(d, url, "discovery");
  cfg.hsreq = arg_flag_or_false(d, url, "hsreq");
  cfg.autoverify = arg_flag(d, url, "autoverify");
  const auto e2ee_raw = arg_raw(d, url, "e2ee");
  // Encryption is on when the argument is left out. When it is given, the fallback passed to the
  // parser is false.
  cfg.e2ee = e2ee_raw ? text_to_bool(*e2ee_raw, false) : true;

  // 4. Path and mode as given.
  std::optional<std::string> path;
  if (auto raw = arg_raw(d, url, "path")) path = percent_decode(*raw);
  std::optional<std::string> mode_raw;
  if (auto raw = arg_raw(d, url, "mode")) mode_raw = std::string(*raw);

  // 5. User and password.
  cfg.user = decoded_non_empty(url.user);
  cfg.password = decoded_non_empty(url.password);

  // 6. A bare token host is a t2bot hook.
  bool t2bot = false;
  if (!mode_raw && !cfg.password && targets.empty()) t2bot = true;
  if (mode_raw && utf8::to_ascii_lower(*mode_raw) == "t2bot") t2bot = true;

  // 7. In t2bot mode the host is the webhook token.
  if (t2bot && !cfg.host.empty()) cfg.password = cfg.host;

  // 8. Message type.
  const auto msgtype = arg_decoded(d, url, "msgtype");

  // 9. The token.
  if (auto token = arg_decoded(d, url, "token")) {
    // An explicit token wins over both the URL's password and a t2bot token taken from the host.
    cfg.password = std::move(*token);
  } else if (!cfg.password && cfg.user) {
    cfg.password = std::move(cfg.user);
    cfg.user.reset();
  }

  // 10. Version.
  std::optional<std::string> version;
  if (auto raw = arg_raw(d, url, "version")) version = percent_decode(*raw);

  // 11. Users and rooms, each once, in byte order.
  for (auto& target : unique_items(targets)) {
    // Whatever does not parse as a user ID is kept as a room, so no target is rejected here.
    if (parse_user_id(target))
      cfg.users.push_back(std::move(target));
    else
      cfg.rooms.push_back(std::move(target));
  }

  // 12. Webhook path.
  cfg.webhook_path = webhook_path_of(std::move(path));

  // 13. Mode.
  if (t2bot && !mode_raw) {
    cfg.mode = WebhookMode::T2bot;
  } else if (!mode_raw) {
    cfg.mode = WebhookMode::Off;
  } else {
    // Reached only when a mode was written, so an explicit mode overrides the guess of step 6.
    // Case is ignored: "Slack" is accepted as slack.
    const auto mode = mode_from_word(utf8::to_ascii_lower(*mode_raw));
    if (!mode)
      return std::unexpected(config_error(matrix_details, "the mode specified is invalid"));
    cfg.mode = *mode;
  }

  // 14. Version.
  if (version && *version == "2") {
    cfg.version = MatrixVersion::V2;
  } else if (!version || *version == "3") {
    cfg.version = MatrixVersion::V3;
  } else {
    return std::unexpected(config_error(matrix_details, "the version specified is invalid"));
  }

  // 15. Message type.
  if (msgtype) {
    std::string lower = utf8::to_ascii_lower(*msgtype);
    if (lower != "text" && lower != "notice")
      return std::unexpected(config_error(matrix_details, "the msgtype specified is invalid"));
    cfg.msgtype = std::move(lower);
  }

  // In t2bot mode the host part holds the hook token, so neither the hostname nor the port is
  // checked there.
  if (cfg.mode != WebhookMode::T2bot) {
    // 16. Host and port.
    if (!hostname_check(cfg.host, true, true, true))
      return std::unexpected(
          config_error(matrix_details, "an invalid Matrix hostname was specified"));
    // Port 0 is a readable number but not a usable port, so it is refused apart from the parser's
    // own invalid_port flag.
    if (url.invalid_port || (url.port && *url.port == 0))
      return std::unexpected(config_error(matrix_details, "an invalid Matrix port was specified"));
  } else {
    // 17. The t2bot webhook id.
    auto token = regex_check(cfg.password.value_or(""), "^[a-z0-9]{64}$", "i");
    // The token must be exactly 64 ASCII letters or digits, in either case. An absent password is
    // tested as empty text and fails here as well.
    if (!token)
      return std::unexpected(
          config_error(matrix_details, "an invalid T2Bot/Matrix Webhook ID was specified"));
    cfg.t2bot_token = std::move(*token);
  }

  // 18. Discovery belongs to API mode only.
  if (cfg.mode != WebhookMode::Off) cfg.discovery = false;

  // 19. The keystore directory, as written.
  if (auto raw = arg_raw(d, url, "keystore"); raw && !raw->empty())
    cfg.keystore = std::string(*raw);
  return cfg;
}

Result<Matrix> parse_matrix_url(const ParsedUrl& url) {
  auto cfg = matrix_config_from_url(url);
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  // The Config becomes const and shared at this point, so readers need no lock; only the keystore
  // handle changes later.
  return Matrix(std::make_shared<const Config>(std::move(*cfg)));
}

// A mutex cannot be moved, so the new object keeps its own and takes over only the handle. Locking
// the source is enough, since no other thread can know the object under construction.
Matrix::Matrix(Matrix&& other) noexcept : cfg(std::move(other.cfg)) {
  std::lock_guard lock(other.keystore_mutex_);
  keystore_ = std::move(other.keystore_);
}

std::optional<std::string> parse_matrix_native_url(std::string_view text) {
  // Built once, on the first call, and reused by later ones.
  static const Regex re = Regex::fixed(fmt::format(
      R"((?i)^https?://{}/api/v[0-9]+/matrix/hook/(?P<webhook_token>[A-Z0-9_-]+)/?(?P<params>\?.+)?$)",
      "webhooks\\.t2bot\\.io"));
  auto m = re.find(text);
  if (!m) return std::nullopt;
  const auto token = m->named("webhook_token").value_or("");
  const auto params = m->named("params");
  if (params && !params->empty()) return fmt::format("matrixs://{}/{}&mode=t2bot", token, *params);
  return fmt::format("matrixs://{}/?mode=t2bot", token);
}

std::string Config::debug() const {
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", debug_quote(*text)) : std::string("None");
  };
  const auto text_list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += debug_quote(items[i]);
    }
    return out + "]";
  };
  // Indexed by the numeric value of the mode, so the names must stay in the order of the
  // WebhookMode enumerators, and a new mode needs a name here.
  static constexpr std::string_view kModeNames[] = {"Off",   "Matrix",   "Slack",
                                                    "T2bot", "Hookshot", "NotSet"};
  DebugStruct out("Config");
  out.field("secure", secure)
      .field("host", host)
      .raw("port", port ? fmt::format("Some({})", *port) : "None")
      .raw("user", optional_text(user))
      .raw("password", password ? "Some(\"***\")" : "None")
      .raw("rooms", text_list(rooms))
      .raw("users", text_list(users))
      .raw("mode", kModeNames[static_cast<std::size_t>(mode)])
      .raw("version", version == MatrixVersion::V2 ? "V2" : "V3")
      .field("msgtype", msgtype)
      .field("include_image", include_image)
      .field("discovery", discovery)
      .field("hsreq", hsreq)
      .field("webhook_path", webhook_path)
      .field("e2ee", e2ee)
      .field("autoverify", autoverify)
      .raw("t2bot_token", t2bot_token ? "Some(\"***\")" : "None")
      .raw("keystore", optional_text(keystore));
  return out.finish();
}

std::string Matrix::debug() const {
  DebugStruct out("Matrix");
  // Held while the handle is read, because keystore_store may be setting it in another thread.
  std::lock_guard lock(keystore_mutex_);
  out.raw("cfg", cfg->debug()).raw("keystore", keystore_ ? keystore_->debug() : "None");
  return out.finish();
}

PlanStep Matrix::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (cfg->mode == WebhookMode::Off) return matrix_client_plan(*this, message, context);
  return matrix_webhook_plan(*cfg, message, context);
}

std::optional<MessageLimits> Matrix::limits_override(std::string_view title, std::string_view body,
                                                     BodyFormat format,
                                                     const SendContext& context) const {
  return matrix_limits_override(*this, title, body, format, context);
}

std::optional<std::string> Matrix::dialect_convert(std::string_view body, BodyFormat format) const {
  return matrix_dialect_convert(*cfg, body, format);
}

ServiceIdentity Matrix::identity_parts() const {
  return ServiceIdentity::of(matrix_identity_parts(*cfg));
}

std::vector<StoreHandle> Matrix::extra_resources(const SendContext& context) const {
  return matrix_state_dirs(*this, context);
}

std::optional<PlanStep> Matrix::teardown_request(const SendContext& context) const {
  return matrix_teardown_request(*this, context);
}

// Opens the store on the first call and returns the same handle afterwards; the lock keeps two
// threads from both opening it. cfg->keystore must be set, as it is dereferenced without a check;
// state_store tests it first.
StoreHandle Matrix::keystore_store(const SendContext& context) const {
  std::lock_guard lock(keystore_mutex_);
  if (!keystore_)
    keystore_ = open_store(std::filesystem::path(*cfg->keystore), matrix_keystore_namespace(*cfg),
                           context.env);
  return keystore_;
}

StoreHandle Matrix::state_store(const SendContext& context) const {
  // The keystore names a directory on this machine, so it is honored only for local settings. With
  // other settings the context's own store is used.
  if (cfg->keystore && context.trust == SettingsTrust::Local) return keystore_store(context);
  return context.store;
}

std::optional<MessageLimits> matrix_limits_override(const Matrix& service, std::string_view title,
                                                    std::string_view body, BodyFormat format,
                                                    const SendContext& context) {
  const Config& cfg = *service.cfg;
  // Webhook modes have fixed limits. In API mode the body limit is computed from the title, the
  // format, the body and the store that state_store picks.
  if (cfg.mode != WebhookMode::Off) return MessageLimits{250, 65000, 0};
  SizingContext sizing = sizing_context(cfg, title, format, service.state_store(context));
  return MessageLimits{250, static_cast<unsigned>(matrix_body_limit(sizing, body)), 0};
}

std::optional<std::string> matrix_dialect_convert(const Config& config, std::string_view body,
                                                  BodyFormat format) {
  if (config.mode == WebhookMode::Slack) {
    // In Slack mode HTML is reduced to text and Markdown is left unconverted. The other modes do
    // the reverse: Markdown becomes HTML, and HTML needs no conversion.
    if (format == BodyFormat::Html) return html_to_text(body);
    return std::nullopt;
  }
  if (format == BodyFormat::Markdown) return markdown_to_html(body, false, false);
  return std::nullopt;
}

// Returns seven parts in fixed positions, with empty strings for those that do not apply to the
// mode. Changing the order, the number or a default alters the namespace computed from them, and
// existing keystores would no longer be found.
std::vector<std::string> matrix_identity_parts(const Config& config) {
  const bool t2bot = config.mode == WebhookMode::T2bot;
  std::vector<std::string> parts;
  parts.reserve(7);
  parts.emplace_back(config.secure ? "matrixs" : "matrix");
  parts.emplace_back(webhook_mode_word(config.mode));
  // For t2bot the validated token stands in for the host, and the user and password slots below
  // stay empty because the token already identifies the hook.
  parts.push_back(t2bot ? config.t2bot_token.value_or("") : config.host);
  parts.push_back(std::to_string(config.port.value_or(config.secure ? 443 : 80)));
  // Only hookshot URLs are told apart by their path; in other modes a different path does not
  // change the identity.
  parts.push_back(config.mode == WebhookMode::Hookshot ? config.webhook_path : std::string());
  parts.push_back(t2bot ? std::string() : config.user.value_or(""));
  parts.push_back(t2bot ? std::string() : config.password.value_or(""));
  return parts;
}

// Hashes the parts joined with "|", for example "matrixs|off|example.org|443||bob|pw". The
// password is among them, so a new password leads to a new, empty namespace.
std::string matrix_keystore_namespace(const Config& config) {
  const auto parts = matrix_identity_parts(config);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '|';
    joined += parts[i];
  }
  // Keeps the first 16 of 64 hex digits, which is 64 bits of the digest.
  return hex_lower(sha256_digest(joined)).substr(0, 16);
}

std::vector<StoreHandle> matrix_state_dirs(const Matrix& service, const SendContext& context) {
  if (!service.cfg->keystore) return {};
  // Tested after the keystore check, so the warning appears only when a keystore was asked for and
  // is being ignored.
  if (context.trust != SettingsTrust::Local) {
    service_warning(kLog, "Matrix: ignoring keystore from an untrusted source");
    return {};
  }
  return {service.state_store(context)};
}

// The text for the plain `body` field. A body in a declared format other than text is treated as
// HTML and stripped; with no declared input format it is passed on as written, markup included.
std::string matrix_plain_body(const PreparedMessage& message) {
  if (message.input_format_unset || message.body_format == BodyFormat::Text) return message.body;
  return html_to_text(message.body);
}

// The counterpart for `formatted_body`: Markdown is converted here only when the input format was
// not declared. In the other cases the body is used as it stands, without escaping.
std::string matrix_html_body(const PreparedMessage& message) {
  if (message.input_format_unset && message.body_format == BodyFormat::Markdown)
    return markdown_to_html(message.body, false, false);
  return message.body;
}

// Builds the event content with a plain body in every case and an HTML version for HTML and
// Markdown. An HTML message with title "Hi" and body "x" gives body "# Hi\r\nx" and formatted_body
// "<h1>Hi</h1><br/>x".
json matrix_message_content(const Config& config, const PreparedMessage& message) {
  json content = json::object();
  content["msgtype"] = "m." + config.msgtype;
  std::string body;
  if (!message.title.empty()) body = fmt::format("# {}\r\n", message.title);
  body += matrix_plain_body(message);
  content["body"] = std::move(body);
  const bool html = message.body_format == BodyFormat::Html;
  if (html || message.body_format == BodyFormat::Markdown) {
    content["format"] = "org.matrix.custom.html";
    std::string formatted;
    if (!message.title.empty()) {
      // The title is plain text placed inside HTML, so it is escaped; the body is not, as it may
      // hold markup.
      formatted = fmt::format("<h1>{}</h1>", escape_html(message.title, false, false));
      if (html) formatted += "<br/>";
    }
    formatted += matrix_html_body(message);
    content["formatted_body"] = std::move(formatted);
  }
  return content;
}

}  // namespace matrix

// Initialized at compile time, so code running during static initialization can already read it.
// The two length limits equal those of the webhook modes; matrix_limits_override works out a
// separate body limit for API mode.
constinit const ServiceDetails matrix_details = {
    .throttle = std::chrono::milliseconds(500),
    .id = "matrix",
    .name = "Matrix",
    .schemes = matrix::kSchemes,
    .service_url = matrix::kHomePage,
    .constructor = construct_service<matrix::Matrix, matrix::parse_matrix_url>,
    .formats = matrix::kFormats,
    .templates = matrix::kTemplates,
    .tokens = matrix::kTokens,
    .params = matrix::kParams,
    .native_url = matrix::parse_matrix_native_url,
    .title_maxlen = 250,
    .body_maxlen = 65000,
    .attachments = true,
};

}  // namespace tidewing::services
