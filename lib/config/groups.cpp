/*
 * Builds the list of tag groups from YAML pairs and gives entries the names of the groups that
 * reach their tags. Declarations go through a TagGroupIndex, which keeps the list, a name map and
 * a running member total in step. From there resolve_tag_groups writes full member lists into the
 * groups, while apply_document_groups leaves the lists as declared and walks the member graph
 * upwards from each entry. Both drop empty groups through remove_empty.
 */
#include "config/groups.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "config/tags.hpp"

namespace tidewing::config {

namespace {

constexpr std::string_view kLog = "tidewing::config_def::groups";

// Removes the groups among the first `count` that have no members, with a warning each in
// name order; the groups after them were appended by an expansion and stay.
void remove_empty(TagGroups& groups, std::size_t count) {
  std::vector<std::string> empty;
  for (std::size_t i = 0; i < count && i < groups.size(); ++i)
    if (groups[i].members.empty()) empty.push_back(groups[i].name);
  if (empty.empty()) return;
  std::sort(empty.begin(), empty.end());
  for (auto& name : empty) {
    std::string text = "The group " + name + " has no tags assigned to it";
    log::warn(kLog, "{}", text);
    warning_push(std::move(text));
  }
  // Compacts in place: `kept` does not pass `i`, so a slot is overwritten only after its own group
  // was moved away or dropped. The test against `i` avoids moving a group onto itself, which could
  // empty it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i < count && groups[i].members.empty()) continue;
    if (kept != i) groups[kept] = std::move(groups[i]);
    ++kept;
  }
  groups.resize(kept);
}

}  // namespace

// The index keeps a reference, so the list must outlive it, and groups must not be added or
// removed behind its back: by_name_ and members_ go by position. If a name occurs twice, the first
// position wins.
TagGroupIndex::TagGroupIndex(TagGroups& groups) : groups_(groups) {
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    by_name_.try_emplace(groups_[i].name, i);
    held_ += groups_[i].members.size();
  }
  members_.resize(groups_.size());
}

std::size_t TagGroupIndex::find_or_insert(std::string_view name) {
  if (const auto found = by_name_.find(name); found != by_name_.end()) return found->second;
  // Appending may relocate the groups, so no reference to a single group may be held across this
  // call.
  groups_.push_back(TagGroup{std::string(name), {}});
  members_.emplace_back();
  by_name_.emplace(std::string(name), groups_.size() - 1);
  return groups_.size() - 1;
}

void TagGroupIndex::add_member(std::size_t index, const std::string& member) {
  auto& set = members_[index];
  // The set starts from the members already listed, so those given earlier by set_members count as
  // duplicates too. Groups that add_member does not touch cost no set.
  if (!set) set.emplace(groups_[index].members.begin(), groups_[index].members.end());
  if (set->insert(member).second) {
    groups_[index].members.push_back(member);
    ++held_;
  }
}

// The group must be empty and untouched by add_member: the total grows by the full size without
// subtracting old members, and an existing member set is not updated.
void TagGroupIndex::set_members(std::size_t index, std::vector<std::string> members) {
  held_ += members.size();
  groups_[index].members = std::move(members);
}

void read_group_entry(TagGroupIndex& groups, const YamlValue& key, const YamlValue& value) {
  std::vector<std::string> members;
  if (value.is_seq()) {
    for (const auto& element : value.as_seq()) {
      if (element.is_map()) {
        // An element that is a map contributes its keys as members; the values are ignored.
        for (const auto& pair : element.as_map()) members.push_back(yaml_scalar_text(pair.key));
      } else {
        collect_tag_texts(element, members);
      }
    }
  } else {
    members = tags_from_value(value);
  }
  std::optional<std::vector<std::string>> sorted;
  for (const auto& name : tags_from_value(key)) {
    // Checked before each name, so the total can pass the bound by at most one member list before
    // reading stops.
    if (groups.over_bound()) return;
    if (groups.contains(name)) {
      const std::size_t at = groups.find_or_insert(name);
      for (const auto& m : members) groups.add_member(at, m);
    } else {
      // A new group takes the members sorted, and the sorting is done once for all names of the
      // key. A group that exists keeps its order and gets the new ones appended as written: "b, a"
      // gives a, b, and a later "d, c" gives a, b, d, c.
      if (!sorted) {
        sorted = members;
        sort_unique(*sorted);
      }
      groups.set_members(groups.find_or_insert(name), *sorted);
    }
  }
}

void read_group_entry(TagGroups& groups, const YamlValue& key, const YamlValue& value) {
  // Each call indexes the whole list again, so a caller with many pairs should hold one
  // TagGroupIndex and use the other overload.
  TagGroupIndex index(groups);
  read_group_entry(index, key, value);
}

namespace {

// Every tag reachable from `name` over member lists, in the order of a depth-first walk that
// takes a group's own members first and then its member groups in sorted order. Each group is
// walked once per expansion, and a group whose list is already complete is not walked again,
// so cycles and dense graphs stay polynomial.
std::vector<std::string> expand_with(TagGroupIndex& index, const std::vector<bool>& complete,
                                     const std::string& name) {
  TagGroups& groups = index.groups();
  std::vector<std::string> result;
  std::unordered_set<std::string> have;
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{name};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    // A member that is a plain tag gets an empty group appended here. Such groups lie behind the
    // declared ones, where remove_empty leaves them alone.
    std::size_t at = index.find_or_insert(current);
    // Member lists hold each tag once, so no repeats need dropping here.
    for (const auto& m : groups[at].members) {
      if (have.insert(m).second) result.push_back(m);
    }
    // A complete list already holds everything the group reaches, so its members were all taken
    // above. The size test comes first because groups appended during the walk have no flag.
    if (at < complete.size() && complete[at] && current != name) continue;
    std::vector<std::string> own = groups[at].members;
    std::sort(own.begin(), own.end());
    // Pushed in reverse, so that the stack hands out the smallest name first.
    for (auto it = own.rbegin(); it != own.rend(); ++it) {
      if (!visited.contains(*it)) stack.push_back(*it);
    }
  }
  return result;
}

}  // namespace

void resolve_tag_groups(TagGroups& groups) {
  const std::size_t count = groups.size();
  std::vector<std::pair<std::string, std::size_t>> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.emplace_back(groups[i].name, i);
  std::sort(names.begin(), names.end());
  TagGroupIndex index(groups);
  std::vector<bool> complete(count, false);
  for (const auto& [name, at] : names) {
    // With a: [b] and b: [c], the expansion of a is b, c and its list becomes b, c; b keeps c.
    std::vector<std::string> expansion = expand_with(index, complete, name);
    // This reference must be taken after the expansion, which can append groups and move the
    // list's storage.
    auto& members = groups[at].members;
    std::unordered_set<std::string> have(members.begin(), members.end());
    for (auto& item : expansion) {
      if (have.insert(item).second) members.push_back(std::move(item));
    }
    complete[at] = true;
  }
  remove_empty(groups, count);
}

bool apply_tag_groups(std::vector<ConfigEntry>& entries, const TagGroups& groups,
                      std::size_t budget) {
  // The member graph, read backwards: for each name, the groups that list it as a member.
  std::map<std::string_view, std::size_t> node;
  const auto node_of = [&](std::string_view name) {
    // The number is read before the insertion, so new names are numbered 0, 1, 2 and so on. The
    // keys are views into `groups`, which must stay unchanged while the map is in use.
    return node.try_emplace(name, node.size()).first->second;
  };
  std::vector<std::size_t> group_node(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) group_node[g] = node_of(groups[g].name);
  std::vector<std::vector<std::size_t>> holders(node.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const auto& member : groups[g].members) {
      const std::size_t n = node_of(member);
      // Members that are not groups get numbers past the initial size. After this loop each node
      // has a slot, so the walk below indexes holders without a check.
      if (n >= holders.size()) holders.resize(n + 1);
      holders[n].push_back(g);
    }
  }

  // For each entry, the groups that reach one of its tags: a walk from its tags up through
  // the groups that hold them, each group taken once per entry.
  std::vector<std::size_t> seen(groups.size(), 0);
  // Marks groups with the number of the current entry instead of clearing `seen` each time; it is
  // raised before use, so the initial 0 means not seen.
  std::size_t round = 0;
  std::vector<std::size_t> reached;
  std::vector<std::size_t> pending;
  std::size_t given = 0;
  for (auto& entry : entries) {
    ++round;
    reached.clear();
    pending.clear();
    for (const auto& tag : entry.tags)
      if (const auto n = node.find(tag); n != node.end()) pending.push_back(n->second);
    while (!pending.empty()) {
      const std::size_t n = pending.back();
      pending.pop_back();
      // With x: [a] and y: [x], an entry tagged a reaches x first, and x's own node then leads to
      // y. The mark also ends cycles.
      for (const std::size_t g : holders[n]) {
        if (seen[g] == round) continue;
        seen[g] = round;
        reached.push_back(g);
        pending.push_back(group_node[g]);
      }
    }
    if (reached.empty()) continue;
    // The walk finds groups in stack order; sorting the positions restores list order.
    std::sort(reached.begin(), reached.end());
    std::set<std::string_view> carried(entry.tags.begin(), entry.tags.end());
    // Collected apart because `carried` holds views into entry.tags, which may relocate when it
    // grows.
    std::vector<std::string> names;
    for (const std::size_t g : reached)
      if (carried.insert(groups[g].name).second) names.push_back(groups[g].name);
    given += names.size();
    if (given > budget) return false;
    entry.tags.insert(entry.tags.end(), std::make_move_iterator(names.begin()),
                      std::make_move_iterator(names.end()));
  }
  return true;
}

void apply_document_groups(ConfigDocument& doc, TagGroupIndex& index, std::size_t given) {
  const auto refuse = [&](std::string message) {
    doc.entries.clear();
    doc.messages.push_back(std::move(message));
  };
  if (index.over_bound()) {
    refuse(fmt::format("The tag groups hold more than {} members; the configuration is not loaded",
                       kMaxGroupMembers));
    return;
  }
  TagGroups& groups = index.groups();
  // Removal shifts positions, so the index's name map no longer fits the list; only the list is
  // used from here on.
  remove_empty(groups, groups.size());
  // The first test also keeps the unsigned subtraction from wrapping round.
  if (given > kMaxGivenTags || !apply_tag_groups(doc.entries, groups, kMaxGivenTags - given))
    refuse(
        fmt::format("The tag groups and document tags give the entries more than {} tags; "
                    "the configuration is not loaded",
                    kMaxGivenTags));
}

}  // namespace tidewing::config
