/*
 * Runs the storage command, which lists or cleans the directories that targets keep under the
 * storage root. run_storage splits the words into an action, URLs and ids, then loads the
 * configured targets and groups them by storage id. Those groups mark which directories are in use
 * for the listing, and narrow the clean-up when URLs or --tag were given. Reading and deleting on
 * disk is left to the scan functions, for which an empty filter means every directory, so both
 * actions guard against passing one by accident.
 */
#include "storage/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "listing.hpp"
#include "sources/cli_asset.hpp"
#include "sources/load.hpp"
#include "storage/scan.hpp"

namespace tidewing::app {

StorageWords read_storage_words(const std::vector<std::string>& words) {
  StorageWords out;
  std::size_t first = 0;
  if (!words.empty()) {
    const std::string& w = words.front();
    static constexpr std::array<std::pair<std::string_view, StorageAction>, 3> kActions{{
        {"list", StorageAction::List},
        {"prune", StorageAction::Prune},
        {"clear", StorageAction::Clear},
    }};
    // "clean" needs its own test because it is no prefix of "clear", unlike "c" or "cle", which
    // the table below accepts.
    if (w == "clean") {
      out.action = StorageAction::Clear;
      first = 1;
    } else {
      for (const auto& [name, action] : kActions) {
        // The word may be a shortened action: "pr" selects prune. The test is case-sensitive, and
        // a first word that matches no action stays at index 0 to be read as a URL or id.
        if (name.starts_with(w)) {
          out.action = action;
          first = 1;
          break;
        }
      }
    }
  }
  for (std::size_t i = first; i < words.size(); ++i) {
    if (words[i].find("://") != std::string::npos)
      out.url_words.push_back(words[i]);
    else
      out.uid_words.push_back(utf8::to_ascii_lower(words[i]));
  }
  return out;
}

std::string storage_size_text(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits{"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return fmt::format("{:.2f}B", double(bytes));
  double value = double(bytes) / 1024;
  std::size_t unit = 0;
  // The unit stops at TB however large the value grows. 1536 bytes give 1.5 and "1.50KB"; 1048576
  // give 1024, are divided once more and read "1.00MB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f}{}", value, kUnits[unit]);
}

namespace {

// `state` views a string literal and `targets` points into the caller's groups, so an entry must
// not outlive them. `targets` is null for a directory that no group claims.
struct Entry {
  std::string uid;
  std::string_view state;
  std::uint64_t size = 0;
  const std::vector<StorageTarget>* targets = nullptr;
};

std::vector<std::string> group_filter(const std::vector<StorageGroup>& groups,
                                      const std::vector<std::string>& uid_words) {
  std::vector<std::string> filter;
  for (const auto& g : groups) filter.push_back(g.uid);
  // An id may appear twice here; that does no harm, as the filter is only searched for membership.
  filter.insert(filter.end(), uid_words.begin(), uid_words.end());
  return filter;
}

}  // namespace

void storage_list(const StorageWords& words, const std::vector<StorageGroup>& groups, bool tagged,
                  const std::filesystem::path& root, Output& out) {
  const bool by_url = !words.url_words.empty();
  const std::vector<std::string> filter =
      by_url ? group_filter(groups, words.uid_words) : words.uid_words;
  std::vector<Entry> entries;
  // Each group starts as "unused" with size 0 and turns "active" once its directory is found
  // below. Configured ids therefore come first in their own order, followed by the stale ones in
  // sorted order.
  for (const auto& g : groups) entries.push_back({g.uid, "unused", 0, &g.targets});
  // With URL words and nothing to look for, no directory is listed (an empty filter would
  // otherwise mean "every directory").
  if (!(by_url && filter.empty())) {
    for (const auto& uid : list_storage_uids(root, filter)) {
      const std::uint64_t size = storage_size(root, uid);
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.uid == uid; });
      if (it != entries.end()) {
        it->state = "active";
        it->size = size;
      } else if (!tagged) {
        // With --tag, a directory without a group may belong to a target the tags left out, so it
        // is not reported as stale.
        entries.push_back({uid, "stale", size, nullptr});
      }
    }
  }
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i > 0) text += '\n';
    text +=
        fmt::format("{:4}. {:<52} {:<8} {}\n", i + 1, e.uid, storage_size_text(e.size), e.state);
    if (e.targets)
      for (const auto& t : *e.targets)
        text += fmt::format("{:>7} {}\n", "-", t.redacted_url) + tags_line(t.tags);
    out.write(text);
    text.clear();
  }
}

void storage_prune(const StorageWords& words, const std::vector<StorageGroup>& groups, bool tagged,
                   std::int64_t prune_days, bool dry_run, const std::filesystem::path& root,
                   Output& out) {
  std::vector<std::string> filter = words.uid_words;
  if (!words.url_words.empty() || tagged) {
    filter = group_filter(groups, words.uid_words);
    // Nothing matched the URLs or tags, and going on with an empty filter would clean every
    // directory.
    if (filter.empty()) return;
  }
  // Clear is a prune with age 0: files modified up to now count as stale, whatever
  // --storage-prune-days says.
  const std::int64_t days = words.action == StorageAction::Clear ? 0 : prune_days;
  // Ages beyond what the clock can count reach back to the epoch.
  constexpr std::int64_t kMaxDays = std::numeric_limits<std::int64_t>::max() / 86400;
  // Capping the days before multiplying keeps the product within 64 bits.
  const std::chrono::seconds age(std::min(days, kMaxDays) * 86400);
  const ScanResult result = storage_scan(age, root, filter, !dry_run);
  for (const auto& [uid, files] : result) {
    for (const auto& f : files) {
      // A dry run never sets `removed`, so it is tested first; "kept" then means that the deletion
      // failed.
      const std::string_view status = dry_run ? "would remove" : f.removed ? "removed" : "kept";
      out.write(fmt::format("{}: {} {}\n", uid, status, f.path));
    }
  }
}

Task<std::vector<StorageGroup>> configured_storage_groups(const StorageWords& words,
                                                          const Opts& opts, const Env& env,
                                                          PlatformHandle platform,
                                                          CustomServices custom) {
  std::vector<StorageGroup> groups;
  // load_cli_config logs an error when there are no sources, but this command works without them,
  // so that case returns early and quietly.
  if (resolve_sources(words.url_words, opts, env).items.empty()) co_return groups;
  auto loaded =
      co_await load_cli_config(words.url_words, opts, env, std::move(platform), std::move(custom));
  // A source that gives nothing leaves the command without configured targets.
  if (!loaded) co_return groups;
  const TagFilter filter = loaded->tag_filter.value_or(TagFilter{std::nullopt, true});
  for (const auto& t : loaded->targets) {
    if (!tag_filter_matches(filter, t.target.tags)) continue;
    // The id is worked out with the command line's asset, and targets without one take no part.
    const auto uid = target_storage_id(t.target, loaded->asset.asset);
    if (!uid) continue;
    if (!words.uid_words.empty() &&
        std::find(words.uid_words.begin(), words.uid_words.end(), *uid) == words.uid_words.end())
      continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const StorageGroup& g) { return g.uid == *uid; });
    // insert may move the vector's storage, so `group` is set again from the iterator it returns.
    if (group == groups.end()) group = groups.insert(groups.end(), StorageGroup{*uid, {}});
    // A target from a configuration file does not keep its URL text: its label stands in.
    group->targets.push_back(
        {t.url.empty() ? target_label(t.target.schema, t.target.details->name) : redact_url(t.url),
         t.target.tag_names});
  }
  co_return groups;
}

Task<int> run_storage(std::vector<std::string> words, const Opts& opts, const Env& env,
                      PlatformHandle platform, Output& out, CustomServices custom) {
  const CliAsset cli = build_cli_asset(opts, env);
  // Tested before any source is loaded and for every action, so a negative value stops a plain
  // listing too.
  if (cli.prune_days < 0) {
    write_stderr("error: the --storage-prune-days (-SPD) value can not be lower than zero (0).\n");
    co_return 2;
  }
  const StorageWords parsed = read_storage_words(words);
  const std::vector<StorageGroup> groups =
      co_await configured_storage_groups(parsed, opts, env, std::move(platform), std::move(custom));
  const bool tagged = !opts.tag.empty();
  const std::filesystem::path root = cli.asset.storage_path.value_or(std::filesystem::path());
  if (parsed.action == StorageAction::List)
    storage_list(parsed, groups, tagged, root, out);
  else
    storage_prune(parsed, groups, tagged, cli.prune_days, opts.dry_run, root, out);
  co_return 0;
}

}  // namespace tidewing::app
