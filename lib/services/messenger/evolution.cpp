/*
 * Sends a text to each phone number through an Evolution API server, with one POST per number.
 * parse_evolution_url checks the key, instance and numbers and composes the complete endpoint
 * address, so build_plan only fills in the number and text. Markdown is the one format listed for
 * the service, and dialect_convert rewrites such bodies into the server's own markup.
 */
#include "services/messenger/evolution.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/json_text.hpp"
#include "convert/dialect.hpp"
#include "core/checks.hpp"
#include "core/plan.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace evolution {

constexpr std::string_view kSchemes[] = {"evolution", "evolutions"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown};
constexpr std::string_view kTemplates[] = {
    "{schema}://{apikey}@{host}/{instance}/{targets}",
    "{schema}://{apikey}@{host}:{port}/{instance}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_phone"};
constexpr std::array<ArgSpec, 6> kTokens = {{
    kApikeyToken,
    kMessengerHostArg,
    {.key = "instance", .name = "Instance Name", .type = ArgType::String, .required = true},
    kMessengerPortArg,
    kMessengerPhoneArg,
    targets_arg(kTargetGroup),
}};
constexpr std::array<ArgSpec, 1> kParams = {{
    kMessengerToArg,
}};
constexpr std::uint16_t kAccepted[] = {201, 200};

}  // namespace evolution

constinit const ServiceDetails evolution_details = {
    .id = "evolution",
    .name = "Evolution API",
    .schemes = evolution::kSchemes,
    .service_url = "https://doc.evolution-api.com/",
    .constructor = construct_service<Evolution, parse_evolution_url>,
    .formats = evolution::kFormats,
    .templates = evolution::kTemplates,
    .tokens = evolution::kTokens,
    .params = evolution::kParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

// The first path item names the instance, and the remaining items are phone numbers, followed by
// those that to_targets finds. Checks run in the order host and port, key, instance, numbers, and
// the first failure is the one reported.
Result<Evolution> parse_evolution_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, evolution_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto apikey = nonblank_check(percent_decode(url.user.value_or("")));
  if (!apikey)
    return std::unexpected(
        config_error(evolution_details, "an invalid Evolution API key was specified"));
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  // The empty test has to come first, since calling front() on an empty vector is undefined. An
  // empty path and a blank instance name then share the same error.
  const auto instance =
      items.empty() ? std::nullopt : nonblank_check(percent_decode(items.front()));
  if (!instance)
    return std::unexpected(
        config_error(evolution_details, "an invalid Evolution API instance name was specified"));
  // At least one item exists here, because an empty list has already returned through the instance
  // error.
  items.erase(items.begin());
  for (auto& item : to_targets(url)) items.push_back(std::move(item));
  Evolution out;
  // Entries that fail the phone check are skipped without an error; the URL is refused only when
  // no number remains.
  for (const auto& item : split_phone_list(items, false))
    if (const auto number = phone_number_check(item, 10)) out.phone.push_back(number->number);
  if (out.phone.empty())
    return std::unexpected(
        config_error(evolution_details, "no valid Evolution API phone numbers were specified"));
  const std::string_view scheme = url.secure ? "https" : "http";
  std::string port;
  // The port is written only when it differs from the scheme's default. A secure URL with port 443
  // gets no port part, whereas a plain one with 443 keeps ":443". Port 0 is treated as unset.
  if (url.port && *url.port != 0 && *url.port != (url.secure ? 443 : 80))
    port = fmt::format(":{}", *url.port);
  out.url = fmt::format("{}://{}{}/message/sendText/{}", scheme, percent_decode(url.host), port,
                        *instance);
  out.apikey = *apikey;
  return out;
}

std::string Evolution::debug() const {
  return DebugStruct("Evolution")
      .field("url", url)
      .field("apikey", apikey)
      .raw("phone", debug_list(phone))
      .finish();
}

std::optional<std::string> Evolution::dialect_convert(std::string_view body,
                                                      BodyFormat format) const {
  return markdown_in_dialect(body, format, kEvolutionDialect);
}

PlanStep Evolution::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Each number gets its own labelled step, and all of them share the same URL, key and body.
  return PlanStep::all(labelled_target_steps(phone, [&](const std::string& number) {
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = append_header(std::move(request), "apikey", apikey.expose());
    // The text field holds a placeholder, and the message body is handed to json_body separately
    // on the next line.
    const nlohmann::json body = {{"number", number}, {"text", std::string(BODY_TEXT_PLACEHOLDER)}};
    return status_list_step(json_body(std::move(request), body, message.body),
                            evolution::kAccepted);
  }));
}

}  // namespace tidewing::services
