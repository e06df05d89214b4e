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

// The most members that the groups of one document may hold in all: one line naming n groups
// and m members declares n * m of them.
inline constexpr std::size_t kMaxGroupMembers = 131072;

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
  // Gives the group at `index`, which has no members yet, these (each once).
  void set_members(std::size_t index, std::vector<std::string> members);
  // Whether the groups hold more than kMaxGroupMembers members in all: a reader then stops
  // declaring and loads nothing of the document.
  bool over_bound() const { return held_ > kMaxGroupMembers; }

 private:
  TagGroups& groups_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  // The member set of each group that add_member has touched, built on first use.
  std::vector<std::optional<std::set<std::string, std::less<>>>> members_;
  std::size_t held_ = 0;
};

// Adds one pair of a YAML `groups` section; the key may name several groups ("a, b").
void read_group_entry(TagGroupIndex& groups, const YamlValue& key, const YamlValue& value);
void read_group_entry(TagGroups& groups, const YamlValue& key, const YamlValue& value);
// Expands every group into the complete list of the tags it reaches; empty groups are removed
// with a warning. For a chain of n groups that is n * n / 2 members: the readers keep the
// declared lists and call apply_document_groups, which gives the same result.
void resolve_tag_groups(TagGroups& groups);
// The most tags that one document may give its entries in all beside their own, through its
// tag groups and (YAML) its document tags: a chain of n groups and m entries tagged with its
// last member give n * m, so a small document could otherwise hold gigabytes of tags.
inline constexpr std::size_t kMaxGivenTags = 65536;

// Appends to each entry, in list order, the names of the groups that reach one of its tags over
// their members, directly or through member groups; the same for declared or resolved lists.
// False when that would give more than `budget` names in all; the entries are then partly
// tagged and must not be used.
bool apply_tag_groups(std::vector<ConfigEntry>& entries, const TagGroups& groups,
                      std::size_t budget = kMaxGivenTags);
// What a reader does with the groups of its document, after its entries have received
// `given` document tags: the groups without members are removed with a warning each (as
// resolve_tag_groups does), then apply_tag_groups gives the entries their groups. When the
// groups hold too many members, or the document would give more than kMaxGivenTags tags, the
// document keeps no entries and carries a message that says why.
void apply_document_groups(ConfigDocument& doc, TagGroupIndex& groups, std::size_t given = 0);

}  // namespace tidewing::config
