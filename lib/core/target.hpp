// A target: one configured service instance built from one service URL (or one deferred
// configuration entry), with the general options of that URL, its tags and its identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/asset.hpp"
#include "core/config_services.hpp"
#include "core/registry.hpp"
#include "core/tag.hpp"
#include "core/time.hpp"
#include "core/url.hpp"

namespace tidewing {

class Env;

// Shared by everything that works on one target.
struct TargetState {
  explicit TargetState(std::optional<std::string> identity, bool store_enabled)
      : identity(std::move(identity)), store_enabled(store_enabled) {}

  const std::optional<std::string> identity;
  const bool store_enabled;

  // The persistent store, opened once when first needed.
  StoreHandle store_or_open(const std::function<StoreHandle()>& open);
  StoreHandle store() const;

  // The storage id for an asset's prefix and length, made by `make` once per pair in a row.
  std::string storage_id(std::string_view prefix, std::size_t length,
                         const std::function<std::string()>& make) const;

 private:
  mutable std::mutex mutex_;
  StoreHandle store_;
  mutable std::mutex id_mutex_;  // apart: the store is opened under mutex_ and asks for the id
  mutable std::string id_prefix_;
  mutable std::size_t id_length_ = 0;
  mutable std::string id_;
};

struct Target {
  std::optional<Zone> time_zone;
  std::string schema;
  std::vector<std::string> tag_names;  // sorted
  std::vector<TagSpec> tags;           // sorted by name
  std::uint8_t retry = 0;
  Duration wait = std::chrono::milliseconds(500);
  std::optional<Duration> read_timeout;
  std::optional<Duration> connect_timeout;
  bool verify = true;
  bool redirect = true;
  bool redirect_given = false;
  std::optional<BodyFormat> format;
  OverflowMode overflow = OverflowMode::Upstream;
  std::optional<bool> emojis;
  std::shared_ptr<TargetState> state;
  std::shared_ptr<const ServiceDetails> details;  // never null
  std::unique_ptr<NotifyService> service;         // never null
  std::shared_ptr<const AssetSettings> asset_overrides;
  // Where the URL came from; a `Remote` target reads no local file its URL names.
  SettingsTrust trust = SettingsTrust::Local;
};

// The longest a `cto` or `rto` may ask for; longer values are taken as this.
inline constexpr Duration kMaxIoTimeout = std::chrono::hours(24);
// The longest URL text a configuration entry's templates may build.
inline constexpr std::size_t kMaxTemplatedUrl = 8192;

Result<Target> parse_service_url(std::string_view text, const CustomServices& custom);
Result<Target> target_from_url_text(std::string_view text);
Result<Target> target_from_url(const ServiceDetails& record, std::string_view text,
                               const CustomServices& custom);
Target build_target(std::shared_ptr<const ServiceDetails> record,
                    std::unique_ptr<NotifyService> service, const ParsedUrl& url);

// The identity text a URL gives a service that does not name its account itself.
std::string url_identity(const ParsedUrl& url);

// A deferred configuration item: a URL whose parts still hold templates.
struct ConfigEntry {
  std::shared_ptr<const ServiceDetails> details{};
  CustomNotifyHandle custom{};  // the run-time registration of `details`, if any
  ParsedUrl url{};
  std::vector<TagSpec> tags{};
  std::shared_ptr<const AssetSettings> asset_settings{};
  SettingsTrust trust = SettingsTrust::Local;  // of the configuration that holds the entry
  // The template variables the URL uses (lower case).
  std::vector<std::string> template_names{};
  // Finds the values of `template_names`; unset: template_env_value for each name.
  std::function<std::expected<TemplateVars, TemplateLookupError>(const TemplateVars& given,
                                                                 const Env& env)>
      resolve{};
  // Fills one part of the URL with the values; unset: "${NAME}" placeholders.
  std::function<std::string(std::string_view text, const TemplateVars& values)> substitute{};
  // Writes a text of the URL with its templates as "${NAME}"; unset: the text as it is.
  std::function<std::string(std::string_view text)> display{};
};

// The entry's URL text with every template written as its "${NAME}" placeholder.
std::string match_config_pattern(const ConfigEntry& entry);

// `filled_url`, when given, receives the URL text with the values filled in.
Result<Target> target_from_config_entry(const ConfigEntry& entry, const TemplateVars& vars,
                                        const Env& env, std::string* filled_url = nullptr);
Result<Target> target_from_config_entry(const ConfigEntry& entry, const TemplateVars& vars);

// An empty list clears the overrides.
void set_target_asset_text(Target& target, AssetSettings settings);
// SHA-256 of the asset's prefix and the identity, in hexadecimal, cut to storage_uid_length.
std::optional<std::string> target_storage_id(const Target& target, const Asset& asset);
Target& target_with_tags(Target& target, std::span<const std::string> texts);

}  // namespace tidewing
