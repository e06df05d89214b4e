/*
 * Answers the two monitoring routes from the server's shared settings and counters. The status
 * handler settles the key and its access first, then collects problem codes from checks of the
 * directories, and takes both the HTTP status and the body from that one list. The metrics handler
 * renders the counters together with the process values.
 */
#include "serve/api/status.hpp"

#include <nlohmann/json.hpp>

#include "serve/key_access.hpp"
#include "serve/metrics.hpp"
#include "serve/notify_run.hpp"

namespace tidewing::app::serve {

Task<ApiResponse> api_status(NotifyServer server, const ApiRequest& request,
                             std::optional<std::string> path_key) {
  SharedState& shared = *server.shared;
  const ServerState& s = shared.settings;
  auto named = requested_key(request, path_key);
  if (!named) co_return std::move(named.error());
  const std::optional<std::string> key = std::move(*named);
  // A request without a key skips this check; a refused key ends here, before a directory is
  // checked.
  if (key && !co_await check_key_access(shared, request, *key, false))
    co_return unauthorized_response(s, request, *key);
  std::vector<std::string> problems;
  bool can_write_config = false, persistent = false;
  // In disabled mode or under the configuration lock the directory is not checked:
  // can_write_config stays false, yet no problem is recorded, so this alone still answers 200.
  if (s.stateful_mode != StatefulMode::Disabled && !s.config_lock) {
    can_write_config = co_await store_writable(*shared.store, s.config_dir);
    if (!can_write_config) problems.push_back("CONFIG_PERMISSION_ISSUE");
  }
  if (s.storage_dir) {
    persistent = co_await store_writable(*shared.store, *s.storage_dir);
    if (!persistent) problems.push_back("STORE_PERMISSION_ISSUE");
  }
  if (problems.empty()) problems.push_back("OK");
  // "OK" enters only an empty list, so the first entry decides. With both directories failing, the
  // answer is 417 and the text "CONFIG_PERMISSION_ISSUE,STORE_PERMISSION_ISSUE".
  const std::uint16_t status = problems.front() == "OK" ? 200 : 417;
  if (wants_json(request)) {
    const bool manage = co_await may_manage_key(shared, request, key);
    nlohmann::json body = {
        {"attach_lock", s.attach_size_bytes == 0},
        {"attach_size", s.attach_size_bytes},
        {"config_lock", !manage},
        {"degraded", s.stateful_mode == StatefulMode::Disabled && !s.stateless_mode},
        {"max_attachments", s.max_attachments},
        {"privilege", request_role(request) == Role::KeyUser ? "user" : "admin"},
        {"stateful_enabled", s.stateful_mode != StatefulMode::Disabled},
        {"stateless_enabled", s.stateless_mode},
        {"status",
         {{"can_write_attach", s.attach_size_bytes != 0},
          {"can_write_config", can_write_config},
          {"details", problems},
          {"persistent_storage", persistent}}},
    };
    co_return json_response(status, body);
  }
  std::string text;
  for (const auto& p : problems) text += (text.empty() ? "" : ",") + p;
  co_return text_response(status, std::move(text));
}

Task<ApiResponse> api_metrics(NotifyServer server, const ApiRequest&, std::optional<std::string>) {
  co_return make_response(200, std::string(kMetricsContentType),
                          server.metrics->render(read_process_values()));
}

}  // namespace tidewing::app::serve
