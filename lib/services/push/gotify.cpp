/*
 * Reads a gotify or gotifys URL into a server address, a token and a priority, and builds the one
 * request that delivers a message. The parser splits the URL path: its last item is the token and
 * whatever precedes it is the server's sub-path. build_plan relies on the stored base ending in
 * "/" and appends the endpoint name directly.
 */
#include "services/push/gotify.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "services/common/prefix_table.hpp"

namespace tidewing::services {

namespace gotify {

constexpr std::string_view kSchemes[] = {"gotify", "gotifys"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {
    "{schema}://{host}/{token}", "{schema}://{host}:{port}/{token}",
    "{schema}://{host}{path}{token}", "{schema}://{host}:{port}{path}{token}"};
constexpr std::string_view kPriorities[] = {"0", "3", "5", "8", "10"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "path", .name = "Path", .type = ArgType::String, .default_value = "/"},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "token", .name = "Token", .type = ArgType::String, .required = true, .secret = true},
};
constexpr ArgSpec kParams[] = {
    {.key = "priority",
     .name = "Priority",
     .type = ArgType::Choice,
     .default_value = "5",
     .values = kPriorities},
};
// Words are matched by their first letter, numbers by their digits. Numbers between two listed
// levels drop to the lower one: 4 becomes 3, 7 becomes 5 and 9 becomes 8. "10" stands before "1",
// which is also a prefix of it but maps to 0.
constexpr PrefixEntry<std::int64_t> kPriorityTable[] = {
    {"l", 0}, {"m", 3}, {"n", 5}, {"h", 8}, {"e", 10}, {"10", 10}, {"0", 0}, {"1", 0},
    {"2", 0}, {"3", 3}, {"4", 3}, {"5", 5}, {"6", 5},  {"7", 5},   {"8", 8}, {"9", 8},
};

}  // namespace gotify

constinit const ServiceDetails gotify_details = {
    .id = "gotify",
    .name = "Gotify",
    .schemes = gotify::kSchemes,
    .service_url = "https://gotify.net/",
    .constructor = construct_service<Gotify, parse_gotify_url>,
    .formats = gotify::kFormats,
    .templates = gotify::kTemplates,
    .tokens = gotify::kTokens,
    .params = gotify::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<Gotify> parse_gotify_url(const ParsedUrl& url) {
  if (auto checked = host_port_check(url, gotify_details.name); !checked)
    return std::unexpected(std::move(checked.error()));
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  const std::string token = items.empty() ? std::string() : items.back();
  // Covers both an empty path and a last item made only of white space.
  if (trim_text(token).empty())
    return std::unexpected(
        NotifyError::config(gotify_details.name, "an invalid Gotify token was specified"));
  if (!items.empty()) items.pop_back();
  std::string path = "/";
  for (const auto& item : items) path += item + "/";
  Gotify gotify;
  gotify.token = Secret(token);
  const auto raw = query_value(url, "priority");
  // A missing priority and an unrecognised one both end as 5; neither is an error.
  gotify.priority =
      raw ? prefix_lookup<std::int64_t>(gotify::kPriorityTable, percent_decode(*raw)).value_or(5)
          : 5;
  gotify.base = url.secure ? "https://" : "http://";
  gotify.base += percent_decode(url.host);
  if (url.port) gotify.base += fmt::format(":{}", *url.port);
  gotify.base += path;
  return gotify;
}

std::string Gotify::debug() const {
  DebugStruct out("Gotify");
  out.field("base", base).field("token", token).field("priority", priority);
  return out.finish();
}

PlanStep Gotify::build_plan(const PreparedMessage& message, const SendContext& context) const {
  nlohmann::json body = {{"priority", priority},
                         {"title", message.title},
                         {"message", std::string(BODY_TEXT_PLACEHOLDER)}};
  // Gotify clients show the text as plain unless this extra declares it as Markdown.
  if (message.body_format == BodyFormat::Markdown)
    body["extras"] = {{"client::display", {{"contentType", "text/markdown"}}}};
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, base + "message");
  // The token travels in a header, which keeps it out of the request URL.
  request = append_header(std::move(request), "X-Gotify-Key", token.expose());
  request = json_body(std::move(request), body, message.body);
  static constexpr std::uint16_t kAccepted[] = {200};
  return PlanStep::request(expect_status(std::move(request), kAccepted));
}

}  // namespace tidewing::services
