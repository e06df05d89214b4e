/*
 * Shared groundwork for services that send to lists of numbers: it reads credentials and targets
 * out of URLs and turns a target list into a plan of requests. gateway_plan leads the sending
 * half: it cuts the list into batches, asks the service's callback for each payload, lets
 * gateway_request assemble the request and gateway_step add the accepted statuses, then labels the
 * step. GatewayShape holds what is fixed for a service, GatewayCall what depends on the instance.
 * Batches are spans into the caller's list, so that list must stay unchanged while the plan is
 * built.
 */
#include "services/sms/sms.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "core/checks.hpp"
#include "core/prepared.hpp"
#include "core/request_step.hpp"
#include "core/service.hpp"
#include "core/target_list.hpp"
#include "http/request.hpp"

namespace tidewing::services {

std::optional<std::string> non_blank(std::string_view value) {
  return regex_check(value, kNonBlankPattern, "i");
}

std::optional<std::string> non_blank_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return non_blank(std::string_view(*value));
}

std::optional<std::string> take_front(std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  // The string is moved out before erase shifts the others down, and their order is kept.
  std::string front = std::move(items.front());
  items.erase(items.begin());
  return front;
}

std::string url_user(const ParsedUrl& url) {
  return url.user ? percent_decode(*url.user) : std::string();
}

std::string url_password(const ParsedUrl& url) {
  return url.password ? percent_decode(*url.password) : std::string();
}

std::string url_host(const ParsedUrl& url) { return percent_decode(url.host); }

std::vector<std::string> url_path_items(const ParsedUrl& url) {
  return split_items(url.fullpath.value_or(""));
}

std::optional<std::string> first_query_decoded(const ParsedUrl& url,
                                               std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the priority: the first with a value wins and later ones are not looked
  // at.
  for (const auto key : keys)
    if (auto value = query_value_decoded(url, key)) return value;
  return std::nullopt;
}

void append_to_phone_list(std::vector<std::string>& items, const ParsedUrl& url,
                          bool allow_prefix) {
  const auto to = query_value(url, "to");
  if (!to || to->empty()) return;
  // No number holds "," or ";", so the list is cut there first: the phone-list splitting, whose
  // cost grows faster than the text, then only ever sees one pasted group at a time.
  std::vector<std::string> groups;
  std::size_t start = 0;
  // The `<=` allows one last round with `start` at the end of the text, which a trailing separator
  // leads to. "111,,222;" gives "111", then nothing for the empty piece, then "222"; in the last
  // round `start` is 9, the size, no separator is found and the loop breaks.
  while (start <= to->size()) {
    const std::size_t cut = to->find_first_of(",;", start);
    const std::size_t end = cut == std::string_view::npos ? to->size() : cut;
    if (end > start) groups.emplace_back(to->substr(start, end - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  for (auto& number : split_phone_list(groups, allow_prefix)) items.push_back(std::move(number));
}

std::vector<std::string> valid_phone_digits(std::span<const std::string> items,
                                            std::size_t min_digits) {
  // The views borrow the strings of `items` and are used only within this call. One item can hold
  // several numbers, so the result may be longer than the input.
  const std::vector<std::string_view> views(items.begin(), items.end());
  std::vector<std::string> out;
  for (const auto& item : split_phone_text(views, false))
    if (auto check = phone_number_check(item, min_digits)) out.push_back(std::move(check->number));
  return out;
}

std::vector<std::string> dialable_digits(std::span<const std::string> items,
                                         std::size_t min_digits) {
  std::vector<std::string> out;
  // Each item gives at most one number, as nothing is split here. " +1 555 123 4567" gives
  // "+15551234567" and the same text without the plus gives "15551234567"; trim_start keeps a
  // leading blank from hiding the plus.
  for (const auto& item : items)
    if (auto check = phone_number_check(item, min_digits))
      out.push_back(trim_start(item).starts_with('+') ? "+" + check->number : check->number);
  return out;
}

Result<std::optional<nlohmann::json>> gateway_reply(Result<HttpResponse> sent,
                                                    std::span<const std::uint16_t> statuses) {
  // The order matters: a failed send has no response to check, and the body is read as JSON only
  // after the status has been accepted. Callers must tell an error from an empty optional, which
  // means an accepted status without a JSON object.
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (auto ok = check_status(*sent, statuses); !ok) return std::unexpected(std::move(ok.error()));
  return response_json_object(*sent);
}

std::string no_valid_targets_text(std::string_view name) {
  return fmt::format("there are no valid {} targets to notify", name);
}

PlanStep no_valid_targets_step(const ServiceDetails& details, NoTargetError kind) {
  std::string text = no_valid_targets_text(details.name);
  // `kind` changes the class of the error, not its words.
  if (kind == NoTargetError::Config)
    return PlanStep::failed(NotifyError::config(details.name, std::move(text)));
  return PlanStep::failed(NotifyError::invalid_message(std::move(text)));
}

std::vector<std::span<const std::string>> target_batches(std::span<const std::string> targets,
                                                         std::size_t size) {
  std::vector<std::span<const std::string>> out;
  if (targets.empty()) return out;
  // Size 0 becomes the whole list, which also keeps the loop below from stepping by 0 and never
  // ending.
  if (size == 0) size = targets.size();
  // Five targets with size 2 give batches of 2, 2 and 1; the min stops the last one from reaching
  // past the end.
  for (std::size_t i = 0; i < targets.size(); i += size)
    out.push_back(targets.subspan(i, std::min(size, targets.size() - i)));
  return out;
}

std::string batch_label(const LabelRule& rule, std::span<const std::string> batch) {
  if (rule.kind == LabelRule::Kind::Count) return fmt::format("{} targets", batch.size());
  return fmt::format("{}", fmt::join(batch, rule.separator));
}

OutgoingRequest gateway_request(const GatewayShape& shape, const GatewayCall& call,
                                GatewayPayload payload, const PreparedMessage& message,
                                const SendContext& context) {
  // The suffix is joined before a query is added, so the parameters of the Query kind come after
  // it.
  const std::string url = call.url + payload.url_suffix;
  OutgoingRequest request = shape.user_agent ? new_request_with_agent(context, shape.method, url)
                                             : new_request(shape.method, url);
  // Each helper takes the request over and hands it back, so its result must be assigned again or
  // the request is lost.
  for (const auto& [name, value] : call.headers)
    request = append_header(std::move(request), name, value);
  // The secret stays wrapped until this switch, which exposes it just for the helper that writes
  // it.
  switch (call.auth.kind) {
    case GatewayAuth::Kind::None:
      break;
    case GatewayAuth::Kind::Basic:
      request = basic_auth(std::move(request), call.auth.name, call.auth.secret.expose());
      break;
    case GatewayAuth::Kind::Bearer:
      request = bearer_auth(std::move(request), call.auth.secret.expose());
      break;
    case GatewayAuth::Kind::Header:
      request = append_header(std::move(request), call.auth.name, call.auth.secret.expose());
      break;
  }
  for (const auto& [name, value] : call.after_auth)
    request = append_header(std::move(request), name, value);
  // Only the JSON kind is given message.body to fill a placeholder. A callback for the form, query
  // or multipart kinds has to put the final text into its payload itself, and for None just the
  // payload's url_suffix has an effect.
  switch (shape.body) {
    case GatewayShape::Body::Form:
      return form_body(std::move(request), payload.pairs);
    case GatewayShape::Body::Query:
      return add_query(std::move(request), payload.pairs);
    case GatewayShape::Body::Json:
      return json_body(std::move(request), payload.json, message.body);
    case GatewayShape::Body::Multipart:
      return multipart_body(std::move(request), std::move(payload.form));
    case GatewayShape::Body::None:
      break;
  }
  return request;
}

PlanStep gateway_step(const GatewayShape& shape, OutgoingRequest request) {
  return PlanStep::request(expect_status(std::move(request), shape.statuses));
}

PlanStep gateway_plan(const ServiceDetails& details, const GatewayShape& shape,
                      const GatewayCall& call, std::span<const std::string> targets,
                      const GatewayBuilder& build, const PreparedMessage& message,
                      const SendContext& context) {
  // Without this test an empty list would yield a plan with no steps instead of an error step.
  if (targets.empty()) return no_valid_targets_step(details, shape.no_target);
  std::vector<PlanStep> steps;
  // The callback runs here, once per batch, while the plan is being built and not when its steps
  // are sent. That is why it may refer to the caller's local variables.
  for (const auto batch : target_batches(targets, shape.batch)) {
    OutgoingRequest request = gateway_request(shape, call, build(batch), message, context);
    steps.push_back(labelled_request_step(gateway_step(shape, std::move(request)),
                                          batch_label(shape.label, batch)));
  }
  return PlanStep::all(std::move(steps));
}

}  // namespace tidewing::services
