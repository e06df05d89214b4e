/*
 * Parses tag texts, tests the tags of targets against a filter, and arranges the targets of a run
 * into priority levels. TagSelector runs the filter texts through parse_tag once, on construction,
 * and then answers matches and retry from what it kept. notify_dispatch parses the texts itself
 * and builds keyed groups of ascending levels, from which sort_unique_indices takes the current
 * level of the active ones. Cursors and finished flags are only read here after a group is
 * created, so stepping to the next level is up to the caller.
 */
#include "core/tag.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/parse.hpp"
#include "base/regex.hpp"

namespace tidewing {

namespace {

// None unless the whole text is a decimal number that fits 64 bits; an empty or overflowing one
// gives none too.
std::optional<std::uint64_t> read_unsigned(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Compiled on the first call and reused. "2:Ops:3" gives priority 2, name "Ops" and retry 3; the
// caller lowers the name.
const Regex& tag_pattern() {
  static const Regex pattern = Regex::fixed(
      "(?i)^(?:(?P<priority>[0-9]+):)?(?P<tag>[a-z0-9][a-z0-9_-]*)(?::(?P<retry>[0-9]+))?$");
  return pattern;
}

// The tags of one target by name and priority, for looking filter tags up in them.
class TargetTags {
 public:
  // Keeps views of the tag names, not copies, so the tags must outlive this object.
  explicit TargetTags(std::span<const TagSpec> tags) {
    entries_.reserve(tags.size());
    for (const TagSpec& t : tags) entries_.emplace_back(t.tag, t.priority);
    std::sort(entries_.begin(), entries_.end());
  }
  // A tag of that name; with a priority, of that priority too (a target tag without one has
  // priority 0).
  bool has(std::string_view name, std::optional<std::uint64_t> priority) const {
    // Pairs order by name, then priority. Without a priority the search starts at 0, the lowest,
    // and so lands on the first entry of that name: with ("ops", 3) held, "ops" finds it, while
    // "ops" at priority 2 lands on the same entry and fails the last test.
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), std::pair{name, priority.value_or(0)});
    return it != entries_.end() && it->first == name && (!priority || it->second == *priority);
  }

 private:
  std::vector<std::pair<std::string_view, std::uint64_t>> entries_;
};

// "0:ops" demands priority 0, while "ops" accepts any, although both specs hold priority 0.
std::optional<std::uint64_t> wanted_priority(const TagSpec& spec) {
  return spec.priority_given ? std::optional(spec.priority) : std::nullopt;
}

}  // namespace

namespace {
// A bare lower-case name ("all", "ops") reads as itself: no pattern run for the common case.
bool plain_tag_name(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= '0' && text[0] <= '9')))
    return false;
  // Accepts only names the pattern would also take unchanged; widening it would make the two paths
  // of parse_tag disagree.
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
    // Text outside the syntax is not an error: all of it, colons included, becomes the name, with
    // no priority or retry.
    spec.tag = unicode_lower(trimmed);
    return spec;
  }
  spec.tag = unicode_lower(*match->named("tag"));
  if (const auto priority = match->named("priority"); priority && !priority->empty()) {
    // A priority too large for 64 bits is dropped, and the tag then counts as having none.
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

TagSelector::TagSelector(const TagFilter& filter) : always_(filter.always) {
  if (!filter.groups) return;
  groups_.emplace();
  std::size_t position = 0;
  for (const auto& texts : *filter.groups) {
    Group& group = groups_->emplace_back();
    // Must be recorded apart, since "all" is left out of wanted: the group {"all"} also ends with
    // no conditions, yet it matches any target, whereas a group without tags matches only untagged
    // ones.
    group.empty = texts.empty();
    for (const auto& text : texts) {
      TagSpec spec = parse_tag(text);
      const auto priority = wanted_priority(spec);
      if (spec.retry) {
        RetryTag& slot = retries_[spec.tag];
        auto& first = priority ? slot.by_priority[*priority] : slot.any;
        // The first retry for a name and priority stays: of "ops:3" and "ops:5", the slot keeps
        // count 3.
        if (!first) first = std::pair{position, *spec.retry};
      }
      // Counts tags without a retry too, and runs on across groups, so positions of different
      // names can be compared.
      ++position;
      // "all" matches any target, tagged or not.
      if (spec.tag != "all") group.wanted.emplace_back(std::move(spec.tag), priority);
    }
    std::sort(group.wanted.begin(), group.wanted.end());
    // unique drops only neighbouring repeats, so it relies on the sort before it.
    group.wanted.erase(std::unique(group.wanted.begin(), group.wanted.end()), group.wanted.end());
  }
}

bool TagSelector::matches(std::span<const TagSpec> tags) const {
  const TargetTags index(tags);
  const bool always = always_ && index.has("always", std::nullopt);
  // "No filter" selects the untagged targets, and with the flag those tagged "always".
  if (!groups_ || groups_->empty()) return tags.empty() || always;
  for (const Group& group : *groups_) {
    // Settles the result at once; later groups and the always flag are not consulted.
    if (group.empty) return tags.empty();
    if (std::all_of(group.wanted.begin(), group.wanted.end(),
                    [&](const Wanted& w) { return index.has(w.first, w.second); }))
      return true;
  }
  return always;
}

std::optional<std::uint64_t> TagSelector::retry(std::span<const TagSpec> tags) const {
  // The earliest filter tag with a retry that one of the target's tags meets.
  std::optional<std::pair<std::size_t, std::uint64_t>> first;
  const auto consider = [&](const std::optional<std::pair<std::size_t, std::uint64_t>>& slot) {
    if (slot && (!first || slot->first < first->first)) first = slot;
  };
  for (const TagSpec& tag : tags) {
    const auto named = retries_.find(tag.tag);
    if (named == retries_.end()) continue;
    // A filter tag without a priority applies whatever the target tag's priority is. With the
    // filter tags "ops:3" and "2:ops:5", a target tagged "2:ops" meets both, and the earlier one
    // gives 3.
    consider(named->second.any);
    if (const auto p = named->second.by_priority.find(tag.priority);
        p != named->second.by_priority.end())
      consider(p->second);
  }
  if (!first) return std::nullopt;
  return first->second;
}

// Parses the filter on each call; for many targets, build one TagSelector and reuse it.
bool tag_filter_matches(const TagFilter& filter, std::span<const TagSpec> tags) {
  return TagSelector(filter).matches(tags);
}

bool filter_has_priorities(const std::optional<TagFilter>& filter) {
  if (!filter || !filter->groups) return false;
  for (const auto& group : *filter->groups)
    for (const auto& text : group)
      if (parse_tag(text).priority_given) return true;
  return false;
}

// Places each target given exactly once and does not test it against the filter. In one pass all
// targets share the key "" and priority 0, which leaves a single level and nothing to fall back
// to.
std::vector<PriorityGroup> notify_dispatch(const std::optional<TagFilter>& filter,
                                           std::span<const std::vector<TagSpec>> targets) {
  // Every tag name of the filter, and for each name the first group that consists of that
  // tag alone.
  std::set<std::string, std::less<>> names;
  std::map<std::string, std::size_t, std::less<>> single;
  bool only_all = true;
  if (filter && filter->groups) {
    for (std::size_t g = 0; g < filter->groups->size(); ++g) {
      const auto& group = (*filter->groups)[g];
      for (const auto& text : group) {
        TagSpec spec = parse_tag(text);
        if (spec.tag != "all") only_all = false;
        // try_emplace keeps the earliest group when a name stands alone in several.
        if (group.size() == 1) single.try_emplace(spec.tag, g);
        names.insert(std::move(spec.tag));
      }
    }
  }
  const bool one_pass = !filter || !filter->groups || filter->groups->empty() ||
                        filter_has_priorities(filter) || only_all;

  // The (priority, index) pairs of each key, keys in order of first appearance.
  std::vector<PriorityGroup> groups;
  std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> members;
  std::map<std::string, std::size_t, std::less<>> by_key;
  const auto place = [&](std::string_view key, std::uint64_t priority, std::size_t index) {
    auto [slot, fresh] = by_key.try_emplace(std::string(key), groups.size());
    // groups and members grow together, so one slot number serves both.
    if (fresh) {
      groups.push_back(PriorityGroup{std::string(key), {}, 0, false});
      members.emplace_back();
    }
    members[slot->second].emplace_back(priority, index);
  };

  for (std::size_t index = 0; index < targets.size(); ++index) {
    const auto& tags = targets[index];
    if (one_pass) {
      place("", 0, index);
      continue;
    }
    // The first single-tag group whose name the target carries keys it.
    const std::string* key = nullptr;
    std::size_t key_group = 0;
    for (const auto& tag : tags) {
      const auto found = single.find(tag.tag);
      // The filter's order decides, not the target's: with groups {"db"} and {"ops"}, a target
      // tagged "ops", "db" first takes "ops" from group 1, then "db" from group 0 replaces it.
      if (found != single.end() && (!key || found->second < key_group)) {
        key = &found->first;
        key_group = found->second;
      }
    }
    if (key) {
      // Always finds a tag, because the key came from this same list. If the name occurs twice,
      // the first one's priority counts.
      const auto own =
          std::find_if(tags.begin(), tags.end(), [&](const TagSpec& t) { return t.tag == *key; });
      place(*key, own->priority, index);
      continue;
    }
    // For a group {"a", "b"}, a target tagged "3:a" and "1:b" gets priority 1; one carrying no
    // name of the filter gets 0.
    std::optional<std::uint64_t> lowest;
    for (const auto& tag : tags) {
      if (names.contains(tag.tag) && (!lowest || tag.priority < *lowest)) lowest = tag.priority;
    }
    place("", lowest.value_or(0), index);
  }

  // Levels ascending by priority; the indices of each stay in run order.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& list = members[g];
    // Stability keeps indices ascending within a level: (1,0), (0,1), (1,2) become level 0 with
    // index 1 and level 1 with indices 0 and 2.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto& levels = groups[g].levels;
    for (const auto& [priority, index] : list) {
      // Comparing with the last level alone is enough because the list is sorted.
      if (levels.empty() || levels.back().priority != priority)
        levels.push_back(PriorityLevel{priority, {}});
      levels.back().indices.push_back(index);
    }
  }
  return groups;
}

std::optional<std::vector<std::size_t>> sort_unique_indices(std::span<const PriorityGroup> groups) {
  std::vector<std::size_t> indices;
  for (const auto& group : groups) {
    // active() also guarantees that the cursor is within levels, which the next access needs.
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
  if (!filter) return std::nullopt;
  return TagSelector(*filter).retry(tags);
}

}  // namespace tidewing
