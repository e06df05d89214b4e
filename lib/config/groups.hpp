// Tag groups: a group's name is given as a tag to every entry that carries one of its members,
// members may be groups themselves, and cycles end at a guard.
#pragma once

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

// Adds one pair of a YAML `groups` section; the key may name several groups ("a, b").
void read_group_entry(TagGroups& groups, const YamlValue& key, const YamlValue& value);
// The index of the group named exactly `name`, appending an empty one when there is none.
std::size_t group_index_or_insert(TagGroups& groups, std::string_view name);
// Expands every group; empty groups are removed with a warning.
void resolve_tag_groups(TagGroups& groups);
// Appends to each entry the names of the groups that hold one of its tags.
void apply_tag_groups(std::vector<ConfigEntry>& entries, const TagGroups& groups);

}  // namespace tidewing::config
