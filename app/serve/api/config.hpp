// The configuration API: storing and fetching a key's configuration (/add, /get, /cfg/{key}),
// removing and moving it (/del, /move), the key list (GET /cfg) and the URL listing
// (/json/urls), with the admission steps they share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "core/tag.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"

namespace tidewing::app::serve {

// The stateful mode, the key, the caller's right to use it and to manage it; the key or the
// refusal.
Task<std::expected<std::string, ApiResponse>> admit_config_request(
    SharedState& shared, const ApiRequest& request, std::optional<std::string> path_key);

ApiResponse success_response(const ApiRequest& request, std::string_view message);
// UTC, "YYYY-MM-DDTHH:MM:SS"; times before 1970 count as 1970-01-01T00:00:00.
std::string format_timestamp(std::chrono::system_clock::time_point time);
std::vector<std::string> json_string_items(const nlohmann::json& array);
std::vector<std::string> keep_allowed_urls(const SharedState& shared,
                                           std::span<const std::string> urls);
bool yaml_config_is_broken(std::string_view text);
// Every tag of the text is an alternative of its own; "always"-tagged entries match too.
TagFilter tag_filter_any_of(std::string_view text);

Task<ApiResponse> api_get_config(NotifyServer server, const ApiRequest& request,
                                 std::optional<std::string> path_key);
Task<ApiResponse> api_add_config(NotifyServer server, const ApiRequest& request,
                                 std::optional<std::string> path_key);
Task<ApiResponse> api_delete_config(NotifyServer server, const ApiRequest& request,
                                    std::optional<std::string> path_key);
Task<ApiResponse> api_move_config(NotifyServer server, const ApiRequest& request,
                                  std::optional<std::string> path_key);
Task<ApiResponse> api_list_keys(NotifyServer server, const ApiRequest& request,
                                std::optional<std::string> path_key = std::nullopt);
Task<ApiResponse> api_json_urls(NotifyServer server, const ApiRequest& request,
                                std::optional<std::string> path_key);

// One file of a key and where it goes.
struct MovePair {
  std::filesystem::path from;
  std::filesystem::path to;
};
enum class MoveOutcome { Moved, Occupied, Failed };
// Links every pair's destination to its source, in pair order; once all are linked, removes
// the sources in the reverse order, and a source that cannot be removed keeps the ones before
// it. When a link fails (a destination that appeared meanwhile, say), the links made so far
// are removed again, last first, and the sources stay untouched. Blocking.
MoveOutcome move_stored_files(std::span<const MovePair> pairs);

}  // namespace tidewing::app::serve
