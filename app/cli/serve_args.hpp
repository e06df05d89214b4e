// The settings record of `tidewing serve`: the texts of its 39 settings in their fixed order
// (flag, else environment variable, else default), as the command line read them. The program
// entry writes the three global copies below before the server starts, and the log set-up
// reads `log_format`. The server resolves the texts once, at start-up (serve/settings.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tidewing::app {

struct ServeArgs {
  std::string config_dir = "tidewing-config";
  std::string stateful_mode = "hash";
  std::optional<std::string> secret_key;
  std::string stateless_mode = "yes";
  std::optional<std::string> stateless_urls;
  std::string config_lock = "no";
  std::string admin = "yes";
  std::string config_max_length = "512";
  std::string upload_max_memory_size = "3";
  std::string recursion_max = "1";
  std::string allow_templates = "yes";
  std::optional<std::string> default_format;
  std::string deny_services = "windows,dbus,glib,gnome,macosx,syslog,file,blink1";
  std::optional<std::string> allow_services;
  std::string attach_size = "200";
  std::string max_attachments = "6";
  std::string attach_allow_url = "*";
  std::string attach_reject_url = "127.0.* localhost* internal";
  std::string webhook_mapping_max_depth = "5";
  std::optional<std::string> webhook_url;
  std::optional<std::string> storage_dir;
  std::string storage_mode = "auto";
  std::string stateless_storage = "no";
  std::string log_level = "INFO";
  std::string log_format = "text";
  std::string http_redirects = "yes";
  std::string prune_enabled = "yes";
  std::string prune_interval_seconds = "86400";
  std::string prune_timeout_seconds = "28800";
  std::string auth_prune_seconds = "2592000";
  std::optional<std::string> emojis;
  std::string stream_worker_count = "4";
  std::string worker_count = "4";
  std::string worker_timeout = "30";
  std::string stream_queue_size = "8";
  std::string auth_required = "no";
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string basic_auth_realm = "Tidewing API";

  // Copied in from the global options by the program entry.
  std::int64_t storage_prune_days = 30;
  std::uint64_t storage_uid_length = 8;
};

// The Debug form: every field, with the secret key, the password, the webhook URL and the
// stateless URLs written as "***".
std::ostream& operator<<(std::ostream& os, const ServeArgs& args);

}  // namespace tidewing::app
