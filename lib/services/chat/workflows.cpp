/*
 * Posts a message to a Power Automate workflow as a Teams adaptive card. The parser collects the
 * workflow ID, signature and options from the query and the path, and build_plan turns them into
 * one request. Its payload is either the built-in card or a user template filled with tokens and
 * checked for the same outer shape. The address is built apart from the query, which carries the
 * API version and signature. Bad URLs are refused while parsing, whereas template errors surface
 * as a failed plan step.
 */
#include "services/chat/workflows.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "convert/chars.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/request_step.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace workflows {

constexpr std::string_view kSchemes[] = {"workflow", "workflows"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{workflow}/{signature}",
    "{schema}://{host}:{port}/{workflow}/{signature}",
};
// This pattern and the workflow one are applied with the "i" flag, so letter case does not matter
// in either, although one is written in lower case and the other in upper case.
constexpr std::string_view kSignaturePattern = "^[a-z0-9_-]+$";
constexpr std::string_view kWorkflowPattern = "^[A-Z0-9_-]+$";
constexpr std::string_view kRoutePattern = "^[0-9]+$";
constexpr ArgSpec kTokens[] = {
    kChatHostArg,
    kChatPortArg,
    {.key = "signature",
     .name = "Signature",
     .required = true,
     .secret = true,
     .pattern = kSignaturePattern},
    {.key = "workflow",
     .name = "Workflow ID",
     .required = true,
     .secret = true,
     .pattern = kWorkflowPattern},
};
constexpr std::string_view kSetsWorkflow[] = {"workflow"};
constexpr std::string_view kSetsSignature[] = {"signature"};
constexpr std::string_view kPaAliases[] = {"powerautomate"};
constexpr std::string_view kRouteAliases[] = {"routeid"};
constexpr std::string_view kVerAliases[] = {"api-version"};
constexpr ArgSpec kParams[] = {
    {.key = "id", .sets = kSetsWorkflow},
    kChatImageArg,
    {.key = "pa",
     .name = "Use Power Automate URL",
     .type = ArgType::Bool,
     .default_value = "no",
     .aliases = kPaAliases},
    {.key = "route",
     .name = "Power Automate Routing ID",
     .aliases = kRouteAliases,
     .pattern = kRoutePattern},
    {.key = "sig", .sets = kSetsSignature},
    kChatTemplateArg,
    {.key = "ver", .name = "API Version", .aliases = kVerAliases},
    {.key = "wrap", .name = "Wrap Text", .type = ArgType::Bool, .default_value = "yes"},
    kChatTemplateTokensArg,
};

// The decoded value of the first of `keys` that is present and not empty.
std::optional<std::string> first_value(const ParsedUrl& url,
                                       std::initializer_list<std::string_view> keys) {
  // An empty value counts as absent, so with "workflow=&id=abc" the search moves on and returns
  // "abc". Order in `keys` is therefore precedence.
  for (const auto key : keys)
    if (const auto raw = query_value(url, key); raw && !raw->empty()) return percent_decode(*raw);
  return std::nullopt;
}

}  // namespace workflows

constinit const ServiceDetails workflows_details = {
    .id = "workflows",
    .name = "Power Automate / Workflows (for MSTeams)",
    .schemes = workflows::kSchemes,
    .service_url = kWorkflowsHomePage,
    .constructor = construct_service<Workflows, parse_workflows_url>,
    .formats = workflows::kFormats,
    .templates = workflows::kTemplates,
    .tokens = workflows::kTokens,
    .params = workflows::kParams,
    .native_url = parse_workflows_native_url,
    .title_maxlen = 250,
    .body_maxlen = 1000,
};

// Reads the options first, then validates, and fills the secret fields only once the checks have
// passed. The first failing check decides the error returned.
Result<Workflows> parse_workflows_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, workflows_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto items = split_items(url.fullpath.value_or(""));
  // Index of the next unused path item. A path item is consumed only when the query does not
  // supply the value, so /A/B gives workflow A and signature B, while /A with id=X gives workflow
  // X and signature A.
  std::size_t next = 0;

  Workflows w;
  // The long name wins whenever it is present, even with a false value: "powerautomate=no&pa=yes"
  // leaves the flag off.
  if (const auto raw = query_value(url, "powerautomate"))
    w.power_automate = text_to_bool(*raw, false);
  else if (const auto pa = query_value(url, "pa"))
    w.power_automate = text_to_bool(*pa, false);
  w.routing_id = workflows::first_value(url, {"route", "routeid"});
  const auto template_text = arg_decoded(workflows_details, url, "template");

  auto workflow = workflows::first_value(url, {"workflow", "id"});
  if (!workflow && next < items.size()) workflow = percent_decode(items[next++]);
  auto signature = workflows::first_value(url, {"signature", "sig"});
  if (!signature && next < items.size()) signature = percent_decode(items[next++]);
  auto version = workflows::first_value(url, {"api-version", "ver"});

  // A missing ID and a malformed one both end up as nullopt and share one error. The same holds
  // for the signature below.
  const auto valid_workflow =
      workflow ? regex_check(*workflow, workflows::kWorkflowPattern, "i") : std::nullopt;
  if (!valid_workflow)
    return std::unexpected(
        config_error(workflows_details, "an invalid Workflows ID was specified"));
  const auto valid_signature =
      signature ? regex_check(*signature, workflows::kSignaturePattern, "i") : std::nullopt;
  if (!valid_signature)
    return std::unexpected(config_error(workflows_details, "an invalid Signature was specified"));
  if (w.routing_id && !regex_check(*w.routing_id, workflows::kRoutePattern, ""))
    return std::unexpected(
        config_error(workflows_details, "an invalid Workflows Routing ID was specified"));
  // No template argument means the built-in card; one that cannot be parsed is an error, so a
  // mistyped template never falls back to that card silently.
  if (template_text) {
    w.template_source = parse_template_source(*template_text);
    if (!w.template_source)
      return std::unexpected(
          config_error(workflows_details, "the Workflows template specified could not be loaded"));
  }
  w.workflow = *valid_workflow;
  w.signature = *valid_signature;
  // The default version depends on the URL style, so power_automate must be settled before this
  // line. A version given in the query is taken as it stands.
  w.api_version = version ? std::move(*version)
                          : std::string(w.power_automate ? "2022-03-01-preview" : "2016-06-01");
  w.host = percent_decode(url.host);
  w.port = url.port;
  w.include_image = arg_flag_or_false(workflows_details, url, "image");
  w.wrap = arg_flag_or_false(workflows_details, url, "wrap");
  // The URL's colon pairs become the user's own template tokens; the built-in card does not use
  // them.
  w.tokens.assign(url.colon_pairs.begin(), url.colon_pairs.end());
  return w;
}

std::optional<std::string> parse_workflows_native_url(std::string_view text) {
  static const Regex re = Regex::fixed(
      R"((?i)^https?://(?P<host>[A-Z0-9_.-]+)(?P<port>:[1-9][0-9]{0,5})?)"
      R"((?P<pa>/powerautomate/automations/direct(?:/cu/(?P<routing_id>[0-9]+))?)?)"
      R"(/workflows/(?P<workflow>[A-Z0-9_-]+)/triggers/manual/paths/invoke/?(?P<params>\?.+)\n?\z)");
  const auto m = re.find(text);
  if (!m) return std::nullopt;
  std::string out =
      fmt::format("workflow://{}{}/{}{}", *m->named("host"), m->named("port").value_or(""),
                  *m->named("workflow"), *m->named("params"));
  // Appending with "&" works because the params group is required and starts with "?". The routing
  // ID is nested inside the pa group, so a route always comes with pa=yes.
  if (m->named("pa")) out += "&pa=yes";
  if (const auto route = m->named("routing_id")) out += fmt::format("&route={}", *route);
  return out;
}

std::string Workflows::debug() const {
  DebugStruct out("Workflows");
  out.field("host", host)
      .raw("port", port ? fmt::format("Some({})", *port) : "None")
      .field("workflow", workflow)
      .field("signature", signature)
      .field("include_image", include_image)
      .field("power_automate", power_automate)
      .field("routing_id", routing_id)
      .field("wrap", wrap)
      .field("api_version", api_version)
      .raw("template", template_source ? "Some(" + template_source->debug() + ")" : "None");
  out.raw("tokens", debug_template_tokens(tokens));
  return out.finish();
}

// template_source is passed on even when it is empty, which leaves the case of no template to the
// helper. The same goes for remote_fetches.
std::vector<FileOp> Workflows::local_resources(const SendContext& context) const {
  return template_local_resources(context, template_source);
}

std::vector<OutgoingRequest> Workflows::remote_fetches(const SendContext& context) const {
  return template_remote_fetches(context.asset, template_source);
}

// Builds the default payload: an optional image, an optional title and the body, in that display
// order, wrapped in a message envelope with a single attachment.
json build_adaptive_card(const Workflows& w, const PreparedMessage& message,
                         const std::optional<std::string>& image_url) {
  json body = json::array();
  if (image_url)
    body.push_back({{"type", "Image"},
                    {"url", *image_url},
                    {"height", "32px"},
                    {"altText", notify_type_name(message.notify_type)}});
  if (!message.title.empty())
    body.push_back({{"type", "TextBlock"},
                    {"text", message.title},
                    {"style", "heading"},
                    {"weight", "Bolder"},
                    {"size", "Large"},
                    {"id", "title"}});
  // The body text is not written here. A placeholder marks its place, and build_plan hands
  // message.body to json_body separately.
  body.push_back({{"type", "TextBlock"},
                  {"text", std::string(BODY_TEXT_PLACEHOLDER)},
                  {"style", "default"},
                  {"wrap", w.wrap},
                  {"id", "body"}});

  // Teams shows a mention only if the card lists an entity whose text matches the tag in the body,
  // so the tags are collected from message.body, the card itself holding just the placeholder.
  // "<at>Ann</at> <at>Ann</at> <at>Bob</at>" yields two entities, Ann and Bob.
  static const Regex mention = Regex::fixed(R"((?i)<at>([^<]+)</at>)");
  json entities = json::array();
  std::vector<std::string> taken;
  for (const auto& m : mention.find_all(message.body)) {
    const std::string name(trim_white_space(m.group(1)));
    // Skips tags holding nothing but white space and names already listed. Names are compared
    // exactly, so "Ann" and "ann" count as two.
    if (name.empty() || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    entities.push_back({{"type", "mention"},
                        {"text", std::string(m.group(0))},
                        {"mentioned", {{"id", name}, {"name", name}}}});
    taken.push_back(name);
  }
  json msteams = {{"width", "full"}};
  if (!entities.empty()) msteams["entities"] = std::move(entities);

  json card = {{"$schema", kAdaptiveCardSchema},
               {"type", "AdaptiveCard"},
               {"version", "1.4"},
               {"body", std::move(body)},
               {"msteams", std::move(msteams)}};
  return {{"type", "message"},
          {"attachments", json::array({{{"contentType", "application/vnd.microsoft.card.adaptive"},
                                        {"contentUrl", nullptr},
                                        {"content", std::move(card)}}})}};
}

std::string workflows_request_url(const Workflows& w) {
  std::string prefix;
  if (w.power_automate) {
    prefix = "/powerautomate/automations/direct";
    if (w.routing_id) prefix += "/cu/" + *w.routing_id;
  }
  const std::string port = w.port ? fmt::format(":{}", *w.port) : "";
  return fmt::format("https://{}{}{}/workflows/{}/triggers/manual/paths/invoke", w.host, port,
                     prefix, w.workflow.expose());
}

namespace workflows {

// Loads the template, fills its tokens, parses the result and checks its envelope, stopping at the
// first failure. template_source must be set, as it is dereferenced without a test.
Result<json> workflows_template_payload(const Workflows& w, const PreparedMessage& message,
                                        const SendContext& context,
                                        const std::optional<std::string>& image_url) {
  const auto fail = [](std::string_view reason) {
    return std::unexpected(
        NotifyError::invalid_message(fmt::format("Workflow template {}", reason)));
  };
  const auto text = load_template_text(context, *w.template_source);
  if (!text) return fail("could not be accessed");
  const auto tokens =
      with_builtin_tokens(w.tokens, builtin_token_values(message, context.asset, image_url));
  // Tokens are replaced in the raw text before parsing, so the checks below see the JSON as it
  // will be sent. A token that cannot be resolved stops the message instead of going out unfilled.
  const auto filled = apply_template_tokens(*text, tokens);
  if (!filled) return fail("uses an unknown token");
  json value = read_json(*filled);
  if (value.is_discarded()) return fail("contains invalid JSON");
  if (!value.is_object()) return fail("must be a JSON object");
  // Looked up only after the object check. A type that is not a string compares unequal to
  // "message" and is refused as well.
  const auto type = value.find("type");
  if (type == value.end() || *type != "message") return fail("must have 'type': 'message'");
  const auto attachments = value.find("attachments");
  if (attachments == value.end() || !attachments->is_array() || attachments->empty())
    return fail("must contain a non-empty 'attachments' list");
  // One bad attachment rejects the whole template. Only the contentType string is checked; the
  // card content is left to the receiver.
  for (const auto& attachment : *attachments) {
    const auto content_type =
        attachment.is_object() ? attachment.find("contentType") : attachment.end();
    if (!attachment.is_object() || content_type == attachment.end() || !content_type->is_string())
      return fail("contains an attachment missing a 'contentType' string");
  }
  return value;
}

}  // namespace workflows

PlanStep Workflows::build_plan(const PreparedMessage& message, const SendContext& context) const {
  const auto image_url =
      include_image ? asset_image_url(context.asset, message.notify_type, 0) : std::nullopt;
  json payload;
  // A template replaces the built-in card entirely, so the wrap option and the mention entities do
  // not apply to it. Its errors become a failed step, and no request is built.
  if (template_source) {
    auto filled = workflows::workflows_template_payload(*this, message, context, image_url);
    if (!filled) return PlanStep::failed(std::move(filled.error()));
    payload = std::move(*filled);
  } else {
    payload = build_adaptive_card(*this, message, image_url);
  }
  OutgoingRequest request = new_request(HttpMethod::Post, workflows_request_url(*this));
  // The signature travels in the query, so the finished address is itself a secret and should not
  // be logged.
  request = add_query(std::move(request), {{"api-version", api_version},
                                           {"sp", "/triggers/manual/run"},
                                           {"sv", "1.0"},
                                           {"sig", signature.expose()}});
  request = append_header(std::move(request), "User-Agent", context.asset.app_id);
  request = json_body(std::move(request), payload, message.body);
  // 202 is HTTP's reply for a request accepted but not yet finished, so success here does not
  // prove that the workflow has completed its run.
  static constexpr std::uint16_t accepted[] = {200, 202};
  return PlanStep::request(expect_status(std::move(request), accepted));
}

}  // namespace tidewing::services
