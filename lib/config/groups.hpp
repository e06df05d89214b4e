// Tag groups: a group's name is given as a tag to every entry that carries one of its members,
// members may be groups themselves, and cycles end at a guard.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "config/yaml/value.hpp"

namespace tidewing::config {

struct TagGroup {
  std::string name;
  std::vector<std::string> members;  // each once, in order
};

// An ordered list in which each name occurs once.
using TagGroups = std::vector<TagGroup>;

// A group list being built, with an index by name and each group's members as a set, so
// that reading many declarations and members stays n log n.
class TagGroupIndex {
 public:
  explicit TagGroupIndex(TagGroups& groups);

  TagGroups& groups() { return groups_; }
  // The index of the group named exactly `name`, appending an empty one when there is none.
  std::size_t find_or_insert(std::string_view name);
  // Whether a group of that name exists.
  bool contains(std::string_view name) const { return by_name_.contains(name); }
  // Appends `member` to the group at `index` unless the group holds it already.
  void add_member(std::size_t index, const std::string& member);

 private:
  TagGroups& groups_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  // The member set of each group that add_member has touched, built on first use.
  std::vector<std::optional<std::set<std::string, std::less<>>>> members_;
};

// Adds one pair of a YAML `groups` section; the key may name several groups ("a, b").
void read_group_entry(TagGroupIndex& groups, const YamlValue& key, const YamlValue& value);
void read_group_entry(TagGroups& groups, const YamlValue& key, const YamlValue& value);
// Expands every group into the complete list of the tags it reaches; empty groups are removed
// with a warning. For a chain of n groups that is n * n / 2 members: the readers keep the
// declared lists and call remove_empty_groups and apply_tag_groups, which give the same result.
void resolve_tag_groups(TagGroups& groups);
// Removes the groups without members, with the warning "The group {} has no tags assigned to
// it" for each, in name order.
void remove_empty_groups(TagGroups& groups);
// Appends to each entry, in list order, the names of the groups that reach one of its tags over
// their members, directly or through member groups; the same for declared or resolved lists.
void apply_tag_groups(std::vector<ConfigEntry>& entries, const TagGroups& groups);

}  // namespace tidewing::config
