/*
 * Turns a value from a target's URL into the file operations or GET requests that load it, and
 * later into its text; the rest are stateless text, pair, request and step utilities. Loading
 * takes two stages: value_or_file_text and fetch_value_request say what to load, and value_or_file
 * picks up the result from a SendContext filled in between. path_of_value decides in both stages
 * whether a value is a file, so both use the same path string.
 */
#include "core/helpers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "convert/escape.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/store.hpp"
#include "http/response.hpp"

namespace tidewing {

bool local_file_allowed(SettingsTrust trust, const StoreHandle& store,
                        const std::filesystem::path& path) {
  if (trust == SettingsTrust::Local) return true;
  if (!store || !path.is_absolute()) return false;
  const auto folder = store->path();
  if (!folder || folder->empty()) return false;
  const auto inside = path.lexically_normal().lexically_relative(folder->lexically_normal());
  return !inside.empty() && *inside.begin() != "..";
}

bool local_file_allowed(const SendContext& context, const std::filesystem::path& path) {
  return local_file_allowed(context.trust, context.store, path);
}

Task<Result<FileOutcome>> guarded_file_operation(SettingsTrust trust, const StoreHandle& store,
                                                 Platform& platform, const FileOp& operation) {
  const std::string& path = std::visit([](const auto& op) -> const std::string& { return op.path; },
                                       operation);
  if (local_file_allowed(trust, store, path)) co_return co_await platform.file_operation(operation);
  log::warn("tidewing::plan", "{}: a remotely configured target may not use this local file", path);
  if (std::holds_alternative<fileop::Probe>(operation))
    co_return FileOutcome{fileoutcome::Probe{std::nullopt}};
  co_return std::unexpected(NotifyError::transient(fmt::format("{}: Permission denied", path)));
}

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

std::vector<FileOp> value_or_file_text(const SendContext& context, std::string_view value) {
  auto path = path_of_value(value);
  // A refused file is not reported here; value_or_file gives the reason when the text is asked
  // for.
  if (!path || !local_file_allowed(context, *path)) return {};
  return {fileop::Probe{*path}, fileop::Read{*path, 0}};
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
  // The http and https values accepted here are ones for which path_of_value gives none, so a
  // service can pass a value to both loaders and at most one answers.
  if (!is_web_value(trimmed)) return {};
  return {set_header(new_request(HttpMethod::Get, trimmed), "User-Agent", context.asset.app_id)};
}

std::vector<OutgoingRequest> fetch_value_request(const SendContext& context,
                                                 std::span<const std::string> values) {
  // Values that are not web URLs leave no gap, so positions in the result need not match positions
  // in values. Duplicates are requested again.
  std::vector<OutgoingRequest> out;
  for (const auto& value : values)
    for (auto& request : fetch_value_request(context, value)) out.push_back(std::move(request));
  return out;
}

std::expected<std::string, std::string_view> value_or_file(const SendContext& context,
                                                           std::string_view value,
                                                           std::uint64_t size_limit) {
  if (auto path = path_of_value(value)) {
    // The permission is checked again so that a refused file gets its own reason, not the one for
    // a file that was not loaded.
    if (!local_file_allowed(context, *path))
      return std::unexpected(std::string_view("could not be accessed"));
    auto bytes = read_loaded_file(context, *path, size_limit);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(*bytes);
  }
  // Whatever names no file, an empty value included, is looked up among the fetched bodies. The
  // text is trimmed as it was for the request, so that both agree on the URL.
  auto body = fetched_body(context, trim_text(value));
  if (!body) return std::unexpected(body.error());
  return std::string(*body);
}

std::optional<std::pair<std::string, std::string>> pem_body(std::string_view text) {
  const auto begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  // 11 is the length of the opening marker with its blank, and the 5 added below skips the dashes
  // after the label.
  const auto label_start = begin + 11;
  const auto label_end = text.find("-----", label_start);
  if (label_end == std::string_view::npos) return std::nullopt;
  const std::string label(trim_text(text.substr(label_start, label_end - label_start)));
  const auto body_start = label_end + 5;
  // The end marker must carry the same label as the opening one; a block closed under another
  // label gives none.
  const auto end = text.find(fmt::format("-----END {}-----", label), body_start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  // Line breaks and blanks are removed so the decoder gets one unbroken run: a KEY block with the
  // body "TQ==" gives (KEY, "M"). The cast is needed because isspace is undefined for negative
  // char values.
  for (char c : text.substr(body_start, end - body_start))
    if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
  auto decoded = base64_decode(body);
  if (!decoded) return std::nullopt;
  return std::make_pair(label, std::move(*decoded));
}

Result<std::string> api_host_check(const ParsedUrl& url, std::string_view default_base) {
  const auto raw = query_value(url, "host");
  // An empty key counts as absent. The default is returned as it stands, without the trimming and
  // the host check below.
  if (!raw || raw->empty()) return std::string(default_base);
  std::string base = percent_decode(*raw);
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
  while (base.ends_with('/')) base.pop_back();
  const auto after = base.find("://") + 3;
  const auto host = std::string_view(base).substr(after, base.find_first_of("/:", after) - after);
  if (!hostname_check(host, true, true, false))
    return std::unexpected(NotifyError::config("host", "an invalid API host was specified"));
  return base;
}

std::string json_value_text(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> response_json_object(const HttpResponse& response) {
  auto value = response_json(response);
  // Arrays and plain values count as no object, so callers can look up keys without a type check.
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> nonblank_text(std::optional<std::string> text) {
  if (!text || trim_text(*text).empty()) return std::nullopt;
  return text;
}

std::string unescape_punctuation(std::string_view text) {
  // The four ranges are the ASCII punctuation: "!" to "/", ":" to "@", "[" to the backtick and "{"
  // to "~".
  auto punctuation = [](char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash before a letter, or at the very end, stays: \*a\b becomes *a\b.
    if (text[i] == '\\' && i + 1 < text.size() && punctuation(text[i + 1])) {
      out.push_back(text[++i]);  // a backslash before a backslash keeps the second one
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> escape_html_newlines(std::string_view text) {
  if (text.find("\r*\n") != std::string_view::npos) return std::nullopt;
  return escape_html_basic(text);
}

std::string attachment_file_name(const Attachment& attachment, std::size_t index,
                                 std::string_view extension) {
  if (!attachment.name.empty()) return attachment.name;
  // The index counts from 0 and the width is a minimum: 0 gives file001, 999 gives file1000. The
  // extension is passed without its dot.
  return fmt::format("file{:03}.{}", index + 1, extension);
}

QueryPairs decode_pairs(const QueryPairs& pairs) {
  // Order and duplicate keys are kept.
  QueryPairs out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs)
    out.emplace_back(percent_decode(key), percent_decode(value));
  return out;
}

// Replaces the value of the first pair with this key in place, or appends a new pair. The list
// stores the key as a view, so the key's text must outlive the list.
void set_pair(PairList& pairs, std::string_view key, std::string value) {
  for (auto& pair : pairs) {
    if (pair.first == key) {
      pair.second = std::move(value);
      return;
    }
  }
  pairs.emplace_back(key, std::move(value));
}

// Works like set_pair, but the list owns its keys. A value of none is stored as such and does not
// remove the pair.
void set_pair_wide(WidePairList& pairs, std::string_view key, std::optional<std::string> value) {
  for (auto& pair : pairs) {
    if (pair.first == key) {
      pair.second = std::move(value);
      return;
    }
  }
  pairs.emplace_back(std::string(key), std::move(value));
}

OutgoingRequest clone_request(const OutgoingRequest& request) {
  OutgoingRequest copy = request;
  // Gives the copy a body buffer of its own.
  if (request.body) copy.body = make_shared_bytes(*request.body);
  return copy;
}

std::vector<PlanStep> labelled_target_steps(
    std::span<const std::string> targets,
    const std::function<PlanStep(const std::string&)>& build) {
  std::vector<PlanStep> steps;
  steps.reserve(targets.size());
  // The target text itself is the label, so duplicate targets produce steps with equal labels.
  for (const auto& target : targets) steps.push_back(labelled_request_step(build(target), target));
  return steps;
}

bool attachment_not_delivered(const SendContext& context, std::size_t index,
                              std::string_view target) {
  // The text must match the key under which the delivery was recorded, such as attachment:0:team
  // for the first attachment.
  return !delivery_recorded(context.delivery_memory,
                            fmt::format("attachment:{}:{}", index, target));
}

bool attachment_query_key(std::string_view key) {
  if (key == "cache" || key == "mime" || key == "name" || key == "verify") return false;
  // The empty test has to come first, since front() on an empty view is undefined; an empty key
  // passes.
  return key.empty() || (key.front() != '+' && key.front() != '-' && key.front() != ':');
}

}  // namespace tidewing
