#include "services/sms/africastalking.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <set>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace africastalking {

constexpr std::string_view kSchemes[] = {"atalk"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{appuser}@{apikey}/{targets}"};
constexpr std::array<ArgSpec, 4> kTokens = {{
    apikey_token("^[A-Z0-9_-]+$"),
    {.key = "appuser",
     .name = "App User Name",
     .type = ArgType::String,
     .required = true,
     .pattern = "^[A-Z0-9_-]+$"},
    {.key = "target_phone", .name = "Target Phone", .type = ArgType::String},
    kTargetsToken,
}};
constexpr std::string_view kModes[] = {"bulksms", "premium", "sandbox"};
// Passing the key as an argument fills the apikey token, which leaves the host part of the URL
// free for a phone number.
constexpr std::string_view kSetsKey[] = {"apikey"};
constexpr std::array<ArgSpec, 5> kParams = {{
    {.key = "apikey", .type = ArgType::String, .sets = kSetsKey},
    kBatchParam,
    {.key = "from", .name = "From", .type = ArgType::String, .default_value = "AFRICASTKNG"},
    {.key = "mode",
     .name = "SMS Mode",
     .type = ArgType::Choice,
     .default_value = "bulksms",
     .values = kModes},
    kToTargetsParam,
}};
// Rows pair with kModes by position: the parser uses the index of the matched mode to pick the URL
// here, so a mode added or moved in one array needs the same change in the other.
constexpr std::string_view kModeUrls[] = {kAfricasTalkingBulkUrl, kAfricasTalkingPremiumUrl,
                                          kAfricasTalkingSandboxUrl};

// Drops the leading run of "+" and zeros, so "+254711" and "00254711" both become "254711". A text
// made only of those characters gives an empty key.
std::string requested_key(std::string_view number) {
  const std::size_t start = number.find_first_not_of("+0");
  return start == std::string_view::npos ? std::string() : std::string(number.substr(start));
}

// Accepts the number as a JSON string or as a JSON number, which dump() writes out as digits. Only
// ASCII letters and digits are kept before the leading zeros go, so "+254 711" becomes "254711",
// comparable with requested_key. A missing or null number gives an empty key.
std::string reported_key(const nlohmann::json& recipient) {
  std::string text;
  if (const auto number = recipient.find("number"); number != recipient.end() && !number->is_null())
    text = number->is_string() ? number->get<std::string>() : number->dump();
  std::string key;
  for (const char c : text)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      key.push_back(c);
  const std::size_t start = key.find_first_not_of('0');
  return start == std::string::npos ? std::string() : key.substr(start);
}

// The code may come as an integer or as text holding one. A missing code, another JSON type or
// text that is no integer leaves the value unset and counts as not accepted.
bool accepted_status(const nlohmann::json& recipient) {
  const auto code = recipient.find("statusCode");
  if (code == recipient.end()) return false;
  std::optional<std::int64_t> value;
  if (code->is_number_integer()) value = code->get<std::int64_t>();
  if (code->is_string()) value = text_to_int(code->get<std::string>());
  return value && (*value == 100 || *value == 101 || *value == 102);
}

}  // namespace africastalking

// constinit makes the compiler insist on constant initialisation, so this entry is ready before
// dynamic initialisers in other source files can run.
constinit const ServiceDetails africastalking_details = {
    .id = "africastalking",
    .name = "Africas Talking",
    .schemes = africastalking::kSchemes,
    .service_url = "https://africastalking.com/",
    .constructor = construct_service<AfricasTalking, parse_africastalking_url>,
    .formats = africastalking::kFormats,
    .templates = africastalking::kTemplates,
    .tokens = africastalking::kTokens,
    .params = africastalking::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

// The host has two readings: it is the API key, unless the apikey argument supplies that, in which
// case the host is the first target. Path items and the numbers from to_targets follow in that
// order.
Result<AfricasTalking> parse_africastalking_url(const ParsedUrl& url) {
  AfricasTalking service;
  const std::string appuser = url_user(url);
  std::vector<std::string> texts;
  std::string apikey;
  if (auto value = arg_decoded(africastalking_details, url, "apikey")) {
    apikey = std::move(*value);
    texts.push_back(url_host(url));
  } else {
    apikey = url_host(url);
  }
  for (auto& item : url_path_items(url)) texts.push_back(std::move(item));
  for (auto& number : to_targets(url)) texts.push_back(std::move(number));
  const auto from = arg_decoded(africastalking_details, url, "from");
  const auto mode = arg_decoded(africastalking_details, url, "mode");
  service.batch = arg_flag_or_false(africastalking_details, url, "batch");
  auto checked_user = regex_check(appuser, "^[A-Z0-9_-]+$", "i");
  if (!checked_user)
    return std::unexpected(
        config_error(africastalking_details, "the Africas Talking appuser specified is invalid"));
  auto checked_key = regex_check(apikey, "^[A-Z0-9_-]+$", "i");
  if (!checked_key)
    return std::unexpected(
        config_error(africastalking_details, "the Africas Talking apikey specified is invalid"));
  if (mode) {
    // A mode may be shortened, as the first row that begins with the given word wins: "s" selects
    // "sandbox" and "PREM" selects "premium". Without a mode the url keeps the bulk default of the
    // class.
    const std::string word = utf8::to_ascii_lower(*mode);
    std::size_t row = std::size(africastalking::kModes);
    for (std::size_t i = 0; i < std::size(africastalking::kModes); ++i)
      if (africastalking::kModes[i].starts_with(word)) {
        row = i;
        break;
      }
    if (row == std::size(africastalking::kModes))
      return std::unexpected(
          config_error(africastalking_details, "the Africas Talking mode specified is invalid"));
    service.url = africastalking::kModeUrls[row];
  }
  // The views point into texts, so texts must stay alive and unchanged until the split has
  // returned.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  service.targets = split_phone_text(views, false);
  service.sender = from.value_or("AFRICASTKNG");
  service.appuser = std::move(*checked_user);
  service.apikey = std::move(*checked_key);
  return service;
}

std::string AfricasTalking::debug() const {
  DebugStruct out("AfricasTalking");
  out.field("appuser", appuser)
      .field("apikey", apikey)
      .field("sender", sender)
      .field("batch", batch)
      .field("url", url)
      .raw("targets", debug_list(targets));
  return out.finish();
}

// A transport error or an unsuccessful status fails the step before the body is looked at.
// Otherwise the recipient report decides for the chunk as a whole.
PlanStep handle_africastalking_response(const std::vector<std::string>& chunk,
                                        Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  if (auto ok = check_success(*sent); !ok) return PlanStep::failed(std::move(ok.error()));
  const auto reply = response_json(*sent);
  const nlohmann::json* recipients = nullptr;
  if (reply && reply->is_object()) {
    const auto data = reply->find("SMSMessageData");
    if (data != reply->end() && data->is_object()) {
      const auto list = data->find("Recipients");
      if (list != data->end() && list->is_array()) recipients = &*list;
    }
  }
  // An answer that succeeded but holds no readable recipient list gives nothing to compare, so its
  // status alone counts as delivery.
  if (!recipients) return PlanStep::done();
  // keys, chunk and accepted run in parallel: index i means the same number in all three.
  std::vector<std::string> keys;
  for (const auto& number : chunk) keys.push_back(africastalking::requested_key(number));
  std::set<std::string> reported;
  std::vector<std::string> accepted_keys;
  for (const auto& recipient : *recipients) {
    if (!recipient.is_object()) continue;
    std::string key = africastalking::reported_key(recipient);
    // Keys are recorded whatever their status, so a number that was reported as rejected can't be
    // marked accepted later by a looser match. The insert copies the key, which is why it comes
    // before the move.
    reported.insert(key);
    if (africastalking::accepted_status(recipient)) accepted_keys.push_back(std::move(key));
  }
  std::vector<bool> accepted(chunk.size(), false);
  for (const auto& key : accepted_keys) {
    bool exact = false;
    // The loop doesn't stop at the first hit, so a number listed twice in the chunk is marked in
    // both places.
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) accepted[i] = exact = true;
    if (exact) continue;
    // A number written without its country code matches by its end, when only one does.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (reported.contains(keys[i])) continue;
      // A requested "0711000111" has the key "711000111" and a reported "+254711000111" the key
      // "254711000111"; the second ends with the first, so they match. The test runs both ways
      // because either side may lack the country code.
      if (keys[i].ends_with(key) || key.ends_with(keys[i])) candidates.push_back(i);
    }
    if (candidates.size() == 1) accepted[candidates.front()] = true;
  }
  // One number left unmarked fails the whole chunk, even if the others were accepted.
  if (std::find(accepted.begin(), accepted.end(), false) != accepted.end())
    return PlanStep::failed(NotifyError::service("one or more recipients were rejected"));
  return PlanStep::done();
}

PlanStep AfricasTalking::build_plan(const PreparedMessage& message,
                                    const SendContext& context) const {
  if (targets.empty())
    return no_valid_targets_step(africastalking_details, NoTargetError::InvalidMessage);
  std::vector<PlanStep> steps;
  // In the range expression batch is still the member flag, while in the loop body the name means
  // the current chunk. With the flag set, 120 numbers give requests of 50, 50 and 20; without it,
  // 120 requests.
  for (const auto batch : target_batches(targets, batch ? 50 : 1)) {
    const std::string joined = fmt::format("{}", fmt::join(batch, ","));
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request =
        append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
    request = append_header(std::move(request), "Accept", "application/json");
    request = append_header(std::move(request), "apiKey", apikey.expose());
    request = form_body(
        std::move(request),
        {{"username", appuser}, {"to", joined}, {"from", sender}, {"message", message.body}});
    // The callback runs after this iteration has ended, so it owns a copy of the numbers.
    std::vector<std::string> chunk(batch.begin(), batch.end());
    steps.push_back(labelled_request_step(
        PlanStep::request(std::move(request),
                          [chunk = std::move(chunk)](Result<HttpResponse> sent) {
                            return handle_africastalking_response(chunk, std::move(sent));
                          }),
        joined));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
