/*
 * Picks the one kind of source that feeds a run, then turns its items into targets.
 * resolve_sources settles whether the items are service URLs or configuration texts.
 * load_cli_config parses URLs itself, or hands each configuration to the loader and lets
 * add_config_items append the result to the shared LoadedTargets. Items that cannot be used are
 * logged in redacted form and counted, and that count picks the exit code when nothing loaded.
 */
#include "sources/load.hpp"

#include <sys/stat.h>

#include <limits>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "config/loader.hpp"
#include "config/yaml_doc.hpp"
#include "core/args.hpp"
#include "core/config_services.hpp"
#include "sources/sources.hpp"

namespace tidewing::app {

namespace {

constexpr std::string_view kTarget = "tidewing";

// An environment variable that is set but not valid UTF-8 counts as not set.
std::optional<std::string> env_text(const Env& env, std::string_view name) {
  auto value = env.env_var(name);
  if (value && !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts, while a directory at a candidate path
  // such as "~/.bellcry" does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The configuration's messages become warnings of the run; its items join the lists in
// order. Returns how many items it added.
std::size_t add_config_items(LoadedTargets& loaded, config::LoadedConfig config) {
  for (auto& message : config.messages) {
    log::warn("tidewing::notify", "{}", message);
    warning_push(std::move(message));
  }
  std::size_t added = 0;
  std::size_t ready = 0;
  for (auto& item : config.targets) {
    std::visit(overloaded{[&](Target& t) {
                            // target_urls is indexed by ready targets alone, so `ready` moves only
                            // here: for target, entry, target, the second target takes
                            // target_urls[1]. A missing URL becomes an empty string, which
                            // configured_storage_groups replaces with a label.
                            std::string url = ready < config.target_urls.size()
                                                  ? std::move(config.target_urls[ready])
                                                  : std::string();
                            ++ready;
                            loaded.targets.push_back({std::move(url), std::move(t)});
                          },
                          [&](ConfigEntry& e) { loaded.template_entries.push_back(std::move(e)); }},
               item);
    // Template entries count too, so a configuration holding only those does not bring the "no
    // services loaded" warning.
    ++added;
  }
  return added;
}

}  // namespace

Sources resolve_sources(const std::vector<std::string>& url_args, const Opts& opts,
                        const Env& env) {
  if (!url_args.empty()) {
    if (!opts.config.empty())
      log::warn(kTarget,
                "You defined both URLs and a --config (-c) entry; Only the URLs will be "
                "referenced.");
    return {Sources::Kind::Urls, url_args};
  }
  if (!opts.config.empty()) return {Sources::Kind::Configs, opts.config};
  if (auto urls = env_text(env, "BELLCRY_URLS")) {
    const std::string_view trimmed = utf8::trim_ascii(*urls);
    if (!trimmed.empty()) {
      auto items = config::split_url_list(trimmed, true);
      // A value that is blank or splits into nothing falls through to the configuration paths
      // instead of ending the search.
      if (!items.empty()) return {Sources::Kind::Urls, std::move(items)};
    }
  }
  std::vector<std::string> candidates;
  std::optional<std::string> paths = env_text(env, "BELLCRY_CONFIG_PATH");
  // The second name is read only when the first is unset or not valid UTF-8; a present value that
  // splits into nothing still keeps the defaults from being tried.
  if (!paths) paths = env_text(env, "BELLCRY_CONFIG");
  if (paths)
    candidates = split_env_list(utf8::trim_ascii(*paths));
  else
    candidates = default_config_paths();
  Sources out{Sources::Kind::Configs, {}};
  // Expansion serves the test only: the kept item is the unexpanded text. Items of --config
  // returned earlier and skip this check.
  for (auto& c : candidates)
    if (names_regular_file(expand_path(c, env))) out.items.push_back(std::move(c));
  return out;
}

TagFilter tag_filter_from_values(const std::vector<std::string>& values) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& value : values) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    // Running `i` up to size() treats the end as a comma, which flushes the last tag. "a,,b" gives
    // "a", "" and "b", since empty tags are kept and nothing is trimmed.
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i == value.size() || value[i] == ',') {
        tags.push_back(value.substr(start, i - start));
        start = i + 1;
      }
    }
    groups.push_back(std::move(tags));
  }
  return TagFilter{std::move(groups), true};
}

// The by-value parameters live in the coroutine, but `opts` and `env` are references and must
// outlive the task.
Task<std::expected<LoadedTargets, int>> load_cli_config(std::vector<std::string> url_args,
                                                        const Opts& opts, const Env& env,
                                                        PlatformHandle platform,
                                                        CustomServices custom) {
  LoadedTargets loaded{build_cli_asset(opts, env), {}, {}, 0, std::nullopt};
  // The recursion depth is capped before it is narrowed, so a huge value becomes the largest int32
  // and not a negative budget.
  const config::LoaderSettings settings{
      .custom_services = custom,
      .include_budget = std::int32_t(
          std::min<std::uint32_t>(opts.recursion_depth, std::numeric_limits<std::int32_t>::max())),
      .allow_file_includes = false,
      .allow_templates = true,
      .default_format = config::ConfigFormat::Unknown,
      .fetch_policy = nullptr};
  const Sources sources = resolve_sources(url_args, opts, env);
  if (sources.kind == Sources::Kind::Urls) {
    for (const auto& text : sources.items) {
      auto target = parse_service_url(text, custom);
      if (!target) {
        log::error(kTarget, "{}: {}", redact_url(text), target.error());
        ++loaded.invalid_count;
        continue;
      }
      loaded.targets.push_back({text, std::move(*target)});
    }
    // URL sources leave here with a filter in every case; configuration sources leave it unset
    // without --tag, and the caller supplies the fallback.
    loaded.tag_filter = opts.tag.empty() ? default_tag_filter() : tag_filter_from_values(opts.tag);
  } else {
    // One after another, so that the targets keep the order of the sources.
    for (const auto& text : sources.items) {
      auto source = config::config_source_from_text(text);
      if (!source) {
        log::error(kTarget, "{}: {}", redact_url(text), source.error());
        ++loaded.invalid_count;
        continue;
      }
      config::LoadedConfig config =
          co_await config::load_config_source(std::move(*source), platform, settings);
      if (add_config_items(loaded, std::move(config)) == 0)
        log::warn(kTarget, "no services loaded from {}", redact_url(text));
    }
    if (!opts.tag.empty()) loaded.tag_filter = tag_filter_from_values(opts.tag);
  }
  // Template entries alone are enough for success, so callers must accept an empty `targets`.
  if (loaded.targets.empty() && loaded.template_entries.empty()) {
    if (loaded.invalid_count == 0) {
      log::error(kTarget,
                 "no URLs given (pass them as arguments, use --config, set BELLCRY_URLS, or "
                 "create ~/.config/bellcry/bellcry.yml)");
      co_return std::unexpected(2);
    }
    co_return std::unexpected(1);
  }
  co_return loaded;
}

}  // namespace tidewing::app
