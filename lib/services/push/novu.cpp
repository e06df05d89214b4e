/*
 * Turns a novu URL into workflow triggers sent to subscribers in batches. parse_novu_url fills a
 * Novu object with the key, workflow, API base and subscriber labels, and makes one JSON recipient
 * per label. build_plan puts title, body and type into one payload, slices the labels into batches
 * and finds the recipients of each slice by index. handle_novu_response then judges each answer by
 * its HTTP status and by the acknowledgement in its JSON.
 */
#include "services/push/novu.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/notify_type.hpp"
#include "core/pairs.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/push/recipients.hpp"

namespace tidewing::services {

namespace novu {

constexpr std::string_view kSchemes[] = {"novu"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"novu://{api_key}/{workflow_id}/{targets}"};
constexpr std::string_view kRegions[] = {"us", "eu"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    kPlatformApiKeyRow,
    {.key = "targets",
     .name = "Subscribers",
     .type = ArgType::List,
     .required = true,
     .delim = "/",
     .note = "subscriber id, e-mail or `+phone`"},
    {.key = "workflow_id", .name = "Workflow ID", .type = ArgType::String, .required = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "host",
     .name = "API Host",
     .type = ArgType::String,
     .note =
         "self-hosted API, `host[:port][/path]` or a full `http(s)://` URL; wins over `region`"},
    {.key = "region",
     .name = "Region",
     .type = ArgType::Choice,
     .default_value = "us",
     .values = kRegions},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "transaction", .name = "Transaction ID", .type = ArgType::String},
    {.key = "payload", .name = "Payload Extras", .type = ArgType::String, .prefix = ":"},
    kPlatformHeaderRow,
};

constexpr RecipientMembers kRecipientMembers = {
    .id_key = "subscriberId", .email_key = "email", .phone_key = "phone"};

// A successful status is enough unless the answer says otherwise: a body that is not JSON, lacks
// "acknowledged" or holds a non-boolean there still counts as done. An explicit false fails the
// step, whether it stands at the top level or under "data"; the top level is looked at first.
PlanStep handle_novu_response(Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(sent.error());
  if (auto ok = check_success(*sent, {}); !ok) return PlanStep::failed(ok.error());
  const auto answer = response_json(*sent);
  if (!answer) return PlanStep::done();
  const nlohmann::json* ack = nullptr;
  // answer is const, and operator[] on a const json must not be given a missing key, so contains()
  // has to come first.
  if (answer->is_object() && answer->contains("acknowledged"))
    ack = &(*answer)["acknowledged"];
  else if (const auto pointer = nlohmann::json::json_pointer("/data/acknowledged");
           answer->contains(pointer))
    ack = &answer->at(pointer);
  if (ack && ack->is_boolean() && !ack->get<bool>())
    return PlanStep::failed(NotifyError::service("Novu did not acknowledge the trigger"));
  return PlanStep::done();
}

}  // namespace novu

// Defined here because the header has just the forward declaration of nlohmann::json, and
// destroying the vector "to" needs the complete type.
Novu::Novu() = default;
Novu::~Novu() = default;

constinit const ServiceDetails novu_details = {
    .id = "novu",
    .name = "Novu",
    .schemes = novu::kSchemes,
    .service_url = "https://novu.co/",
    .constructor = construct_service<Novu, parse_novu_url>,
    .formats = novu::kFormats,
    .templates = novu::kTemplates,
    .tokens = novu::kTokens,
    .params = novu::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<Novu> parse_novu_url(const ParsedUrl& url) {
  auto address = parse_workflow_address(novu_details, url, "workflow id", "subscribers");
  if (!address) return std::unexpected(std::move(address.error()));
  Novu novu;
  novu.api_key = std::move(address->api_key);
  novu.workflow = std::move(address->workflow);
  novu.labels = std::move(address->labels);
  std::string region = "us";
  // The region is checked before the host is considered, so "region=asia" fails the URL even for a
  // self-hosted API. "EU" is accepted through lower-casing.
  if (const auto raw = query_value(url, "region"); raw && !raw->empty()) {
    region = utf8::to_ascii_lower(*raw);
    if (region != "us" && region != "eu")
      return std::unexpected(config_error(novu_details, "the Novu region specified is invalid"));
  }
  auto base = url_api_base(novu_details, url, region == "eu" ? kNovuEuApiBase : kNovuUsApiBase);
  if (!base) return std::unexpected(std::move(base.error()));
  novu.base = std::move(*base);
  // to[i] must stay the recipient for labels[i]: build_plan slices labels and uses the same
  // positions in to.
  novu.to.reserve(novu.labels.size());
  for (const auto& label : novu.labels)
    novu.to.push_back(recipient_json(label, novu::kRecipientMembers));
  novu.transaction = arg_decoded(novu_details, url, "transaction");
  novu.data = decode_pairs(url.colon_pairs);
  novu.headers = decode_pairs(url.plus_pairs);
  return novu;
}

std::string Novu::debug() const {
  DebugStruct out("Novu");
  out.field("api_key", api_key).field("base", base).field("workflow", workflow);
  out.raw("to", nlohmann::json(to).dump())
      .raw("labels", debug_list(labels))
      .field("transaction", transaction);
  out.raw("data", nlohmann::json(data).dump()).raw("headers", nlohmann::json(headers).dump());
  return out.finish();
}

PlanStep Novu::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string url = fmt::format("{}/v1/events/trigger", base);
  nlohmann::json payload = {{"title", message.title},
                            {"body", std::string(BODY_TEXT_PLACEHOLDER)},
                            {"type", notify_type_name(message.notify_type)}};
  // User pairs are written last, so a pair named "title" or "type" replaces the built-in member.
  for (const auto& [key, value] : data) payload[key] = value;
  HeaderList extra_headers(headers.begin(), headers.end());
  // 250 labels give batches of 100, 100 and 50. In the third, chunk.first is 200, so its
  // recipients are to[200] to to[249].
  const auto label_chunks = chunks_of(std::span<const std::string>(labels), kNovuBatchSize);
  std::vector<PlanStep> steps;
  steps.reserve(label_chunks.size());
  for (const auto& chunk : label_chunks) {
    nlohmann::json body = {{"name", workflow}, {"payload", payload}};
    // Starting from an explicit array keeps "to" a list even for a single subscriber. batch refers
    // into body, so body must not be moved or its "to" replaced while the loop fills it.
    auto& batch = body["to"] = nlohmann::json::array();
    for (std::size_t i = 0; i < chunk.items.size(); ++i) batch.push_back(to[chunk.first + i]);
    // The batches of one message share the same transaction id.
    if (transaction) body["transactionId"] = *transaction;
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = append_header(std::move(request), "Accept", "application/json");
    request = append_header(std::move(request), "Authorization",
                            fmt::format("ApiKey {}", api_key.expose()));
    request = set_headers(std::move(request), extra_headers);
    request = json_body(std::move(request), body, message.body);
    // Each batch has its own handler and label, so a batch that is not acknowledged fails under
    // its own subscribers.
    steps.push_back(
        labelled_request_step(PlanStep::request(std::move(request), novu::handle_novu_response),
                              batch_label(chunk.items)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
