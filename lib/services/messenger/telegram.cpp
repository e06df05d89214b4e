/*
 * Sends messages, attachments and templated rich messages through the Telegram Bot API.
 * parse_telegram_url rebuilds the URL so that the token survives parsing, then reads chats and
 * options. build_plan copies what later steps need into one shared, constant TelegramSend and
 * either looks up the bot's owner or goes straight to telegram_send_text. That function picks the
 * template path or the text and attachment path for each chat. Response handlers keep the shared
 * state alive and can return further steps, which is how albums continue and how refused uploads
 * are retried as documents.
 */
#include "services/messenger/telegram.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "base/json_read.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "convert/dialect.hpp"
#include "convert/escape.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/notifier_types.hpp"
#include "core/notify_type.hpp"
#include "core/target_list.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/form_boundary.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/common/webhook.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace telegram {

constexpr std::string_view kLog = "tidewing::services::telegram";

// Applies to the rebuilt URL in parse_telegram_url, counted in bytes.
constexpr std::size_t kUrlLimit = 65536;
// A body of up to this many characters travels as the caption of the first attachment; a longer
// one is sent as its own message.
constexpr std::size_t kCaptionLimit = 1023;
// Decimal megabytes, in bytes. A larger picture is sent as a document and is kept out of albums.
constexpr std::uint64_t kPhotoLimit = 10'000'000;
constexpr std::uint64_t kUploadLimit = 50'000'000;
// An album holds at most ten items, the limit of sendMediaGroup.
constexpr std::size_t kGroupLimit = 10;

constexpr std::string_view kSchemes[] = {"tgram"};
constexpr BodyFormat kFormats[] = {BodyFormat::Html, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"{schema}://{bot_token}",
                                           "{schema}://{bot_token}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_user"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr std::string_view kTopicAliases[] = {"thread"};
constexpr std::string_view kContentValues[] = {"before", "after"};
constexpr std::string_view kMdvValues[] = {"v1", "v2"};

// The bot token must stay the first entry: parse_telegram_url takes its pattern from kTokens[0]
// and reads the named group "key" from the match.
constexpr std::array<ArgSpec, 3> kTokens = {{
    {.key = "bot_token",
     .name = "Bot Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^(bot)?(?P<key>[0-9]+:[a-z0-9_-]+)$"},
    {.key = "target_user",
     .name = "Target Chat ID",
     .type = ArgType::String,
     .pattern = "^((-?[0-9]{1,32})|([a-z_-][a-z0-9_-]+))$"},
    targets_arg(kTargetGroup),
}};

constexpr std::array<ArgSpec, 11> kParams = {{
    {.key = "album",
     .name = "Group Photo/Video Attachments",
     .type = ArgType::Bool,
     .default_value = "no"},
    {.key = "content",
     .name = "Content Placement",
     .type = ArgType::Choice,
     .default_value = "before",
     .values = kContentValues},
    {.key = "detect", .name = "Detect Bot Owner", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "no"},
    {.key = "mdv",
     .name = "Markdown Version",
     .type = ArgType::Choice,
     .default_value = "v1",
     .values = kMdvValues},
    {.key = "preview", .name = "Web Page Preview", .type = ArgType::Bool, .default_value = "no"},
    {.key = "silent", .name = "Silent Notification", .type = ArgType::Bool, .default_value = "no"},
    {.key = "template",
     .name = "Rich Message Template Path",
     .type = ArgType::String,
     .secret = true},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "topic", .name = "Topic Thread ID", .type = ArgType::Int, .aliases = kTopicAliases},
    {.key = "tokens", .name = "Template Tokens", .type = ArgType::String, .prefix = ":"},
}};

// Splits off the digits before the token's colon. A leading "bot" is matched but not captured, and
// %3A is taken as a colon.
const Regex& url_pattern() {
  static const Regex pattern = Regex::fixed(
      R"((?i)^(?P<protocol>tgram://)(?:bot)?(?P<prefix>[a-z0-9_-]+(?::[a-z0-9_-]+)?@)?(?P<a>[0-9]+)(?::|%3A)+(?P<rest>.*)\n?$)");
  return pattern;
}

// The numeric form is tried first, so "-100" is an id and not a name. "@news:7" gives the name
// "news" and topic 7. Names need at least two characters.
const Regex& target_pattern() {
  static const Regex pattern = Regex::fixed(
      R"((?i)^(?:(?P<idno>-?[0-9]{1,32})|(?:@|%40)?(?P<name>[a-z_-][a-z0-9_-]+))(?:(?::|%3A)(?P<topic>[0-9]+))?$)");
  return pattern;
}

// An existing <br> directly before the newline is part of the match, so replacing the match with
// "<br>" leaves one break instead of two.
const Regex& line_break_pattern() {
  static const Regex pattern = Regex::fixed(R"((?i)(?:<br\s*/?>)?\r?\n)");
  return pattern;
}

std::optional<std::int64_t> to_int64(std::string_view digits) { return text_to_int(digits); }

// Step 11 of the constructor: one chat per valid target text.
std::vector<TelegramChat> read_chats(const std::vector<std::string>& texts,
                                     std::optional<std::int64_t> url_topic) {
  const std::vector<std::string> pieces = unique_items(texts);
  std::vector<TelegramChat> chats;
  for (const auto& piece : pieces) {
    const auto match = target_pattern().match_at(piece);
    if (!match) {
      service_warning(kLog, "Telegram: dropped invalid chat/group");
      continue;
    }
    TelegramChat chat;
    if (const auto name = match->named("name"); name && !name->empty()) {
      chat.id = "@" + std::string(*name);
    } else {
      // The pattern allows 32 digits, more than 64 bits can hold, so a matching id can still fail
      // here and is dropped.
      const auto id = to_int64(*match->named("idno"));
      if (!id) {
        service_warning(kLog, "Telegram: dropped chat/group with an out-of-range id");
        continue;
      }
      chat.id = *id;
    }
    // The URL's topic is the default and a topic written on the target replaces it. With URL topic
    // 7, the target "42:0" ends up with topic 0, which has_topic treats as no topic at all.
    chat.topic = url_topic;
    if (const auto topic = match->named("topic"); topic && !topic->empty()) {
      const auto value = to_int64(*topic);
      if (!value) {
        service_warning(kLog, "Telegram: dropped chat/group with an out-of-range id");
        continue;
      }
      chat.topic = *value;
    }
    chats.push_back(std::move(chat));
  }
  return chats;
}

// Matches by prefix, so "v2" and "2" with anything after them select MarkdownV2, and an unknown
// value falls back to MARKDOWN instead of failing. The result is sent as parse_mode and is also
// compared by dialect_convert, so the spellings must stay the same in both places.
std::string_view markdown_mode(std::string_view value) {
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"v1", "MARKDOWN"}, {"1", "MARKDOWN"}, {"v2", "MarkdownV2"}, {"2", "MarkdownV2"}};
  for (const auto& [key, mode] : kModes)
    if (value.starts_with(key)) return mode;
  return "MARKDOWN";
}

}  // namespace telegram

constinit const ServiceDetails telegram_details = {
    .id = "telegram",
    .name = "Telegram",
    .schemes = telegram::kSchemes,
    .service_url = "https://telegram.org/",
    .constructor = construct_service<Telegram, parse_telegram_url>,
    .formats = telegram::kFormats,
    .templates = telegram::kTemplates,
    .tokens = telegram::kTokens,
    .params = telegram::kParams,
    .title_maxlen = 0,
    .body_maxlen = 4096,
    .attachments = true,
};

// Plain text of an id, used for labels and for form parts; chat_id_json keeps a numeric id as a
// number where JSON is built.
std::string telegram_chat_text(const TelegramChatId& id) {
  if (const auto* number = std::get_if<std::int64_t>(&id)) return fmt::format("{}", *number);
  return std::get<std::string>(id);
}

std::string telegram_chat_label(const TelegramChat& chat) {
  std::string label = telegram_chat_text(chat.id);
  if (chat.topic && *chat.topic != 0) label += fmt::format(":{}", *chat.topic);
  return label;
}

Result<Telegram> parse_telegram_url(const ParsedUrl& original) {
  const auto match = telegram::url_pattern().match_at(original.url_text);
  if (!match) return std::unexpected(config_error(telegram_details, "unparseable Telegram URL"));
  std::string rebuilt = std::string(*match->named("protocol"));
  rebuilt += match->named("prefix").value_or("");
  rebuilt += *match->named("a");
  rebuilt += '/';
  rebuilt += *match->named("rest");
  if (rebuilt.size() > telegram::kUrlLimit)
    return std::unexpected(config_error(telegram_details, "unparseable Telegram URL"));
  const auto parsed = parse_url(rebuilt);
  if (!parsed) return std::unexpected(config_error(telegram_details, "unparseable Telegram URL"));
  const ParsedUrl& url = *parsed;

  const std::string host = percent_decode(url.host);
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  if (items.empty())
    return std::unexpected(config_error(telegram_details, "the Telegram bot token is incomplete"));
  // The first path item is the second half of the token. It has to be removed before the remaining
  // items are read as chats.
  const std::string token_half = items.front();
  items.erase(items.begin());
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& piece : unique_items_of_text(*to)) items.push_back(std::move(piece));

  Telegram out;
  const auto token_pattern = regex_cache(telegram::kTokens[0].pattern, "i");
  // Puts the two halves back together, so the whole token can be checked against the pattern of
  // the argument table.
  const std::string token_text = host + ":" + token_half;
  const auto token = token_pattern ? token_pattern->match_at(token_text) : std::nullopt;
  if (!token)
    return std::unexpected(
        config_error(telegram_details, "the Telegram Bot Token specified is invalid"));
  out.token = std::string(*token->named("key"));

  out.markdown_ver = std::string(telegram::markdown_mode(utf8::to_ascii_lower(
      arg_raw(telegram_details, url, "mdv").value_or(arg_default(telegram_details, "mdv")))));

  const std::string content = utf8::to_ascii_lower(
      arg_raw(telegram_details, url, "content").value_or(arg_default(telegram_details, "content")));
  if (content == "after")
    out.content_before = false;
  else if (content == "before")
    out.content_before = true;
  else
    return std::unexpected(
        config_error(telegram_details, "the content placement specified is invalid"));

  auto topic_text = query_value(url, "topic");
  // thread is consulted when topic is missing or empty. Text that is not a whole number is an
  // error here, unlike a bad topic on a single target, which drops that target.
  if (!topic_text || topic_text->empty()) topic_text = query_value(url, "thread");
  if (topic_text && !topic_text->empty()) {
    const auto topic = text_to_int(*topic_text);
    if (!topic)
      return std::unexpected(
          config_error(telegram_details, "the Telegram Topic ID specified is invalid"));
    out.topic = *topic;
  }

  // An explicit detect option wins. Otherwise detection depends on whether any target was written,
  // judged before read_chats drops invalid ones. A URL whose targets are all invalid thus fails
  // for lack of chats instead of quietly messaging the bot's owner.
  if (arg_raw(telegram_details, url, "detect"))
    out.detect_owner = text_to_bool(*arg_raw(telegram_details, url, "detect"), false);
  else
    out.detect_owner = items.empty();

  out.targets = telegram::read_chats(items, out.topic);

  if (const auto value = query_value(url, "template"); value && !value->empty()) {
    out.template_source = parse_template_source(percent_decode(*value));
    if (!out.template_source)
      return std::unexpected(
          config_error(telegram_details, "the Rich Message template could not be loaded"));
  }

  out.include_image = arg_flag(telegram_details, url, "image");
  out.silent = arg_flag(telegram_details, url, "silent");
  out.preview = arg_flag(telegram_details, url, "preview");
  out.album = arg_flag(telegram_details, url, "album");
  out.tokens.assign(url.colon_pairs.begin(), url.colon_pairs.end());
  return out;
}

std::string Telegram::debug() const {
  std::string chats = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) chats += ", ";
    const auto& chat = targets[i];
    // The Int and Str forms keep a numeric id apart from a name that looks the same.
    const std::string id = std::holds_alternative<std::int64_t>(chat.id)
                               ? fmt::format("Int({})", std::get<std::int64_t>(chat.id))
                               : "Str(" + debug_quote(std::get<std::string>(chat.id)) + ")";
    DebugStruct item("Chat");
    item.raw("id", id).raw("topic", debug_optional(chat.topic));
    chats += item.finish();
  }
  chats += "]";
  DebugStruct out("Telegram");
  out.field("token", token)
      .raw("targets", chats)
      .field("detect_owner", detect_owner)
      .field("include_image", include_image)
      .field("silent", silent)
      .field("preview", preview)
      .field("album", album)
      .raw("topic", debug_optional(topic))
      .field("content_before", content_before)
      .field("markdown_ver", markdown_ver)
      .raw("template", template_source ? "Some(\"***\")" : "None")
      .raw("tokens", debug_pairs(tokens));
  return out.finish();
}

// Built from the scheme and token alone, so chats and options do not change the identity.
ServiceIdentity Telegram::identity_parts() const {
  return ServiceIdentity::of({"tgram", token.expose()});
}

// After the whitelist pass, a no-break space (two bytes, C2 A0) becomes a space and an em space
// (three bytes, E2 80 83) becomes three spaces. The index moves on by one less than the sequence
// length, because the loop adds the last step itself.
std::string telegram_sanitize_html(std::string_view html) {
  std::string clean = sanitize_html(html, kTelegramWhitelist);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const std::string_view rest = std::string_view(clean).substr(i);
    if (rest.starts_with("\xC2\xA0")) {
      out += ' ';
      i += 1;
    } else if (rest.starts_with("\xE2\x80\x83")) {
      out += "   ";
      i += 2;
    } else {
      out += clean[i];
    }
  }
  return out;
}

std::optional<std::string> Telegram::dialect_convert(std::string_view body,
                                                     BodyFormat format) const {
  switch (format) {
    case BodyFormat::Html:
      return telegram_sanitize_html(body);
    case BodyFormat::Markdown:
      // markdown_ver also goes out as parse_mode, so the escaping rules chosen here match what
      // Telegram is told to parse.
      return dialect_render(body,
                            markdown_ver == "MarkdownV2" ? kTelegramV2Dialect : kTelegramDialect);
    default:
      return std::nullopt;
  }
}

// Reads parameters.retry_after from an error answer. A missing, fractional, zero or negative value
// gives no delay, which leaves the choice to the caller.
std::optional<std::int64_t> read_telegram_retry_after(const HttpResponse& response) {
  const auto body = response_json(response);
  if (!body || !body->is_object()) return std::nullopt;
  const auto parameters = body->find("parameters");
  if (parameters == body->end() || !parameters->is_object()) return std::nullopt;
  const auto value = parameters->find("retry_after");
  if (value == parameters->end() || !value->is_number_integer()) return std::nullopt;
  // Longer than a duration holds: the longest it does.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // is_number_integer() is true for unsigned values too, and a parsed non-negative number is
  // stored as unsigned. It is read as such, so a value above the signed range is cut to kLongest,
  // 9223372036 seconds, rather than wrapping to a negative.
  if (value->is_number_unsigned()) {
    const auto seconds = value->get<std::uint64_t>();
    if (seconds == 0) return std::nullopt;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kLongest));
  }
  const auto seconds = value->get<std::int64_t>();
  if (seconds <= 0) return std::nullopt;
  return seconds;
}

// ---- delivery ----

namespace telegram {

// Everything the steps of one piece need, filled in build_plan and constant from then on. It holds
// a copy of the service, so handlers do not depend on the original object still existing. body is
// the text as sent, while raw_body is the text before HTML cleaning and feeds the template tokens.
struct TelegramSend {
  Telegram service;
  std::string user_agent;
  std::string body;
  std::string raw_body;
  std::string title;
  std::vector<Attachment> attachments;
  std::string color;
  std::string app_id;
  std::string app_desc;
  std::string app_url;
  std::optional<std::string> image_url;
  std::optional<std::pair<std::string, SharedBytes>> image;  // file name, bytes
  std::expected<std::string, std::string_view> template_text =
      std::unexpected(std::string_view("could not be accessed"));
  StoreHandle store;
  EnvHandle env;
  std::string parse_mode;
  bool first_piece = true;
  NotifyType type = NotifyType::Info;
};
using SendState = std::shared_ptr<const TelegramSend>;

// (name, value) fields written as multipart text parts or JSON members.
using Fields = std::vector<std::pair<std::string, json>>;

// The bot token is part of the path, so the returned text is as sensitive as the token itself.
std::string method_url(const TelegramSend& state, std::string_view method) {
  return fmt::format("{}bot{}/{}", kTelegramApiBase, state.service.token.expose(), method);
}

OutgoingRequest api_request(const TelegramSend& state, std::string_view method) {
  return append_header(new_request(HttpMethod::Post, method_url(state, method)), "User-Agent",
                       state.user_agent);
}

json chat_id_json(const TelegramChatId& id) {
  if (const auto* number = std::get_if<std::int64_t>(&id)) return *number;
  return std::get<std::string>(id);
}

// Topic 0 counts as none, so a target can switch off the URL's topic by naming 0.
bool has_topic(const std::optional<std::int64_t>& topic) { return topic && *topic != 0; }

// Strings are returned as they are, because dump() would put JSON quotes around them inside a form
// part.
std::string field_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

// Removes an earlier field of the same name before adding the new one, so a form cannot carry two
// values for one name.
void set_field(Fields& fields, std::string_view name, json value) {
  std::erase_if(fields, [&](const auto& field) { return field.first == name; });
  fields.emplace_back(std::string(name), std::move(value));
}

MultipartForm new_form(const TelegramSend& state) { return new_multipart_form(*state.env); }

NotifyError telegram_response_error(Result<HttpResponse> result) {
  if (!result) return std::move(result.error());
  std::optional<Duration> delay;
  if (const auto seconds = read_telegram_retry_after(*result))
    delay = std::chrono::seconds(*seconds);
  return status_error(*result, delay);
}

PlanStep on_telegram_response(Result<HttpResponse> result) {
  if (result && result->status == 200) return PlanStep::done();
  return PlanStep::failed(telegram_response_error(std::move(result)));
}

// Declared early because the owner lookup and the plan both end in it.
PlanStep telegram_send_text(const SendState& state, std::vector<TelegramChat> chats);

// ---- attachments ----

struct Upload {
  std::string_view method;
  std::string_view field;
};

// Picks the API method from the start of the MIME type, with sendDocument for whatever is not
// recognised. GIF is tested before the general image/ case, which would otherwise send it as a
// photo.
Upload upload_kind(const Attachment& attachment, bool force_document) {
  const std::string mime = utf8::to_ascii_lower(attachment.mime);
  Upload upload{"sendDocument", "document"};
  // The longer prefixes below all need nine characters or more, so for a shorter type just the
  // image/ test can apply.
  if (mime.size() < 9)
    upload = mime.starts_with("image/") ? Upload{"sendPhoto", "photo"} : upload;
  else if (mime.starts_with("image/gif") || mime.starts_with("video/h264"))
    upload = {"sendAnimation", "animation"};
  else if (mime.starts_with("image/"))
    upload = {"sendPhoto", "photo"};
  else if (mime.starts_with("video/mp4"))
    upload = {"sendVideo", "video"};
  else if (mime.starts_with("application/ogg") || mime.starts_with("audio/ogg"))
    upload = {"sendVoice", "voice"};
  else if (mime.starts_with("audio/mpeg") || mime.starts_with("audio/mp4a-latm"))
    upload = {"sendAudio", "audio"};
  // A photo of 10,000,001 bytes goes out as a document. force_document is set on the second
  // attempt, after Telegram did not accept the first form.
  if (force_document || (upload.field == "photo" && attachment.size() > kPhotoLimit))
    upload = {"sendDocument", "document"};
  return upload;
}

// 0 photo, 1 video, 2 not groupable.
int media_group_kind(const Attachment& attachment) {
  // "image/gif" and "video/mp4" are compared as whole strings here, while upload_kind looks at
  // prefixes. The size limits mean that an item reported as 0 or 1 also fits a single upload.
  const std::string mime = utf8::to_ascii_lower(attachment.mime);
  if (mime.starts_with("image/") && mime != "image/gif" && attachment.size() <= kPhotoLimit)
    return 0;
  if (mime == "video/mp4" && attachment.size() <= kUploadLimit) return 1;
  return 2;
}

std::string numbered_name(const Attachment& attachment, std::size_t number) {
  if (!attachment.name.empty()) return attachment.name;
  return fmt::format("file{:03}.dat", number);
}

// The upload request of one attachment, or none when it is too large.
std::optional<OutgoingRequest> telegram_send_attachment(const TelegramSend& state,
                                                        const TelegramChat& chat,
                                                        std::optional<std::int64_t> topic,
                                                        Fields fields, std::size_t index,
                                                        bool force_document) {
  const Attachment& attachment = state.attachments[index];
  // Checked before any form is built; the caller turns the empty result into a failed step.
  if (attachment.size() > kUploadLimit) {
    service_warning(kLog, "Telegram attachment is larger than the 50 MB upload limit");
    return std::nullopt;
  }
  const Upload upload = upload_kind(attachment, force_document);
  // set_field replaces a chat_id or message_thread_id already present in the caller's fields, so
  // the chat passed in decides the destination.
  set_field(fields, "chat_id", chat_id_json(chat.id));
  if (has_topic(topic)) set_field(fields, "message_thread_id", *topic);
  MultipartForm form = new_form(state);
  for (const auto& [name, value] : fields)
    form = add_form_part(std::move(form), name, std::nullopt, std::nullopt, field_text(value));
  form = add_form_part(std::move(form), upload.field, numbered_name(attachment, index + 1),
                       std::nullopt, attachment.data);
  return multipart_body(api_request(state, upload.method), std::move(form));
}

PlanStep too_large_step() {
  return labelled_request_step(
      PlanStep::failed(NotifyError::invalid_message("Telegram attachment is too large")),
      "attachment");
}

PlanStep attachment_step(const SendState& state, const TelegramChat& chat,
                         std::optional<std::int64_t> topic, Fields fields, std::size_t index,
                         bool force_document) {
  auto request =
      telegram_send_attachment(*state, chat, topic, std::move(fields), index, force_document);
  if (!request) return too_large_step();
  return labelled_request_step(PreparedRequest{std::move(*request), on_telegram_response},
                               "attachment");
}

PlanStep telegram_send_media_group(const SendState& state, const TelegramChat& chat,
                                   std::size_t start, std::optional<Fields> caption);

// Sends items start to end-1 one by one, then defers the rest of the album to
// telegram_send_media_group beginning at end. The caption goes with the first item, and the later
// groups get none.
PlanStep send_group_singles(const SendState& state, const TelegramChat& chat, std::size_t start,
                            std::size_t end, const std::optional<Fields>& caption) {
  std::vector<PlanStep> steps;
  for (std::size_t index = start; index < end; ++index) {
    Fields fields = (index == start && caption) ? *caption : Fields{};
    auto request = telegram_send_attachment(*state, chat, chat.topic, fields, index, false);
    if (!request) {
      steps.push_back(too_large_step());
      continue;
    }
    const int kind = media_group_kind(state->attachments[index]);
    // A photo or video that was not accepted gets one more attempt as a document, with the same
    // fields and therefore the same caption. Kind 2 items fail at once. The retry uses
    // on_telegram_response, so it does not repeat again.
    ResponseHandler handler = [state, chat, fields, index,
                               kind](Result<HttpResponse> result) mutable -> PlanStep {
      if (result && result->status == 200) return PlanStep::done();
      if (kind == 2) return PlanStep::failed(telegram_response_error(std::move(result)));
      return attachment_step(state, chat, chat.topic, std::move(fields), index, true);
    };
    steps.push_back(labelled_request_step(PreparedRequest{std::move(*request), std::move(handler)},
                                          "attachment"));
  }
  // Deferred so that the next group's form is built when its turn comes, not while this step list
  // is being made.
  steps.push_back(deferred_step(
      [state, chat, end] { return telegram_send_media_group(state, chat, end, std::nullopt); }));
  return PlanStep::sequence(std::move(steps));
}

// Sends the attachments from start onward as albums. Each call takes the longest run that fits and
// its handler continues with the next, so a long list becomes a chain of requests rather than one
// large plan.
PlanStep telegram_send_media_group(const SendState& state, const TelegramChat& chat,
                                   std::size_t start, std::optional<Fields> caption) {
  const auto& attachments = state->attachments;
  if (start >= attachments.size()) return PlanStep::done();
  std::size_t end = start;
  std::uint64_t total = 0;
  // The run ends at ten items, at an item that cannot be grouped, or when the total would pass
  // 50,000,000 bytes. Two videos of 30 and 25 million bytes do not fit together, so the first is
  // left as a run of one.
  while (end < attachments.size() && end - start < kGroupLimit &&
         media_group_kind(attachments[end]) != 2 &&
         total + attachments[end].size() <= kUploadLimit) {
    total += attachments[end].size();
    ++end;
  }
  // An album needs two items. std::max makes the single range at least one long even when the
  // first item cannot be grouped, and so guarantees that start moves forward and the chain ends.
  if (end - start < 2)
    return send_group_singles(state, chat, start, std::max(end, start + 1), caption);

  json media = json::array();
  MultipartForm form = new_form(*state);
  form = add_form_part(std::move(form), "chat_id", std::nullopt, std::nullopt,
                       telegram_chat_text(chat.id));
  form = add_form_part(std::move(form), "disable_notification", std::nullopt, std::nullopt,
                       std::string(state->service.silent ? "true" : "false"));
  if (has_topic(chat.topic))
    form = add_form_part(std::move(form), "message_thread_id", std::nullopt, std::nullopt,
                         fmt::format("{}", *chat.topic));
  for (std::size_t index = start; index < end; ++index) {
    const std::size_t position = index - start;
    json item = json::object();
    item["type"] = media_group_kind(attachments[index]) == 1 ? "video" : "photo";
    item["media"] = fmt::format("attach://file{}", position);
    // The values keep their JSON types here, so show_caption_above_media stays a boolean. Just the
    // first item of the group carries the caption.
    if (index == start && caption)
      for (const auto& [name, value] : *caption) item[name] = value;
    media.push_back(std::move(item));
  }
  form = add_form_part(std::move(form), "media", std::nullopt, std::nullopt, media.dump());
  for (std::size_t index = start; index < end; ++index) {
    const std::size_t position = index - start;
    const Attachment& attachment = attachments[index];
    form = add_form_part(
        std::move(form), fmt::format("file{}", position), numbered_name(attachment, position),
        attachment.mime.empty() ? std::nullopt : std::optional<std::string_view>(attachment.mime),
        attachment.data);
  }
  OutgoingRequest request = multipart_body(api_request(*state, "sendMediaGroup"), std::move(form));
  ResponseHandler handler = [state, chat, caption, start,
                             end](Result<HttpResponse> result) -> PlanStep {
    // The next group starts when this one has been accepted. Status 400 sends the same items
    // singly with the caption kept, and that path goes on from end by itself. Other outcomes end
    // the chain as a failure.
    if (result && result->status == 200)
      return telegram_send_media_group(state, chat, end, std::nullopt);
    if (result && result->status == 400)
      return send_group_singles(state, chat, start, end, caption);
    return PlanStep::failed(telegram_response_error(std::move(result)));
  };
  return labelled_request_step(PreparedRequest{std::move(request), std::move(handler)},
                               "attachment");
}

PlanStep send_attachments(const SendState& state, const TelegramChat& chat,
                          const std::optional<Fields>& caption) {
  // Album mode groups what it can and falls back to single uploads; otherwise each attachment gets
  // its own request, in order.
  if (state->service.album) return telegram_send_media_group(state, chat, 0, caption);
  std::vector<PlanStep> steps;
  for (std::size_t index = 0; index < state->attachments.size(); ++index) {
    Fields fields = (index == 0 && caption) ? *caption : Fields{};
    set_field(fields, "title", numbered_name(state->attachments[index], index + 1));
    steps.push_back(attachment_step(state, chat, chat.topic, std::move(fields), index, false));
  }
  return PlanStep::sequence(std::move(steps));
}

// ---- text ----

PlanStep send_message(const TelegramSend& state, const TelegramChat& chat) {
  json body = json::object();
  body["chat_id"] = chat_id_json(chat.id);
  body["disable_notification"] = state.service.silent;
  body["disable_web_page_preview"] = !state.service.preview;
  // The member is left out entirely when there is no topic.
  if (has_topic(chat.topic)) body["message_thread_id"] = *chat.topic;
  body["parse_mode"] = state.parse_mode;
  body["text"] = std::string(BODY_TEXT_PLACEHOLDER);
  OutgoingRequest request =
      append_header(api_request(state, "sendMessage"), "Content-Type", "application/json");
  // The body is handed over beside the JSON, which holds a placeholder in the text member.
  return PlanStep::request(json_body(std::move(request), body, state.body), on_telegram_response);
}

PlanStep send_image(const SendState& state, const TelegramChat& chat) {
  const std::string chat_text = telegram_chat_text(chat.id);
  MultipartForm form = new_form(*state);
  form = add_form_part(std::move(form), "chat_id", std::nullopt, std::nullopt, chat_text);
  if (has_topic(chat.topic))
    form = add_form_part(std::move(form), "message_thread_id", std::nullopt, std::nullopt,
                         fmt::format("{}", *chat.topic));
  form = add_form_part(std::move(form), "photo", state->image->first, std::nullopt,
                       state->image->second);
  OutgoingRequest request = multipart_body(api_request(*state, "SendPhoto"), std::move(form));
  // The picture is an extra: a failed upload is logged and the step still ends as done, so the
  // outcome for the chat rests on the text and attachments.
  return PlanStep::request(std::move(request), [chat_text](Result<HttpResponse> result) {
    if (!result || result->status != 200)
      service_warning(kLog, fmt::format("Failed to send Telegram attachment to {}.", chat_text));
    return PlanStep::done();
  });
}

// ---- rich messages ----

TemplateTokens template_tokens(const TelegramSend& state) {
  const BuiltinTokenValues values{
      .body = state.raw_body,
      .title = state.title,
      .type = std::string(notify_type_name(state.type)),
      .app_id = state.app_id,
      .app_desc = state.app_desc,
      .color = state.color,
      .image_url = state.service.include_image ? state.image_url.value_or("") : "",
      .app_url = state.app_url,
  };
  TemplateTokens tokens = with_builtin_tokens(state.service.tokens, values);
  // Taken out after the merge, so app_mode is gone even when the user supplied a token of that
  // name.
  std::erase_if(tokens, [](const auto& token) { return token.first == "app_mode"; });
  return tokens;
}

PlanStep telegram_rich_message(const SendState& state, const std::vector<TelegramChat>& chats,
                               const json& rich_message) {
  std::vector<PlanStep> sequences;
  for (const auto& chat : chats) {
    json body = json::object();
    body["chat_id"] = chat_id_json(chat.id);
    body["rich_message"] = rich_message;
    if (has_topic(chat.topic)) body["message_thread_id"] = *chat.topic;
    if (!state->service.preview) body["link_preview_options"] = {{"is_disabled", true}};
    OutgoingRequest request = json_value_body(
        append_header(api_request(*state, "sendRichMessage"), "Content-Type", "application/json"),
        body);
    PlanStep send = PlanStep::request(std::move(request), on_telegram_response);
    std::vector<PlanStep> steps;
    // Labels separate the message from its attachments when both exist; without attachments the
    // chat label alone is enough.
    if (state->attachments.empty()) {
      steps.push_back(std::move(send));
    } else {
      steps.push_back(labelled_request_step(std::move(send), "send"));
      steps.push_back(send_attachments(state, chat, std::nullopt));
    }
    sequences.push_back(
        labelled_request_step(PlanStep::sequence(std::move(steps)), telegram_chat_label(chat)));
  }
  return PlanStep::all(std::move(sequences));
}

PlanStep rich_failure(std::string_view reason) {
  return PlanStep::failed(
      NotifyError::service(fmt::format("Telegram Rich Message template {}", reason)));
}

PlanStep render_telegram_template(const SendState& state, const std::vector<TelegramChat>& chats) {
  if (!state->template_text) return rich_failure(state->template_text.error());
  // Tokens are filled in before the text is parsed, so the JSON checks below apply to the final
  // message and not to the template.
  const auto filled = apply_template_tokens(*state->template_text, template_tokens(*state));
  if (!filled) return rich_failure("references an unknown token");
  const json value = read_json(*filled);
  if (value.is_discarded()) return rich_failure("contains invalid JSON");
  if (!value.is_object()) return rich_failure("must be a JSON object");
  const auto blocks = value.find("blocks");
  if (blocks == value.end() || !blocks->is_array() || blocks->empty())
    return rich_failure("must contain a non-empty 'blocks' list");
  for (const auto& block : *blocks)
    if (!block.is_object() || !block.contains("type") || !block["type"].is_string())
      return rich_failure("contains a block missing a 'type' string");
  return telegram_rich_message(state, chats, value);
}

PlanStep telegram_send_text(const SendState& state, std::vector<TelegramChat> chats) {
  // Tested before the template branch, so a template without chats reports the missing chats.
  if (chats.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("there were no Telegram chat ids to notify"));
  if (state->service.template_source)
    return deferred_step(
        [state, chats = std::move(chats)] { return render_telegram_template(state, chats); });

  // A caption needs an attachment and a body of 1 to 1023 characters. show_caption_above_media
  // carries the content placement, since text and file then share one message.
  std::optional<Fields> caption;
  if (!state->attachments.empty() && !state->body.empty() &&
      utf8::count(state->body) <= kCaptionLimit)
    caption = Fields{{"caption", state->body},
                     {"show_caption_above_media", state->service.content_before},
                     {"parse_mode", state->parse_mode}};

  std::vector<PlanStep> sequences;
  for (const auto& chat : chats) {
    std::vector<PlanStep> steps;
    // The picture goes with the first piece, so a message split in three shows it once per chat.
    if (state->first_piece && state->image) steps.push_back(send_image(state, chat));
    if (state->attachments.empty()) {
      steps.push_back(send_message(*state, chat));
    } else if (!caption && !state->body.empty() && state->service.content_before) {
      steps.push_back(labelled_request_step(send_message(*state, chat), "send"));
      steps.push_back(send_attachments(state, chat, std::nullopt));
    } else {
      steps.push_back(send_attachments(state, chat, caption));
      if (!caption && !state->body.empty())
        steps.push_back(labelled_request_step(send_message(*state, chat), "send"));
    }
    sequences.push_back(
        labelled_request_step(PlanStep::sequence(std::move(steps)), telegram_chat_label(chat)));
  }
  return PlanStep::all(std::move(sequences));
}

// ---- owner detection ----

PlanStep owner_failure() {
  return PlanStep::failed(
      NotifyError::service("failed to detect a Telegram user; send your bot a message first"));
}

PlanStep handle_telegram_updates(const SendState& state, Result<HttpResponse> result) {
  if (!result) return PlanStep::failed(std::move(result.error()));
  if (result->status != 200) return PlanStep::failed(telegram_response_error(std::move(result)));
  const auto body = response_json(*result);
  if (!body || !body->is_object() || !body->contains("ok") || !json_truthy((*body)["ok"]))
    return owner_failure();
  const auto updates = body->find("result");
  if (updates == body->end() || !updates->is_array()) return owner_failure();
  // Updates without a message that has a sender are skipped. The first one that has it decides the
  // outcome, and a missing or empty id there ends the search as a failure.
  for (const auto& update : *updates) {
    if (!update.is_object()) continue;
    const auto message = update.find("message");
    if (message == update.end() || !message->is_object() || !message->contains("from")) continue;
    const json& from = (*message)["from"];
    const json id = from.is_object() && from.contains("id") ? from["id"] : json(nullptr);
    if (!json_truthy(id)) return owner_failure();
    // Remembered so that lookup_owner can skip getUpdates next time; without a store the lookup is
    // simply repeated.
    if (state->store) state->store->set("bot_owner", id);
    // The id is sent as text whether Telegram gave a number or a string, so 42 becomes "42".
    // dump() on a string would add quotes, hence the two cases.
    const std::string text = id.is_string() ? id.get<std::string>() : id.dump();
    return telegram_send_text(state, {TelegramChat{text, state->service.topic}});
  }
  return owner_failure();
}

PlanStep lookup_owner(const SendState& state) {
  if (state->store) {
    // A stored value that is empty, zero or null is ignored and the owner is asked for again.
    if (const auto owner = state->store->get("bot_owner"); owner && json_truthy(*owner)) {
      const std::string text = owner->is_string() ? owner->get<std::string>() : owner->dump();
      return telegram_send_text(state, {TelegramChat{text, state->service.topic}});
    }
  }
  OutgoingRequest request =
      append_header(api_request(*state, "getUpdates"), "Content-Type", "application/json");
  return labelled_request_step(PreparedRequest{std::move(request),
                                               [state](Result<HttpResponse> result) {
                                                 return handle_telegram_updates(state,
                                                                                std::move(result));
                                               }},
                               "owner lookup");
}

std::optional<std::pair<std::string, SharedBytes>> notification_image(const Telegram& service,
                                                                      const SendContext& context,
                                                                      NotifyType type) {
  if (!service.include_image) return std::nullopt;
  const auto image = resolve_asset_image(context.asset, type, "png");
  if (!image) return std::nullopt;
  std::string name = std::string(image->path);
  // Cuts at the last slash or backslash, so paths of both styles leave a bare file name for the
  // form part.
  if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos)
    name = name.substr(cut + 1);
  name = utf8::decode_lossy(name);
  if (name.empty()) name = "image.png";
  // Bytes already held by the asset are used as they are; the file is read when there are none.
  if (image->bytes) return std::make_pair(std::move(name), image->bytes);
  const auto bytes = read_loaded_file(context, image->path, kPhotoLimit);
  // An unreadable picture costs a warning and not the message: without a value, telegram_send_text
  // adds no image step.
  if (!bytes) {
    service_warning(kLog, fmt::format("Telegram: could not read the image {}; sending without it.",
                                      image->path));
    return std::nullopt;
  }
  return std::make_pair(std::move(name), make_shared_bytes(std::string(*bytes)));
}

}  // namespace telegram

PlanStep Telegram::build_plan(const PreparedMessage& message, const SendContext& context) const {
  auto state = std::make_shared<telegram::TelegramSend>();
  state->service = *this;
  const Notification* whole = message.notification;
  if (template_source) {
    // A template describes the whole notification, so the first piece sends it with the unsplit
    // title, body and attachments and later pieces have nothing to do.
    if (message.piece_index != 0) return PlanStep::done();
    state->title = whole ? whole->title : message.title;
    state->body = whole ? whole->body : message.body;
    if (whole) state->attachments = whole->attachments;
  } else {
    state->title = message.title;
    state->body = message.body;
    // For "before", attachments wait for the last piece so that all the text precedes them: of
    // three pieces, index 2 satisfies 2 + 1 == 3. For "after", the attachments given with this
    // piece are used.
    if (content_before) {
      if (whole && message.piece_index + 1 == message.piece_count)
        state->attachments = whole->attachments;
    } else {
      state->attachments.assign(message.attachments.begin(), message.attachments.end());
    }
  }
  // Must be copied before the HTML cleaning below, because template tokens take the text as it
  // came in.
  state->raw_body = state->body;
  if (message.body_format == BodyFormat::Markdown) {
    state->parse_mode = markdown_ver;
  } else {
    state->parse_mode = "HTML";
    // When no input format was given, line breaks are turned into <br> first, so that the
    // sanitizer sees them as markup and not as plain white space.
    if (message.input_format_unset)
      state->body =
          telegram_sanitize_html(telegram::line_break_pattern().replace_all(state->body, "<br>"));
  }
  state->user_agent = context.asset.app_id;
  state->type = message.notify_type;
  const auto type_index = static_cast<std::size_t>(message.notify_type);
  // A type beyond the end of the colour table takes the default colour.
  state->color = type_index < context.asset.html_colors.size()
                     ? context.asset.html_colors[type_index]
                     : context.asset.default_html_color;
  state->app_id = context.asset.app_id;
  state->app_desc = context.asset.app_desc;
  state->app_url = context.asset.app_url;
  state->image_url = asset_image_url(context.asset, message.notify_type, 3);
  state->image = telegram::notification_image(*this, context, message.notify_type);
  // A load failure is kept inside template_text and is reported when the template is rendered, not
  // here.
  if (template_source) state->template_text = load_template_text(context, *template_source);
  state->store = context.store;
  state->env = context.env;
  state->first_piece = message.piece_index == 0;

  // Detection runs when there are no targets and it is allowed. Without permission to detect, the
  // empty list goes on and fails in telegram_send_text.
  if (targets.empty() && detect_owner) return telegram::lookup_owner(state);
  return telegram::telegram_send_text(state, targets);
}

// Lists the files a send may read: the template, and with image on, the PNG of each notification
// type. The lookup must stay the same as in notification_image, or a send would ask for a file not
// listed here.
std::vector<FileOp> Telegram::local_resources(const SendContext& context) const {
  std::vector<FileOp> out = template_local_resources(context, template_source);
  if (!include_image) return out;
  std::vector<std::string> seen;
  for (const NotifyType type :
       {NotifyType::Info, NotifyType::Success, NotifyType::Warning, NotifyType::Failure}) {
    const auto image = resolve_asset_image(context.asset, type, "png");
    // Images held in memory need no file access, and a path shared by several types is listed
    // once.
    if (!image || image->bytes) continue;
    if (std::find(seen.begin(), seen.end(), image->path) != seen.end()) continue;
    seen.push_back(image->path);
    out.push_back(fileop::Probe{image->path});
    out.push_back(fileop::Read{image->path, 0});
  }
  return out;
}

std::vector<OutgoingRequest> Telegram::remote_fetches(const SendContext& context) const {
  return template_remote_fetches(context.asset, template_source);
}

}  // namespace tidewing::services
