// Tag groups read from YAML, their recursive expansion with its cycle guard, and application.
#include <gtest/gtest.h>

#include <memory>

#include "base/warnings.hpp"
#include "config/groups.hpp"
#include "config/text.hpp"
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

// The tags that entries receive from groups, read from the declared lists as the readers do
// and from the resolved lists: both must give the expected tags and warnings.
TEST(TagGroups, DeclaredAndResolvedListsGiveTheSameTags) {
  struct Case {
    const char* yaml;
    std::vector<std::vector<std::string>> tags;  // entry tags before
    std::vector<std::vector<std::string>> after;
    std::vector<std::string> warnings;
  } cases[] = {
      // a chain: every group above a tag, in list order
      {"groups: {a: b, b: c, c: d}",
       {{"d"}, {"c"}, {"b", "x"}, {"a"}},
       {{"d", "a", "b", "c"}, {"c", "a", "b"}, {"b", "x", "a"}, {"a"}},
       {}},
      // cycles: a group on a cycle reaches itself, and an entry keeps each name once
      {"groups: {a: b, b: c, c: a}", {{"a"}, {"x"}}, {{"a", "b", "c"}, {"x"}}, {}},
      {"groups: {a: a}", {{"a"}}, {{"a"}}, {}},
      {"groups: {a: [b, x], b: [a, y]}",
       {{"y"}, {"x", "b"}},
       {{"y", "a", "b"}, {"x", "b", "a"}},
       {}},
      // repeated declarations and members
      {"groups: [{a: x}, {a: [x, y]}, {b: [a, a]}]", {{"y"}}, {{"y", "a", "b"}}, {}},
      // two ways up to the same group
      {"groups: {top: [l, r], l: leaf, r: leaf}", {{"leaf"}}, {{"leaf", "top", "l", "r"}}, {}},
      // the list order decides, not the name order
      {"groups: {z: x, a: x}", {{"x"}}, {{"x", "z", "a"}}, {}},
      // names and members are compared as written
      {"groups: {Team: Ann}", {{"ann"}, {"Ann"}}, {{"ann"}, {"Ann", "Team"}}, {}},
      // an entry that carries a group's name already
      {"groups: {g: x}", {{"g", "x"}}, {{"g", "x"}}, {}},
      // an empty group is removed with its warning; a group that lists it still counts
      {"groups: {e: null, g: e, d: null}",
       {{"e"}, {}},
       {{"e", "g"}, {}},
       {"The group d has no tags assigned to it", "The group e has no tags assigned to it"}},
  };
  for (const auto& c : cases) {
    for (const bool resolved : {false, true}) {
      auto list = std::make_shared<tidewing::WarningsList>();
      tidewing::WarningsScope scope(list);
      auto groups = groups_from(c.yaml);
      cfg::ConfigDocument doc;
      for (const auto& t : c.tags) doc.entries.push_back(cfg::ConfigEntry{"json://x", t, "p"});
      if (resolved) {
        cfg::resolve_tag_groups(groups);
        EXPECT_TRUE(cfg::apply_tag_groups(doc.entries, groups));
      } else {
        cfg::TagGroupIndex index(groups);
        cfg::apply_document_groups(doc, index);
        EXPECT_TRUE(doc.messages.empty()) << c.yaml;
      }
      ASSERT_EQ(doc.entries.size(), c.after.size()) << c.yaml;
      for (std::size_t i = 0; i < doc.entries.size(); ++i)
        EXPECT_EQ(doc.entries[i].tags, c.after[i]) << c.yaml << " entry " << i << " " << resolved;
      EXPECT_EQ(list->snapshot(), c.warnings) << c.yaml << " " << resolved;
    }
  }
}

// A TEXT document of n chained groups ("g0 = g1" ...) and m entries tagged with the last: each
// entry receives all n names in declaration order, up to the bound on what groups may give.
TEST(TagGroups, LongChainsAndTheBoundOnGivenTags) {
  struct Case {
    int groups;
    int entries;
    bool loads;
  } cases[] = {
      {5000, 1, true},
      {256, 256, true},   // exactly kMaxGivenTags
      {256, 257, false},  // one entry more
  };
  static_assert(cfg::kMaxGivenTags == 256 * 256);
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < c.groups; ++i) text += fmt::format("g{} = g{}\n", i, i + 1);
    for (int i = 0; i < c.entries; ++i) text += fmt::format("g{}=json://x/{}\n", c.groups, i);
    const auto doc = cfg::read_text_document(text);
    if (!c.loads) {
      EXPECT_TRUE(doc.entries.empty()) << c.groups << "x" << c.entries;
      EXPECT_EQ(doc.messages,
                std::vector<std::string>{"The tag groups and document tags give the entries more "
                                         "than 65536 tags; the configuration is not loaded"});
      continue;
    }
    ASSERT_EQ(doc.entries.size(), static_cast<std::size_t>(c.entries));
    EXPECT_TRUE(doc.messages.empty());
    std::vector<std::string> expected{fmt::format("g{}", c.groups)};
    for (int i = 0; i < c.groups; ++i) expected.push_back(fmt::format("g{}", i));
    for (const auto& entry : doc.entries) EXPECT_EQ(entry.tags, expected) << c.groups;
  }
}

// One TEXT line naming n groups and m members declares n * m members: up to the bound the
// document loads and an entry tagged with a member receives every group; past it, nothing loads.
TEST(TagGroups, TheBoundOnDeclaredMembers) {
  struct Case {
    int names;
    int members;
    bool loads;
  } cases[] = {
      {362, 362, true},   // 131,044 members
      {363, 362, false},  // 131,406
      {1, 20000, true},
  };
  static_assert(cfg::kMaxGroupMembers == 131072);
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < c.names; ++i) text += fmt::format("{}n{}", i ? "," : "", i);
    text += " = ";
    for (int i = 0; i < c.members; ++i) text += fmt::format("{}m{}", i ? "," : "", i);
    text += "\nm7=json://a\n";
    const auto doc = cfg::read_text_document(text);
    if (!c.loads) {
      EXPECT_TRUE(doc.entries.empty()) << c.names << "x" << c.members;
      EXPECT_EQ(doc.messages, std::vector<std::string>{"The tag groups hold more than 131072 "
                                                       "members; the configuration is not loaded"});
      continue;
    }
    ASSERT_EQ(doc.entries.size(), 1u);
    EXPECT_TRUE(doc.messages.empty());
    // the names as their line sorts them (in byte order)
    std::vector<std::string> names;
    for (int i = 0; i < c.names; ++i) names.push_back(fmt::format("n{}", i));
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), "m7");
    EXPECT_EQ(doc.entries[0].tags, names);
  }
}

}  // namespace

}  // namespace groups_test
