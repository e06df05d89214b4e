/*
 * Plans the requests that create alerts or act on ones created earlier, and computes the digests
 * that serve as keys for them. For "new", send_alert_request posts one alert per batch of
 * responders and a last deferred step saves the returned ids; the other actions read those ids
 * back and send one request per id. The reply callbacks and the deferred steps share one
 * AlertState. Delivery marks let a repeated attempt skip batches that already went through.
 */
#include "services/common/alerts.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "http/response.hpp"

namespace tidewing::services {

namespace common_alerts {

constexpr std::string_view kLogTarget = "tidewing::services::_alerts";

// What the steps of one send share: the alert list being built and whether an update failed.
struct AlertState {
  std::vector<nlohmann::json> stored;
  std::vector<nlohmann::json> created;
  bool from_stored = false;  // a batch was skipped: the list continues the stored one
  bool update_failed = false;
};

// No store, no entry and an entry that is not an array all read as an empty list, so callers need
// no separate error path.
std::vector<nlohmann::json> read_alert_list(const SendContext& context, const std::string& key) {
  if (!context.store) return {};
  const auto value = context.store->get(key);
  if (!value || !value->is_array()) return {};
  return std::vector<nlohmann::json>(value->begin(), value->end());
}

// Names one batch of one delivery, such as "svc:7:50". A retry skips a batch only if it builds the
// same text again, so the parts must stay stable between attempts.
std::string batch_mark(const AlertSend& alert, std::size_t start) {
  return fmt::format("{}:{}:{}", alert.service_name, alert.delivery_id, start);
}

}  // namespace common_alerts

std::string first_line_digest(std::string_view body) {
  // Without a line feed find gives npos and substr takes the whole body.
  const std::string_view line = body.substr(0, body.find('\n'));
  return hex_lower(sha256_digest(trim_text(line)));
}

std::string title_or_first_line_digest(const PreparedMessage& message) {
  if (!message.title.empty()) return hex_lower(sha256_digest(trim_text(message.title)));
  return first_line_digest(message.body);
}

std::optional<std::size_t> first_word_starting_with(std::span<const std::string_view> words,
                                                    std::string_view value) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i].starts_with(value)) return i;
  return std::nullopt;
}

// Changing the digest or the cut would leave lists already stored under the old keys out of reach.
std::string alert_list_key(std::string_view key_source) {
  return hex_lower(sha1_digest(key_source)).substr(0, 10);
}

// Shared by creation and by later updates. The body text is put into the template during
// serialisation, so template_body stays reusable for the next request.
OutgoingRequest build_alert_request(const AlertSend& alert, HttpMethod method, std::string url,
                                    const nlohmann::json& template_body) {
  OutgoingRequest request = new_request(method, url);
  for (const auto& [name, value] : alert.headers)
    request = append_header(std::move(request), name, value);
  request.connect_timeout = std::chrono::seconds(5);
  request.read_timeout = std::chrono::seconds(30);
  request.body_limit = 16 * 1024 * 1024;
  return set_body_bytes(std::move(request),
                        make_shared_bytes(json_to_string(template_body, alert.body_text)));
}

Result<nlohmann::json> read_alert_reply(std::string_view service_name,
                                        const Result<HttpResponse>& sent) {
  if (!sent) return std::unexpected(sent.error());
  // A reply that is not JSON counts as an empty object, which lets the status decide below. Valid
  // JSON of another kind, such as an array, is an error even with status 200.
  const nlohmann::json value = response_json(*sent).value_or(nlohmann::json::object());
  if (!value.is_object())
    return std::unexpected(
        NotifyError::service(fmt::format("unexpected {} response", service_name)));
  if (sent->status == 200 || sent->status == 202) {
    const auto found = value.find("requestId");
    // A missing id is reported as null, not as an error, because updates can do without it; the
    // creation callback rejects null itself.
    return found == value.end() ? nlohmann::json(nullptr) : *found;
  }
  return std::unexpected(status_error(*sent));
}

PlanStep send_alert_request(const AlertSend& alert, const SendContext& context) {
  const std::string key = alert_list_key(alert.alert_key_source);
  // Held by shared pointer because the callbacks run after this function has returned.
  auto state = std::make_shared<common_alerts::AlertState>();
  state->stored = common_alerts::read_alert_list(context, key);
  std::vector<PlanStep> steps;
  const StoreHandle store = context.store;

  if (alert.action == "new") {
    const DeliveryMemoryHandle memory = context.delivery_memory;
    for (const auto& [start, responders] : alert.batches) {
      const std::string mark = common_alerts::batch_mark(alert, start);
      if (delivery_recorded(memory, mark)) {
        // The ids of a skipped batch were saved by an earlier attempt, so the final write must
        // extend the stored list instead of replacing it.
        state->from_stored = true;
        continue;
      }
      // A fresh copy per batch keeps the responders of one batch out of the next.
      nlohmann::json body = alert.template_body;
      if (responders) body["responders"] = *responders;
      OutgoingRequest request = build_alert_request(alert, HttpMethod::Post, alert.url, body);
      steps.push_back(PlanStep::request(
          std::move(request),
          [state, memory, mark, name = alert.service_name](Result<HttpResponse> sent) {
            auto id = read_alert_reply(name, sent);
            if (!id) return PlanStep::failed(std::move(id.error()));
            if (id->is_null())
              return PlanStep::failed(
                  NotifyError::service(fmt::format("{} returned no requestId", name)));
            state->created.push_back(std::move(*id));
            // Marked once the id is in hand; a batch that failed stays unmarked and is sent again
            // on a retry.
            record_delivery(memory, mark);
            return PlanStep::done();
          }));
    }
    // An attempt that created nothing leaves the stored list alone: writing it would drop the
    // ids of alerts that are still open under the same key.
    steps.push_back(PlanStep{plan::Deferred{[state, store, key] {
      if (state->created.empty()) return PlanStep::done();
      std::vector<nlohmann::json> list;
      // If stored holds "a" and this attempt created "b", a retry that skipped a batch writes "a",
      // "b", while a send that skipped none writes just "b".
      if (state->from_stored) list = state->stored;
      list.insert(list.end(), state->created.begin(), state->created.end());
      if (store)
        store->set(key, nlohmann::json(std::move(list)),
                   std::chrono::duration_cast<Duration>(kAlertListLifetime));
      return PlanStep::done();
    }}});
    return PlanStep::all(std::move(steps));
  }

  // With no known ids there is nothing to address, and that counts as success, not as a failure.
  if (state->stored.empty()) {
    log::info(common_alerts::kLogTarget, "No {} notification sent due to (nothing to {}) condition",
              alert.service_name, alert.action);
    return PlanStep::done();
  }
  for (const auto& id : state->stored) {
    // dump() would put quotes around a string id and spoil the URL, so strings are taken bare; a
    // number such as 42 becomes "42".
    const std::string id_text = id.is_string() ? id.get<std::string>() : id.dump();
    HttpMethod method = HttpMethod::Post;
    std::string url;
    if (alert.action == "close") {
      url = fmt::format("{}/{}/close", alert.url, id_text);
    } else if (alert.action == "acknowledge") {
      url = fmt::format("{}/{}/acknowledge", alert.url, id_text);
    } else if (alert.action == "delete") {
      method = HttpMethod::Delete;
      url = fmt::format("{}/{}", alert.url, id_text);
    } else {
      // Any action not named above ends up here, so a new one needs its own branch.
      url = fmt::format("{}/{}/notes", alert.url, id_text);
    }
    OutgoingRequest request = build_alert_request(alert, method, url, alert.template_body);
    request = add_query(std::move(request), HeaderList{{"identifierType", "id"}});
    steps.push_back(PlanStep::request(
        std::move(request), [state, name = alert.service_name](Result<HttpResponse> sent) {
          auto reply = read_alert_reply(name, sent);
          if (reply) return PlanStep::done();
          // Remembered for the deferred delete step, which must not forget ids after a failure.
          state->update_failed = true;
          return PlanStep::failed(std::move(reply.error()));
        }));
  }
  // Dropping the list must come after the replies, hence a deferred step at the end. After a
  // failed delete the list stays, so the ids remain available for another try. Closing or
  // acknowledging keeps it too, and a later note or delete still finds the alerts.
  if (alert.action == "delete")
    steps.push_back(PlanStep{plan::Deferred{[state, store, key] {
      if (!state->update_failed && store) store->remove({key});
      return PlanStep::done();
    }}});
  return PlanStep::all(std::move(steps));
}

OutgoingRequest apply_token_or_basic_auth(std::string_view user,
                                          const std::optional<std::string>& password,
                                          OutgoingRequest request) {
  // The presence of a password decides, not its content: an empty one still selects Basic
  // authorisation.
  if (password) return basic_auth(std::move(request), user, *password);
  return append_header(std::move(request), "Authorization", fmt::format("Bearer {}", user));
}

}  // namespace tidewing::services
