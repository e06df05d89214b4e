// Tags of targets, the tag filter of a run, and the priority groups that let a run fall back
// from one level of targets to the next. The tag syntax is "[priority:]name[:retry]".
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidewing {

struct TagSpec {
  std::optional<std::uint64_t> retry;
  std::string tag;  // lower case
  std::uint64_t priority = 0;
  bool priority_given = false;

  bool operator==(const TagSpec&) const = default;
  auto operator<=>(const TagSpec&) const = default;
};

TagSpec parse_tag(std::string_view text);

struct TagFilter {
  // Alternatives; the tags of one group must all match. Texts are unparsed.
  std::optional<std::vector<std::vector<std::string>>> groups;
  // Targets tagged "always" match whenever this is set.
  bool always = false;
};

// One group holding the single tag "all", with `always` set.
TagFilter default_tag_filter();

bool tag_filter_matches(const TagFilter& filter, std::span<const TagSpec> tags);
bool filter_has_priorities(const std::optional<TagFilter>& filter);

struct PriorityLevel {
  std::uint64_t priority = 0;
  std::vector<std::size_t> indices;  // ascending target indices
};

// The targets of one group key, bucketed by priority; a run walks the levels with `cursor`.
struct PriorityGroup {
  std::string key;
  std::vector<PriorityLevel> levels;  // ascending priority
  std::size_t cursor = 0;
  bool finished = false;

  bool active() const { return !finished && cursor < levels.size(); }
};

// Groups the targets of a run (given by their tag lists, in index order).
std::vector<PriorityGroup> notify_dispatch(const std::optional<TagFilter>& filter,
                                           std::span<const std::vector<TagSpec>> targets);

// The indices of the current level of every active group, ascending; none when empty.
std::optional<std::vector<std::size_t>> sort_unique_indices(std::span<const PriorityGroup> groups);

// The retry count the filter gives a target with these tags, if any.
std::optional<std::uint64_t> retry_from_tags(const std::optional<TagFilter>& filter,
                                             std::span<const TagSpec> tags);

}  // namespace tidewing
