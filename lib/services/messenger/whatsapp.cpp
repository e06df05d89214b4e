/*
 * Sends a WhatsApp message per phone number or group, either as plain text or through a named
 * template. parse_whatsapp_url reads the credentials, targets and template settings, with
 * non-empty query values taking precedence over the rest of the URL. It tags each target with "+"
 * for a phone or "#" for a group, and build_plan relies on that tag to address the request.
 * read_components turns the URL's colon pairs into the template's parameters, which build_plan
 * fills with fixed text, the message body or the notification type. Answers are judged by
 * on_whatsapp_response.
 */
#include "services/messenger/whatsapp.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/json_text.hpp"
#include "base/overloaded.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/checks.hpp"
#include "core/notify_type.hpp"
#include "core/plan.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace whatsapp {

constexpr std::string_view kLog = "tidewing::services::whatsapp";
constexpr std::string_view kSchemes[] = {"whatsapp"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
// A lone user part is the token; with a password present, the user part is the template and the
// password the token.
constexpr std::string_view kTemplates[] = {
    "{schema}://{token}@{from_phone_id}/{targets}",
    "{schema}://{template}:{token}@{from_phone_id}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_group", "target_phone"};
constexpr std::string_view kFromSets[] = {"from_phone_id"};
constexpr std::string_view kFromAliases[] = {"source"};
constexpr std::string_view kLanguageSets[] = {"language"};
constexpr std::string_view kTemplateSets[] = {"template"};
constexpr std::array<ArgSpec, 7> kTokens = {{
    {.key = "from_phone_id",
     .name = "From Phone ID",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[0-9]+$"},
    {.key = "language",
     .name = "Language",
     .type = ArgType::String,
     .default_value = "en_US",
     .pattern = R"(^[^0-9\s]+$)"},
    {.key = "target_group",
     .name = "Target Group ID",
     .type = ArgType::String,
     .pattern = "^[0-9]{16,}$",
     .prefix = "#"},
    kMessengerPhoneArg,
    targets_arg(kTargetGroup, true),
    {.key = "template", .name = "Template Name", .type = ArgType::String, .pattern = R"(^[^\s]+$)"},
    {.key = "token",
     .name = "Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true,
     .pattern = "^[a-z0-9]+$"},
}};
constexpr std::array<ArgSpec, 6> kParams = {{
    {.key = "from", .type = ArgType::String, .aliases = kFromAliases, .sets = kFromSets},
    {.key = "lang", .type = ArgType::String, .sets = kLanguageSets},
    {.key = "template", .type = ArgType::String, .sets = kTemplateSets},
    kMessengerToArg,
    kMessengerTokenArg,
    {.key = "template_mapping", .name = "Template Mapping", .type = ArgType::String, .prefix = ":"},
}};

const Regex& component_pattern() {
  // Group 1 is a parameter number and group 2 a keyword; read_components tests group 1 to tell
  // them apart. Numbers start at 1, so "0" and "01" do not match.
  static const Regex pattern = Regex::fixed(R"((?i)^(?:(?P<id>[1-9][0-9]*)|(?P<map>body|type)))");
  return pattern;
}

// Treats an empty parameter as absent, so that it cannot override a value from elsewhere in the
// URL.
std::optional<std::string_view> nonempty_query(const ParsedUrl& url, std::string_view key) {
  auto value = query_value(url, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Accepts two forms of pair: a number mapped to fixed text, or "body" or "type" mapped to a
// number. The pairs 1=Hello, body=2 and type=3 give the text "Hello", then the message body, then
// the notification type.
Result<std::vector<WhatsAppComponent>> read_components(const ParsedUrl& url) {
  // A vector keeps the order of first appearance, which becomes the order of the parameters in the
  // payload.
  std::vector<std::pair<std::string, std::string>> mapping;
  for (const auto& [raw_key, raw_value] : url.colon_pairs) {
    std::string key = percent_decode(raw_key);
    std::string value = percent_decode(raw_value);
    const auto same = std::find_if(mapping.begin(), mapping.end(),
                                   [&](const auto& pair) { return pair.first == key; });
    // A repeated key keeps its first position and takes the last value. Keys are compared after
    // decoding, so two spellings of one key count as a repeat.
    if (same != mapping.end())
      same->second = std::move(value);
    else
      mapping.emplace_back(std::move(key), std::move(value));
  }
  std::vector<WhatsAppComponent> components;
  std::vector<std::string> used;
  for (const auto& [key, value] : mapping) {
    const auto match = component_pattern().match_at(key);
    if (!match)
      return std::unexpected(
          config_error(whatsapp_details, "an invalid Template Component ID was specified"));
    std::string index;
    if (match->matched(1)) {
      index = std::string(match->group(1));
      components.emplace_back(WhatsAppText{value});
    } else {
      // For a keyword the roles swap: the number is now in the value, and anything else there is
      // an error.
      const auto mapped = component_pattern().match_at(value);
      if (!mapped || !mapped->matched(1))
        return std::unexpected(
            config_error(whatsapp_details, "an invalid Template Component Mapping was specified"));
      index = std::string(mapped->group(1));
      if (utf8::iequals(key, "body"))
        components.emplace_back(WhatsAppBody{});
      else
        components.emplace_back(WhatsAppType{});
    }
    // Both forms draw on the same numbers, so 1=Hello together with body=1 is refused.
    if (std::find(used.begin(), used.end(), index) != used.end())
      return std::unexpected(
          config_error(whatsapp_details, "the Template Component index was already assigned"));
    used.push_back(std::move(index));
  }
  return components;
}

const Regex& group_suffix() {
  // Removes the ending that build_plan adds back when it addresses a group, so stored group IDs
  // are bare digits behind a "#".
  static const Regex pattern = Regex::fixed("(?i)@g\\.us$");
  return pattern;
}

}  // namespace whatsapp

// Designated initializers must follow the order in which ServiceDetails declares its members, so
// throttle has to stay ahead of id.
constinit const ServiceDetails whatsapp_details = {
    .throttle = std::chrono::milliseconds(200),
    .id = "whatsapp",
    .name = "WhatsApp",
    .schemes = whatsapp::kSchemes,
    .service_url = "https://developers.facebook.com/docs/whatsapp/cloud-api",
    .constructor = construct_service<WhatsApp, parse_whatsapp_url>,
    .formats = whatsapp::kFormats,
    .templates = whatsapp::kTemplates,
    .tokens = whatsapp::kTokens,
    .params = whatsapp::kParams,
    .title_maxlen = 0,
    .body_maxlen = 1024,
};

Result<WhatsApp> parse_whatsapp_url(const ParsedUrl& url) {
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  WhatsApp out;
  out.from_phone_id = percent_decode(url.host);
  std::string token;
  std::optional<std::string> template_name;
  // "tmpl:tok" before the host means template tmpl and token tok; "tok" alone means just the
  // token.
  if (url.password) {
    template_name = percent_decode(url.user.value_or(""));
    token = percent_decode(*url.password);
  } else {
    token = percent_decode(url.user.value_or(""));
  }
  if (const auto value = whatsapp::nonempty_query(url, "token")) token = percent_decode(*value);
  if (const auto value = whatsapp::nonempty_query(url, "template"))
    template_name = std::string(*value);
  std::string language;
  if (const auto value = whatsapp::nonempty_query(url, "lang")) language = std::string(*value);
  // Read after "lang", so "language" wins when both are given; "source" wins over "from" below in
  // the same way.
  if (const auto value = whatsapp::nonempty_query(url, "language")) language = std::string(*value);
  if (const auto value = whatsapp::nonempty_query(url, "from"))
    out.from_phone_id = percent_decode(*value);
  if (const auto value = whatsapp::nonempty_query(url, "source"))
    out.from_phone_id = percent_decode(*value);
  for (auto& item : to_targets(url)) items.push_back(std::move(item));
  // Any error is held until the end, so that a bad token, phone ID, template name or language is
  // reported first.
  auto components = whatsapp::read_components(url);

  if (!regex_check(token, "^[a-z0-9]+$", "i"))
    return std::unexpected(
        config_error(whatsapp_details, "an invalid WhatsApp Access Token was specified"));
  out.token = token;
  if (!regex_check(out.from_phone_id, "^[0-9]+$", ""))
    return std::unexpected(
        config_error(whatsapp_details, "an invalid WhatsApp From Phone ID was specified"));
  // An empty template name, as from a user part that starts with the colon, means a plain text
  // message.
  if (template_name && template_name->empty()) template_name.reset();
  if (template_name) {
    if (!regex_check(*template_name, R"(^[^\s]+$)", ""))
      return std::unexpected(
          config_error(whatsapp_details, "an invalid WhatsApp Template Name was specified"));
    // The language matters only to a template, so it is neither checked nor stored without one. An
    // empty one leaves the member at its initial value.
    if (!language.empty() && !regex_check(language, R"(^[^0-9\s]+$)", "i"))
      return std::unexpected(config_error(
          whatsapp_details, "an invalid WhatsApp Template Language Code was specified"));
    if (!language.empty()) out.language = language;
  }
  out.template_name = std::move(template_name);

  for (const auto& item : split_phone_list(items, false)) {
    // The phone check comes first; only items it refuses are tried as groups.
    if (const auto phone = phone_number_check(item, 11)) {
      out.targets.push_back("+" + phone->number);
      continue;
    }
    std::string rest = whatsapp::group_suffix().replace_all(item, "");
    rest = std::string(trim_text(rest));
    rest.erase(0, rest.find_first_not_of('#') == std::string::npos ? rest.size()
                                                                   : rest.find_first_not_of('#'));
    if (regex_check(rest, "^[0-9]{16,}$", "")) {
      out.targets.push_back("#" + rest);
      continue;
    }
    // A bad target is dropped without failing the URL; build_plan reports the case where none
    // remain.
    service_warning(whatsapp::kLog, "WhatsApp: dropped invalid target specified");
  }
  if (!components) return std::unexpected(std::move(components.error()));
  // Kept even when there is no template, though build_plan then makes no use of them.
  out.components = std::move(*components);
  return out;
}

std::string WhatsApp::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) list += ", ";
    // The visitor must cover every alternative of the component, or it will not compile; the one
    // in build_plan has the same need.
    list += std::visit(
        overloaded{[](const WhatsAppText& t) { return "Text(" + debug_quote(t.text) + ")"; },
                   [](const WhatsAppBody&) { return std::string("Body"); },
                   [](const WhatsAppType&) { return std::string("Type"); }},
        components[i]);
  }
  list += "]";
  return DebugStruct("WhatsApp")
      .field("token", token)
      .field("from_phone_id", from_phone_id)
      .field("template", template_name)
      .raw("targets", debug_list(targets))
      .raw("components", list)
      .finish();
}

PlanStep on_whatsapp_response(Result<HttpResponse> result) {
  if (!result) return PlanStep::failed(std::move(result.error()));
  if (result->status == 200 || result->status == 201) return PlanStep::done();
  // Serves as the fallback: it is replaced only if the body is an object whose "error" object has
  // a text "message".
  std::string text = response_error_text(*result);
  if (const auto body = response_json(*result); body && body->is_object()) {
    const auto error = body->find("error");
    if (error != body->end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) text = message->get<std::string>();
    }
  }
  return PlanStep::failed(status_error(*result, std::move(text)));
}

PlanStep WhatsApp::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there are no valid WhatsApp targets to notify"));
  const std::string url =
      fmt::format("{}/{}/{}/messages", kWhatsAppApiBase, kWhatsAppApiVersion, from_phone_id);
  // Holds what all targets share; the recipient is filled in on a copy for each one.
  nlohmann::json payload = {{"messaging_product", "whatsapp"}};
  if (!template_name) {
    payload["recipient_type"] = "individual";
    payload["type"] = "text";
    payload["text"] = {{"body", std::string(BODY_TEXT_PLACEHOLDER)}};
  } else {
    nlohmann::json tmpl = {{"language", {{"code", language}}}, {"name", *template_name}};
    if (!components.empty()) {
      nlohmann::json parameters = nlohmann::json::array();
      for (const auto& component : components) {
        // Only a body component brings the message body into a template. Without one the
        // placeholder does not appear in the payload, and the recipient sees just the template
        // with its other parameters.
        const std::string text = std::visit(
            overloaded{[](const WhatsAppText& t) { return t.text; },
                       [](const WhatsAppBody&) { return std::string(BODY_TEXT_PLACEHOLDER); },
                       [&](const WhatsAppType&) {
                         return std::string(notify_type_name(message.notify_type));
                       }},
            component);
        parameters.push_back({{"text", text}, {"type", "text"}});
      }
      // All parameters go into a single component of type "body", in the order of the components.
      // json::array makes sure the outer braces are read as a list, not as an object.
      tmpl["components"] = nlohmann::json::array({{{"parameters", parameters}, {"type", "body"}}});
    }
    payload["type"] = "template";
    payload["template"] = std::move(tmpl);
  }
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& target) {
    // Each target works on its own copy, so a group's fields cannot leak into the next request.
    nlohmann::json body = payload;
    if (target.starts_with('#')) {
      body["to"] = target.substr(1) + "@g.us";
      body["recipient_type"] = "group";
    } else {
      body["to"] = target;
      body["recipient_type"] = "individual";
    }
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Accept", "application/json");
    request = bearer_auth(std::move(request), token.expose());
    return PlanStep::request(json_body(std::move(request), body, message.body),
                             on_whatsapp_response);
  }));
}

}  // namespace tidewing::services
