/*
 * Plans one JSON post per Revolt channel and keeps the posts within the rate limit the server
 * reports. All sends of a plan share one RevoltRateState: every reply may update it, and every
 * send reads it when it starts, waiting first if the allowance is used up. Both the first try and
 * the retry after a 429 go through box_revolt_custom_step, so the wait is always worked out from
 * the latest state.
 */
#include "services/chat/revolt.hpp"

#include <algorithm>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "http/response.hpp"
#include "services/chat/chat_post.hpp"
#include "services/chat/chat_url.hpp"
#include "services/common/debug_forms.hpp"
#include "services/common/url_parts.hpp"

namespace tidewing::services {

using nlohmann::json;

namespace revolt {

constexpr std::string_view kSchemes[] = {"revolt"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{bot_token}/{targets}"};
// Matched with the "i" flag in parse_revolt_url, so upper-case ids pass as well.
constexpr std::string_view kChannelPattern = "^[a-z0-9_-]+$";
constexpr std::string_view kTargetsGroup[] = {"target_channel"};
constexpr std::string_view kSetsToken[] = {"bot_token"};
constexpr ArgSpec kTokens[] = {
    {.key = "bot_token", .name = "Bot Token", .required = true, .secret = true},
    {.key = "target_channel",
     .name = "Channel ID",
     .required = true,
     .secret = true,
     .pattern = kChannelPattern},
    targets_arg(kTargetsGroup, true),
};
constexpr ArgSpec kParams[] = {
    {.key = "bot_token", .sets = kSetsToken}, {.key = "channel", .sets = kChatTargetSets},
    {.key = "icon_url", .name = "Icon URL"},  {.key = "to", .sets = kChatTargetSets},
    {.key = "url", .name = "Embed URL"},
};
constexpr std::string_view kLogTarget = "tidewing::services::revolt";
// The same number as title_maxlen in revolt_details; build_plan cuts the title to it again, so the
// two should change together.
constexpr std::size_t kTitleLimit = 100;

// Records the rate headers before looking at the status, so that replies with an error status
// update the shared state too and a retry already sees the new values. A missing or non-numeric
// header leaves the matching field as it was.
PlanStep revolt_response(RevoltSendStep step, MonoTime answered_at, Result<HttpResponse> sent) {
  if (!sent) return PlanStep::failed(std::move(sent.error()));
  const HttpResponse& response = *sent;
  if (const auto remaining = response_header(response, "X-RateLimit-Remaining")) {
    if (const auto left = text_to_int(*remaining)) {
      step.state->remaining = *left;
      if (const auto header = response_header(response, "X-RateLimit-Reset-After")) {
        if (const auto millis = text_to_int(*header)) {
          // The header counts milliseconds. A negative value becomes 0 and a huge one is cut to
          // kRevoltMaxReset, so a strange reply cannot stall the plan without end; "1500" sets the
          // reset 1.5 seconds after the answer.
          const auto after = std::chrono::milliseconds(std::clamp<std::int64_t>(
              *millis, 0, std::chrono::milliseconds(kRevoltMaxReset).count()));
          step.state->reset = answered_at + after;
        }
      }
    }
  }
  if (response.status == 200 || response.status == 204) return PlanStep::done();
  // build_plan starts with one attempt left, so a channel gets at most two sends; a second 429
  // falls through to the status error.
  if (response.status == 429 && step.attempts_left > 0) {
    --step.attempts_left;
    return box_revolt_custom_step(std::move(step));
  }
  return PlanStep::failed(status_error(response));
}

PlanStep run_revolt_step(RevoltSendStep step) {
  const MonoTime now = monotonic_now();
  Duration wait{};
  // Waits only if the allowance is used up and its reset still lies ahead. The margin is added so
  // that the send lands after the reset, not right on it.
  if (step.state->remaining < 1 && now < step.state->reset)
    wait = step.state->reset - now + kRevoltResetMargin;
  // A copy, because the step with its original request moves into the handler below and is needed
  // there again for a retry.
  OutgoingRequest request = step.request;
  // A reset counts from when the answer came: never earlier than the request left, however
  // long the wait and the throttle before it were.
  PlanStep send = PlanStep::request(
      std::move(request), [step = std::move(step)](Result<HttpResponse> sent) mutable {
        return revolt_response(std::move(step), monotonic_now(), std::move(sent));
      });
  if (wait <= Duration::zero()) return send;
  // The wait comes first in the sequence, so the request leaves only after it has passed.
  std::vector<PlanStep> chain;
  chain.push_back(wait_step(wait));
  chain.push_back(std::move(send));
  return PlanStep::sequence(std::move(chain));
}

}  // namespace revolt

constinit const ServiceDetails revolt_details = {
    .throttle = std::chrono::milliseconds(3000),
    .id = "revolt",
    .name = "Revolt",
    .schemes = revolt::kSchemes,
    .service_url = kRevoltHomePage,
    .constructor = construct_service<Revolt, parse_revolt_url>,
    .formats = revolt::kFormats,
    .templates = revolt::kTemplates,
    .tokens = revolt::kTokens,
    .params = revolt::kParams,
    .title_maxlen = 100,
    .body_maxlen = 2000,
};

// Deferring makes the clock and the shared state be read when the step runs. Read while the plan
// is built, they would miss what replies for other channels have reported since.
PlanStep box_revolt_custom_step(RevoltSendStep step) {
  return deferred_step(
      [step = std::move(step)]() mutable { return revolt::run_revolt_step(std::move(step)); });
}

// The token is the host part unless bot_token is given in the query, which wins. Channels from the
// path, "to" and "channel" are pooled and freed of duplicates together.
Result<Revolt> parse_revolt_url(const ParsedUrl& url) {
  const ServiceDetails& d = revolt_details;
  std::string token = percent_decode(url.host);
  std::vector<std::string> targets = path_and_to_targets(url);
  if (const auto channel = arg_raw(d, url, "channel"))
    for (auto& item : unique_items_of_text(*channel)) targets.push_back(std::move(item));
  if (const auto given = arg_raw(d, url, "bot_token")) token = percent_decode(*given);

  Revolt revolt;
  if (const auto icon = arg_raw(d, url, "icon_url")) revolt.icon_url = percent_decode(*icon);
  if (const auto link = arg_raw(d, url, "url")) revolt.link = percent_decode(*link);
  // With no format in the URL, build_plan sends an embed whatever format the body has.
  revolt.implied_markdown = !query_value(url, "format").has_value();

  auto checked = regex_check(token, "\\s*[^\\s]+", "i");
  if (!checked)
    return std::unexpected(
        NotifyError::config(d.name, "an invalid Revolt Bot Token was specified"));
  revolt.bot_token = std::move(*checked);

  // A bad channel is dropped with a log line and a warning, and the others are kept. If none is
  // left, parsing still succeeds and build_plan reports the empty list.
  for (auto& channel : unique_items(targets)) {
    if (regex_check(channel, revolt::kChannelPattern, "i")) {
      revolt.targets.push_back(std::move(channel));
      continue;
    }
    constexpr std::string_view kDropped = "Dropped invalid Revolt channel specified";
    log::warn(revolt::kLogTarget, "{}", kDropped);
    warning_push(std::string(kDropped));
  }
  return revolt;
}

std::string Revolt::debug() const {
  return DebugStruct("Revolt")
      .field("bot_token", bot_token)
      .raw("targets", debug_list(targets))
      .field("icon_url", icon_url)
      .field("link", link)
      .field("implied_markdown", implied_markdown)
      .finish();
}

// Builds one of two payloads: an embed with title and description, or plain content with the title
// as its first line. The tree holds only a slot for the text, which is filled in when it is
// written out.
PlanStep Revolt::build_plan(const PreparedMessage& message, const SendContext& context) const {
  if (targets.empty())
    return PlanStep::failed(NotifyError::service("there were no Revolt channels to notify"));

  json tree;
  std::string_view text = message.body;
  // Declared outside the branch because text may point into it and is still read when the payload
  // is written.
  std::string content;
  if (implied_markdown || message.body_format == BodyFormat::Markdown) {
    json embed = {
        {"title", message.title.empty()
                      ? json(nullptr)
                      : json(std::string(utf8::prefix(message.title, revolt::kTitleLimit)))},
        {"description", body_text_slot()},
        {"colour", context.asset.html_colors[static_cast<std::size_t>(message.notify_type)]},
        {"replies", nullptr},
    };
    // An icon from the URL replaces the image for the notification type; if that icon is empty, no
    // icon is sent at all.
    const auto icon = icon_url ? icon_url : asset_image_url(context.asset, message.notify_type, 3);
    if (icon && !icon->empty()) embed["icon_url"] = *icon;
    if (link && !link->empty()) embed["url"] = *link;
    tree = {{"embeds", json::array({std::move(embed)})}};
  } else {
    if (!message.title.empty()) {
      content = fmt::format("{}\n{}", message.title, message.body);
      text = content;
    }
    tree = {{"content", body_text_slot()}};
  }
  // Written out once, since the channel appears only in the request path and the same bytes serve
  // every channel.
  const SharedBytes payload = make_shared_bytes(json_to_string(tree, text));

  auto state = std::make_shared<RevoltRateState>();
  // A reset of now has already passed when the first step runs, so no send waits before the server
  // has reported a limit.
  state->reset = monotonic_now();
  std::vector<PlanStep> steps;
  for (const auto& channel : targets) {
    OutgoingRequest request = new_request_with_agent(
        context, HttpMethod::Post, fmt::format("{}channels/{}/messages", kRevoltApiBase, channel));
    request = append_header(std::move(request), "X-Bot-Token", bot_token.expose());
    request = append_header(std::move(request), "Content-Type", "application/json; charset=utf-8");
    request = append_header(std::move(request), "Accept", "application/json; charset=utf-8");
    request = set_body_bytes(std::move(request), payload);
    steps.push_back(labelled_request_step(
        box_revolt_custom_step(RevoltSendStep{std::move(request), state, 1}), channel));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
