/*
 * Helpers for reading service URLs and building request steps. The parsing helpers let a query
 * value win over the host, or join the items of path and query. bot_hook_text_step builds a JSON
 * post and hands it to status_list_step, which ties a request to the statuses that count as
 * delivered.
 */
#include "services/messenger/messenger.hpp"

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/request_step.hpp"
#include "core/url.hpp"

namespace tidewing::services {

// The pattern needs one character outside \s, so an empty or all-blank value gives nullopt.
// GroupMe takes that as no token, Line as a configuration error.
std::optional<std::string> nonblank_check(std::string_view value) {
  return regex_check(value, R"(\s*[^\s]+)", "i");
}

std::string arg_or_host(const ServiceDetails& details, const ParsedUrl& url, std::string_view key) {
  if (auto value = arg_decoded(details, url, key)) return std::move(*value);
  return percent_decode(url.host);
}

std::string query_or_host(const ParsedUrl& url, std::string_view key) {
  if (auto value = query_value_decoded(url, key)) return std::move(*value);
  return percent_decode(url.host);
}

std::vector<std::string> path_and_to_items(const ParsedUrl& url) {
  std::vector<std::string> items = split_items(url.fullpath.value_or(""));
  // The value is passed on undecoded and duplicates are kept; parse_onebot_url filters them
  // itself.
  if (const auto to = query_value(url, "to"); to && !to->empty())
    for (auto& item : split_items(*to)) items.push_back(std::move(item));
  return items;
}

std::string host_pattern(std::string_view host) {
  std::string out;
  for (const char c : host) {
    // An unescaped dot would match any character. Other pattern characters are not escaped, so
    // pass plain host names.
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

PlanStep status_list_step(OutgoingRequest request, std::span<const std::uint16_t> statuses) {
  return PlanStep::request(expect_status(std::move(request), statuses));
}

PlanStep bot_hook_text_step(const SendContext& context, std::string_view url,
                            std::string_view text) {
  // Static, so the span stays valid if the step holds it after this function returns.
  static constexpr std::uint16_t kAccepted[] = {200};
  OutgoingRequest request = new_request_with_agent(context, HttpMethod::Post, url);
  request = append_header(std::move(request), "Content-Type", "application/json");
  const nlohmann::json body = {{"content", {{"text", std::string(BODY_TEXT_PLACEHOLDER)}}},
                               {"msg_type", "text"}};
  return status_list_step(json_body(std::move(request), body, text), kAccepted);
}

std::optional<std::string> markdown_in_dialect(std::string_view body, BodyFormat format,
                                               const Dialect& dialect) {
  if (format != BodyFormat::Markdown) return std::nullopt;
  return dialect_render(body, dialect);
}

// A title with an empty body still ends in the line feed.
std::string title_and_body(std::string_view title, std::string_view body) {
  if (title.empty()) return std::string(body);
  std::string out(title);
  out += '\n';
  out += body;
  return out;
}

}  // namespace tidewing::services
