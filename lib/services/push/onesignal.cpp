/*
 * Turns a parsed OneSignal URL into a `OneSignal` object, and that object into one POST per chunk
 * of targets. `parse_onesignal_url` sorts the targets into four lists by kind, and the position of
 * a list is the key both halves share: `build_plan` uses it to pick the request member from
 * `kMembers` and to decide whether a prefix is cut off. The order of the lists, of `kMembers` and
 * of the strip rule must therefore change together. Message text, icons, template and extra data
 * are the same in each request of a plan.
 */
#include "services/push/onesignal.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/pairs.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/push/recipients.hpp"

namespace tidewing::services {

namespace onesignal {

constexpr std::string_view kSchemes[] = {"onesignal"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{app}@{apikey}/{targets}",
                                           "{schema}://{template}:{app}@{apikey}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_email", "target_player", "target_segment",
                                             "target_user"};
constexpr std::string_view kLangAlias[] = {"lang"};
// The `.sets` lists name the URL token that a query parameter fills. In the parser `template`
// replaces the value from the URL, while `to` adds to the targets found in the path.
constexpr std::string_view kTemplateSets[] = {"template"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    kApikeyToken,
    {.key = "app", .name = "App ID", .type = ArgType::String, .required = true, .secret = true},
    {.key = "target_email", .name = "Target Email", .type = ArgType::Email},
    {.key = "target_player", .name = "Target Player ID", .type = ArgType::String},
    {.key = "target_segment", .name = "Include Segment", .type = ArgType::String, .prefix = "#"},
    {.key = "target_user", .name = "Target User", .type = ArgType::String, .prefix = "@"},
    targets_arg(kTargetGroup, true),
    {.key = "template", .name = "Template", .type = ArgType::String, .secret = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "no"},
    {.key = "contents", .name = "Enable Contents", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "decode", .name = "Decode Template Args", .type = ArgType::Bool, .default_value = "no"},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "language",
     .name = "Language",
     .type = ArgType::String,
     .default_value = "en",
     .aliases = kLangAlias},
    {.key = "subtitle", .name = "Subtitle", .type = ArgType::String},
    {.key = "template", .type = ArgType::String, .sets = kTemplateSets},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "custom", .name = "Custom Data", .type = ArgType::String, .prefix = ":"},
    {.key = "postback", .name = "Postback Data", .type = ArgType::String, .prefix = "+"},
};
// The request member of each target kind, in the order of OneSignal::targets.
constexpr std::string_view kMembers[] = {"include_player_ids", "include_email_tokens",
                                         "include_external_user_ids", "included_segments"};

// Treats a missing and an empty query value alike, so "?app=" leaves the value from the user part
// of the URL in force instead of blanking it.
std::optional<std::string> raw_decoded(const ParsedUrl& url, std::string_view key) {
  const auto raw = query_value(url, key);
  if (!raw || raw->empty()) return std::nullopt;
  return percent_decode(*raw);
}

// ":" pairs: JSON strings, or with `decode` the JSON document that a "b64:" value encodes.
std::map<std::string, nlohmann::json> onesignal_custom_values(const QueryPairs& pairs,
                                                              bool decode) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [key, value] : decode_pairs(pairs)) {
    // The member starts as the plain string and is replaced only if both the base64 and the JSON
    // step succeed. With `decode` on, "b64:MQ==" becomes the number 1; text that fails either step
    // is sent unchanged, "b64:" included.
    nlohmann::json member = value;
    if (decode && value.starts_with("b64:"))
      if (const auto bytes = base64_decode(std::string_view(value).substr(4))) {
        auto parsed = read_json(*bytes);
        if (!parsed.is_discarded()) member = std::move(parsed);
      }
    out[key] = std::move(member);
  }
  return out;
}

// Postback values stay JSON strings whatever they contain; the `decode` flag reaches only the
// custom values.
std::map<std::string, nlohmann::json> onesignal_postback_values(const QueryPairs& pairs) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [key, value] : decode_pairs(pairs)) out[key] = value;
  return out;
}

// The texts of one chunk as sent: segments and external user ids lose their "#" or "@".
nlohmann::json onesignal_strip_prefix(std::span<const std::string> chunk, bool strip) {
  // The value must start as an array, since `get_ref` throws on a JSON value of another type.
  // Working on the underlying vector lets the code reserve room for the whole chunk before filling
  // it.
  nlohmann::json out = nlohmann::json::array();
  auto& items = out.get_ref<nlohmann::json::array_t&>();
  items.reserve(chunk.size());
  for (const auto& text : chunk)
    items.emplace_back(strip ? std::string_view(text).substr(1) : std::string_view(text));
  return out;
}

std::string debug_map(const std::map<std::string, nlohmann::json>& map) {
  return nlohmann::json(map).dump();
}

}  // namespace onesignal

// Defaulted here and not in the header, because the header sees only the forward declaration of
// `nlohmann::json`, while building and destroying the two maps needs the complete type.
OneSignal::OneSignal() = default;
OneSignal::~OneSignal() = default;

// `constinit` makes the compiler reject this table unless it can be initialised at compile time,
// so other static initialisers can read it without depending on their order.
constinit const ServiceDetails onesignal_details = {
    .id = "onesignal",
    .name = "OneSignal",
    .schemes = onesignal::kSchemes,
    .service_url = "https://onesignal.com/",
    .constructor = construct_service<OneSignal, parse_onesignal_url>,
    .formats = onesignal::kFormats,
    .templates = onesignal::kTemplates,
    .tokens = onesignal::kTokens,
    .params = onesignal::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<OneSignal> parse_onesignal_url(const ParsedUrl& url) {
  std::string app, apikey = percent_decode(url.host);
  std::optional<std::string> template_text;
  // A non-empty password means the form with a template: in "template:app@apikey" the user is the
  // template and the password is the app. Without one, the user part is the app itself, so the
  // same position changes meaning.
  if (url.password && !url.password->empty()) {
    app = percent_decode(*url.password);
    template_text = percent_decode(url.user.value_or(""));
  } else {
    app = percent_decode(url.user.value_or(""));
  }
  OneSignal signal;
  signal.include_image = arg_flag(onesignal_details, url, "image");
  const bool batch = arg_flag(onesignal_details, url, "batch");
  signal.use_contents = arg_flag(onesignal_details, url, "contents");
  const bool decode = arg_flag(onesignal_details, url, "decode");
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  if (const auto raw = query_value(url, "to"); raw && !raw->empty())
    for (auto& item : unique_items_of_text(*raw)) targets.push_back(std::move(item));
  // Query values replace those from the URL before anything is checked, so a URL without a user
  // part still passes when "?app=" supplies the id.
  if (auto v = onesignal::raw_decoded(url, "app")) app = std::move(*v);
  if (auto v = onesignal::raw_decoded(url, "apikey")) apikey = std::move(*v);
  if (auto v = onesignal::raw_decoded(url, "template")) template_text = std::move(*v);
  signal.subtitle = arg_decoded(onesignal_details, url, "subtitle");
  std::optional<std::string> language = onesignal::raw_decoded(url, "language");
  // The alias is read only if `language` is absent or empty; with both given, `language` wins.
  if (!language) language = onesignal::raw_decoded(url, "lang");
  // The pattern needs at least one non-space character, so an empty or blank key stops the parse
  // here. The app id below is held to the same rule.
  const auto key = regex_check(apikey, "\\s*[^\\s]+", "i");
  if (!key)
    return std::unexpected(
        config_error(onesignal_details, "an invalid OneSignal API key was specified"));
  const auto app_id = regex_check(app, "\\s*[^\\s]+", "i");
  if (!app_id)
    return std::unexpected(
        config_error(onesignal_details, "an invalid OneSignal Application ID was specified"));
  signal.apikey = Secret(*key);
  signal.app = Secret(*app_id);
  if (language) {
    // Trimming comes first so that leading blanks don't use up the two characters kept. " EN-us"
    // becomes "en", while "e" is too short and fails the parse.
    const std::string lowered = unicode_lower(trim_text(*language));
    signal.language = std::string(utf8::prefix(lowered, 2));
    if (utf8::count(signal.language) != 2)
      return std::unexpected(
          config_error(onesignal_details, "an invalid OneSignal Language was specified"));
  }
  for (const auto& item : unique_items(targets)) {
    const std::string_view text = trim_text(item);
    // Dropping texts under two characters removes a lone "#" or "@". It also guarantees that
    // `onesignal_strip_prefix` can cut one character and still have a name left.
    if (utf8::count(text) < 2) continue;
    // The prefixes are tested before the e-mail parse, so a text starting with "@" is an external
    // user id even if more of it resembles an address. What matches nothing becomes a player id,
    // so no target is refused as malformed. The prefix stays in the stored text until the request
    // is built.
    if (text.front() == '#') {
      signal.targets[3].emplace_back(text);
    } else if (text.front() == '@') {
      signal.targets[2].emplace_back(text);
    } else if (const auto address = e_mail_parse(text)) {
      signal.targets[1].push_back(address->full_email);
    } else {
      signal.targets[0].emplace_back(text);
    }
  }
  signal.custom = onesignal::onesignal_custom_values(url.colon_pairs, decode);
  signal.postback = onesignal::onesignal_postback_values(url.plus_pairs);
  // An empty template counts as none, which keeps `build_plan` from sending an empty
  // `template_id`.
  if (template_text && !template_text->empty()) signal.template_id = Secret(*template_text);
  // Without batch mode the chunk size is 1, giving each target its own request. With it, 4,500
  // player ids need three requests: 2,000, 2,000 and 500.
  signal.batch_size = batch ? kOnesignalBatchSize : 1;
  return signal;
}

// The credentials are handed over as `Secret` objects and not through `expose()`. All four target
// lists are printed, empty ones too, so the position still tells the kind.
std::string OneSignal::debug() const {
  DebugStruct out("OneSignal");
  out.field("app", app).field("apikey", apikey).raw("template", debug_optional(template_id));
  out.field("subtitle", subtitle).field("language", language).field("include_image", include_image);
  out.field("batch_size", static_cast<std::int64_t>(batch_size))
      .field("use_contents", use_contents);
  std::string lists = "[";
  for (std::size_t i = 0; i < targets.size(); ++i)
    lists += (i ? ", " : "") + debug_list(targets[i]);
  out.raw("targets", lists + "]")
      .raw("custom", onesignal::debug_map(custom))
      .raw("postback", onesignal::debug_map(postback));
  return out.finish();
}

PlanStep OneSignal::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Holds the members that don't depend on the target. The body is only a placeholder here; the
  // real text goes to `json_body` as a separate argument for each request.
  nlohmann::json common = {{"app_id", app.expose()},
                           {"contents", {{language, std::string(BODY_TEXT_PLACEHOLDER)}}},
                           {"content_available", true}};
  // `use_contents` matters only together with a template, whose own text can then stand alone.
  // Without a template the contents are sent even if the flag is off.
  if (template_id) {
    common["template_id"] = template_id->expose();
    if (!use_contents) common.erase("contents");
  }
  if (!custom.empty()) common["custom_data"] = custom;
  if (!postback.empty()) common["data"] = postback;
  // The doubled braces build an object keyed by language, such as {"en": "Title"}; a single pair
  // of braces would give a two-element array.
  if (!message.title.empty()) common["headings"] = {{language, message.title}};
  if (subtitle) common["subtitle"] = {{language, *subtitle}};
  if (include_image) {
    // Each icon is looked up separately and left out if the asset yields no URL, so one can be
    // sent without the other.
    if (auto large = asset_image_url(context.asset, message.notify_type, 1))
      common["large_icon"] = std::move(*large);
    if (auto small = asset_image_url(context.asset, message.notify_type, 0))
      common["small_icon"] = std::move(*small);
  }
  const std::string url = fmt::format("{}/notifications", kOnesignalApiBase);
  std::vector<PlanStep> steps;
  for (std::size_t kind = 0; kind < targets.size(); ++kind) {
    const bool strip = kind >= 2;
    for (const auto& chunk : chunks_of(std::span<const std::string>(targets[kind]), batch_size)) {
      // Each chunk starts from a fresh copy, so the target member of one request can't leak into
      // the next and a request names one kind only.
      nlohmann::json body = common;
      body.emplace(onesignal::kMembers[kind],
                   onesignal::onesignal_strip_prefix(chunk.items, strip));
      OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
      request =
          append_header(std::move(request), "Content-Type", "application/json; charset=utf-8");
      // The REST API key goes as the service documents it, unencoded after "Basic ".
      request = append_header(std::move(request), "Authorization",
                              fmt::format("Basic {}", apikey.expose()));
      request = json_body(std::move(request), body, message.body);
      static constexpr std::uint16_t kAccepted[] = {200, 204};
      steps.push_back(
          labelled_request_step(PlanStep::request(expect_status(std::move(request), kAccepted)),
                                fmt::format("{}[{}]", onesignal::kMembers[kind], chunk.first)));
    }
  }
  // The parser accepts a URL without usable targets, so this is where that case turns into a
  // failure instead of an empty plan.
  if (steps.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("there are no OneSignal targets to notify"));
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
