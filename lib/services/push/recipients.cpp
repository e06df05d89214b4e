/*
 * Turns a service URL into the recipients, key and API base that workflow-style push kinds send
 * with. parse_workflow_address takes the key from the host, the workflow from the first path item,
 * and passes the remaining items to url_recipients, which merges them with the `to` query.
 * recipient_json later shapes one such text as JSON. Failures come back as config errors carrying
 * the service's name.
 */
#include "services/push/recipients.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_set>

#include "base/percent.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"

namespace tidewing::services {

// Path items `a`, `b`, `a` with `to=c,b` give `a`, `b`, `c`.
std::vector<std::string> url_recipients(const ParsedUrl& url,
                                        std::span<const std::string> path_items) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;  // views into `out`'s texts, which stay put
  std::vector<std::string> from_to;
  if (const auto raw = query_value(url, "to"); raw && !raw->empty())
    from_to = unique_items_of_text(percent_decode(*raw));
  // Room for the worst case, no repeats at all, means push_back can't reallocate. A reallocation
  // would move short strings, whose characters may live inside the string object, and leave the
  // views in `seen` dangling.
  out.reserve(path_items.size() + from_to.size());
  const auto add = [&](const std::string& item) {
    if (seen.contains(item)) return;
    out.push_back(item);
    seen.insert(out.back());
  };
  for (const auto& item : path_items) add(item);
  for (const auto& item : from_to) add(item);
  return out;
}

std::string batch_label(std::span<const std::string> texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

nlohmann::json recipient_json(const std::string& text, const RecipientMembers& members) {
  const auto [kind, value] = classify_recipient(text);
  // A kind other than e-mail or phone takes the plain id form.
  if (kind != RecipientKind::Email && kind != RecipientKind::Phone)
    return members.contacts_are_ids ? nlohmann::json(value)
                                    : nlohmann::json{{members.id_key, value}};
  nlohmann::json out = nlohmann::json::object();
  if (members.contacts_are_ids) out[members.id_key] = value;
  out[kind == RecipientKind::Email ? members.email_key : members.phone_key] = value;
  return out;
}

std::optional<std::string> url_host_key(const ParsedUrl& url) {
  // Decoding comes before the check, so an escaped slash (`%2F`) in the host is refused as well.
  return regex_check(percent_decode(url.host), "^[^\\s/]+$", "");
}

Result<std::string> url_api_base(const ServiceDetails& details, const ParsedUrl& url,
                                 std::string_view default_base) {
  auto base = api_host_check(url, default_base);
  if (!base)
    return std::unexpected(NotifyError::config(
        details.name, fmt::format("an invalid {} host was specified", details.name)));
  return base;
}

Result<WorkflowAddress> parse_workflow_address(const ServiceDetails& details, const ParsedUrl& url,
                                               std::string_view workflow_word,
                                               std::string_view recipients_word) {
  const auto fail = [&](std::string text) {
    return std::unexpected(NotifyError::config(details.name, std::move(text)));
  };
  const auto key = url_host_key(url);
  if (!key) return fail(fmt::format("an invalid {} API key was specified", details.name));
  const auto items = split_items(url.fullpath.value_or(""));
  // This guard must come before front() and subspan(1), which both need at least one item.
  if (items.empty())
    return fail(fmt::format("no {} {} was specified", details.name, workflow_word));
  WorkflowAddress address;
  address.api_key = Secret(*key);
  address.workflow = items.front();
  // With a single path item the subspan is empty, and `to` alone can still supply the recipients.
  address.labels = url_recipients(url, std::span(items).subspan(1));
  if (address.labels.empty())
    return fail(fmt::format("no {} {} were specified", details.name, recipients_word));
  return address;
}

}  // namespace tidewing::services
