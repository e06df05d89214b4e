/*
 * Turns an smsc URL into an Smsc object, and that object into one POST that covers its targets
 * together. The parser gathers target texts, reads the options and refuses a missing login or
 * password, while an empty target list passes through it and is reported by build_plan. The plan
 * pairs its request with handle_smsc_response, which judges the reply body as well as the status.
 */
#include "services/sms/smsc.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"
#include "services/common/url_parts.hpp"
#include "services/sms/sms.hpp"

namespace tidewing::services {

namespace smsc {

constexpr std::string_view kSchemes[] = {"smsc"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{user}:{password}@{targets}"};
constexpr std::array<ArgSpec, 4> kTokens = {{
    kPasswordToken,
    kTargetPhoneToken,
    kTargetsToken,
    {.key = "user", .name = "Login", .type = ArgType::String, .required = true},
}};
constexpr std::array<ArgSpec, 3> kParams = {{
    {.key = "sender", .name = "Sender ID", .type = ArgType::String},
    kToTargetsParam,
    {.key = "translit", .name = "Transliterate", .type = ArgType::Bool, .default_value = "no"},
}};

constexpr std::uint16_t kReplyStatuses[] = {200};

}  // namespace smsc

constinit const ServiceDetails smsc_details = {
    .id = "smsc",
    .name = "SMSC",
    .schemes = smsc::kSchemes,
    .service_url = "https://smsc.ru/",
    .constructor = construct_service<Smsc, parse_smsc_url>,
    .formats = smsc::kFormats,
    .templates = smsc::kTemplates,
    .tokens = smsc::kTokens,
    .params = smsc::kParams,
    .title_maxlen = 0,
    .body_maxlen = 160,
    .attachments = true,
};

Result<Smsc> parse_smsc_url(const ParsedUrl& url) {
  // The template puts the targets straight after the "@", so the host is the first target text and
  // the path items follow it. The address of the service is a constant and is not taken from the
  // URL.
  std::vector<std::string> texts;
  texts.push_back(url_host(url));
  for (auto& item : url_path_items(url)) texts.push_back(std::move(item));
  append_to_phone_list(texts, url, false);
  const auto sender = query_value_decoded(url, "sender");
  Smsc smsc;
  smsc.translit = arg_flag(smsc_details, url, "translit");
  smsc.user = url_user(url);
  if (smsc.user.empty())
    return std::unexpected(config_error(smsc_details, "an SMSC login must be specified"));
  const std::string password = url_password(url);
  if (password.empty())
    return std::unexpected(config_error(smsc_details, "an SMSC password must be specified"));
  smsc.password = password;
  // Without a sender in the query the field stays unset, but a sender that is present and blank is
  // an error, so a mistyped option does not quietly send without one.
  if (sender) {
    smsc.sender = non_blank(*sender);
    if (!smsc.sender)
      return std::unexpected(config_error(smsc_details, "the SMSC sender ID specified is invalid"));
  }
  smsc.targets = valid_phone_digits(texts, 10);
  return smsc;
}

std::string Smsc::debug() const {
  DebugStruct out("Smsc");
  out.field("user", user)
      .field("password", password)
      .field("sender", sender)
      .field("translit", translit)
      .raw("targets", debug_list(targets));
  return out.finish();
}

// Failures from gateway_reply pass through unchanged. An accepted answer with no parsed reply, or
// with no "error_code" in it, counts as sent, so the key alone marks a refusal. For example,
// {"error_code": 5} without "error" gives "SMSC error 5: Unknown error."
PlanStep handle_smsc_response(Result<HttpResponse> sent) {
  const auto answer = gateway_reply(std::move(sent), smsc::kReplyStatuses);
  if (!answer) return PlanStep::failed(answer.error());
  const auto& reply = *answer;
  if (!reply) return PlanStep::done();
  const auto code = reply->find("error_code");
  if (code == reply->end()) return PlanStep::done();
  const auto error = reply->find("error");
  return PlanStep::failed(NotifyError::service(fmt::format(
      "SMSC error {}: {}", json_to_string(*code, {}),
      error == reply->end() ? std::string("Unknown error.") : json_to_string(*error, {}))));
}

PlanStep Smsc::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty()) return no_valid_targets_step(smsc_details, NoTargetError::Config);
  HeaderList fields = {{"login", user},
                       {"psw", password.expose()},
                       {"phones", fmt::format("{}", fmt::join(targets, ","))},
                       {"fmt", "3"}};
  if (sender) fields.emplace_back("sender", *sender);
  if (translit) fields.emplace_back("translit", "1");
  fields.emplace_back("mes", message.body);
  OutgoingRequest request =
      new_request(HttpMethod::Post, std::string(kSmscApiBase) + "/sys/send.php");
  // Both body forms are built from the same field list, so a field added above this point reaches
  // the plain form and the multipart form alike; "mms" goes into the multipart one alone.
  if (message.attachments.empty()) {
    request = form_body(std::move(request), fields);
  } else {
    fields.emplace_back("mms", "1");
    MultipartForm form;
    // The boundary separates the parts and must not occur inside their data, hence a random text
    // for each form.
    form.boundary = context.env->random_text(16);
    for (const auto& [name, value] : fields)
      form = add_form_part(std::move(form), name, std::nullopt, std::nullopt, value);
    // Part names count from zero, so two attachments become "mes0" and "mes1" beside the message
    // text in "mes". An attachment without a name still gets a file name.
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const Attachment& attachment = message.attachments[i];
      form =
          add_form_part(std::move(form), fmt::format("mes{}", i),
                        attachment.name.empty() ? std::string("attachment.dat") : attachment.name,
                        attachment.mime, attachment.data);
    }
    request = multipart_body(std::move(request), std::move(form));
  }
  return PlanStep::request(std::move(request), handle_smsc_response);
}

}  // namespace tidewing::services
