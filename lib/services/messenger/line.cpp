/*
 * Parses a Line token and recipients from a URL and turns one message into a push request per
 * recipient. parse_line_url first works out where the token ends and the targets begin, then adds
 * the targets of the "to" query value and removes duplicates. build_plan creates the sender and
 * text once and reuses them in the requests, each of which expects status 200.
 */
#include "services/messenger/line.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/request_step.hpp"
#include "core/target_list.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"
#include "services/messenger/messenger.hpp"

namespace tidewing::services {

namespace line {

constexpr std::string_view kSchemes[] = {"line"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{token}/{targets}"};
constexpr std::string_view kTargetGroup[] = {"target_user"};
constexpr std::array<ArgSpec, 3> kTokens = {{
    {.key = "target_user", .name = "Target User", .type = ArgType::String},
    targets_arg(kTargetGroup, true),
    {.key = "token",
     .name = "Access Token",
     .type = ArgType::String,
     .required = true,
     .secret = true},
}};
constexpr std::array<ArgSpec, 2> kParams = {{
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
    kMessengerToArg,
}};
// status_list_step takes a span of this array, so it needs static storage to outlive build_plan.
constexpr std::uint16_t kAccepted[] = {200};

// A run of separators counts as one split, so "U1, U2" gives U1 and U2 with no empty piece between
// them.
const Regex& to_separators() {
  static const Regex pattern = Regex::fixed(R"([ \t\r\n,#\\/]+)");
  return pattern;
}

}  // namespace line

constinit const ServiceDetails line_details = {
    .id = "line",
    .name = "Line",
    .schemes = line::kSchemes,
    .service_url = "https://line.me/",
    .constructor = construct_service<Line, parse_line_url>,
    .formats = line::kFormats,
    .templates = line::kTemplates,
    .tokens = line::kTokens,
    .params = line::kParams,
    .title_maxlen = 0,
    .body_maxlen = 5000,
};

Result<Line> parse_line_url(const ParsedUrl& url) {
  std::vector<std::string> targets = split_items(url.fullpath.value_or(""));
  std::string token;
  // A token in the query leaves the whole path to the targets, and the host is not used.
  if (auto query = query_value_decoded(url, "token")) {
    token = std::move(*query);
  } else {
    token = percent_decode(url.host);
    if (!token.ends_with('=') && !targets.empty()) {
      // A token whose base64 text holds "/" reaches us split across the path.
      for (std::size_t i = 0; i < targets.size(); ++i) {
        // The first piece ending in "=" closes the token: host abc with path def=/U1 gives token
        // abc/def= and target U1. If no piece ends that way, the host alone is the token and the
        // path stays targets.
        if (targets[i].empty() || !targets[i].ends_with('=')) continue;
        for (std::size_t j = 0; j <= i; ++j) token += "/" + targets[j];
        // Pieces 0 to i now belong to the token and must not remain as recipients. The break has
        // to follow, since i no longer fits the shortened list.
        targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(i + 1));
        break;
      }
    }
  }
  if (const auto to = query_value_decoded(url, "to"))
    for (const auto piece : line::to_separators().split(*to))
      if (!piece.empty()) targets.emplace_back(piece);

  const auto checked = nonblank_check(token);
  if (!checked)
    return std::unexpected(
        NotifyError::config(line_details.name, "an invalid Access Token was specified"));
  Line out;
  out.token = *checked;
  out.targets = unique_items(targets);
  out.include_image = arg_flag_or_false(line_details, url, "image");
  return out;
}

std::string Line::debug() const {
  return DebugStruct("Line")
      .field("token", token)
      .raw("targets", debug_list(targets))
      .field("include_image", include_image)
      .finish();
}

PlanStep Line::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // A URL without targets still parses; the failure comes here, when a plan is built.
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there were no Line targets to notify"));
  nlohmann::json sender = {{"name", context.asset.app_id}};
  if (include_image)
    if (auto icon = asset_image_url(context.asset, message.notify_type, 2))
      sender["iconUrl"] = *icon;
  const nlohmann::json text = {
      {"sender", sender}, {"text", std::string(BODY_TEXT_PLACEHOLDER)}, {"type", "text"}};
  const std::string url = fmt::format("{}/v2/bot/message/push", kLineApiBase);
  // The lambda holds build_plan's locals by reference, so it has to be called before build_plan
  // returns.
  return PlanStep::all(labelled_target_steps(targets, [&](const std::string& target) {
    OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
    request = append_header(std::move(request), "Content-Type", "application/json");
    request = bearer_auth(std::move(request), token.expose());
    const nlohmann::json body = {{"messages", nlohmann::json::array({text})}, {"to", target}};
    return status_list_step(json_body(std::move(request), body, message.body), line::kAccepted);
  }));
}

}  // namespace tidewing::services
