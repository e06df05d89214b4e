/*
 * Turns a Pushsafer URL into a PushSafer object and a message into form posts. The parser settles
 * the key, targets and optional settings, and build_plan makes one step per target from them.
 * Without images a target gets a single request, judged by check_reply. With images, batch_step
 * sends a few and chain_next reads the reply and calls batch_step again, until the images run out.
 * The two pass along a shared, constant Chain, so what changes between requests travels in the
 * pairs and the start index.
 */
#include "services/push/pushsafer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/pairs.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace pushsafer {

// The words begin with different letters, so one letter is enough in a URL: "h" finds "high" and
// gives 1. Note that "medium" ranks below "normal".
constexpr PrefixEntry<std::int64_t> kPriorityTable[] = {
    {"low", -2}, {"medium", -1}, {"normal", 0}, {"high", 1}, {"emergency", 2},
};
// Row order matters, because an abbreviation takes the first word it begins: "bi" finds "bicycle"
// and gives 6, "do" finds "dog" and gives 16. Moving or inserting a row can change the sound that
// a short form in an existing URL selects.
constexpr PrefixEntry<std::int64_t> kSoundTable[] = {
    {"silent", 0},      {"ahem", 1},          {"applause", 2},
    {"arrow", 3},       {"baby", 4},          {"bell", 5},
    {"bicycle", 6},     {"bike", 6},          {"boing", 7},
    {"buzzer", 8},      {"camera", 9},        {"carhorn", 10},
    {"horn", 10},       {"cashregister", 11}, {"chime", 12},
    {"creakydoor", 13}, {"cuckooclock", 14},  {"cuckoo", 14},
    {"disconnect", 15}, {"dog", 16},          {"doorbell", 17},
    {"fanfare", 18},    {"gunshot", 19},      {"honk", 20},
    {"jawharp", 21},    {"morse", 22},        {"electric", 23},
    {"radiotuner", 24}, {"sirens", 25},       {"militarytrumpets", 26},
    {"military", 26},   {"trumpets", 26},     {"ufo", 27},
    {"whahwhah", 28},   {"whah", 42},         {"goodye", 29},
    {"hello", 30},      {"no", 31},           {"okay", 32},
    {"ok", 32},         {"ooohhhweee", 33},   {"warn", 34},
    {"warning", 34},    {"welcome", 35},      {"yeah", 36},
    {"yes", 37},        {"beep", 38},         {"beep1", 38},
    {"weee", 39},       {"wee", 39},          {"cutinout", 40},
    {"flickglass", 41}, {"laser", 43},        {"windchime", 44},
    {"echo", 45},       {"zipper", 46},       {"hihat", 47},
    {"beep2", 48},      {"beep3", 49},        {"beep4", 50},
    {"alarmarmed", 51}, {"armed", 51},        {"alarmdisarmed", 52},
    {"disarmed", 52},   {"backupready", 53},  {"dooropen", 55},
    {"dopen", 55},      {"doorclosed", 54},   {"dclosed", 54},
    {"windowopen", 57}, {"wopen", 57},        {"windowclosed", 56},
    {"wclosed", 56},    {"lighton", 58},      {"lon", 58},
    {"lightoff", 59},   {"loff", 59},         {"doorbellrang", 60},
};
// Catches a row lost or added by accident. The 78 words cover the 61 numbers 0 to 60, since 17 of
// them are second or third names for a sound, such as "bike" for 6.
static_assert(std::size(kSoundTable) == 78);

constexpr std::string_view sound_word(std::size_t i) { return kSoundTable[i].key; }
// Expands the index pack into one sound_word call per table row, so the word list is built at
// compile time and can't drift from the table.
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> sound_words(std::index_sequence<I...>) {
  return {sound_word(I)...};
}
// Needs static storage, because kParams refers to this array instead of holding the words itself.
constexpr auto kSoundWords = sound_words(std::make_index_sequence<std::size(kSoundTable)>());

constexpr std::string_view kSchemes[] = {"psafer", "psafers"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{privatekey}",
                                           "{schema}://{privatekey}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_device", "target_email"};
constexpr std::string_view kPriorities[] = {"-2", "-1", "0", "1", "2"};
constexpr std::string_view kVibrations[] = {"1", "2", "3"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "privatekey",
     .name = "Private Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "target_device", .name = "Target Device", .type = ArgType::String},
    {.key = "target_email", .name = "Target Email", .type = ArgType::String},
    targets_arg(kTargetGroup),
};
// These lists describe the choices but are not the whole of what the parser takes: it also accepts
// words for priority, numbers for sound and 0 for vibration.
constexpr ArgSpec kParams[] = {
    {.key = "priority", .name = "Priority", .type = ArgType::Choice, .values = kPriorities},
    {.key = "sound", .name = "Sound", .type = ArgType::Choice, .values = kSoundWords},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "vibration", .name = "Vibration", .type = ArgType::Choice, .values = kVibrations},
};

// A number, or the first word that begins with the value; valid only when the table has the
// number. Outer none: absent; inner none: invalid.
std::optional<std::optional<std::int64_t>> choice_lookup(
    std::span<const PrefixEntry<std::int64_t>> table, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // The number is tried first, so "2" is used as it is and the word search runs just for text that
  // isn't a number.
  std::optional<std::int64_t> number = text_to_int(*value);
  if (!number)
    number = prefix_lookup<std::int64_t>(table, trim_text(*value),
                                         {.direction = PrefixDirection::ValueStartsKey});
  // A number typed directly has to appear in the table too: priority "7" parses as a number but
  // matches no row, so it comes back as invalid, just like an unknown word.
  if (!number || std::none_of(table.begin(), table.end(),
                              [&](const auto& row) { return row.value == *number; }))
    return std::optional<std::int64_t>();
  return number;
}

// What the requests to all targets have in common, worked out once in build_plan.
struct Sender {
  std::string url;
  std::string key;
  std::string agent;
};

// The images of one chain and the pairs every request of it starts from.
struct Chain {
  Sender sender;
  // Holds no image keys. chain_next relies on that when it starts a new request from this list.
  PairList base;
  std::vector<std::string> images;
};

// Takes the pairs by value because it adds the private key and then moves the values into the
// form. A caller that needs the pairs afterwards must copy them first, as batch_step does.
OutgoingRequest send_pairs(const Sender& sender, PairList pairs) {
  set_pair(pairs, "k", sender.key);
  OutgoingRequest request = new_request(HttpMethod::Post, sender.url);
  request = append_header(std::move(request), "User-Agent", sender.agent);
  HeaderList form;
  form.reserve(pairs.size());
  for (auto& [key, value] : pairs) form.emplace_back(std::string(key), std::move(value));
  return form_body(std::move(request), form);
}

// An accepted HTTP status is not enough: the body must also be a JSON object whose "status" is
// true or the number 1. Otherwise a text in "error" becomes the failure message.
Result<void> check_reply(const Result<HttpResponse>& sent) {
  static constexpr std::uint16_t kAccepted[] = {200, 204};
  if (auto ok = check_status(sent, kAccepted); !ok) return ok;
  const auto answer = response_json(*sent);
  if (answer && answer->is_object()) {
    const auto status = answer->find("status");
    // The type is tested before get is called, because nlohmann::json throws on a mismatched type.
    // A "status" given as the string "1" does not count as success.
    if (status != answer->end() && ((status->is_boolean() && status->get<bool>()) ||
                                    (status->is_number() && status->get<double>() == 1)))
      return {};
    if (const auto error = answer->find("error"); error != answer->end() && error->is_string())
      return std::unexpected(
          NotifyError::service(fmt::format("Pushsafer: {}", error->get<std::string>())));
  }
  // Reached when the body isn't a JSON object, or when it reports no success and has no "error"
  // string.
  return std::unexpected(NotifyError::service("Pushsafer: Unknown"));
}

// Declared ahead because batch_step and chain_next refer to each other.
PlanStep batch_step(std::shared_ptr<const Chain> chain, PairList pairs, std::size_t start);

// After each post of a chain: the next batch goes out whatever became of this one; a failure is
// kept in the list so the target still fails.
PlanStep chain_next(std::shared_ptr<const Chain> chain, const PairList& sent_pairs,
                    std::size_t next, Result<HttpResponse> sent) {
  const auto checked = check_reply(sent);
  // Starts again from the base pairs so that images already sent don't come along. With four
  // images the second request has just "p"; reusing the earlier pairs would repeat the old "p2"
  // and "p3".
  PairList pairs = chain->base;
  if (checked) {
    // The title and text have arrived with an earlier request, so later ones carry just dots
    // beside their images.
    set_pair(pairs, "t", "...");
    set_pair(pairs, "m", "...");
  } else {
    // The failed request's title and text are carried over, so the next batch tries to deliver
    // them again. If that request already had the dots, the dots are kept.
    for (const auto& [key, value] : sent_pairs)
      if (key == "t" || key == "m") set_pair(pairs, key, value);
  }
  PlanStep rest = batch_step(std::move(chain), std::move(pairs), next);
  if (checked) return rest;
  // The recorded failure and the remaining batches are joined in one step, so going on with the
  // chain doesn't hide the error.
  std::vector<PlanStep> both;
  both.push_back(PlanStep::failed(checked.error()));
  both.push_back(std::move(rest));
  return PlanStep::all(std::move(both));
}

PlanStep batch_step(std::shared_ptr<const Chain> chain, PairList pairs, std::size_t start) {
  // Ends the chain. chain_next calls this function even after the last batch, and the start index
  // then equals the number of images.
  if (start >= chain->images.size()) return PlanStep::done();
  static constexpr std::string_view kImageKeys[] = {"p", "p2", "p3"};
  // Seven images go out as batches of 3, 3 and 1, starting at 0, 3 and 6.
  const std::size_t count = std::min<std::size_t>(3, chain->images.size() - start);
  for (std::size_t i = 0; i < count; ++i) set_pair(pairs, kImageKeys[i], chain->images[start + i]);
  // Copied before the pairs are moved into the request, because chain_next may need their title
  // and text after a failure. The copy is made before send_pairs adds the private key, so the
  // callback doesn't hold the key in this list.
  PairList sent_pairs = pairs;
  OutgoingRequest request = send_pairs(chain->sender, std::move(pairs));
  // The callback runs after this function has returned, so it owns what it uses: a share of the
  // chain, the copied pairs and the next start index. It is mutable so that the chain can be moved
  // out.
  return PlanStep::request(std::move(request),
                           [chain, sent_pairs = std::move(sent_pairs),
                            next = start + count](Result<HttpResponse> sent) mutable {
                             return chain_next(std::move(chain), sent_pairs, next, std::move(sent));
                           });
}

}  // namespace pushsafer

// constinit makes the compiler reject an initializer that isn't constant, so this object is ready
// before any dynamic initialization in other files could read it.
constinit const ServiceDetails pushsafer_details = {
    .throttle = std::chrono::milliseconds(1200),
    .id = "pushsafer",
    .name = "Pushsafer",
    .schemes = pushsafer::kSchemes,
    .service_url = "https://www.pushsafer.com/",
    .constructor = construct_service<PushSafer, parse_pushsafer_url>,
    .formats = pushsafer::kFormats,
    .templates = pushsafer::kTemplates,
    .tokens = pushsafer::kTokens,
    .params = pushsafer::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

// Settings are checked before the key, in the order priority, sound, vibration, so a URL with
// several mistakes reports the first of these. Targets from the path and from "to" are added
// together, not replaced.
Result<PushSafer> parse_pushsafer_url(const ParsedUrl& url) {
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  if (const auto raw = query_value(url, "to"); raw && !raw->empty())
    for (auto& item : unique_items_of_text(*raw)) targets.push_back(std::move(item));
  const std::string key = percent_decode(url.host);
  PushSafer safer;
  const auto priority = pushsafer::choice_lookup(pushsafer::kPriorityTable,
                                                 arg_decoded(pushsafer_details, url, "priority"));
  // The outer optional says the argument was given, the inner one that it was understood. Given
  // but not understood rejects the URL, while an absent argument leaves the field unset.
  if (priority && !*priority)
    return std::unexpected(
        config_error(pushsafer_details, "an invalid PushSafer priority was specified"));
  const auto sound = pushsafer::choice_lookup(pushsafer::kSoundTable,
                                              arg_decoded(pushsafer_details, url, "sound"));
  if (sound && !*sound)
    return std::unexpected(
        config_error(pushsafer_details, "an invalid PushSafer sound was specified"));
  if (const auto text = arg_decoded(pushsafer_details, url, "vibration")) {
    const auto number = text_to_int(*text);
    if (!number || *number < 0 || *number > 3)
      return std::unexpected(
          config_error(pushsafer_details, "an invalid PushSafer vibration was specified"));
    safer.vibration = *number;
  }
  // Requires at least one character that isn't white space, so an empty or blank host is rejected.
  const auto checked = regex_check(key, "\\s*[^\\s]+", "i");
  if (!checked)
    return std::unexpected(
        config_error(pushsafer_details, "an invalid PushSafer Private Key was specified"));
  safer.privatekey = Secret(*checked);
  safer.targets = unique_items(targets);
  // Keeps the list from being empty; without an entry here build_plan would make no request at
  // all.
  if (safer.targets.empty()) safer.targets.emplace_back("a");
  safer.secure = url.secure;
  // The inner value is known to be present here, since the invalid case returned above.
  if (priority) safer.priority = *priority;
  if (sound) safer.sound = *sound;
  return safer;
}

std::string PushSafer::debug() const {
  DebugStruct out("PushSafer");
  out.field("secure", secure).field("privatekey", privatekey).raw("targets", debug_list(targets));
  out.raw("sound", debug_optional(sound)).raw("vibration", debug_optional(vibration));
  return out.finish();
}

PlanStep PushSafer::build_plan(const PreparedMessage& message, const SendContext& context) const {
  std::vector<std::string> images;
  // Attachments of other types are left out without an error. If none is an image, the message
  // goes out as a plain post.
  for (const auto& attachment : message.attachments)
    if (attachment.mime.size() >= 6 && attachment.mime.starts_with("image/"))
      images.push_back(
          fmt::format("data:{};base64,{}", attachment.mime, base64_encode(attachment.bytes())));
  // The scheme follows the URL's secure flag, so a non-secure URL posts over plain http.
  const pushsafer::Sender sender{
      fmt::format("{}://{}/api", secure ? "https" : "http", kPushsaferHost), privatekey.expose(),
      context.asset.app_id};
  const auto shared_images = std::make_shared<const std::vector<std::string>>(std::move(images));
  std::vector<PlanStep> steps;
  steps.reserve(targets.size());
  for (const auto& target : targets) {
    // The colour is picked with the notification type as an index, so the order of html_colors has
    // to match the order of that enum.
    PairList pairs = {{"t", message.title},
                      {"m", message.body},
                      {"i", "25"},
                      {"c", context.asset.html_colors[static_cast<int>(message.notify_type)]},
                      {"d", target}};
    // Unset options add no field. A value of 0 is still sent, because the test is on the optional
    // and not on the number.
    if (sound) set_pair(pairs, "s", fmt::format("{}", *sound));
    if (vibration) set_pair(pairs, "v", fmt::format("{}", *vibration));
    // A priority the URL asks for is carried, as the service's own priority field.
    if (priority) set_pair(pairs, "pr", fmt::format("{}", *priority));
    if (shared_images->empty()) {
      PlanStep step = PlanStep::request(
          pushsafer::send_pairs(sender, std::move(pairs)),
          [](Result<HttpResponse> sent) { return step_from_result(pushsafer::check_reply(sent)); });
      steps.push_back(labelled_request_step(std::move(step), target));
    } else {
      // The pairs are copied into the chain as its base before they are moved into the first batch
      // below; swapping the two would leave the base empty. Each target has its own chain, so a
      // failure for one doesn't change the text sent to another.
      auto chain =
          std::make_shared<const pushsafer::Chain>(pushsafer::Chain{sender, pairs, *shared_images});
      steps.push_back(labelled_request_step(
          pushsafer::batch_step(std::move(chain), std::move(pairs), 0), target));
    }
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
