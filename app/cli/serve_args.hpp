// The settings record of `tidewing serve`: the texts of its 39 settings in their fixed order
// (flag, else environment variable, else default), as the command line read them; the table
// of the settings (serve/settings.hpp) holds their options, variables and defaults. The
// program entry writes the three global copies below before the server starts, and the log
// set-up reads `log_format`. The server resolves the texts once, at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tidewing::app {

struct ServeArgs {
  std::string config_dir;
  std::string stateful_mode;
  std::optional<std::string> secret_key;
  std::string stateless_mode;
  std::optional<std::string> stateless_urls;
  std::string config_lock;
  std::string admin;
  std::string config_max_length;
  std::string upload_max_memory_size;
  std::string recursion_max;
  std::string allow_templates;
  std::optional<std::string> default_format;
  std::string deny_services;
  std::optional<std::string> allow_services;
  std::string attach_size;
  std::string max_attachments;
  std::string attach_allow_url;
  std::string attach_reject_url;
  std::string webhook_mapping_max_depth;
  std::optional<std::string> webhook_url;
  std::optional<std::string> storage_dir;
  std::string storage_mode;
  std::string stateless_storage;
  std::string log_level;
  std::string log_format;
  std::string http_redirects;
  std::string prune_enabled;
  std::string prune_interval_seconds;
  std::string prune_timeout_seconds;
  std::string auth_prune_seconds;
  std::optional<std::string> emojis;
  std::string stream_worker_count;
  std::string worker_count;
  std::string worker_timeout;
  std::string stream_queue_size;
  std::string auth_required;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string basic_auth_realm;

  // Copied in from the global options by the program entry.
  std::int64_t storage_prune_days = 30;
  std::uint64_t storage_uid_length = 8;
};

// The Debug form: every field, with the secret key, the password, the webhook URL and the
// stateless URLs written as "***".
std::ostream& operator<<(std::ostream& os, const ServeArgs& args);

}  // namespace tidewing::app
