/*
 * Handlers turn a prepared message into plan steps holding HTTP requests, and NotifyHarness drives
 * them through a notifier built on the recording platform. make_kind() packs a handler and its
 * limits into a registration, kind() appends that to the notifier, add() adds targets, and run()
 * carries one notification through and gives back the results. The same results also reach the
 * observed list through a callback.
 */
#include "support/notify_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/url.hpp"

namespace tidewing::test {

std::string endpoint_of(const ParsedUrl& url) {
  std::string out = "http://" + url.host;
  if (url.port) out += fmt::format(":{}", *url.port);
  out += url.fullpath.value_or("/");
  return out;
}

namespace {
// Both handlers pass this as the continuation of their requests: it takes the result of the send,
// checks it for success and makes the next plan step from the outcome.
PlanStep accept_2xx(Result<HttpResponse> sent) { return step_from_result(check_success(sent)); }
}  // namespace

PlanStep post_json_plan(const PreparedMessage& message, const CustomService& service,
                        const SendContext& context) {
  // Only the number of attachments is sent, not their contents.
  nlohmann::json body = {{"title", message.title},
                         {"body", message.body},
                         {"piece", message.piece_index},
                         {"attachments", message.attachments.size()}};
  auto request = json_value_body(new_request(HttpMethod::Post, endpoint_of(service.url())), body);
  request = set_header(std::move(request), "User-Agent", context.asset.app_id);
  return PlanStep::request(std::move(request), accept_2xx);
}

PlanStep fan_out_plan(const PreparedMessage& message, const CustomService& service,
                      const SendContext&) {
  const auto& url = service.url();
  std::vector<PlanStep> steps;
  for (const auto& item : split_items(url.fullpath.value_or(""))) {
    ParsedUrl one = url;
    one.fullpath = "/" + item;
    auto request = json_value_body(new_request(HttpMethod::Post, endpoint_of(one)),
                                   nlohmann::json{{"to", item}, {"body", message.body}});
    steps.push_back(labelled_request_step(PlanStep::request(std::move(request), accept_2xx), item));
  }
  return PlanStep::all(std::move(steps));
}

CustomRegistration make_kind(KindSpec spec) {
  ServiceDetailsSpec details;
  details.id = spec.id;
  details.name = spec.id + " service";
  details.schemes = {spec.schema};
  details.formats = spec.formats;
  details.title_maxlen = spec.title_maxlen;
  details.body_maxlen = spec.body_maxlen;
  details.body_max_line_count = spec.body_max_line_count;
  details.attachments = spec.attachments;
  details.throttle = spec.throttle;
  // The spec was taken by value, so its handler can be moved into the shared, constant object that
  // the registration holds.
  auto handle = std::make_shared<const CustomNotify>(CustomNotify{std::move(spec.handler)});
  return CustomRegistration{make_service_details(std::move(details)), std::move(handle)};
}

// This relies on the order of the members in the class: platform comes before notifier and sink
// before scope_, as each is needed to construct the other.
NotifyHarness::NotifyHarness() : notifier(notifier_new(platform)), scope_(sink) {
  notifier.asset.storage_mode = StoreMode::Memory;
}

NotifyHarness& NotifyHarness::kind(KindSpec spec) {
  notifier.custom.push_back(make_kind(std::move(spec)));
  return *this;
}

NotifyHarness& NotifyHarness::add(std::string_view url) {
  auto added = add_target_url(notifier, url);
  // The failure is non-fatal, so a chain of add() calls goes on without this target.
  if (!added) ADD_FAILURE() << url << ": " << added.error().display();
  return *this;
}

std::vector<TargetResult> NotifyHarness::run(const Notification& notification,
                                             std::optional<TagFilter> filter) {
  // Nothing here empties observed, so after two runs it holds the results of both.
  auto observe = [this](const TargetResult& r) { observed.push_back(r); };
  return run_sync(run_notify_async(notifier, notification, observe, std::move(filter)));
}

std::vector<TargetResult> NotifyHarness::run_text(std::string body, std::string title) {
  return run(text_notification(std::move(body), std::move(title)));
}

Notification text_notification(std::string body, std::string title) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  return n;
}

}  // namespace tidewing::test
