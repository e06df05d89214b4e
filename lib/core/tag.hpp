// Tags of targets, the tag filter of a run, and the priority groups that let a run fall back
// from one level of targets to the next. The tag syntax is "[priority:]name[:retry]".
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// A filter read once for testing many targets: its tag texts are parsed once and each group's
// repeats dropped, so that testing a target costs about its own tag count times the number of
// groups, never the filter's size times the target's.
class TagSelector {
 public:
  explicit TagSelector(const TagFilter& filter);

  // tag_filter_matches of the filter.
  bool matches(std::span<const TagSpec> tags) const;
  // retry_from_tags of the filter.
  std::optional<std::uint64_t> retry(std::span<const TagSpec> tags) const;

 private:
  // One filter tag as a condition: the name, and the priority when the tag gives one.
  using Wanted = std::pair<std::string, std::optional<std::uint64_t>>;
  struct Group {
    bool empty = false;          // the group has no tags at all
    std::vector<Wanted> wanted;  // each once, "all" left out
  };
  std::optional<std::vector<Group>> groups_;
  bool always_ = false;
  // The filter's tags that carry a retry count, by name: for the tags without a priority and
  // for each priority, the first such tag in filter order (its position) and its count.
  using FirstRetry = std::optional<std::pair<std::size_t, std::uint64_t>>;
  struct RetryTag {
    FirstRetry any;
    std::map<std::uint64_t, FirstRetry> by_priority;
  };
  std::map<std::string, RetryTag, std::less<>> retries_;
};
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
