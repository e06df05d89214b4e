/*
 * Turns a Slack URL into a Slack record and a message into a plan of HTTP steps. The mode is
 * central: it decides which credentials a URL must carry, where the posts go and how
 * check_slack_ok judges an answer. build_plan writes one payload and gives each target a copy; an
 * e-mail target in bot mode is looked up before it is posted to. With attachments a last stage
 * uploads the files and shares them with the channels the posts reported. The steps hand on
 * channels and an abort flag through one SlackSendState, and delivery records let a retry skip
 * what has arrived.
 */
#include "services/chat/slack.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <mutex>

#include "base/json_read.hpp"
#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/dialect.hpp"
#include "convert/escape.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/target_list.hpp"
#include "core/text_filters.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

// Maps an e-mail address to the user ID that Slack returned for it, kept as JSON. parse_slack_url
// makes one for the record and each plan takes a pointer to it, so several runs may reach it and
// `ids` is touched only under `mutex`.
struct SlackLookupCache {
  std::mutex mutex;
  std::map<std::string, nlohmann::json, std::less<>> ids;
};

using nlohmann::json;

namespace slack {

constexpr std::string_view kSchemes[] = {"slack"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown, BodyFormat::Text};

constexpr std::string_view kTemplates[] = {
    "{schema}://{token_a}/{token_b}/{token_c}",
    "{schema}://{botname}@{token_a}/{token_b}/{token_c}",
    "{schema}://{token_a}/{token_b}/{token_c}/{targets}",
    "{schema}://{botname}@{token_a}/{token_b}/{token_c}/{targets}",
    "{schema}://{access_token}/",
    "{schema}://{access_token}/{targets}",
};

// An optional rotation prefix, the access-token prefix, the token type letter, then the rest.
constexpr std::string_view kAccessTokenPattern = "^(?:xoxe\\.)?xox[abp]-[A-Za-z0-9-]+$";
// Written with fixed letter cases, but parse_slack_url passes "i" to its checks, so case does not
// decide whether a token is accepted.
constexpr std::string_view kWebhookTokenPattern = "^[A-Z0-9]+$";
constexpr std::string_view kWebhookLastTokenPattern = "^[A-Za-z0-9]+$";

constexpr std::string_view kTargetsGroup[] = {"target_channels", "target_email",
                                              "target_encoded_id", "target_user"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kTokenSets[] = {"access_token", "token_a", "token_b", "token_c"};
// parse_slack_mode turns a position in this list into a SlackMode, so the order must stay that of
// the enumerators. The words begin with different letters, so even a one-letter prefix names just
// one of them.
constexpr std::string_view kModeWords[] = {"hook", "gov-hook", "bot", "workflow", "trigger"};

constexpr ArgSpec kTokens[] = {
    {.key = "access_token",
     .name = "OAuth Access Token",
     .required = true,
     .secret = true,
     .pattern = kAccessTokenPattern},
    kChatBotnameArg,
    {.key = "target_channels", .name = "Target Channel", .prefix = "#"},
    {.key = "target_email", .name = "Target Email", .type = ArgType::Email},
    {.key = "target_encoded_id", .name = "Target Encoded ID", .prefix = "+"},
    {.key = "target_user", .name = "Target User", .prefix = "@"},
    targets_arg(kTargetsGroup),
    {.key = "token_a",
     .name = "Token A",
     .required = true,
     .secret = true,
     .pattern = kWebhookTokenPattern},
    {.key = "token_b",
     .name = "Token B",
     .required = true,
     .secret = true,
     .pattern = kWebhookTokenPattern},
    {.key = "token_c",
     .name = "Token C",
     .required = true,
     .secret = true,
     .pattern = kWebhookLastTokenPattern},
    {.key = "workflow_path", .name = "Workflow Path", .secret = true},
};

constexpr ArgSpec kParams[] = {
    {.key = "blocks", .name = "Use Blocks", .type = ArgType::Bool, .default_value = "no"},
    {.key = "footer", .name = "Include Footer", .type = ArgType::Bool, .default_value = "yes"},
    kChatImageArg,
    {.key = "mode", .name = "Message Mode", .type = ArgType::Choice, .values = kModeWords},
    kChatTemplateArg,
    {.key = "timestamp",
     .name = "Include Timestamp",
     .type = ArgType::Bool,
     .default_value = "yes"},
    {.key = "to", .sets = kToSets},
    {.key = "token", .sets = kTokenSets},
    kChatTemplateTokensArg,
};

// The first two letters of the access-token prefix tell a token from webhook parts.
bool looks_like_access_token(std::string_view text) {
  // Letter case counts here, unlike in the pattern check made later in parse_slack_url.
  return text.starts_with(kSlackAccessTokenPrefix.substr(0, 2));
}

}  // namespace slack

// Attachments are announced for the service as a whole, yet only bot mode uploads them; build_plan
// leaves them out in the other modes.
constinit const ServiceDetails slack_details = {
    .throttle = std::chrono::milliseconds(1200),
    .id = "slack",
    .name = "Slack",
    .schemes = slack::kSchemes,
    .service_url = kSlackHomePage,
    .constructor = construct_service<Slack, parse_slack_url>,
    .formats = slack::kFormats,
    .templates = slack::kTemplates,
    .tokens = slack::kTokens,
    .params = slack::kParams,
    .native_url = parse_slack_native_url,
    .title_maxlen = 250,
    .body_maxlen = 35000,
    .attachments = true,
};

std::string_view slack_mode_debug_name(SlackMode mode) {
  switch (mode) {
    case SlackMode::Webhook:
      return "Webhook";
    case SlackMode::WebhookGov:
      return "WebhookGov";
    case SlackMode::Bot:
      return "Bot";
    case SlackMode::Workflow:
      return "Workflow";
    case SlackMode::Trigger:
      return "Trigger";
  }
  return "Webhook";
}

// A word may be shortened but not lengthened: "b" and "bot" give Bot, "bots" gives nothing. Case
// must match. The empty word is turned away first because every mode word starts with it, and it
// would come out as the first mode.
std::optional<SlackMode> parse_slack_mode(std::string_view word) {
  if (word.empty()) return std::nullopt;
  for (std::size_t i = 0; i < std::size(slack::kModeWords); ++i)
    if (slack::kModeWords[i].starts_with(word)) return static_cast<SlackMode>(i);
  return std::nullopt;
}

// Splits on runs of white space, commas, "#", slashes and backslashes, so no item is empty. "#ops,
// @ann" gives "ops" and "@ann": the "#" is lost, and slack_target_step puts it back. The slash
// lets the same function split a "A/B/C" token.
std::vector<std::string> split_slack_list(std::string_view text) {
  std::vector<std::string> out;
  const auto is_sep = [](char c) {
    return std::string_view(" \t\r\n,#\\/").find(c) != std::string_view::npos;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_sep(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_sep(text[pos])) ++pos;
    if (pos > start) out.emplace_back(text.substr(start, pos - start));
  }
  return out;
}

std::optional<std::string> parse_slack_native_url(std::string_view text) {
  static const Regex workflow =
      Regex::fixed(R"((?i)^https?://hooks\.slack\.com/(?P<wf_type>workflows|triggers)/)"
                   R"((?P<path>[a-z0-9][a-z0-9/_-]+)/?(?P<params>\?.+)?\n?$)");
  static const Regex services =
      Regex::fixed(R"((?i)^https?://(?P<host>hooks\.slack(?P<gov>-gov)?\.com)/services/)"
                   R"((?P<a>[a-z0-9]+)/(?P<b>[a-z0-9]+)/(?P<c>[a-z0-9]+)/?(?P<params>\?.+)?\n?$)");
  if (const auto m = workflow.find(text)) {
    // The path's character set includes the slash, so the match can swallow a trailing one; it is
    // trimmed here.
    std::string_view path = *m->named("path");
    while (path.ends_with('/')) path.remove_suffix(1);
    while (path.starts_with('/')) path.remove_prefix(1);
    const std::string params(m->named("params").value_or(""));
    // The pattern ignores case, so the word has to be compared the same way.
    const char* word = utf8::iequals(*m->named("wf_type"), "triggers") ? "trigger" : "workflow";
    return fmt::format("slack://{}/{}{}mode={}", path, params, params.empty() ? "?" : "&", word);
  }
  if (const auto m = services.find(text)) {
    std::string params(m->named("params").value_or(""));
    // The government host is not kept in the rewritten URL; the mode carries that fact instead.
    if (m->named("gov")) params += std::string(params.empty() ? "?" : "&") + "mode=gov-hook";
    return fmt::format("slack://{}/{}/{}/{}", *m->named("a"), *m->named("b"), *m->named("c"),
                       params);
  }
  return std::nullopt;
}

// Collects the candidates for each kind of credential first, settles the mode, and only then
// checks the credentials which that mode needs. Query values come after the path, so "token"
// overrides it while "to" adds to its targets.
Result<Slack> parse_slack_url(const ParsedUrl& url) {
  const ServiceDetails& d = slack_details;
  const std::string host = percent_decode(url.host);
  const std::vector<std::string> items = split_items(url.fullpath.value_or(""));

  std::optional<std::string> access_token, token_a, token_b, token_c, workflow_path;
  std::vector<std::string> targets;

  // The mode is peeked at before the path is read: for a workflow or trigger the host is the first
  // path segment and no later item is a target.
  const auto early = query_value(url, "mode");
  const auto early_mode = early ? parse_slack_mode(*early) : std::nullopt;
  if (early_mode == SlackMode::Workflow || early_mode == SlackMode::Trigger) {
    std::vector<std::string> parts{host};
    parts.insert(parts.end(), items.begin(), items.end());
    workflow_path = fmt::to_string(fmt::join(parts, "/"));
  } else if (slack::looks_like_access_token(host)) {
    access_token = host;
    targets = items;
  } else {
    token_a = host;
    if (items.size() > 0) token_b = items[0];
    if (items.size() > 1) token_c = items[1];
    // After three webhook tokens the rest of the path is targets; behind an access token all of it
    // is.
    if (items.size() > 2) targets.assign(items.begin() + 2, items.end());
  }

  // An access token here clears the webhook parts taken from the path. Otherwise only the parts
  // given are replaced: "token=A/B" changes the first two and keeps the third. Targets already
  // read from the path stay.
  if (const auto token = arg_decoded(d, url, "token")) {
    const auto parts = split_slack_list(*token);
    if (!parts.empty() && slack::looks_like_access_token(parts[0])) {
      access_token = parts[0];
      token_a.reset();
      token_b.reset();
      token_c.reset();
    } else {
      if (parts.size() > 0) token_a = parts[0];
      if (parts.size() > 1) token_b = parts[1];
      if (parts.size() > 2) token_c = parts[2];
      access_token.reset();
    }
  }
  if (const auto to = arg_decoded(d, url, "to"))
    for (auto& item : split_slack_list(*to)) targets.push_back(std::move(item));

  Slack slack;
  slack.include_image = arg_flag_or_false(d, url, "image");
  slack.include_timestamp = arg_flag_or_false(d, url, "timestamp");
  slack.include_footer = arg_flag_or_false(d, url, "footer");
  slack.use_blocks = arg_flag(d, url, "blocks");
  const auto mode_text = arg_decoded(d, url, "mode");
  const auto template_text = arg_decoded(d, url, "template");

  if (mode_text) {
    const auto mode = parse_slack_mode(*mode_text);
    if (!mode)
      return std::unexpected(config_error(slack_details, "the Slack mode specified is invalid"));
    slack.mode = *mode;
  } else {
    // Only bot and plain webhook are told apart by the credentials. The government, workflow and
    // trigger forms need an explicit mode.
    slack.mode = access_token && !access_token->empty() ? SlackMode::Bot : SlackMode::Webhook;
  }

  switch (slack.mode) {
    case SlackMode::Webhook:
    case SlackMode::WebhookGov: {
      // Each token with its pattern and the word that names it in the error text.
      const std::pair<std::optional<std::string>*, std::pair<std::string_view, const char*>>
          checks[] = {{&token_a, {slack::kWebhookTokenPattern, "first"}},
                      {&token_b, {slack::kWebhookTokenPattern, "second"}},
                      {&token_c, {slack::kWebhookLastTokenPattern, "third"}}};
      std::vector<std::string> tokens;
      for (const auto& [token, check] : checks) {
        // A missing token takes the same way out as a malformed one.
        auto valid = *token ? regex_check(**token, check.first, "i") : std::nullopt;
        if (!valid)
          return std::unexpected(
              config_error(slack_details,
                           fmt::format("an invalid Slack ({}) Token was specified", check.second)));
        tokens.push_back(std::move(*valid));
      }
      const auto base =
          slack.mode == SlackMode::WebhookGov ? kSlackGovWebhookBase : kSlackWebhookBase;
      slack.url = fmt::format("{}/services/{}", base, fmt::join(tokens, "/"));
      break;
    }
    case SlackMode::Bot: {
      auto valid =
          access_token ? regex_check(*access_token, slack::kAccessTokenPattern, "i") : std::nullopt;
      if (!valid)
        return std::unexpected(
            config_error(slack_details, "an invalid Slack OAuth Access Token was specified"));
      slack.access_token = Secret(std::move(*valid));
      slack.url = fmt::format("{}/api/chat.postMessage", kSlackApiBase);
      break;
    }
    case SlackMode::Workflow:
    case SlackMode::Trigger: {
      std::vector<std::string> segments;
      // Left empty if the path was not collected as a workflow path above; the count check below
      // then refuses it.
      const std::string path = workflow_path.value_or("");
      // Collects the parts between slashes and skips empty ones, so "a//b/" counts as two
      // segments. The last part ends at the end of the text, after which `pos` lies one past the
      // size and the loop stops.
      for (std::size_t pos = 0; pos <= path.size();) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        if (end > pos) segments.push_back(path.substr(pos, end - pos));
        pos = end + 1;
      }
      // A workflow path must have four segments and a trigger path three.
      const std::size_t wanted = slack.mode == SlackMode::Workflow ? 4 : 3;
      if (segments.size() != wanted)
        return std::unexpected(config_error(
            slack_details, fmt::format("a Slack {} URL requires exactly {} path segments",
                                       slack_mode_debug_name(slack.mode), wanted)));
      slack.url = fmt::format("{}/{}/{}", kSlackWebhookBase,
                              slack.mode == SlackMode::Trigger ? "triggers" : "workflows",
                              fmt::join(segments, "/"));
      break;
    }
  }

  for (auto& channel : unique_items(targets)) slack.channels.emplace_back(std::move(channel));
  // The list is never left empty. A bot has to name a channel, so it falls back to "#general".
  // Elsewhere a single null entry stands for "no channel given", and build_plan makes one post
  // from it that leaves the choice to the webhook.
  if (slack.channels.empty()) {
    if (slack.mode == SlackMode::Bot)
      slack.channels.emplace_back("#general");
    else
      slack.channels.emplace_back(std::nullopt);
  }

  if (template_text) {
    slack.template_source = parse_template_source(*template_text);
    if (!slack.template_source)
      return std::unexpected(config_error(slack_details, "the Slack template could not be loaded"));
    // A template fills the blocks shape, so giving one turns blocks on even when the URL says
    // "blocks=no".
    slack.use_blocks = true;
  }

  if (url.user) {
    std::string user = percent_decode(*url.user);
    if (!user.empty()) slack.user = std::move(user);
  }
  // The URL's colon pairs are the values for the template's own tokens.
  slack.tokens.assign(url.colon_pairs.begin(), url.colon_pairs.end());
  // Made once per record: plans built later from this record, or from a copy of it, find the IDs
  // that earlier ones looked up.
  slack.lookup_cache = std::make_shared<SlackLookupCache>();
  return slack;
}

std::string Slack::debug() const {
  // Webhook and workflow URLs carry their secret parts in the path: only the host is shown.
  std::string shown_url = url;
  if (mode != SlackMode::Bot) {
    const auto host_end = url.find('/', url.find("://") + 3);
    shown_url = url.substr(0, host_end) + "/***";
  }
  std::string channel_list = "[";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i) channel_list += ", ";
    channel_list += channels[i] ? fmt::format("Some({})", debug_quote(*channels[i])) : "None";
  }
  channel_list += "]";
  DebugStruct out("Slack");
  out.raw("mode", slack_mode_debug_name(mode))
      .field("url", shown_url)
      .raw("access_token", access_token ? "Some(\"***\")" : "None")
      .field("user", user)
      .raw("channels", channel_list)
      .field("include_image", include_image)
      .field("include_footer", include_footer)
      .field("include_timestamp", include_timestamp)
      .field("use_blocks", use_blocks)
      .raw("template", template_source ? "Some(" + template_source->debug() + ")" : "None")
      .raw("tokens", debug_template_tokens(tokens));
  return out.finish();
}

std::optional<std::string> Slack::dialect_convert(std::string_view body, BodyFormat format) const {
  return slack_dialect_convert(body, format);
}

std::vector<FileOp> Slack::local_resources(const SendContext& context) const {
  return template_local_resources(context, template_source);
}

std::vector<OutgoingRequest> Slack::remote_fetches(const SendContext& context) const {
  return template_remote_fetches(context.asset, template_source);
}

// Plain text only has its special characters escaped, while Markdown is rendered in Slack's
// dialect. Other formats have no conversion here and give nothing.
std::optional<std::string> slack_dialect_convert(std::string_view body, BodyFormat format) {
  switch (format) {
    case BodyFormat::Text:
      return escape_html_basic(body);
    case BodyFormat::Markdown:
      return dialect_render(body, kSlackDialect);
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Payload

namespace slack {

std::optional<std::string> slack_image_url(const Slack& slack, const PreparedMessage& message,
                                           const SendContext& context) {
  if (!slack.include_image) return std::nullopt;
  return asset_image_url(context.asset, message.notify_type, 1);
}

// Returns a reference into the context's asset, so it is good only as long as that asset is. The
// notify type's value is the index.
const std::string& slack_color(const PreparedMessage& message, const SendContext& context) {
  return context.asset.html_colors[static_cast<std::size_t>(message.notify_type)];
}

// The three link patterns of the attachments shape: one core, three name parts.
const Regex& link_pattern(int which) {
  // The name parts for "!" words, "@" users and addresses, in that order. slack_rewrite_links
  // lists its output forms in the same order, so the two must change together. A name ends at a
  // pipe, a space or a line break.
  static constexpr std::string_view kCore[] = {
      R"(!(?P<name>[^| \n]+))",
      R"(@(?P<name>[^| \n]+))",
      R"((?P<name>(?:https?|mailto)://[^| \n]+))",
  };
  // Built once, on first use. The opening bracket may be missing, but the closing one is required,
  // either straight after the name or after a pipe and an optional value. Brackets are also
  // accepted as "&lt;" and "&gt;" because the text has been escaped by the time it gets here.
  // `which` must be 0, 1 or 2.
  static const Regex patterns[] = {
      Regex::fixed(fmt::format(R"((?i)(?P<match>(?:<|&lt;)?[ \t]*{}(?:[ \t]*\|[ \t]*)"
                               R"((?:(?P<val>[^\n]+?)[ \t]*)?(?:>|&gt;)|(?:>|&gt;))))",
                               kCore[0])),
      Regex::fixed(fmt::format(R"((?i)(?P<match>(?:<|&lt;)?[ \t]*{}(?:[ \t]*\|[ \t]*)"
                               R"((?:(?P<val>[^\n]+?)[ \t]*)?(?:>|&gt;)|(?:>|&gt;))))",
                               kCore[1])),
      Regex::fixed(fmt::format(R"((?i)(?P<match>(?:<|&lt;)?[ \t]*{}(?:[ \t]*\|[ \t]*)"
                               R"((?:(?P<val>[^\n]+?)[ \t]*)?(?:>|&gt;)|(?:>|&gt;))))",
                               kCore[2])),
  };
  return patterns[which];
}

// Searches only the original text, so a replacement is not searched again: "&amp;amp;" becomes
// "&amp;" when "&amp;" is replaced by "&". `from` must not be empty, or the position would stop
// moving and the loop would not end.
std::string replace_all_text(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto found = text.find(from, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(to);
    pos = found + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Replaces every occurrence of `from` in `text` compared without regard to ASCII case;
// `lower` is the lower-cased shadow of `text` and is kept in step.
void replace_ignoring_case(std::string& text, std::string& lower, std::string_view from,
                           std::string_view to) {
  if (from.empty()) return;
  const std::string needle = utf8::to_ascii_lower(from);
  // The search runs on the shadow and the copying on the text. This works because lowering ASCII
  // letters keeps the byte length, so an offset found in one is right for the other.
  std::size_t found = lower.find(needle);
  if (found == std::string::npos) return;
  const std::string to_lower = utf8::to_ascii_lower(to);
  std::string out, out_lower;
  out.reserve(text.size());
  out_lower.reserve(text.size());
  std::size_t pos = 0;
  while (found != std::string::npos) {
    out.append(text, pos, found - pos);
    out_lower.append(lower, pos, found - pos);
    out.append(to);
    // The shadow gets the lowered replacement so that offsets still agree in the next call.
    out_lower.append(to_lower);
    pos = found + needle.size();
    found = lower.find(needle, pos);
  }
  out.append(text, pos);
  out_lower.append(lower, pos);
  text = std::move(out);
  lower = std::move(out_lower);
}

}  // namespace slack

// Restores Slack's link forms in text whose angle brackets were escaped: "&lt;@U1|Ann&gt;" becomes
// "<@U1|Ann>" and "&lt;!here&gt;" becomes "<!here>". It makes three passes, one for each pattern,
// and each pass sees the result of the one before.
std::string slack_rewrite_links(std::string text) {
  static constexpr std::string_view kForms[][2] = {
      {"<!{}|{}>", "<!{}>"}, {"<@{}|{}>", "<@{}>"}, {"<{}|{}>", "<{}>"}};
  // Kept across all the replacements, so the whole text is lowered just once.
  std::string lower = utf8::to_ascii_lower(text);
  for (int which = 0; which < 3; ++which) {
    struct Triple {
      std::string match, replacement;
    };
    // Matches are collected as strings of their own before anything is replaced, since replacing
    // gives `text` a new buffer while the matches refer to the old one.
    std::vector<Triple> triples;
    for (const auto& m : slack::link_pattern(which).find_all(text)) {
      std::string name(trim_text(*m.named("name")));
      const auto val = m.named("val");
      const std::string value(val ? trim_text(*val) : std::string_view());
      // Only addresses need this: escaping turned the "&" between their query values into "&amp;".
      if (which == 2) name = slack::replace_all_text(name, "&amp;", "&");
      std::string replacement = value.empty()
                                    ? fmt::format(fmt::runtime(kForms[which][1]), name)
                                    : fmt::format(fmt::runtime(kForms[which][0]), name, value);
      triples.push_back({std::string(*m.named("match")), std::move(replacement)});
    }
    for (const auto& triple : triples)
      slack::replace_ignoring_case(text, lower, triple.match, triple.replacement);
  }
  return text;
}

// Fills the template's tokens and then checks the result, which must be an object with a non-empty
// "blocks" list whose entries are objects with a text "type". No template, an unreadable one, a
// failed fill and a wrong shape all give an empty result; callers turn that into one error.
std::optional<json> render_slack_template(const Slack& slack, const PreparedMessage& message,
                                          const SendContext& context) {
  if (!slack.template_source) return std::nullopt;
  auto text = load_template_text(context, *slack.template_source);
  if (!text) return std::nullopt;
  const auto tokens = with_builtin_tokens(
      slack.tokens, builtin_token_values(message, context.asset,
                                         slack::slack_image_url(slack, message, context)));
  const auto filled = apply_template_tokens(*text, tokens);
  if (!filled) return std::nullopt;
  // Parsed after the tokens are filled in, so the check covers the inserted values too. read_json
  // marks text that is no JSON as discarded.
  json value = read_json(*filled);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto blocks = value.find("blocks");
  if (blocks == value.end() || !blocks->is_array() || blocks->empty()) return std::nullopt;
  for (const auto& block : *blocks) {
    if (!block.is_object()) return std::nullopt;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string()) return std::nullopt;
  }
  return value;
}

// Finishes the object that build_slack_payload left open and uses up the payload, since `head` is
// moved out. The order attachments, channel, icon_url, mrkdwn, thread_ts, username keeps the names
// ascending.
std::string SlackPayload::text() && {
  std::string out = std::move(head);
  if (!channel.empty()) {
    out += R"(,"channel":)";
    // `channel` is JSON text already, quotes included, so it goes in as it is; the other strings
    // are escaped here.
    out += channel;
  }
  if (icon_url) {
    out += R"(,"icon_url":)";
    append_json_string(out, *icon_url);
  }
  // Three states: true, false, and unset, which leaves the member out as the blocks shape does.
  if (mrkdwn) out += *mrkdwn ? R"(,"mrkdwn":true)" : R"(,"mrkdwn":false)";
  if (thread_ts) {
    out += R"(,"thread_ts":)";
    append_json_string(out, *thread_ts);
  }
  if (username) {
    out += R"(,"username":)";
    append_json_string(out, *username);
  }
  out += '}';
  return out;
}

// The payloads are written as JSON text, each object's members in ascending name order.
Result<SlackPayload> build_slack_payload(const Slack& slack, const PreparedMessage& message,
                                         const SendContext& context) {
  // Chooses among three shapes: a filled template, generated blocks, or a classic attachment with
  // a title and text. Each is one entry in the "attachments" list. The result is shared by all
  // targets, so nothing in it may depend on a channel.
  const auto image_url = slack::slack_image_url(slack, message, context);
  const std::string& color = slack::slack_color(message, context);
  const bool markdown = message.body_format == BodyFormat::Markdown;
  SlackPayload payload;
  std::string& out = payload.head;
  // The object is left open for the members each target adds (SlackPayload::text).
  constexpr std::string_view kHead = R"({"attachments":)";

  if (slack.use_blocks && slack.template_source) {
    auto filled = render_slack_template(slack, message, context);
    if (!filled)
      return std::unexpected(
          NotifyError::invalid_message("the Slack template could not be applied"));
    out = fmt::format("{}[{}]", kHead, json_to_string(*filled, ""));
    return payload;
  }

  if (slack.use_blocks) {
    const ObjectText::Name text_type =
        markdown ? ObjectText::Name("mrkdwn") : ObjectText::Name("plain_text");
    // Leaves room for some escaping and the fixed parts, to spare regrowth: a 1600-byte body
    // reserves 1600 + 100 + 512 = 2212 bytes.
    out.reserve(message.body.size() + message.body.size() / 16 + 512);
    out = kHead;
    out += '[';
    {
      // Each ObjectText has a scope of its own, so it has ended before the text that follows it,
      // such as the closing "]" or a comma, is appended.
      ObjectText attachment(out);
      std::string& blocks = attachment.member("blocks");
      blocks += '[';
      if (!message.title.empty()) {
        ObjectText header(blocks);
        {
          ObjectText text(header.member("text"));
          text.boolean("emoji", true);
          // The header is plain text whatever the body's format is, so the title is escaped and
          // not rendered.
          text.string("text", escape_html_basic(message.title));
          text.constant("type", "plain_text");
        }
        header.constant("type", "header");
      }
      // The comma belongs to the header, so an untitled message starts its list with the section.
      if (!message.title.empty()) blocks += ',';
      {
        ObjectText section(blocks);
        {
          ObjectText text(section.member("text"));
          text.string("text", message.body);
          text.constant("type", text_type);
        }
        section.constant("type", "section");
      }
      if (slack.include_footer) {
        blocks += ',';
        ObjectText footer(blocks);
        std::string& elements = footer.member("elements");
        elements += '[';
        // The image is optional and brings its own comma; the application's name is there in any
        // case.
        if (image_url) {
          {
            ObjectText image(elements);
            image.string("alt_text", notify_type_name(message.notify_type));
            image.string("image_url", *image_url);
            image.constant("type", "image");
          }
          elements += ',';
        }
        {
          ObjectText app(elements);
          app.string("text", context.asset.app_id);
          app.constant("type", text_type);
        }
        elements += ']';
        footer.constant("type", "context");
      }
      blocks += ']';
      // Written after the blocks because names must ascend and "blocks" comes before "color".
      attachment.string("color", color);
    }
    out += ']';
    // In this shape the icon depends on the footer; the classic shape below sends it whenever
    // there is an image.
    if (slack.include_footer && image_url) payload.icon_url = *image_url;
    return payload;
  }

  // Owns the rewritten text that `body` points into, so it must live until the attachment has been
  // written.
  std::string rewritten;
  std::string_view body = message.body;
  const bool input_html_or_unset = message.input_format_unset ||
                                   message.input_format == BodyFormat::Html ||
                                   message.input_format == BodyFormat::Unset;
  // Only Markdown that came from HTML or from input of no stated format is escaped and relinked
  // here. Escaping has to come first: run afterwards, it would escape the angle brackets that
  // slack_rewrite_links puts in.
  if (markdown && input_html_or_unset) {
    auto escaped = escape_html_newlines(body);
    if (!escaped)
      return std::unexpected(
          NotifyError::invalid_message("unsupported formatting sequence in message"));
    rewritten = slack_rewrite_links(std::move(*escaped));
    body = rewritten;
  }
  auto title = escape_html_newlines(message.title);
  if (!title)
    return std::unexpected(
        NotifyError::invalid_message("unsupported formatting sequence in message"));

  out.reserve(body.size() + body.size() / 16 + 512);
  out = kHead;
  out += '[';
  {
    ObjectText attachment(out);
    attachment.string("color", color);
    if (slack.include_footer) {
      attachment.string("footer", context.asset.app_id);
      if (image_url) attachment.string("footer_icon", *image_url);
    }
    attachment.string("text", body);
    attachment.string("title", *title);
    // The timestamp is part of the footer and is left out with it.
    if (slack.include_footer && slack.include_timestamp) {
      // Milliseconds become seconds with a fraction, so 1500 is written as 1.5.
      const double ts = static_cast<double>(context.env->unix_millis()) / 1000.0;
      attachment.member("ts") += std::isfinite(ts) ? json(ts).dump() : "null";
    }
  }
  out += ']';
  payload.mrkdwn = markdown;
  if (image_url) payload.icon_url = *image_url;
  return payload;
}

// ---------------------------------------------------------------------------------------------
// Delivery

Result<std::optional<json>> check_slack_ok(SlackMode mode, const Result<HttpResponse>& sent) {
  // Has three outcomes. An error means that the request failed or was refused, a value is the
  // accepted answer, and an empty optional is a bot reply that is JSON but no object, for which
  // each caller has its own failure.
  if (!sent) return std::unexpected(sent.error());
  const HttpResponse& response = *sent;
  auto parsed = response_json(response);
  json value = parsed ? std::move(*parsed) : json{{"ok", false}};
  bool accepted = false;
  switch (mode) {
    case SlackMode::Webhook:
    case SlackMode::WebhookGov:
      // The body must be exactly "ok"; status 200 with other text is a refusal.
      accepted = response.status == 200 && response.body == "ok";
      break;
    case SlackMode::Workflow:
    case SlackMode::Trigger:
      accepted = response.status == 200;
      break;
    case SlackMode::Bot:
      if (parsed) {
        // A list, a number or a text is reported apart from a refusal. Falsy values such as null
        // go on and fail the "ok" test below.
        if (json_truthy(value) && !value.is_object()) return std::optional<json>();
        // A JSON reply is judged by its "ok" alone: an echoed text holding "OK" must not turn
        // a refusal into a delivery.
        const auto ok = value.is_object() ? value.find("ok") : value.end();
        accepted = response.status == 200 && ok != value.end() && json_truthy(*ok);
      } else {
        // Covers bot-mode answers that are plain text, such as one from the upload address. Here
        // case counts and the word may stand anywhere.
        accepted = response.status == 200 && response.body.find("OK") != std::string::npos;
      }
      break;
  }
  if (!accepted) return std::unexpected(status_error(response));
  return std::optional<json>(std::move(value));
}

namespace slack {

// What every step of one Slack plan shares. The steps of a plan never run at once, so it needs
// no lock; only the look-up cache, which the runs of the service share, has one.
struct SlackSendState {
  SlackMode mode = SlackMode::Webhook;
  std::string url;
  std::optional<std::string> bearer;  // bot mode only
  std::string user_agent;
  std::vector<Attachment> attachments;
  std::shared_ptr<SlackLookupCache> lookup_cache;
  DeliveryMemoryHandle memory;
  EnvHandle env;
  std::size_t piece_index = 0;
  // Set by build_plan in bot mode with attachments. It makes a post's channel mandatory, since the
  // upload stage has to know where to share the files.
  bool uploads = false;

  std::vector<std::pair<std::string, json>> channels;  // remembered, in order
  // Set when an answer has a shape the code cannot interpret. Steps that check it when they start
  // then end without sending anything.
  bool aborted = false;

  std::string boundary() const { return env->random_text(16); }
  bool stopped() const { return aborted; }
  void abort() { aborted = true; }
  void remember(std::string key, json channel) {
    channels.emplace_back(std::move(key), std::move(channel));
  }
  std::vector<std::pair<std::string, json>> remembered() const { return channels; }
  // The record of a post. Later pieces of a split message keep records of their own, so that
  // a retry never takes the first piece's post for theirs.
  std::string message_key(std::string_view key) const {
    // The first piece to "#ops" is recorded as "message:#ops". Piece 2 adds a NUL byte and "2", so
    // its key cannot be the same as that of a target whose own name ends in a digit.
    if (piece_index == 0) return fmt::format("message:{}", key);
    return fmt::format("message:{}{}{}", key, '\0', piece_index);
  }
};
using State = std::shared_ptr<SlackSendState>;

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// A request to Slack; `body` is the JSON text to send, if any.
OutgoingRequest slack_api_request(const SlackSendState& state, HttpMethod method,
                                  std::string_view url, std::optional<std::string> body) {
  OutgoingRequest request = new_request(method, url);
  HeaderList& headers = request.headers;
  headers.reserve(4);
  headers.emplace_back("User-Agent", state.user_agent);
  headers.emplace_back("Accept", "application/json");
  // A request without a body gets no Content-Type, and outside bot mode there is no Authorization
  // header.
  if (body) headers.emplace_back("Content-Type", kJsonContentType);
  if (state.bearer) headers.emplace_back("Authorization", "Bearer " + *state.bearer);
  if (body) request.body = make_shared_bytes(std::move(*body));
  return request;
}

std::string api_url(std::string_view path) { return fmt::format("{}{}", kSlackApiBase, path); }

PlanStep fail_service(std::string_view text) {
  return PlanStep::failed(NotifyError::service(std::string(text)));
}

// Gives null when `value` is no object or the member is missing or falsy. The pointer leads into
// `value` and must not outlive it.
const json* truthy_member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  if (found == value.end() || !json_truthy(*found)) return nullptr;
  return &*found;
}

constexpr std::string_view kNoChannel = "Slack did not identify the attachment channel";
constexpr std::string_view kUnexpected = "unexpected Slack response";
constexpr std::string_view kUnexpectedLookup = "unexpected Slack lookup response";

// Posts `payload` for the target `key`; the step does nothing once the send was aborted.
PlanStep slack_post_step(State state, std::string key, SlackPayload payload) {
  // The JSON text is finished now but the request is made only when the step runs, because an
  // earlier target may have aborted the send by then.
  return deferred_step(
      [state = std::move(state), key = std::move(key), body = std::move(payload).text()]() mutable {
        if (state->stopped()) return PlanStep::done();
        OutgoingRequest request =
            slack_api_request(*state, HttpMethod::Post, state->url, std::move(body));
        return PlanStep::request(std::move(request), [state, key](Result<HttpResponse> sent) {
          auto judged = check_slack_ok(state->mode, sent);
          if (!judged) return PlanStep::failed(std::move(judged.error()));
          if (!*judged) {
            // Stops the targets still to come as well, whereas a plain refusal fails only this
            // one.
            state->abort();
            return fail_service(kUnexpected);
          }
          const json& value = **judged;
          if (!json_truthy(value)) return fail_service("empty Slack response");
          const json* channel = truthy_member(value, "channel");
          // Without a delivery memory (a target not retried) there is nothing to record.
          if (state->memory) {
            // Stored beside the delivery record because a retry does not post again:
            // slack_target_step then takes the channel from here for the uploads.
            if (channel) store_set(state->memory, "channel:" + key, *channel);
            record_delivery(state->memory, state->message_key(key));
          }
          // A missing channel matters only if files are to follow. The post has been recorded by
          // this point, so a retry will not repeat the message.
          if (!channel) return state->uploads ? fail_service(kNoChannel) : PlanStep::done();
          // The channels are read only by the upload stage.
          if (state->uploads) state->remember(key, *channel);
          return PlanStep::done();
        });
      });
}

// Shared by the cache hit and the fresh look-up. The e-mail stays the key for records and the ID
// becomes the destination; json_to_string keeps the ID's quotes, as SlackPayload::text expects.
PlanStep post_after_lookup(State state, const std::string& email, SlackPayload payload,
                           const json& id) {
  if (!json_truthy(id)) return fail_service("Slack user lookup returned no id");
  payload.channel = json_to_string(id, "");
  return label_step(slack_post_step(std::move(state), email, std::move(payload)), "post");
}

// Resolves an e-mail to a user ID and continues with the post. A cached ID skips the request. The
// payload is moved along whichever path is taken, so it is not copied again.
PlanStep slack_lookup_step(State state, std::string email, SlackPayload payload) {
  return deferred_step([state = std::move(state), email = std::move(email),
                        payload = std::move(payload)]() mutable -> PlanStep {
    if (state->stopped()) return PlanStep::done();
    {
      std::unique_lock lock(state->lookup_cache->mutex);
      const auto found = state->lookup_cache->ids.find(email);
      if (found != state->lookup_cache->ids.end()) {
        // Copied while the lock is held, since another run may write this entry; the lock is then
        // released before the post is built.
        const json id = found->second;
        lock.unlock();
        return post_after_lookup(state, email, std::move(payload), id);
      }
    }
    OutgoingRequest request = new_request(HttpMethod::Get, api_url("/api/users.lookupByEmail"));
    request = add_query(std::move(request), {{"email", email}});
    request = append_header(std::move(request), "User-Agent", state->user_agent);
    request =
        append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
    if (state->bearer)
      request = append_header(std::move(request), "Authorization", "Bearer " + *state->bearer);
    auto handler = [state, email, payload = std::move(payload)](Result<HttpResponse> sent) mutable {
      if (!sent) return PlanStep::failed(std::move(sent.error()));
      const HttpResponse& response = *sent;
      const auto parsed = response_json(response);
      const json value = parsed ? *parsed : json{{"ok", false}};
      const auto refused = [&] { return PlanStep::failed(status_error(response)); };
      if (!json_truthy(value)) return refused();
      if (!value.is_object()) {
        // An answer that is no object, or that claims success without an ID, aborts the whole
        // send. A refusal such as an unknown address fails this target alone.
        state->abort();
        return fail_service(kUnexpectedLookup);
      }
      if (!truthy_member(value, "ok") || response.status != 200) return refused();
      const auto user = value.find("user");
      const json* id = nullptr;
      if (user != value.end() && user->is_object()) {
        const auto found = user->find("id");
        if (found != user->end()) id = &*found;
      }
      if (!id) {
        state->abort();
        return fail_service(kUnexpectedLookup);
      }
      {
        std::lock_guard lock(state->lookup_cache->mutex);
        // No lock is held during the request, so two runs may look up the same address at once;
        // the later one just overwrites the entry.
        state->lookup_cache->ids[email] = *id;
      }
      return post_after_lookup(state, email, std::move(payload), *id);
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "user lookup");
  });
}

bool is_https_url(const json& value) {
  return value.is_string() && utf8::istarts_with(value.get_ref<const std::string&>(), "https://");
}

// Shares one uploaded file with one channel. `index` counts from 1, here and in the records, hence
// the subtraction when the attachment is fetched.
PlanStep slack_complete_step(State state, std::size_t index, std::string key, json channel,
                             json file_id) {
  const Attachment& attachment = state->attachments[index - 1];
  const json body = {
      {"files", json::array({{{"id", std::move(file_id)}, {"title", attachment.name}}})},
      {"channel_id", std::move(channel)}};
  OutgoingRequest request =
      slack_api_request(*state, HttpMethod::Post, api_url("/api/files.completeUploadExternal"),
                        json_to_string(body, ""));
  auto handler = [state, index, key](Result<HttpResponse> sent) {
    auto judged = check_slack_ok(state->mode, sent);
    if (!judged) return PlanStep::failed(std::move(judged.error()));
    if (!*judged) return fail_service(kUnexpected);
    if (!truthy_member(**judged, "files")) return fail_service("Slack did not complete the upload");
    // Recorded for each file and channel, so a retry shares only the pairs that are still open.
    record_delivery(state->memory, fmt::format("attachment:{}:{}", index, key));
    return PlanStep::done();
  };
  return label_step(
      label_step(PlanStep::request(std::move(request), std::move(handler)), "upload complete"),
      key);
}

// Takes three requests: one for an upload address, one that sends the bytes there, and one per
// channel to complete the upload. Each handler returns the next step, so a failure ends the chain
// for this file.
PlanStep slack_attachment_step(State state, std::size_t index) {
  return deferred_step([state = std::move(state), index]() -> PlanStep {
    std::vector<std::pair<std::string, json>> channels;
    for (auto& [key, channel] : state->remembered())
      if (!delivery_recorded(state->memory, fmt::format("attachment:{}:{}", index, key)))
        channels.emplace_back(key, channel);
    // Every channel has this file from an earlier try, so nothing is uploaded.
    if (channels.empty()) return PlanStep::done();

    const Attachment& attachment = state->attachments[index - 1];
    // The "{}" body also makes slack_api_request add its JSON Content-Type; the real arguments
    // travel in the query.
    OutgoingRequest request = slack_api_request(*state, HttpMethod::Get,
                                                api_url("/api/files.getUploadURLExternal"), "{}");
    request = add_query(std::move(request),
                        {{"filename", attachment_file_name(attachment, index - 1, "dat")},
                         {"length", std::to_string(attachment.size())}});
    auto handler = [state, index,
                    channels = std::move(channels)](Result<HttpResponse> sent) mutable {
      auto judged = check_slack_ok(state->mode, sent);
      if (!judged) return PlanStep::failed(std::move(judged.error()));
      if (!*judged) return fail_service(kUnexpected);
      const json* file_id = truthy_member(**judged, "file_id");
      const json* upload_url = truthy_member(**judged, "upload_url");
      // The access token goes along with the upload: only to an address reached over TLS.
      if (!file_id || !upload_url || !is_https_url(*upload_url))
        return fail_service("Slack did not return an upload URL");
      // Refers into `state`, which the handler holds, so the attachment outlives build_plan's
      // message.
      const Attachment& attachment = state->attachments[index - 1];
      // Built by hand rather than with slack_api_request, which would set the JSON Content-Type
      // although this body is a multipart form.
      OutgoingRequest upload = new_request(HttpMethod::Post, upload_url->get<std::string>());
      upload = append_header(std::move(upload), "User-Agent", state->user_agent);
      upload = append_header(std::move(upload), "Accept", "application/json");
      if (state->bearer)
        upload = append_header(std::move(upload), "Authorization", "Bearer " + *state->bearer);
      MultipartForm form{.boundary = {}, .parts = {}};
      form.boundary = state->boundary();
      form = add_form_part(std::move(form), "file", attachment.name, std::nullopt, attachment.data);
      upload = multipart_body(std::move(upload), std::move(form));
      auto on_upload = [state, index, channels = std::move(channels),
                        file_id = *file_id](Result<HttpResponse> sent) mutable {
        auto judged = check_slack_ok(state->mode, sent);
        if (!judged) return PlanStep::failed(std::move(judged.error()));
        if (!*judged) return fail_service(kUnexpected);
        if (!json_truthy(**judged)) return fail_service("empty Slack response");
        // The bytes go up once however many channels there are: with three channels and one
        // already recorded, this gives one upload and two completing requests.
        std::vector<PlanStep> completes;
        for (auto& [key, channel] : channels)
          completes.push_back(slack_complete_step(state, index, key, channel, file_id));
        if (completes.size() == 1) return std::move(completes[0]);
        return PlanStep::all(std::move(completes));
      };
      return label_step(PlanStep::request(std::move(upload), std::move(on_upload)), "upload");
    };
    return label_step(PlanStep::request(std::move(request), std::move(handler)), "upload url");
  });
}

// Deferred because the channels become known only as the posts are answered. Built any earlier,
// the stage would see an empty list.
PlanStep slack_upload_stage(State state) {
  return deferred_step([state = std::move(state)]() -> PlanStep {
    if (state->stopped() || state->remembered().empty()) return PlanStep::done();
    std::vector<PlanStep> steps;
    for (std::size_t index = 1; index <= state->attachments.size(); ++index)
      steps.push_back(slack_attachment_step(state, index));
    if (steps.size() == 1) return std::move(steps[0]);
    return PlanStep::all(std::move(steps));
  });
}

// An optional sign, a name of up to 32 characters and an optional thread: "#ops:1700.25" gives the
// channel "#ops" and the thread "1700.25".
const Regex& slack_target_pattern() {
  static const Regex re =
      Regex::fixed(R"((?i)^(?P<channel>[+#@]?[A-Z0-9_-]{1,32})(:(?P<thread_ts>[0-9.]+))?$)");
  return re;
}

// The step of one target: checked and rewritten here, posted when it runs.
PlanStep slack_target_step(const State& state, const std::optional<std::string>& entry,
                           SlackPayload payload) {
  // The target as the user wrote it, not its rewritten form. Records and labels use this key, so
  // it must come out the same on a retry; a null entry gives the empty string.
  const std::string key = entry.value_or("");
  // An earlier try has delivered this message. Only its channel is brought back for the upload
  // stage, and nothing is posted.
  if (state->memory && delivery_recorded(state->memory, state->message_key(key))) {
    if (auto channel = store_get(state->memory, "channel:" + key)) {
      state->remember(key, std::move(*channel));
      return PlanStep::done();
    }
    return state->uploads ? fail_service(kNoChannel) : PlanStep::done();
  }
  // No channel is set, so the member stays out of the JSON and the webhook picks the destination.
  if (!entry) return slack_post_step(state, key, std::move(payload));
  if (e_mail_parse(key)) {
    if (state->mode != SlackMode::Bot)
      return PlanStep::failed(
          NotifyError::invalid_message("e-mails can only be resolved in bot mode"));
    return slack_lookup_step(state, key, std::move(payload));
  }
  const auto m = slack_target_pattern().find(key);
  if (!m) return PlanStep::failed(NotifyError::invalid_message("invalid Slack target"));
  std::string channel(*m->named("channel"));
  // A "+" marks an encoded ID and is only dropped: "+C12" is sent as "C12". A bare "ops" becomes
  // "#ops", while "#ops" and "@ann" stay as they are.
  if (channel.starts_with('+'))
    channel.erase(0, 1);
  else if (!channel.starts_with('#') && !channel.starts_with('@'))
    channel.insert(0, "#");
  payload.channel.clear();
  append_json_string(payload.channel, channel);
  if (const auto ts = m->named("thread_ts")) payload.thread_ts = std::string(*ts);
  PlanStep step = slack_post_step(state, key, std::move(payload));
  // The extra label tells posts from upload steps, so it is added only when both occur.
  return state->uploads ? label_step(std::move(step), "post") : std::move(step);
}

// The label of a target step goes on only when the step is about to run: a target skipped
// after an abort must not count as delivered when the engine retries.
PlanStep labelled_target(const State& state, std::string key, PlanStep step) {
  return deferred_step([state, key = std::move(key), step = std::move(step)]() mutable {
    if (state->stopped()) return PlanStep::done();
    return labelled_request_step(std::move(step), std::move(key));
  });
}

// Makes a single post that takes no channels, user name or attachments. A filled template is the
// whole body here, not an entry in an "attachments" list as in the other modes. Without one, the
// title "Disk" and the body "full" become {"text":"Disk: full"}.
PlanStep plan_workflow(const Slack& slack, const PreparedMessage& message,
                       const SendContext& context, State state) {
  std::string body;
  if (slack.template_source) {
    auto filled = render_slack_template(slack, message, context);
    if (!filled)
      return PlanStep::failed(
          NotifyError::invalid_message("the Slack template could not be applied"));
    body = json_to_string(*filled, "");
  } else {
    ObjectText payload(body);
    payload.string("text", message.title.empty()
                               ? message.body
                               : fmt::format("{}: {}", message.title, message.body));
  }
  OutgoingRequest request =
      slack_api_request(*state, HttpMethod::Post, state->url, std::move(body));
  return PlanStep::request(std::move(request), [state](Result<HttpResponse> sent) {
    auto judged = check_slack_ok(state->mode, sent);
    if (!judged) return PlanStep::failed(std::move(judged.error()));
    if (!*judged) return fail_service(kUnexpected);
    return PlanStep::done();
  });
}

}  // namespace slack

PlanStep Slack::build_plan(const PreparedMessage& message, const SendContext& context) const {
  auto state = std::make_shared<slack::SlackSendState>();
  state->mode = mode;
  state->url = url;
  // Outside bot mode the credential is part of the URL, so no bearer is set even if the record
  // holds a token.
  if (mode == SlackMode::Bot && access_token && !access_token->empty())
    state->bearer = access_token->expose();
  state->user_agent = context.asset.app_id;
  state->lookup_cache = lookup_cache;
  state->memory = context.delivery_memory;
  state->env = context.env;
  state->piece_index = message.piece_index;

  // Branches off before the payload is built, since these modes have a JSON shape of their own.
  if (mode == SlackMode::Workflow || mode == SlackMode::Trigger)
    return slack::plan_workflow(*this, message, context, std::move(state));

  // Built once for all targets; if it fails, the plan fails before any request is made.
  auto payload = build_slack_payload(*this, message, context);
  if (!payload) return PlanStep::failed(std::move(payload.error()));
  if (user) payload->username = *user;
  state->uploads = mode == SlackMode::Bot && !message.attachments.empty();
  // Copied because the upload steps run after this call and cannot rely on `message`.
  if (state->uploads)
    state->attachments.assign(message.attachments.begin(), message.attachments.end());

  std::vector<PlanStep> steps;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto& entry = channels[i];
    // Each target takes a copy of the payload, the last one the payload itself.
    PlanStep step = slack::slack_target_step(
        state, entry, i + 1 < channels.size() ? SlackPayload(*payload) : std::move(*payload));
    steps.push_back(entry ? slack::labelled_target(state, *entry, std::move(step))
                          : std::move(step));
  }
  // Must come last: it shares the files with the channels that the steps before it remembered.
  if (state->uploads) steps.push_back(slack::slack_upload_stage(state));
  // A lone step is returned as it is, without a group around it. The list is not empty for a
  // parsed record, which has at least one entry in `channels`.
  if (steps.size() == 1) return std::move(steps[0]);
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
