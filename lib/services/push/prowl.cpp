/*
 * Builds a Prowl service from a URL whose host is the API key and whose first path item may be a
 * provider key, then sends a message as a single form post. Both keys are checked while parsing,
 * so build_plan copies them into the form without further tests.
 */
#include "services/push/prowl.hpp"

#include <fmt/format.h>

#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/prefix_table.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

namespace prowl {

constexpr std::string_view kSchemes[] = {"prowl"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{apikey}",
                                           "{schema}://{apikey}/{providerkey}"};
constexpr std::string_view kPriorities[] = {"-2", "-1", "0", "1", "2"};
constexpr ArgSpec kTokens[] = {
    apikey_token("^[A-Za-z0-9]{40}$"),
    {.key = "providerkey",
     .name = "Provider Key",
     .type = ArgType::String,
     .secret = true,
     .pattern = "^[A-Za-z0-9]{40}$"},
};
constexpr ArgSpec kParams[] = {
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "0",
     .values = kPriorities},
};
// Letters and digits lead to the same range, -2 to 2: "h" and "1" both give 1. No key here begins
// another one, so the order of the rows does not matter; a longer key starting with an existing
// one could change that.
constexpr PrefixEntry<std::int64_t> kPriorityTable[] = {
    {"l", -2},  {"m", -1},  {"n", 0}, {"h", 1}, {"e", 2},
    {"-2", -2}, {"-1", -1}, {"0", 0}, {"1", 1}, {"2", 2},
};

const Regex& key_pattern() {
  static const Regex re = Regex::fixed("(?i)^[A-Za-z0-9]{40}$");
  return re;
}

}  // namespace prowl

constinit const ServiceDetails prowl_details = {
    .id = "prowl",
    .name = "Prowl",
    .schemes = prowl::kSchemes,
    .service_url = "https://www.prowlapp.com/",
    .constructor = construct_service<Prowl, parse_prowl_url>,
    .formats = prowl::kFormats,
    .templates = prowl::kTemplates,
    .tokens = prowl::kTokens,
    .params = prowl::kParams,
    .title_maxlen = 1024,
    .body_maxlen = 10000,
};

Result<Prowl> parse_prowl_url(const ParsedUrl& url) {
  Prowl prowl;
  const std::string apikey = percent_decode(url.host);
  const auto items = split_items(url.fullpath.value_or(""));
  // A missing or unknown priority becomes 0 and does not reject the URL.
  prowl.priority =
      prefix_lookup<std::int64_t>(prowl::kPriorityTable, arg_text(prowl_details, url, "priority"))
          .value_or(0);
  // An empty host fails this match too, so a URL without a key ends here.
  if (!prowl::key_pattern().full_match(apikey))
    return std::unexpected(
        NotifyError::config(prowl_details.name, "an invalid Prowl API Key was specified"));
  // Only the first path item is looked at. If present it must be a valid key, and further items
  // are ignored.
  if (!items.empty() && !items.front().empty()) {
    if (!prowl::key_pattern().full_match(items.front()))
      return std::unexpected(
          NotifyError::config(prowl_details.name, "an invalid Prowl Provider Key was specified"));
    prowl.providerkey = Secret(items.front());
  }
  prowl.apikey = Secret(apikey);
  return prowl;
}

std::string Prowl::debug() const {
  DebugStruct out("Prowl");
  out.field("apikey", apikey)
      .raw("providerkey", debug_optional(providerkey))
      .field("priority", priority);
  return out.finish();
}

PlanStep Prowl::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Form values are strings, so the priority is formatted as text: -2 is sent as "-2".
  HeaderList form = {{"apikey", apikey.expose()},
                     {"application", context.asset.app_id},
                     {"event", message.title},
                     {"description", message.body},
                     {"priority", fmt::format("{}", priority)}};
  // The field is left out altogether when no provider key was given.
  if (providerkey) form.emplace_back("providerkey", providerkey->expose());
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post,
                                                   fmt::format("{}/publicapi/add", kProwlApiBase));
  request = append_header(std::move(request), "Content-type", "application/x-www-form-urlencoded");
  request = form_body(std::move(request), form);
  // Any status other than 200 counts as failure. Static storage keeps the array valid after this
  // function has returned, when the reply arrives.
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
