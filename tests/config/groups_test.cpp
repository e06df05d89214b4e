// Tag groups read from YAML, their recursive expansion with its cycle guard, and application.
#include <gtest/gtest.h>

#include <memory>

#include "base/warnings.hpp"
#include "config/groups.hpp"
#include "config/yaml/load.hpp"

namespace groups_test {

namespace cfg = tidewing::config;

namespace {

cfg::TagGroups groups_from(std::string_view yaml) {
  auto v = cfg::load_yaml_single(yaml);
  EXPECT_TRUE(v.has_value());
  cfg::TagGroups groups;
  const auto* section = cfg::yaml_map_get(*v, "groups");
  if (section->is_map()) {
    for (const auto& p : section->as_map()) cfg::read_group_entry(groups, p.key, p.value);
  } else {
    for (const auto& item : section->as_seq()) {
      for (const auto& p : item.as_map()) cfg::read_group_entry(groups, p.key, p.value);
    }
  }
  return groups;
}

std::string show(const cfg::TagGroups& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += g.name + ":";
    for (std::size_t i = 0; i < g.members.size(); ++i) out += (i ? "," : "") + g.members[i];
    out += ";";
  }
  return out;
}

TEST(TagGroups, ReadsDeclarations) {
  struct Case {
    const char* yaml;
    const char* groups;
  } cases[] = {
      {"groups: [{'a, b': x}, {a: y}]", "a:x,y;b:x;"},
      {"groups: {g: 'z y, z'}", "g:y,z;"},
      {"groups: {g: [b, [c, a], {k1: 1, k2: 2}, 0, 5]}", "g:5,a,b,c,k1,k2;"},
      {"groups: {g: [x, x]}", "g:x;"},
      {"groups: {g: null, h: true}", "g:;h:;"},
      {"groups: {'[p;q]': r}", "p:r;q:r;"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(groups_from(c.yaml)), c.groups) << c.yaml;
}

TEST(TagGroups, ResolvesAndApplies) {
  struct Case {
    const char* yaml;
    std::vector<std::vector<std::string>> tags;  // entry tags before
    std::vector<std::vector<std::string>> after;
    std::vector<std::string> warnings;
  } cases[] = {
      {"groups: {a: b, b: a}", {{"b"}}, {{"b", "a"}}, {}},
      {"groups: {empty: null, g: x}",
       {{"x"}, {}},
       {{"x", "g"}, {}},
       {"The group empty has no tags assigned to it"}},
      {"groups: {top: mid, mid: leaf}",
       {{"leaf"}, {"mid"}, {"other"}},
       {{"leaf", "top", "mid"}, {"mid", "top"}, {"other"}},
       {}},
      {"groups: {a: b, b: c, c: a}", {{"c"}}, {{"c", "a", "b"}}, {}},
  };
  for (const auto& c : cases) {
    auto list = std::make_shared<tidewing::WarningsList>();
    tidewing::WarningsScope scope(list);
    auto groups = groups_from(c.yaml);
    cfg::resolve_tag_groups(groups);
    std::vector<cfg::ConfigEntry> entries;
    for (const auto& t : c.tags) entries.push_back(cfg::ConfigEntry{"json://x", t, "p"});
    cfg::apply_tag_groups(entries, groups);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].tags, c.after[i]) << c.yaml << " entry " << i;
    }
    EXPECT_EQ(list->snapshot(), c.warnings) << c.yaml;
  }
}

TEST(TagGroups, CyclesReachEveryMember) {
  auto groups = groups_from("groups: {a: [b, x], b: [a, y]}");
  cfg::resolve_tag_groups(groups);
  ASSERT_GE(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "a");
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"b", "x", "a", "y"}));
  EXPECT_EQ(groups[1].name, "b");
  EXPECT_EQ(groups[1].members, (std::vector<std::string>{"a", "y", "b", "x"}));
}

TEST(TagGroups, WideGraphStaysLinear) {
  // 300 groups in a chain plus a cycle back to the start: each group's member list must end
  // without repeats, and the whole resolution must not blow up.
  std::string yaml = "groups: {";
  for (int i = 0; i < 300; ++i) yaml += fmt::format("g{}: g{}, ", i, (i + 1) % 300);
  yaml += "}";
  auto groups = groups_from(yaml);
  cfg::resolve_tag_groups(groups);
  for (const auto& g : groups) {
    std::vector<std::string> sorted = g.members;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << g.name;
    EXPECT_EQ(g.members.size(), 300u) << g.name;
  }
}

}  // namespace

}  // namespace groups_test
