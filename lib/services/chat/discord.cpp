/*
 * Turns a Discord webhook URL into a Discord object and a message into a queue of webhook posts.
 * parse_discord_url settles the options, including whether embeds are used and where a template
 * comes from. A template file is requested through local_resources and must be loaded before
 * build_plan runs, which fills it through fill_discord_template; without a template the shared
 * Discord-style code lays out the posts. Either way the text posts are queued first and the
 * attachment posts after them, and build_discord_request takes over the queue. Emoji escaping is
 * split: dialect_convert treats the body, build_plan the title.
 */
#include "services/chat/discord.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json_read.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/file_trust.hpp"
#include "core/notify_type.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace discord {

constexpr std::string_view kSchemes[] = {"discord"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {
    "{schema}://{webhook_id}/{webhook_token}",
    "{schema}://{botname}@{webhook_id}/{webhook_token}",
};
constexpr ArgSpec kTokens[] = {
    kChatBotnameArg,
    {.key = "webhook_id", .name = "Webhook ID", .required = true, .secret = true},
    {.key = "webhook_token", .name = "Webhook Token", .required = true, .secret = true},
};
constexpr ArgSpec kParams[] = {
    kDiscordAvatarArg,
    kDiscordAvatarUrlArg,
    {.key = "batch", .name = "Batch Attachments", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "emojis",
     .name = "Interpret Emojis",
     .type = ArgType::Bool,
     .default_value = "yes",
     .note = "`no` escapes every `:name:` so Discord shows it as text"},
    kDiscordFieldsArg,
    kDiscordFlagsArg,
    kDiscordFooterArg,
    kDiscordFooterLogoArg,
    kDiscordHrefArg,
    kDiscordImageArg,
    kDiscordPingArg,
    kChatTemplateArg,
    kDiscordThreadArg,
    kDiscordTtsArg,
    kChatTemplateTokensArg,
};

// Asks merely for some text that is not blank; neither the ID nor the token is held to the
// stricter form that the native URL pattern expects.
constexpr std::string_view kPresentPattern = "\\s*[^\\s]+";

}  // namespace discord

constinit const ServiceDetails discord_details = {
    .id = "discord",
    .name = "Discord",
    .schemes = discord::kSchemes,
    .service_url = kDiscordHomePage,
    .constructor = construct_service<Discord, parse_discord_url>,
    .formats = discord::kFormats,
    .templates = discord::kTemplates,
    .tokens = discord::kTokens,
    .params = discord::kParams,
    .native_url = parse_discord_native_url,
    .title_maxlen = 250,
    .body_maxlen = 1750,
    .attachments = true,
};

Result<Discord> parse_discord_url(const ParsedUrl& url) {
  const ServiceDetails& d = discord_details;
  Discord discord;
  auto id = regex_check(percent_decode(url.host), discord::kPresentPattern, "i");
  if (!id)
    return std::unexpected(
        config_error(discord_details, "an invalid Discord Webhook ID was specified"));
  discord.webhook_id = std::move(*id);
  const auto items = split_items(url.fullpath.value_or(""));
  // The token is the first item of the path. The emptiness test comes first because items[0] must
  // not be read from an empty list.
  auto token = items.empty() ? std::nullopt : regex_check(items[0], discord::kPresentPattern, "i");
  if (!token)
    return std::unexpected(
        config_error(discord_details, "an invalid Discord Webhook Token was specified"));
  discord.webhook_token = std::move(*token);

  if (url.user) discord.user = percent_decode(*url.user);
  // The botname argument replaces a name from the user part of the URL. The filter for empty text
  // comes after both, so it covers either source.
  if (const auto botname = query_value(url, "botname")) discord.user = percent_decode(*botname);
  discord.user = non_empty_text(std::move(discord.user));

  // An empty value counts as not given, while text that is no number, or a negative number,
  // rejects the whole URL.
  if (const auto flags = query_value(url, "flags"); flags && !flags->empty()) {
    const auto value = text_to_int(*flags);
    if (!value || *value < 0)
      return std::unexpected(
          config_error(discord_details, "an invalid flags setting was specified"));
    discord.flags = *value;
  }

  discord.options = read_discord_style_options(d, url);
  discord.use_embeds = url.format == BodyFormat::Markdown || discord.options.href_given;
  // The mere presence of the argument switches embeds on, even if its value is empty and no thread
  // ID results.
  if (const auto thread = query_value(url, "thread")) {
    discord.use_embeds = true;
    discord.thread = non_empty_text(percent_decode(*thread));
  }

  if (const auto value = arg_decoded(d, url, "template")) {
    const auto schema = url_schema(*value);
    if (!schema) {
      discord.template_file = DiscordTemplate{false, *value};
    } else if (*schema == "file") {
      std::string_view rest = std::string_view(*value).substr(value->find("://") + 3);
      rest = rest.substr(0, rest.find('?'));
      discord.template_file = DiscordTemplate{false, percent_decode(rest)};
    } else if (*schema == "http" || *schema == "https") {
      discord.template_file = DiscordTemplate{true, {}};
    } else {
      return std::unexpected(
          config_error(discord_details, "the template specified could not be loaded"));
    }
  }

  discord.batch = arg_flag_or_false(d, url, "batch");
  // The argument and the field have opposite senses: emojis=no sets escape_emojis to true.
  discord.escape_emojis = !arg_flag_or_false(d, url, "emojis");
  // The order of the pairs is kept, which matters when a name occurs twice, because the template
  // filler uses the first one.
  discord.tokens.assign(url.colon_pairs.begin(), url.colon_pairs.end());
  return discord;
}

std::optional<std::string> parse_discord_native_url(std::string_view text) {
  // Both host names are accepted. The ID is limited to digits, one slash after the token is
  // tolerated, and a query is captured as a whole for the rewritten URL.
  static const Regex re =
      Regex::fixed(R"((?i)^https?://(?:discord\.com|discordapp\.com)/api/webhooks/(?P<id>[0-9]+)/)"
                   R"((?P<token>[A-Z0-9_-]+)/?(?P<params>\?.+)?$)");
  return discord_style_native_url(re, "discord", text);
}

std::string Discord::debug() const {
  std::string tmpl = "None";
  if (template_file)
    tmpl = template_file->remote ? "Some(Remote)"
                                 : fmt::format("Some(File({}))", debug_quote(template_file->path));
  DebugStruct out("Discord");
  out.field("name", discord_details.name)
      .field("notify_url", notify_url)
      .field("webhook_id", webhook_id)
      .field("webhook_token", webhook_token)
      .field("user", user);
  discord_style_debug_fields(out, options)
      .field("thread", thread)
      .raw("flags", flags ? fmt::format("Some({})", *flags) : "None")
      .raw("ping", debug_text_list(options.ping))
      .raw("template", tmpl)
      .raw("tokens", debug_template_tokens(tokens))
      .field("batch", batch)
      .field("use_embeds", use_embeds)
      .field("escape_emojis", escape_emojis);
  return out.finish();
}

std::optional<std::string> Discord::dialect_convert(std::string_view body, BodyFormat) const {
  // No value means that the body needs no conversion. The title does not pass through here, so
  // build_plan escapes it separately.
  if (!escape_emojis) return std::nullopt;
  return escape_discord_shortcodes(body);
}

std::vector<FileOp> Discord::local_resources(const SendContext& context) const {
  // Lists the file work to be done before the plan is built. A remote template or a path that is
  // not allowed asks for nothing; for the latter, fill_discord_template repeats the check and
  // reports the error.
  if (!template_file || template_file->remote) return {};
  if (!local_file_allowed(context, std::filesystem::path(template_file->path))) return {};
  return {fileop::Probe{template_file->path}, fileop::Read{template_file->path, 0}};
}

std::vector<std::vector<std::size_t>> discord_attachment_groups(
    std::span<const std::uint64_t> sizes, bool batch) {
  std::vector<std::vector<std::size_t>> groups;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // A new group starts when batching is off, or when this file would exceed the limit on files
    // or on bytes. With batching off, three files give {0}, {1}, {2}. A group that is still empty
    // never counts as full, so a file larger than the byte limit gets a group to itself instead of
    // being dropped. No files give no groups.
    const bool full = !groups.empty() && !groups.back().empty() &&
                      (!batch || groups.back().size() >= kDiscordBatchFiles ||
                       total + sizes[i] > kDiscordBatchBytes);
    if (groups.empty() || full) {
      groups.emplace_back();
      total = 0;
    }
    groups.back().push_back(i);
    total += sizes[i];
  }
  return groups;
}

Result<json> fill_discord_template(const Discord& discord, const PreparedMessage& message,
                                   const SendContext& context) {
  const auto fail = [](std::string_view reason) {
    return std::unexpected(NotifyError::service(fmt::format("Discord template {}", reason)));
  };
  // The caller must have checked that template_file is set and local; the optional is dereferenced
  // here without a test.
  const std::string& path = discord.template_file->path;
  if (!local_file_allowed(context, std::filesystem::path(path)))
    return fail("could not be accessed");
  const auto bytes = read_loaded_file(context, path, kTemplateSizeLimit);
  if (!bytes) return fail(bytes.error());
  if (bytes->empty()) return fail("could not be accessed");
  // The bytes have to be valid UTF-8 before the pattern search and the JSON parser work on them as
  // text.
  if (!utf8::is_valid(*bytes)) return fail("could not be read");

  const Asset& asset = context.asset;
  const auto type = message.notify_type;
  TemplateTokens tokens = discord.tokens;
  // Overwrites the first token of that name, or appends one. The values of the message therefore
  // win over a token of the same name from the URL, since the lookup below also stops at the first
  // match.
  const auto set = [&](std::string_view name, std::string value) {
    for (auto& token : tokens) {
      if (token.first == name) {
        token.second = std::move(value);
        return;
      }
    }
    tokens.emplace_back(std::string(name), std::move(value));
  };
  const std::string color = asset.html_colors[static_cast<std::size_t>(type)];
  set("app_body", message.body);
  set("app_title", message.title);
  set("app_type", std::string(notify_type_name(type)));
  set("app_id", asset.app_id);
  set("app_desc", asset.app_desc);
  set("app_color", color);
  set("app_color_hex", color);
  set("app_color_int", std::to_string(asset_color_rgb(asset, type)));
  set("app_image_url", asset_image_url(asset, type, 3).value_or(""));
  set("app_url", asset.app_url);

  // The names are views into the strings of tokens, so tokens must not be changed while they are
  // in use.
  std::vector<std::string_view> names;
  for (const auto& token : tokens) names.push_back(token.first);
  const auto pattern = Regex::compile(template_name_pattern(names));
  if (!pattern) return fail(pattern.error());

  // The first token of a name counts; a name no token has exactly inserts nothing and is
  // reported (the last such name).
  const std::string_view text = *bytes;
  // Copies the stretch before each match, then the value, and moves the copied mark behind the
  // match. Cutting 4 from the length removes two delimiter characters at each end: a 15-character
  // match around " app_title " leaves 11 characters, trimmed to 9.
  std::string filled;
  std::optional<std::string> undefined;
  std::size_t copied = 0;
  for (const auto& match : pattern->find_all(text)) {
    filled.append(text.substr(copied, match.start() - copied));
    copied = match.end();
    std::string_view inner = match.group(0);
    inner = trim_text(inner.substr(2, inner.size() - 4));
    const auto found = std::find_if(tokens.begin(), tokens.end(),
                                    [&](const auto& token) { return token.first == inner; });
    if (found == tokens.end())
      undefined = std::string(inner);
    else
      filled += json_string_inside(found->second);
  }
  // Adds the text after the last match, or the whole template when nothing matched.
  filled.append(text.substr(copied));
  if (undefined) return fail(fmt::format("template token {} is not defined", *undefined));

  // Parsing waits until the tokens are filled in, so the checks below apply to the payload as it
  // would be sent. A discarded value is how the JSON library reports a syntax error without
  // throwing.
  json value = read_json(filled);
  if (value.is_discarded()) return fail("contains invalid JSON");
  if (!value.is_object()) return fail("must be a JSON object");
  const auto embeds = value.find("embeds");
  if (embeds != value.end() && embeds->is_array())
    for (const auto& entry : *embeds)
      if (!entry.is_object()) return fail("contains an embed entry that is not a JSON object");
  const auto content = value.find("content");
  const bool has_content = content != value.end() && content->is_string() &&
                           !content->get_ref<const std::string&>().empty();
  const bool has_embeds = embeds != value.end() && embeds->is_array() && !embeds->empty();
  // One of the two is enough: a template with content "Hi" and no embeds passes, while one with
  // empty content and an empty embeds list fails.
  if (!has_content && !has_embeds)
    return fail("must contain a non-empty 'content' string or a non-empty 'embeds' list");
  return value;
}

PlanStep Discord::build_plan(const PreparedMessage& original, const SendContext& context) const {
  // The title is escaped only if the caller declared its input as text or Markdown; an unset
  // format or another one leaves it untouched.
  const bool typed_input =
      !original.input_format_unset &&
      (original.input_format == BodyFormat::Text || original.input_format == BodyFormat::Markdown);
  std::optional<PreparedMessage> escaped;  // a copy only when the title changes
  if (escape_emojis && !original.title.empty() && typed_input) {
    escaped = original;
    escaped->title = escape_discord_shortcodes(original.title);
  }
  // This may refer to the copy held in escaped, which therefore has to live until the end of the
  // function.
  const PreparedMessage& message = escaped ? *escaped : original;

  json base = discord_base_payload(options, user, message.notify_type, context.asset);
  if (flags) base["flags"] = *flags;

  std::vector<json> text_posts;
  json attachment_payload;
  if (template_file) {
    if (template_file->remote)
      return PlanStep::failed(
          NotifyError::unsupported("Discord: remote templates are not supported"));
    auto filled = fill_discord_template(*this, message, context);
    if (!filled) return PlanStep::failed(std::move(filled.error()));
    // Keys from the template replace those of the base payload, so a template can override, for
    // example, the flags set above.
    for (auto& [key, value] : filled->items()) base[key] = value;
    // The payload is copied here before the next line moves it away. The version for attachments
    // then loses the embeds and the mention settings, so the file posts do not repeat them.
    text_posts.push_back(base);
    attachment_payload = std::move(base);
    attachment_payload["tts"] = false;
    attachment_payload["wait"] = true;
    attachment_payload.erase("embeds");
    attachment_payload.erase("allow_mentions");
  } else {
    auto posts = build_discord_posts(discord_layout(options, use_embeds, true), std::move(base),
                                     message, context.asset, true);
    text_posts = std::move(posts.text_posts);
    attachment_payload = std::move(*posts.attachment_payload);
  }
  // Applies to both branches: the text has gone out in the text posts and must not come again with
  // the files.
  attachment_payload.erase("content");

  std::vector<DiscordPost> queue;
  for (auto& post : text_posts)
    queue.push_back(DiscordPost{std::nullopt, std::make_shared<const json>(std::move(post))});
  if (!message.attachments.empty()) {
    std::vector<std::uint64_t> sizes;
    // The sizes are in the order of message.attachments, so the indices in the groups can be used
    // on that list directly.
    for (const auto& attachment : message.attachments) sizes.push_back(attachment.size());
    // The groups of files share one read-only payload instead of a copy each.
    const auto shared = std::make_shared<const json>(std::move(attachment_payload));
    for (const auto& group : discord_attachment_groups(sizes, batch)) {
      std::vector<Attachment> files;
      for (const auto index : group) files.push_back(message.attachments[index]);
      queue.push_back(DiscordPost{std::move(files), shared});
    }
  }

  auto webhook = std::make_shared<DiscordWebhook>();
  // The ID and the token are revealed here to form the webhook address, whereas debug passes on
  // the wrapped values.
  webhook->url = fmt::format("{}/{}/{}", notify_url, webhook_id.expose(), webhook_token.expose());
  webhook->user_agent = context.asset.app_id;
  webhook->thread = thread;
  webhook->environment = context.env;
  return build_discord_request(std::move(webhook), std::move(queue), 1, DiscordRateState{});
}

}  // namespace tidewing::services
