/*
 * Posts a message to Home Assistant, either as a persistent notification or as calls to chosen
 * services. parse_homeassistant_url finds the access token, then joins and parses the remaining
 * path items and the "to" list into targets. build_plan depends on three states of that list:
 * unset means a persistent notification, empty means that all given entries were invalid and
 * fails, and a filled list gives one labelled step per service. All requests go through
 * homeassistant_request, which adds the token and accepts only status 200.
 */
#include "services/home/homeassistant.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/common/warn.hpp"

namespace tidewing::services {

namespace homeassistant {

constexpr std::string_view kLogTarget = "tidewing::services::homeassistant";
constexpr std::string_view kSchemes[] = {"hassio", "hassios"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{accesstoken}",
    "{schema}://{host}:{port}/{accesstoken}",
    "{schema}://{user}@{host}/{accesstoken}",
    "{schema}://{user}@{host}:{port}/{accesstoken}",
    "{schema}://{user}:{password}@{host}/{accesstoken}",
    "{schema}://{user}:{password}@{host}:{port}/{accesstoken}",
    "{schema}://{host}/{accesstoken}/{targets}",
    "{schema}://{host}:{port}/{accesstoken}/{targets}",
    "{schema}://{user}@{host}/{accesstoken}/{targets}",
    "{schema}://{user}@{host}:{port}/{accesstoken}/{targets}",
    "{schema}://{user}:{password}@{host}/{accesstoken}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}/{accesstoken}/{targets}",
};
constexpr std::string_view kTargetGroup[] = {"target_device"};
constexpr std::string_view kSetsTargets[] = {"targets"};
constexpr std::string_view kSetsToken[] = {"accesstoken"};
constexpr ArgSpec kTokens[] = {
    {.key = "accesstoken",
     .name = "Long-Lived Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_device", .name = "Target Device", .type = ArgType::String},
    targets_arg(kTargetGroup),
    {.key = "user", .name = "Username", .type = ArgType::String},
};
constexpr ArgSpec kParams[] = {
    {.key = "batch", .name = "Batch Mode", .type = ArgType::Bool, .default_value = "no"},
    {.key = "nid", .name = "Notification ID", .type = ArgType::String, .pattern = "^[a-z0-9_-]+$"},
    {.key = "prefix", .name = "Path Prefix", .type = ArgType::String},
    {.key = "to", .type = ArgType::String, .sets = kSetsTargets},
    {.key = "token", .type = ArgType::String, .sets = kSetsToken},
};
constexpr std::uint16_t kDefaultPort = 8123;
constexpr std::size_t kBatchSize = 10;

// Recognises a token among the path items, ignoring case: 8 hex digits, a dot and 64 hex digits,
// or three dot-separated parts such as "aaa.bbb.ccc". An ordinary entry like "notify.phone" has
// only two parts and does not match.
const Regex& token_shape() {
  static const Regex re =
      Regex::fixed(R"((?i)^(?:[0-9a-f]{8}\.[0-9a-f]{64}|[a-z0-9_-]+\.[a-z0-9_-]+\.[a-z0-9_-]+)$)");
  return re;
}

// Splits one entry into an optional domain, a service and an optional device list.
// "notify.phone:a,b" gives "notify", "phone" and "a,b", while "phone" gives only the service.
const Regex& entry_pattern() {
  static const Regex re = Regex::fixed(
      R"((?i)^(?:(?P<domain>[a-z0-9_-]+)\.)?(?P<service>[a-z0-9_-]+)(?::(?P<targets>[a-z0-9_,-]+))?$)");
  return re;
}

// Path items cut at "," are joined back into entries: a device name alone continues the entry
// before it when that one lists devices.
std::vector<std::string> join_entries(const std::vector<std::string>& candidates) {
  std::vector<std::string> entries;
  for (const std::string& candidate : candidates) {
    std::size_t from = 0;
    // The last part ends at the string's end, which moves from one past the size and stops the
    // loop; the comparison must therefore allow equality.
    while (from <= candidate.size()) {
      std::size_t comma = candidate.find(',', from);
      if (comma == std::string::npos) comma = candidate.size();
      const std::string_view part(candidate.data() + from, comma - from);
      from = comma + 1;
      // Doubled or trailing commas leave empty parts, which are dropped.
      if (part.empty()) continue;
      const bool plain =
          part.find(':') == std::string_view::npos && part.find('.') == std::string_view::npos;
      // A part without ":" or "." joins the previous entry if that one has a ":". So
      // "tv:a,b,light.x,c" gives "tv:a,b", "light.x" and "c", because "light.x" lists no devices.
      // The rule also works across candidates, so a device name in the next path item joins as
      // well.
      if (plain && !entries.empty() && entries.back().find(':') != std::string::npos)
        entries.back() += fmt::format(",{}", part);
      else
        entries.emplace_back(part);
    }
  }
  return entries;
}

// Prints an unset list as "None" and an empty one as "Some([])", since build_plan treats the two
// differently.
std::string targets_debug(const std::optional<std::vector<HomeAssistant::Target>>& targets) {
  if (!targets) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const auto& target = (*targets)[i];
    DebugStruct one("Target");
    one.field("domain", target.domain)
        .field("service", target.service)
        .raw("devices", debug_list(target.devices));
    out += (i ? ", " : "") + one.finish();
  }
  return out + "])";
}

}  // namespace homeassistant

constinit const ServiceDetails homeassistant_details = {
    .id = "homeassistant",
    .name = "HomeAssistant",
    .schemes = homeassistant::kSchemes,
    .service_url = "https://www.home-assistant.io/",
    .constructor = construct_service<HomeAssistant, parse_homeassistant_url>,
    .formats = homeassistant::kFormats,
    .templates = homeassistant::kTemplates,
    .tokens = homeassistant::kTokens,
    .params = homeassistant::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

// Fails only when the token is missing or malformed or the notification id is invalid. A bad
// target entry is dropped with a warning instead.
Result<HomeAssistant> parse_homeassistant_url(const ParsedUrl& url) {
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  // A token in the query wins over the path, with "accesstoken" before "token". All path items are
  // then left over as target candidates.
  std::optional<std::string> token = query_value_decoded(url, "accesstoken");
  if (!token) token = query_value_decoded(url, "token");
  std::vector<std::string> candidates;
  if (token) {
    candidates = items;
  } else {
    const auto shaped = std::find_if(items.begin(), items.end(), [](const std::string& item) {
      return homeassistant::token_shape().full_match(item);
    });
    // The first item shaped like a token is taken. Those after it come before those in front of
    // it, so "a", token, "b" gives the candidates "b", "a".
    if (shaped != items.end()) {
      token = *shaped;
      candidates.assign(shaped + 1, items.end());
      candidates.insert(candidates.end(), items.begin(), shaped);
    } else if (!items.empty()) {
      // With no item of the known shape, the last one is tried as the token and still has to pass
      // the check below.
      token = items.back();
    }
  }
  // Entries from "to" follow those of the path, however the token was found.
  if (const auto to = query_value_decoded(url, "to"))
    for (auto& item : split_items(*to)) candidates.push_back(std::move(item));

  HomeAssistant service;
  service.prefix = arg_decoded(homeassistant_details, url, "prefix").value_or("");
  service.batch = arg_flag(homeassistant_details, url, "batch");
  const auto nid = arg_decoded(homeassistant_details, url, "nid");
  if (!token || !regex_check(*token, R"(\s*[^\s]+)", "i"))
    return std::unexpected(config_error(
        homeassistant_details, "an invalid Home Assistant Long-Lived Access Token was specified"));
  if (nid) {
    if (!regex_check(*nid, "^[a-z0-9_-]+$", "i"))
      return std::unexpected(
          config_error(homeassistant_details,
                       "an invalid Home Assistant Notification Identifier was specified"));
    service.nid = nid;
  }
  service.token = Secret(*token);

  // Without candidates the targets stay unset, which selects the persistent notification. With
  // candidates the list is set even if every entry proves invalid, so that build_plan reports an
  // error instead of quietly sending something else.
  if (!candidates.empty()) {
    std::vector<HomeAssistant::Target> targets;
    for (const std::string& entry : homeassistant::join_entries(candidates)) {
      const auto m = homeassistant::entry_pattern().match_at(entry);
      if (!m) {
        service_warning(homeassistant::kLogTarget,
                        "Home Assistant: dropped invalid [domain.]service[:target] entry");
        continue;
      }
      HomeAssistant::Target target;
      // The domain defaults to "notify", so "phone:a,b" becomes service "phone" in domain "notify"
      // with the devices "a" and "b".
      target.domain = std::string(m->named("domain").value_or("notify"));
      // The service group is not optional in the pattern, so after a match it has a value.
      target.service = std::string(*m->named("service"));
      target.devices = unique_items_of_text(m->named("targets"));
      targets.push_back(std::move(target));
    }
    service.targets = std::move(targets);
  }

  std::optional<std::uint16_t> port = url.port;
  // Only plain http gets the default port 8123; an https address without a port is left without
  // one.
  if (!port && !url.secure) port = homeassistant::kDefaultPort;
  service.base = fmt::format("{}://{}", url.secure ? "https" : "http", percent_decode(url.host));
  if (port) service.base += fmt::format(":{}", *port);
  if (url.user) {
    std::string user = percent_decode(*url.user);
    if (!user.empty()) service.user = std::move(user);
  }
  if (url.password) service.password = Secret(percent_decode(*url.password));
  return service;
}

std::string HomeAssistant::debug() const {
  DebugStruct out("HomeAssistant");
  out.field("base", base)
      .field("prefix", prefix)
      .field("token", token)
      .field("nid", nid)
      .field("batch", batch)
      .field("user", user)
      .raw("password", debug_optional(password))
      .raw("targets", homeassistant::targets_debug(targets));
  return out.finish();
}

namespace homeassistant {

// Builds one POST for either kind of call. The payload carries a placeholder where the text
// belongs, which is why the body is passed on to json_body separately.
PreparedRequest homeassistant_request(const HomeAssistant& service, const std::string& url,
                                      const nlohmann::json& payload, std::string_view body,
                                      const SendContext& context) {
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = append_header(std::move(request), "Content-Type", "application/json");
  request = append_header(std::move(request), "Authorization", "Bearer " + service.token.expose());
  request = json_body(std::move(request), payload, body);
  if (service.user) {
    std::optional<std::string_view> password;
    if (service.password) password = service.password->expose();
    request = basic_auth(std::move(request), *service.user, password);
  }
  static constexpr std::uint16_t kAccepted[] = {200};
  return expect_status(std::move(request), kAccepted);
}

}  // namespace homeassistant

// Produces either a single request or a sequence of labelled steps, one per distinct domain and
// service.
PlanStep HomeAssistant::build_plan(const PreparedMessage& message,
                                   const SendContext& context) const {
  nlohmann::json payload = {{"title", message.title},
                            {"message", std::string(BODY_TEXT_PLACEHOLDER)}};
  if (!targets) {
    // A configured id is sent unchanged with each message, while without one every call of
    // build_plan draws a new UUID.
    payload["notification_id"] = nid ? *nid : context.env->random_uuid();
    return PlanStep::request(homeassistant::homeassistant_request(
        *this, base + "/api/services/persistent_notification/create", payload, message.body,
        context));
  }
  // Reached when entries were given but none could be parsed.
  if (targets->empty())
    return PlanStep::failed(
        NotifyError::service("no valid Home Assistant service targets to notify"));
  std::string_view trimmed_prefix = prefix;
  while (!trimmed_prefix.empty() && trimmed_prefix.back() == '/') trimmed_prefix.remove_suffix(1);
  // Each domain.service is one labelled step holding all its requests in order: the runner
  // records acceptance per label, so a second step under the same label would be taken as
  // already delivered and skipped on a retry.
  std::vector<std::pair<std::string, std::vector<PlanStep>>> groups;
  for (const Target& target : *targets) {
    const std::string url =
        fmt::format("{}{}/api/services/{}/{}", base, trimmed_prefix, target.domain, target.service);
    std::string label = target.domain + "." + target.service;
    // A linear search over a vector keeps the services in the order of their first appearance.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& entry) { return entry.first == label; });
    if (group == groups.end()) {
      groups.emplace_back(std::move(label), std::vector<PlanStep>{});
      // Adding an element can move the vector's storage, so the iterator is taken anew before it
      // is used.
      group = groups.end() - 1;
    }
    auto& requests = group->second;
    // A service named without devices gets one request with no "targets" field.
    if (target.devices.empty()) {
      requests.push_back(PlanStep::request(
          homeassistant::homeassistant_request(*this, url, payload, message.body, context)));
      continue;
    }
    // Batch mode puts up to 10 devices in a request: 23 devices make requests of 10, 10 and 3.
    // Otherwise each device has its own request, still with a list, of one name.
    const std::size_t size = batch ? homeassistant::kBatchSize : 1;
    for (std::size_t from = 0; from < target.devices.size(); from += size) {
      // Each request starts from a fresh copy of the payload, so that devices of an earlier chunk
      // are not carried over.
      nlohmann::json chunk = payload;
      chunk["targets"] = nlohmann::json::array();
      for (std::size_t i = from; i < std::min(from + size, target.devices.size()); ++i)
        chunk["targets"].push_back(target.devices[i]);
      requests.push_back(PlanStep::request(
          homeassistant::homeassistant_request(*this, url, chunk, message.body, context)));
    }
  }
  std::vector<PlanStep> steps;
  for (auto& [label, requests] : groups) {
    // A lone request is used directly, and only several are wrapped in a sequence; either way the
    // label covers the whole group.
    PlanStep inner = requests.size() == 1 ? std::move(requests.front())
                                          : PlanStep::sequence(std::move(requests));
    steps.push_back(labelled_request_step(std::move(inner), std::move(label)));
  }
  return PlanStep::sequence(std::move(steps));
}

}  // namespace tidewing::services
