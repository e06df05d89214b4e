#include "services/push/knock.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/notify_type.hpp"
#include "core/pairs.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/push/recipients.hpp"

namespace tidewing::services {

namespace knock {

constexpr std::string_view kSchemes[] = {"knock"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {"knock://{api_key}/{workflow_key}/{targets}"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    kPlatformApiKeyRow,
    {.key = "targets",
     .name = "Recipients",
     .type = ArgType::List,
     .required = true,
     .delim = "/",
     .note = "user id, e-mail or `+phone`"},
    {.key = "workflow_key", .name = "Workflow Key", .type = ArgType::String, .required = true},
};
// The `:` and `+` prefixes mark free-form pairs, which the parser takes from `colon_pairs` and
// `plus_pairs`, not by key. `to` has no value of its own: it feeds `targets`.
constexpr ArgSpec kParams[] = {
    {.key = "actor", .name = "Actor", .type = ArgType::String},
    {.key = "cancel", .name = "Cancellation Key", .type = ArgType::String},
    platform_host_row("api.knock.app"),
    {.key = "tenant", .name = "Tenant", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
    {.key = "data", .name = "Workflow Data", .type = ArgType::String, .prefix = ":"},
    kPlatformHeaderRow,
};

constexpr RecipientMembers kRecipientMembers = {
    .id_key = "id", .email_key = "email", .phone_key = "phone_number"};

}  // namespace knock

Knock::Knock() = default;
Knock::~Knock() = default;

// `constinit` forces initialisation at compile time, so static initialisers in other sources can't
// see this table half built.
constinit const ServiceDetails knock_details = {
    .id = "knock",
    .name = "Knock",
    .schemes = knock::kSchemes,
    .service_url = "https://knock.app/",
    .constructor = construct_service<Knock, parse_knock_url>,
    .formats = knock::kFormats,
    .templates = knock::kTemplates,
    .tokens = knock::kTokens,
    .params = knock::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<Knock> parse_knock_url(const ParsedUrl& url) {
  auto address = parse_workflow_address(knock_details, url, "workflow key", "recipients");
  if (!address) return std::unexpected(std::move(address.error()));
  Knock knock;
  knock.api_key = std::move(address->api_key);
  knock.workflow = std::move(address->workflow);
  knock.labels = std::move(address->labels);
  auto base = url_api_base(knock_details, url, kKnockApiBase);
  if (!base) return std::unexpected(std::move(base.error()));
  knock.base = std::move(*base);
  // An empty value counts as absent, so its member is left out of the request. The key sent can
  // differ from the one in the URL: `cancel=a%20b` is stored as `cancellation_key` with the text
  // `a b`.
  for (const auto& [key_name, json_key] :
       {std::pair{"actor", "actor"}, {"tenant", "tenant"}, {"cancel", "cancellation_key"}})
    if (const auto raw = query_value(url, key_name); raw && !raw->empty())
      knock.extra.emplace_back(json_key, percent_decode(*raw));
  // One JSON entry is made per label, in label order; build_plan depends on the equal indexes.
  knock.recipients.reserve(knock.labels.size());
  for (const auto& label : knock.labels)
    knock.recipients.push_back(recipient_json(label, knock::kRecipientMembers));
  knock.data = decode_pairs(url.colon_pairs);
  knock.headers = decode_pairs(url.plus_pairs);
  return knock;
}

std::string Knock::debug() const {
  DebugStruct out("Knock");
  out.field("api_key", api_key).field("base", base).field("workflow", workflow);
  out.raw("recipients", nlohmann::json(recipients).dump()).raw("labels", debug_list(labels));
  out.raw("extra", nlohmann::json(extra).dump()).raw("data", nlohmann::json(data).dump());
  out.raw("headers", nlohmann::json(headers).dump());
  return out.finish();
}

PlanStep Knock::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const std::string url = fmt::format("{}/v1/workflows/{}/trigger", base, percent_encode(workflow));
  nlohmann::json workflow_data = {{"title", message.title},
                                  {"body", std::string(BODY_TEXT_PLACEHOLDER)},
                                  {"type", notify_type_name(message.notify_type)}};
  // Runs after the built-in members are set, so a URL pair named `title`, `body` or `type`
  // replaces the message's own value.
  for (const auto& [key, value] : data) workflow_data[key] = value;
  HeaderList extra_headers(headers.begin(), headers.end());
  // With 2,500 labels this gives batches of 1,000, 1,000 and 500, whose `first` offsets are 0,
  // 1000 and 2000.
  const auto label_chunks = chunks_of(std::span<const std::string>(labels), kKnockBatchSize);
  std::vector<PlanStep> steps;
  steps.reserve(label_chunks.size());
  for (const auto& chunk : label_chunks) {
    nlohmann::json body = {{"data", workflow_data}};
    // `batch` refers to the array inside `body`, so pushing to it fills the request directly.
    auto& batch = body["recipients"] = nlohmann::json::array();
    for (std::size_t i = 0; i < chunk.items.size(); ++i)
      batch.push_back(recipients[chunk.first + i]);
    // The parser stores only `actor`, `tenant` and `cancellation_key` here, so neither `data` nor
    // `recipients` can be overwritten.
    for (const auto& [key, value] : extra) body[key] = value;
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Accept", "application/json");
    request = bearer_auth(std::move(request), api_key.expose());
    request = set_headers(std::move(request), extra_headers);
    // The message text travels separately from `body`, which holds only the placeholder for it.
    request = json_body(std::move(request), body, message.body);
    // Each batch is a step of its own, labelled with its recipients, so an outcome can be traced
    // to the people it concerns.
    steps.push_back(labelled_request_step(PlanStep::request(expect_success(std::move(request))),
                                          batch_label(chunk.items)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
