// The road from the URL arguments, the environment and the configuration files to the targets
// of one run: the precedence of the sources and their loading, with every message on the way.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/task.hpp"
#include "cli/opts.hpp"
#include "core/registry.hpp"
#include "core/tag.hpp"
#include "core/target.hpp"
#include "http/platform.hpp"
#include "sources/cli_asset.hpp"

namespace tidewing::app {

struct Sources {
  enum class Kind { Urls, Configs };
  Kind kind = Kind::Urls;
  std::vector<std::string> items;
  bool operator==(const Sources&) const = default;
};

// URL arguments win (with a warning when --config is given too); then --config; then
// BELLCRY_URLS; then BELLCRY_CONFIG_PATH or BELLCRY_CONFIG; then the default files that exist.
Sources resolve_sources(const std::vector<std::string>& url_args, const Opts& opts, const Env& env);

// A loaded target; `url` is the text it was built from.
struct LoadedTarget {
  std::string url;
  Target target;
};

// What the command line keeps of the loaded sources: the targets and the configuration
// entries that still hold `${NAME}` placeholders, in source order.
struct LoadedTargets {
  CliAsset asset;
  std::vector<LoadedTarget> targets;
  std::vector<ConfigEntry> template_entries;
  // URL arguments and configuration texts that could not be used.
  std::size_t invalid_count = 0;
  // None: "no filter", which selects untagged targets and those tagged "always".
  std::optional<TagFilter> tag_filter;
};

// The tag filter of --tag values: one group per value, its tags split at commas.
TagFilter tag_filter_from_values(const std::vector<std::string>& values);

// The loaded targets, or the exit code when nothing loaded: 2 when nothing was given
// (logged), 1 when everything given was unusable (already logged).
Task<std::expected<LoadedTargets, int>> load_cli_config(std::vector<std::string> url_args,
                                                        const Opts& opts, const Env& env,
                                                        PlatformHandle platform,
                                                        CustomServices custom = {});

}  // namespace tidewing::app
