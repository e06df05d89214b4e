/*
 * Sends an SMS to each target through a chain of GET requests, where the next one is planned only
 * once the answer to the one before is in. build_plan packs the message and the account into one
 * shared, read-only SendData and starts voipms_sms_request at index 0. Its continuation,
 * handle_voipms_response, lets voipms_answer judge the reply, records a success in the delivery
 * memory and moves on to the next index, whether or not this target failed. Parsing reduces the
 * sender and the targets to ten digits, the form in which they are sent.
 */
#include "services/sms/voipms.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/prepared.hpp"
#include "core/store.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/statuses.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace voipms {

constexpr std::string_view kLogTarget = "tidewing::services::voipms";
constexpr std::string_view kSchemes[] = {"voipms"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{password}:{email}/{from_phone}/{targets}"};
constexpr std::array<ArgSpec, 5> kTokens = {{
    {.key = "email", .name = "User Email", .type = ArgType::Email, .required = true},
    kFromPhoneToken,
    kPasswordToken,
    kTargetPhoneToken,
    kTargetsToken,
}};
constexpr std::array<ArgSpec, 2> kParams = {{
    kFromSetsFromPhone,
    kToTargetsParam,
}};

// A number written without a country code counts as North American; any code other than 1 does
// not.
bool north_american(const PhoneNumber& number) {
  return number.country.empty() || number.country == "1";
}

// Drops the country code, so call it only after north_american has accepted the number; otherwise
// a foreign code would vanish unnoticed. Both +1 555 123 4567 and 555 123 4567 become 5551234567.
std::string ten_digits(const PhoneNumber& number) { return number.area + number.line; }

// What every request of one notification shares.
struct SendData {
  std::string email;
  Secret password;
  std::string source;
  std::string body;
  std::string user_agent;
  std::vector<std::string> targets;
  DeliveryMemoryHandle memory;
  std::size_t piece = 0;

  // The piece index is part of the id because a long message may go out in several pieces: piece 1
  // to 5551234567 is voipms:1:5551234567. Without it, piece 1 would look delivered as soon as
  // piece 0 was.
  std::string delivery_id(std::size_t index) const {
    return fmt::format("voipms:{}:{}", piece, targets[index]);
  }
};

// Declared ahead because this function and handle_voipms_response call each other.
PlanStep voipms_sms_request(std::shared_ptr<const SendData> data, std::size_t index);

PlanStep handle_voipms_response(std::shared_ptr<const SendData> data, std::size_t index,
                                Result<HttpResponse> sent) {
  Result<void> outcome = voipms_answer(std::move(sent));
  // Only a success is recorded, so a failed target is tried again by a later attempt. This has to
  // come before outcome is moved into the step below.
  if (outcome) record_delivery(data->memory, data->delivery_id(index));
  std::vector<PlanStep> steps;
  steps.push_back(
      labelled_request_step(step_from_result(std::move(outcome)), data->targets[index]));
  steps.push_back(voipms_sms_request(data, index + 1));
  return PlanStep::all(std::move(steps));
}

// Each call plans a single target, and an index past the last one ends the chain.
PlanStep voipms_sms_request(std::shared_ptr<const SendData> data, std::size_t index) {
  if (index >= data->targets.size()) return PlanStep::done();
  // A target an earlier attempt delivered is passed over; the chain goes on with the next.
  if (delivery_recorded(data->memory, data->delivery_id(index))) {
    std::vector<PlanStep> steps;
    steps.push_back(labelled_request_step(PlanStep::done(), data->targets[index]));
    steps.push_back(voipms_sms_request(data, index + 1));
    return PlanStep::all(std::move(steps));
  }
  OutgoingRequest request =
      new_request(HttpMethod::Get, std::string(kVoipmsApiBase) + "/api/v1/rest.php");
  request = append_header(std::move(request), "User-Agent", data->user_agent);
  request = append_header(std::move(request), "Content-Type", "application/x-www-form-urlencoded");
  request = add_query(std::move(request), {{"api_username", data->email},
                                           {"api_password", data->password.expose()},
                                           {"did", data->source},
                                           {"message", data->body},
                                           {"method", "sendSMS"},
                                           {"dst", data->targets[index]}});
  // The lambda holds its own share of data, which keeps the message and the targets alive until
  // the answer arrives, long after build_plan has returned.
  return PlanStep::request(std::move(request), [data, index](Result<HttpResponse> sent) {
    return handle_voipms_response(data, index, std::move(sent));
  });
}

}  // namespace voipms

constinit const ServiceDetails voipms_details = {
    .id = "voipms",
    .name = "VoIPms",
    .schemes = voipms::kSchemes,
    .service_url = "https://voip.ms/",
    .constructor = construct_service<Voipms, parse_voipms_url>,
    .formats = voipms::kFormats,
    .templates = voipms::kTemplates,
    .tokens = voipms::kTokens,
    .params = voipms::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
};

Result<Voipms> parse_voipms_url(const ParsedUrl& url) {
  std::vector<std::string> items = url_path_items(url);
  std::optional<std::string> sender = query_value_decoded(url, "from");
  // Without a from parameter the first path item is the sender and is removed so that it does not
  // become a target too. The to numbers are appended only afterwards, or one of them could be
  // taken for the sender when the path is empty.
  if (!sender) sender = take_front(items);
  const std::string email_text = url_password(url) + "@" + url_host(url);
  append_to_phone_list(items, url, false);
  if (!url.user)
    return std::unexpected(config_error(voipms_details, "password has to be specified"));
  const auto email = e_mail_parse(email_text);
  if (!email)
    return std::unexpected(
        config_error(voipms_details, "an invalid VoIPms user email was specified"));
  std::optional<PhoneNumber> source;
  if (sender) source = phone_number_check(*sender, 10);
  if (!source)
    return std::unexpected(
        config_error(voipms_details, "an invalid VoIPms source phone # was specified"));
  if (!voipms::north_american(*source))
    return std::unexpected(config_error(voipms_details, "VoIPms only supports +1 country code"));
  Voipms voipms;
  voipms.email = email->full_email;
  voipms.password = url_user(url);
  voipms.source = voipms::ten_digits(*source);
  // Only a URL that names no target at all sends to its own number. If targets are named but none
  // is usable, the list stays empty and build_plan refuses to send.
  if (items.empty()) {
    voipms.targets.push_back(voipms.source);
    return voipms;
  }
  const std::vector<std::string_view> views(items.begin(), items.end());
  for (const auto& text : split_phone_text(views, false)) {
    const auto number = phone_number_check(text, 10);
    if (!number) {
      std::string warning = fmt::format("VoIPms: dropped invalid phone number {}", text);
      log::warn(voipms::kLogTarget, "{}", warning);
      warning_push(std::move(warning));
      continue;
    }
    if (!voipms::north_american(*number)) continue;
    voipms.targets.push_back(voipms::ten_digits(*number));
  }
  return voipms;
}

std::string Voipms::debug() const {
  DebugStruct out("Voipms");
  out.field("email", email)
      .field("password", password)
      .field("source", source)
      .raw("targets", debug_list(targets));
  return out.finish();
}

Result<void> voipms_answer(Result<HttpResponse> sent) {
  // Comes before the dereference below, since sent may hold an error instead of a response.
  if (auto ok = check_status(sent, kStatusOk); !ok) return std::unexpected(ok.error());
  const HttpResponse& response = *sent;
  const auto reply = response_json(response);
  if (!reply)
    return std::unexpected(NotifyError::service("VoIPms returned an unreadable response"));
  // A reply of JSON null counts as delivered; any other reply must be an object with a status.
  if (reply->is_null()) return {};
  if (!reply->is_object())
    return std::unexpected(NotifyError::service("VoIPms response is not an object"));
  const auto status = reply->find("status");
  if (status == reply->end())
    return std::unexpected(NotifyError::service("VoIPms response has no status"));
  // The HTTP status alone does not prove delivery: the status in the reply must also be the string
  // "success". Anything else becomes an error carrying that status and the reply's message, or
  // "null" when there is none.
  if (status->is_string() && status->get<std::string>() == "success") return {};
  const auto text = reply->find("message");
  return std::unexpected(NotifyError::service(
      fmt::format("VoIPms error: {}: {}", json_to_string(*status, {}),
                  text == reply->end() ? std::string("null") : json_to_string(*text, {}))));
}

PlanStep Voipms::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty()) return no_valid_targets_step(voipms_details, NoTargetError::Config);
  // The values are given by position, so they must follow the order of the SendData fields; email,
  // source, body and user agent are all strings, and a swap among them would still compile.
  auto data = std::make_shared<const voipms::SendData>(
      voipms::SendData{email, password, source, message.body, context.asset.app_id, targets,
                       context.delivery_memory, message.piece_index});
  return voipms::voipms_sms_request(std::move(data), 0);
}

}  // namespace tidewing::services
