#include "core/tag.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/parse.hpp"
#include "base/regex.hpp"

namespace tidewing {

namespace {

std::optional<std::uint64_t> read_unsigned(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

const Regex& tag_pattern() {
  static const Regex pattern = Regex::fixed(
      "(?i)^(?:(?P<priority>[0-9]+):)?(?P<tag>[a-z0-9][a-z0-9_-]*)(?::(?P<retry>[0-9]+))?$");
  return pattern;
}

// A filter tag matches a target tag of the same name; a priority in the filter tag must be
// met exactly (a target tag without one counts as priority 0).
bool tag_matches(const TagSpec& wanted, std::span<const TagSpec> tags) {
  return std::any_of(tags.begin(), tags.end(), [&](const TagSpec& have) {
    return have.tag == wanted.tag && (!wanted.priority_given || have.priority == wanted.priority);
  });
}

bool has_tag_named(std::span<const TagSpec> tags, std::string_view name) {
  return std::any_of(tags.begin(), tags.end(), [&](const TagSpec& t) { return t.tag == name; });
}

bool group_matches(const std::vector<std::string>& group, std::span<const TagSpec> tags) {
  return std::all_of(group.begin(), group.end(), [&](const std::string& text) {
    const TagSpec wanted = parse_tag(text);
    return wanted.tag == "all" || tag_matches(wanted, tags);
  });
}

}  // namespace

namespace {
// A bare lower-case name ("all", "ops") reads as itself: no pattern run for the common case.
bool plain_tag_name(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= '0' && text[0] <= '9')))
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}
}  // namespace

TagSpec parse_tag(std::string_view text) {
  const std::string_view trimmed = trim_text(text);
  TagSpec spec;
  if (plain_tag_name(trimmed)) {
    spec.tag = std::string(trimmed);
    return spec;
  }
  const auto match = tag_pattern().find(trimmed);
  if (!match) {
    spec.tag = unicode_lower(trimmed);
    return spec;
  }
  spec.tag = unicode_lower(*match->named("tag"));
  if (const auto priority = match->named("priority"); priority && !priority->empty()) {
    if (const auto value = read_unsigned(*priority)) {
      spec.priority = *value;
      spec.priority_given = true;
    }
  }
  if (const auto retry = match->named("retry"); retry && !retry->empty())
    spec.retry = read_unsigned(*retry);
  return spec;
}

TagFilter default_tag_filter() {
  return TagFilter{std::vector<std::vector<std::string>>{{"all"}}, true};
}

bool tag_filter_matches(const TagFilter& filter, std::span<const TagSpec> tags) {
  const bool always = filter.always && group_matches({"always"}, tags);
  // "No filter" selects the untagged targets, and with the flag those tagged "always".
  if (!filter.groups || filter.groups->empty()) return tags.empty() || always;
  for (const auto& group : *filter.groups) {
    if (group.empty()) return tags.empty();
    if (group_matches(group, tags)) return true;
  }
  return always;
}

bool filter_has_priorities(const std::optional<TagFilter>& filter) {
  if (!filter || !filter->groups) return false;
  for (const auto& group : *filter->groups)
    for (const auto& text : group)
      if (parse_tag(text).priority_given) return true;
  return false;
}

std::vector<PriorityGroup> notify_dispatch(const std::optional<TagFilter>& filter,
                                           std::span<const std::vector<TagSpec>> targets) {
  // Every filter tag, parsed once.
  std::vector<std::vector<TagSpec>> parsed;
  bool only_all = true;
  if (filter && filter->groups) {
    for (const auto& group : *filter->groups) {
      auto& specs = parsed.emplace_back();
      for (const auto& text : group) {
        specs.push_back(parse_tag(text));
        if (specs.back().tag != "all") only_all = false;
      }
    }
  }
  const bool one_pass = !filter || !filter->groups || filter->groups->empty() ||
                        filter_has_priorities(filter) || only_all;

  std::vector<PriorityGroup> groups;
  const auto place = [&](std::string key, std::uint64_t priority, std::size_t index) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const PriorityGroup& g) { return g.key == key; });
    if (group == groups.end()) {
      groups.push_back(PriorityGroup{std::move(key), {}, 0, false});
      group = groups.end() - 1;
    }
    auto level =
        std::lower_bound(group->levels.begin(), group->levels.end(), priority,
                         [](const PriorityLevel& l, std::uint64_t p) { return l.priority < p; });
    if (level == group->levels.end() || level->priority != priority)
      level = group->levels.insert(level, PriorityLevel{priority, {}});
    level->indices.push_back(index);
  };

  for (std::size_t index = 0; index < targets.size(); ++index) {
    const auto& tags = targets[index];
    if (one_pass) {
      place("", 0, index);
      continue;
    }
    const std::vector<TagSpec>* single = nullptr;
    for (const auto& specs : parsed) {
      if (specs.size() == 1 && has_tag_named(tags, specs.front().tag)) {
        single = &specs;
        break;
      }
    }
    if (single) {
      const std::string& name = single->front().tag;
      const auto own =
          std::find_if(tags.begin(), tags.end(), [&](const TagSpec& t) { return t.tag == name; });
      place(name, own->priority, index);
      continue;
    }
    std::optional<std::uint64_t> lowest;
    for (const auto& tag : tags) {
      const bool named = std::any_of(parsed.begin(), parsed.end(), [&](const auto& specs) {
        return std::any_of(specs.begin(), specs.end(),
                           [&](const TagSpec& s) { return s.tag == tag.tag; });
      });
      if (named && (!lowest || tag.priority < *lowest)) lowest = tag.priority;
    }
    place("", lowest.value_or(0), index);
  }
  return groups;
}

std::optional<std::vector<std::size_t>> sort_unique_indices(std::span<const PriorityGroup> groups) {
  std::vector<std::size_t> indices;
  for (const auto& group : groups) {
    if (!group.active()) continue;
    const auto& level = group.levels[group.cursor].indices;
    indices.insert(indices.end(), level.begin(), level.end());
  }
  if (indices.empty()) return std::nullopt;
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

std::optional<std::uint64_t> retry_from_tags(const std::optional<TagFilter>& filter,
                                             std::span<const TagSpec> tags) {
  if (!filter || !filter->groups) return std::nullopt;
  for (const auto& group : *filter->groups) {
    for (const auto& text : group) {
      const TagSpec wanted = parse_tag(text);
      if (wanted.retry && tag_matches(wanted, tags)) return wanted.retry;
    }
  }
  return std::nullopt;
}

}  // namespace tidewing
