#include "config/groups.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "config/tags.hpp"

namespace tidewing::config {

namespace {

constexpr std::string_view kLog = "tidewing::config_def::groups";

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

void push_missing(std::vector<std::string>& list, const std::string& text) {
  if (!contains(list, text)) list.push_back(text);
}

}  // namespace

std::size_t group_index_or_insert(TagGroups& groups, std::string_view name) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].name == name) return i;
  }
  groups.push_back(TagGroup{std::string(name), {}});
  return groups.size() - 1;
}

void read_group_entry(TagGroups& groups, const YamlValue& key, const YamlValue& value) {
  std::vector<std::string> members;
  if (value.is_seq()) {
    for (const auto& element : value.as_seq()) {
      if (element.is_map()) {
        for (const auto& pair : element.as_map()) members.push_back(yaml_scalar_text(pair.key));
      } else {
        collect_tag_texts(element, members);
      }
    }
  } else {
    members = tags_from_value(value);
  }
  for (const auto& name : tags_from_value(key)) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const TagGroup& g) { return g.name == name; });
    if (it != groups.end()) {
      for (const auto& m : members) push_missing(it->members, m);
    } else {
      std::vector<std::string> sorted = members;
      sort_unique(sorted);
      groups.push_back(TagGroup{name, std::move(sorted)});
    }
  }
}

namespace {

// Expansion state of one resolution: the group index by name, and which groups already hold
// their complete member list.
struct GroupIndex {
  TagGroups& groups;
  std::unordered_map<std::string, std::size_t> by_name;
  std::vector<bool> complete;

  explicit GroupIndex(TagGroups& g) : groups(g) {
    for (std::size_t i = 0; i < groups.size(); ++i) by_name.emplace(groups[i].name, i);
    complete.assign(groups.size(), false);
  }
  std::size_t find_or_insert(const std::string& name) {
    auto [it, inserted] = by_name.try_emplace(name, groups.size());
    if (inserted) {
      groups.push_back(TagGroup{name, {}});
      complete.push_back(false);
    }
    return it->second;
  }
};

// Every tag reachable from `name` over member lists, in the order of a depth-first walk that
// takes a group's own members first and then its member groups in sorted order. Each group is
// walked once per expansion, and a group whose list is already complete is not walked again,
// so cycles and dense graphs stay polynomial.
std::vector<std::string> expand_with(GroupIndex& index, const std::string& name) {
  std::vector<std::string> result;
  std::unordered_set<std::string> have;
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{name};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    std::size_t at = index.find_or_insert(current);
    // Member lists hold each tag once, so no repeats need dropping here.
    for (const auto& m : index.groups[at].members) {
      if (have.insert(m).second) result.push_back(m);
    }
    if (index.complete[at] && current != name) continue;
    std::vector<std::string> own = index.groups[at].members;
    std::sort(own.begin(), own.end());
    for (auto it = own.rbegin(); it != own.rend(); ++it) {
      if (!visited.contains(*it)) stack.push_back(*it);
    }
  }
  return result;
}

}  // namespace

void resolve_tag_groups(TagGroups& groups) {
  std::vector<std::string> names;
  names.reserve(groups.size());
  for (const auto& g : groups) names.push_back(g.name);
  std::sort(names.begin(), names.end());
  GroupIndex index(groups);
  std::vector<std::string> empty;
  for (const auto& name : names) {
    std::vector<std::string> expansion = expand_with(index, name);
    std::size_t at = index.by_name.at(name);
    auto& members = groups[at].members;
    std::unordered_set<std::string> have(members.begin(), members.end());
    for (auto& item : expansion) {
      if (have.insert(item).second) members.push_back(std::move(item));
    }
    index.complete[at] = true;
    if (members.empty()) empty.push_back(name);
  }
  for (const auto& name : empty) {
    std::string text = "The group " + name + " has no tags assigned to it";
    log::warn(kLog, "{}", text);
    warning_push(std::move(text));
    std::erase_if(groups, [&](const TagGroup& g) { return g.name == name; });
  }
}

void apply_tag_groups(std::vector<ConfigEntry>& entries, const TagGroups& groups) {
  for (auto& entry : entries) {
    for (const auto& group : groups) {
      if (contains(entry.tags, group.name)) continue;
      bool member = std::any_of(entry.tags.begin(), entry.tags.end(),
                                [&](const std::string& t) { return contains(group.members, t); });
      if (member) entry.tags.push_back(group.name);
    }
  }
}

}  // namespace tidewing::config
