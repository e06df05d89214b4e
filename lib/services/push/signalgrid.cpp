/*
 * Posts a notification as a form, one request per channel, with the client key in the form body.
 * parse_signalgrid_url merges the channels of the path and the `to` query and settles which key
 * applies; build_plan turns the stored list into labelled steps. A URL without channels still
 * parses, and the failure is reported once a plan is built.
 */
#include "services/push/signalgrid.hpp"

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/plan.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"

namespace tidewing::services {

namespace signalgrid {

constexpr std::string_view kSchemes[] = {"signalgrid"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{client_key}/{targets}"};
constexpr std::string_view kKeySets[] = {"client_key"};
constexpr std::string_view kToSets[] = {"targets"};
constexpr ArgSpec kTokens[] = {
    {.key = "client_key",
     .name = "Client Key",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "targets", .name = "Channels", .type = ArgType::List, .delim = "/"},
};
constexpr ArgSpec kParams[] = {
    {.key = "client_key", .type = ArgType::String, .sets = kKeySets},
    {.key = "critical",
     .name = "Critical Notification",
     .type = ArgType::Bool,
     .default_value = "no"},
    {.key = "to", .type = ArgType::String, .sets = kToSets},
};
// Indexed by NotifyType: info, success, warning, failure.
constexpr std::string_view kTypeWords[] = {"INFO", "SUCCESS", "WARN", "CRIT"};

}  // namespace signalgrid

constinit const ServiceDetails signalgrid_details = {
    .id = "signalgrid",
    .name = "Signalgrid",
    .schemes = signalgrid::kSchemes,
    .service_url = "https://signalgrid.co/",
    .constructor = construct_service<Signalgrid, parse_signalgrid_url>,
    .formats = signalgrid::kFormats,
    .templates = signalgrid::kTemplates,
    .tokens = signalgrid::kTokens,
    .params = signalgrid::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<Signalgrid> parse_signalgrid_url(const ParsedUrl& url) {
  std::vector<std::string> channels = split_items(url.fullpath.value_or(""));
  if (const auto raw = query_value(url, "to"); raw && !raw->empty())
    for (auto& item : unique_items_of_text(*raw)) channels.push_back(std::move(item));
  // A `client_key` in the query wins over the host; the decoded host is the fallback.
  const std::string key =
      arg_decoded(signalgrid_details, url, "client_key").value_or(percent_decode(url.host));
  const auto checked = regex_check(key, "\\s*[^\\s]+", "i");
  if (!checked)
    return std::unexpected(NotifyError::config(signalgrid_details.name,
                                               "an invalid Signalgrid Client Key was specified"));
  Signalgrid grid;
  grid.client_key = Secret(*checked);
  // Repeats are removed after merging, so a channel named in both the path and `to` gets one
  // request.
  grid.targets = unique_items(channels);
  grid.critical = arg_flag(signalgrid_details, url, "critical");
  return grid;
}

std::string Signalgrid::debug() const {
  DebugStruct out("Signalgrid");
  out.field("client_key", client_key)
      .raw("targets", debug_list(targets))
      .field("critical", critical);
  return out.finish();
}

PlanStep Signalgrid::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Parsing accepts an empty channel list, so this is where a send with no destination becomes an
  // error.
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there are no Signalgrid channels to notify"));
  const std::string url = fmt::format("{}/v1/push", kSignalgridApiBase);
  // The lambda captures `url`, `message` and `context` by reference, so it must not be kept beyond
  // this call; the form fields it fills are built while those are alive.
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& channel) {
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    // The `type` word is picked by the numeric value of notify_type, so kTypeWords must keep the
    // enum's order and gain a word whenever the enum gains a value. `critical` is sent in both
    // states, as the text `true` or `false`.
    request = form_body(
        std::move(request),
        HeaderList{
            {"client_key", client_key.expose()},
            {"channel", channel},
            {"title", message.title},
            {"body", message.body},
            {"type", std::string(signalgrid::kTypeWords[static_cast<int>(message.notify_type)])},
            {"critical", critical ? "true" : "false"}});
    static constexpr std::uint16_t kAccepted[] = {200};
    return PlanStep::request(expect_status(std::move(request), kAccepted));
  }));
}

}  // namespace tidewing::services
