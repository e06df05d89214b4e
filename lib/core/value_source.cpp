/*
 * Turns a parameter value into text in two stages. value_or_file_text and fetch_value_request only
 * describe the file operations or GET requests to run; value_or_file later takes the loaded result
 * from the send context. path_of_value decides between file and URL in both stages, so the same
 * path is requested and looked up.
 */
#include "core/value_source.hpp"

#include "base/parse.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/file_trust.hpp"
#include "core/plan.hpp"
#include "core/url.hpp"

namespace tidewing {

std::optional<std::string> path_of_value(std::string_view value) {
  const auto trimmed = trim_text(value);
  if (trimmed.empty()) return std::nullopt;
  const auto schema = url_schema(trimmed);
  if (!schema) return std::string(trimmed);
  if (*schema != "file") return std::nullopt;
  auto rest = trimmed.substr(trimmed.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percent_decode(rest);
  if (path.empty()) return std::nullopt;
  return path;
}

std::vector<FileOp> value_or_file_text(const SendContext& context, std::string_view value,
                                       std::uint64_t size_limit) {
  auto path = path_of_value(value);
  if (!path || !local_file_allowed(context, *path)) return {};
  return {fileop::Probe{*path}, fileop::Read{*path, size_limit}};
}

namespace {
bool is_web_value(std::string_view trimmed) {
  const auto schema = url_schema(trimmed);
  return schema && (*schema == "http" || *schema == "https");
}
}  // namespace

std::vector<OutgoingRequest> fetch_value_request(const SendContext& context,
                                                 std::string_view value) {
  const auto trimmed = trim_text(value);
  if (!is_web_value(trimmed)) return {};
  return {set_header(new_request(HttpMethod::Get, trimmed), "User-Agent", context.asset.app_id)};
}

std::vector<OutgoingRequest> fetch_value_request(const SendContext& context,
                                                 std::span<const std::string> values) {
  std::vector<OutgoingRequest> out;
  for (const auto& value : values)
    for (auto& request : fetch_value_request(context, value)) out.push_back(std::move(request));
  return out;
}

std::expected<std::string, std::string_view> value_or_file(const SendContext& context,
                                                           std::string_view value,
                                                           std::uint64_t size_limit) {
  if (auto path = path_of_value(value)) {
    // Checked again because value_or_file_text returns an empty list for a refused path, which
    // tells this stage nothing about the reason.
    if (!local_file_allowed(context, *path))
      return std::unexpected(std::string_view("could not be accessed"));
    auto bytes = read_loaded_file(context, *path, size_limit);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(*bytes);
  }
  // Trimmed just as fetch_value_request trims its URL, so both name the same text. Empty values
  // and other schemas also arrive here, although no request was made for them.
  auto body = fetched_body(context, trim_text(value));
  if (!body) return std::unexpected(body.error());
  return std::string(*body);
}

}  // namespace tidewing
