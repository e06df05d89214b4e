/*
 * Follows tags from their text form to the order in which targets are notified. parse_tag turns
 * text such as "2:devops:3" into priority, name and retry; a TagFilter then decides which targets
 * match, which retry count applies, and how notify_dispatch arranges the targets into groups of
 * priority levels. The caller steps through those levels by changing each group's cursor and
 * finished flag, and sort_unique_indices reads both to give the next round. The helpers tags,
 * filter and levels keep the tables short, and nearly all inputs pass through the real parser. The
 * last tests merge new tags into a record's existing ones.
 */
#include "core/tag.hpp"

#include <gtest/gtest.h>

#include "core/config_services.hpp"

namespace tidewing {
namespace tag_test {

struct TagCase {
  std::string text;
  std::string tag;
  std::uint64_t priority;
  // Tells a written priority of 0 from none at all, since priority is 0 in both cases.
  bool priority_given;
  std::optional<std::uint64_t> retry;
};

class ParseTag : public testing::TestWithParam<TagCase> {};

TEST_P(ParseTag, ReadsPriorityNameAndRetry) {
  const auto& c = GetParam();
  const TagSpec spec = parse_tag(c.text);
  EXPECT_EQ(spec.tag, c.tag);
  EXPECT_EQ(spec.priority, c.priority);
  EXPECT_EQ(spec.priority_given, c.priority_given);
  EXPECT_EQ(spec.retry, c.retry);
}

// Digits before the name are the priority and digits after it the retry. A colon with nothing
// behind it stays in the name, as in "ops:". The twenty nines do not fit in 64 bits, so that
// number counts as not given though the name is still cut out cleanly; 18446744073709551615 is the
// largest value that fits. Trimming also covers the Unicode spaces U+3000 and U+00A0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTag,
    testing::Values(
        TagCase{"  Ops \t", "ops", 0, false, std::nullopt},
        TagCase{"2:devops:3", "devops", 2, true, 3}, TagCase{"devops:3", "devops", 0, false, 3},
        TagCase{"01:ops", "ops", 1, true, std::nullopt},
        TagCase{"ops:", "ops:", 0, false, std::nullopt},
        TagCase{"-ops", "-ops", 0, false, std::nullopt},
        TagCase{"Dev Ops", "dev ops", 0, false, std::nullopt},
        TagCase{"\u3000Tag_1-x\u00a0", "tag_1-x", 0, false, std::nullopt},
        TagCase{"99999999999999999999:ops:99999999999999999999", "ops", 0, false, std::nullopt},
        TagCase{"18446744073709551615:a", "a", 18446744073709551615ull, true, std::nullopt},
        TagCase{"", "", 0, false, std::nullopt}));

// Goes through parse_tag, so a mistake in the parser shows up in the matching and dispatch tests
// as well.
std::vector<TagSpec> tags(std::initializer_list<const char*> texts) {
  std::vector<TagSpec> out;
  for (const char* t : texts) out.push_back(parse_tag(t));
  return out;
}

// The group list is always present here, even if empty. Cases without a list must build TagFilter
// directly with nullopt.
TagFilter filter(std::vector<std::vector<std::string>> groups, bool always = false) {
  return TagFilter{std::move(groups), always};
}

struct MatchCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its suite.
  std::string name;
  TagFilter filter;
  std::vector<TagSpec> target;
  bool expected;
};

class FilterMatch : public testing::TestWithParam<MatchCase> {};

// Groups are alternatives, while the tags within one group must all be held. They are tried in
// order, and an empty group ends the search: {{"b"}, {}, {"a"}} rejects a target tagged a because
// the third group is not reached, while {{"a"}, {}} accepts it at the first.
TEST_P(FilterMatch, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(tag_filter_matches(c.filter, c.target), c.expected);
}

// Without groups, an untagged target matches, and a tagged one only through the tag always with
// the flag set. A filter tag without a priority accepts any priority; with one it must be equal,
// and "0:ops" accepts a plain "ops" since that one reads as 0. Retry numbers play no part in
// matching.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatch,
    testing::Values(
        MatchCase{"no_groups_untagged", TagFilter{std::nullopt, true}, {}, true},
        MatchCase{"no_groups_tagged", TagFilter{std::nullopt, true}, tags({"a"}), false},
        MatchCase{"no_groups_always", TagFilter{std::nullopt, true}, tags({"a", "always"}), true},
        MatchCase{"no_groups_always_clear", TagFilter{std::nullopt, false}, tags({"always"}),
                  false},
        MatchCase{"empty_groups_untagged", filter({}), {}, true},
        MatchCase{"empty_groups_tagged", filter({}), tags({"a"}), false},
        MatchCase{"empty_groups_always", filter({}, true), tags({"always"}), true},
        MatchCase{"default_untagged", default_tag_filter(), {}, true},
        MatchCase{"default_tagged", default_tag_filter(), tags({"x", "y"}), true},
        MatchCase{"zero_priority_matches_none", filter({{"0:ops"}}), tags({"ops"}), true},
        MatchCase{"priority_must_equal", filter({{"1:ops"}}), tags({"2:ops"}), false},
        MatchCase{"priority_equal", filter({{"2:ops"}}), tags({"2:ops"}), true},
        MatchCase{"no_priority_any", filter({{"ops"}}), tags({"7:ops"}), true},
        MatchCase{"retry_ignored", filter({{"ops:4"}}), tags({"ops:1"}), true},
        MatchCase{"and_needs_both", filter({{"a", "b"}}), tags({"a"}), false},
        MatchCase{"and_both", filter({{"a", "b"}}), tags({"b", "a"}), true},
        MatchCase{"or_second", filter({{"a"}, {"b"}}), tags({"b"}), true},
        MatchCase{"all_with_other", filter({{"all", "a"}}), tags({"b"}), false},
        MatchCase{"case_of_filter", filter({{" OPS "}}), tags({"ops"}), true},
        MatchCase{"empty_first_group_tagged", filter({{}, {"a"}}), tags({"a"}), false},
        MatchCase{"empty_first_group_untagged", filter({{}, {"a"}}), {}, true},
        MatchCase{"always_set", filter({{"a"}}, true), tags({"always"}), true},
        MatchCase{"always_clear", filter({{"a"}}, false), tags({"always"}), false},
        MatchCase{"always_filter_no_match", filter({{"a"}}, true), tags({"b"}), false}),
    [](const auto& info) { return info.param.name; });

// Filters with repeats, several conditions on one name and targets with several tags of one
// name: a filter read once must decide as the plain rule does.
INSTANTIATE_TEST_SUITE_P(
    Repeats, FilterMatch,
    testing::Values(
        MatchCase{"repeated_tag", filter({{"a", "a", " A "}}), tags({"a"}), true},
        MatchCase{"repeated_missing", filter({{"a", "b", "a"}}), tags({"a"}), false},
        MatchCase{"name_and_priority", filter({{"ops", "1:ops"}}), tags({"1:ops"}), true},
        MatchCase{"name_and_other_priority", filter({{"ops", "1:ops"}}), tags({"2:ops"}), false},
        MatchCase{"second_of_one_name", filter({{"2:ops"}}), tags({"1:ops", "2:ops"}), true},
        MatchCase{"two_priorities_both_held", filter({{"1:ops", "2:ops"}}),
                  tags({"2:ops", "1:ops"}), true},
        MatchCase{"two_priorities_one_held", filter({{"1:ops", "2:ops"}}), tags({"1:ops"}), false},
        MatchCase{"all_with_priority", filter({{"3:all"}}), tags({"x"}), true},
        MatchCase{"only_all_untagged", filter({{"all", "all"}}), {}, true},
        MatchCase{"always_with_priority_tag", filter({{"a"}}, true), tags({"5:always"}), true},
        MatchCase{"later_group_after_repeats", filter({{"a", "a", "z"}, {"b"}}), tags({"b"}), true},
        MatchCase{"empty_group_after_match", filter({{"a"}, {}}), tags({"a"}), true},
        MatchCase{"empty_group_before_match", filter({{"b"}, {}, {"a"}}), tags({"a"}), false}),
    [](const auto& info) { return info.param.name; });

TEST(TagSelector, OneSelectorForManyTargets) {
  // Three alternatives, plus the always flag: a together with b at priority 1, or c, or d at
  // priority 2. Only the last two carry a retry, 2 and 7.
  const TagFilter f = filter({{"a", "1:b"}, {"c:2"}, {"2:d:7"}}, true);
  const std::vector<std::vector<TagSpec>> targets = {
      tags({"a", "1:b"}), tags({"a", "b"}), tags({"c"}), tags({"always"}),
      tags({"2:d"}),      tags({"d"}),      {},          tags({"1:b", "a", "c"})};
  // One entry for each target, in the same order. The second target fails because its b has
  // priority 0 instead of 1, the sixth because its d lacks priority 2, and the seventh because it
  // has no tags.
  const std::vector<bool> matches = {true, false, true, true, true, false, false, true};
  // The last target matches through its first two tags, which carry no retry, yet gets 2 from its
  // c: the retry is sought across the whole filter, not just in the group that matched.
  const std::vector<std::optional<std::uint64_t>> retries = {
      std::nullopt, std::nullopt, 2u, std::nullopt, 7u, std::nullopt, std::nullopt, 2u};
  const TagSelector selector(f);
  // The prepared selector and the one-shot functions must agree for each target, so a change to
  // one has to be made in the other.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(selector.matches(targets[i]), matches[i]) << i;
    EXPECT_EQ(tag_filter_matches(f, targets[i]), matches[i]) << i;
    EXPECT_EQ(selector.retry(targets[i]), retries[i]) << i;
    EXPECT_EQ(retry_from_tags(f, targets[i]), retries[i]) << i;
  }
}

// Drops the priority numbers and keeps the order, so a test can compare the whole arrangement at
// once; where the number itself matters it is checked separately.
std::vector<std::vector<std::size_t>> levels(const PriorityGroup& g) {
  std::vector<std::vector<std::size_t>> out;
  for (const auto& l : g.levels) out.push_back(l.indices);
  return out;
}

TEST(NotifyDispatch, SingleTagGroupsKeyTheirTargetsAndFallBackByPriority) {
  const std::vector<std::vector<TagSpec>> targets = {tags({"1:ops"}), tags({"2:ops"}),
                                                     tags({"db"})};
  // Not const, because the test plays the caller's part below and changes cursor and finished.
  auto groups = notify_dispatch(filter({{"ops"}, {"db"}}), targets);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].key, "ops");
  // Priorities 1 and 2 form two levels, so target 1 is only a fallback for target 0.
  EXPECT_EQ(levels(groups[0]), (std::vector<std::vector<std::size_t>>{{0}, {1}}));
  EXPECT_EQ(groups[1].key, "db");
  EXPECT_EQ(levels(groups[1]), (std::vector<std::vector<std::size_t>>{{2}}));

  // Takes the level at the cursor of each group, here {0} and {2}, and joins them in ascending
  // order. The call moves nothing on by itself.
  EXPECT_EQ(sort_unique_indices(groups), (std::vector<std::size_t>{0, 2}));
  // The 1:ops target failed: its group moves on; db delivered and is finished.
  groups[0].cursor = 1;
  groups[1].finished = true;
  EXPECT_EQ(sort_unique_indices(groups), (std::vector<std::size_t>{1}));
  // Past the last of two levels. With the other group finished nothing remains, and that is
  // reported as nullopt, not as an empty list, so a caller's loop can end on it.
  groups[0].cursor = 2;
  EXPECT_EQ(sort_unique_indices(groups), std::nullopt);
}

TEST(NotifyDispatch, OnePassCases) {
  const std::vector<std::vector<TagSpec>> targets = {tags({"1:ops"}), tags({"2:ops"}), tags({})};
  // Six filters that do not split by tag name: none, one without groups, one with a priority,
  // "all", the default and an empty list. Each gives a single group with an empty key.
  for (const std::optional<TagFilter>& f :
       {std::optional<TagFilter>{}, std::optional<TagFilter>{TagFilter{std::nullopt, false}},
        std::optional<TagFilter>{filter({{"1:ops"}})}, std::optional<TagFilter>{filter({{"all"}})},
        std::optional<TagFilter>{default_tag_filter()}, std::optional<TagFilter>{filter({})}}) {
    const auto groups = notify_dispatch(f, targets);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].key, "");
    // Target 2 is untagged and still present under the filter "1:ops", so dispatch arranges the
    // targets it is given and does not select among them. The differing priorities of targets 0
    // and 1 do not split the level either.
    EXPECT_EQ(levels(groups[0]), (std::vector<std::vector<std::size_t>>{{0, 1, 2}}));
  }
}

TEST(NotifyDispatch, MultiTagGroupUsesLowestMatchingPriority) {
  const std::vector<std::vector<TagSpec>> targets = {tags({"1:ops", "2:db"}),
                                                     tags({"3:ops", "4:db"}), tags({"9:other"})};
  // A group of two tags has no single name to serve as key, so the key is empty. Target 0 gets the
  // lower of 1 and 2, target 1 the lower of 3 and 4.
  const auto groups = notify_dispatch(filter({{"ops", "db"}}), targets);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].key, "");
  ASSERT_EQ(groups[0].levels.size(), 3u);
  EXPECT_EQ(groups[0].levels[0].priority, 0u);  // no tag of the filter: priority 0
  EXPECT_EQ(groups[0].levels[0].indices, std::vector<std::size_t>{2});
  EXPECT_EQ(groups[0].levels[1].priority, 1u);
  EXPECT_EQ(groups[0].levels[1].indices, std::vector<std::size_t>{0});
  EXPECT_EQ(groups[0].levels[2].priority, 3u);
  EXPECT_EQ(groups[0].levels[2].indices, std::vector<std::size_t>{1});
}

TEST(NotifyDispatch, GroupsFollowFirstAppearance) {
  const std::vector<std::vector<TagSpec>> targets = {tags({"db"}), tags({"ops"}), tags({"x"}),
                                                     tags({"1:db"})};
  // The filter names ops first, but target 0 is tagged db, so the db group leads: the targets
  // decide the order of the groups. Target 2 holds only x and still falls under the pair.
  const auto groups = notify_dispatch(filter({{"ops"}, {"db"}, {"x", "y"}}), targets);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].key, "db");
  EXPECT_EQ(levels(groups[0]), (std::vector<std::vector<std::size_t>>{{0}, {3}}));
  EXPECT_EQ(groups[1].key, "ops");
  EXPECT_EQ(groups[2].key, "");
  EXPECT_EQ(levels(groups[2]), (std::vector<std::vector<std::size_t>>{{2}}));
}

TEST(RetryFromTags, FirstQualifyingFilterTagWins) {
  EXPECT_EQ(retry_from_tags(filter({{"ops:3"}}), tags({"ops"})), 3u);
  EXPECT_EQ(retry_from_tags(filter({{"ops:3"}}), tags({"db"})), std::nullopt);
  // The plain ops has no retry to give, so the search goes on to db:2 and stops before ops:5.
  EXPECT_EQ(retry_from_tags(filter({{"ops"}, {"db:2", "ops:5"}}), tags({"ops", "db"})), 2u);
  // The filter tag asks for priority 1 and the target's ops has 0, so its retry does not count.
  EXPECT_EQ(retry_from_tags(filter({{"1:ops:4"}}), tags({"ops"})), std::nullopt);
  EXPECT_EQ(retry_from_tags(filter({{"1:ops:4"}}), tags({"1:ops"})), 4u);
  EXPECT_EQ(retry_from_tags(std::nullopt, tags({"ops"})), std::nullopt);
}

TEST(RetryFromTags, FilterOrderDecidesAmongSeveral) {
  struct Case {
    TagFilter filter;
    std::vector<TagSpec> target;
    std::optional<std::uint64_t> retry;
  } cases[] = {
      {filter({{"db:2"}, {"ops:5"}}), tags({"ops", "db"}), 2u},
      {filter({{"ops:5"}, {"db:2"}}), tags({"db", "ops"}), 5u},
      {filter({{"ops:3", "ops:7"}}), tags({"ops"}), 3u},
      // a priority condition before the plain one wins only when it is met
      {filter({{"1:ops:4", "ops:6"}}), tags({"1:ops"}), 4u},
      {filter({{"1:ops:4", "ops:6"}}), tags({"2:ops"}), 6u},
      {filter({{"2:ops:4"}, {"1:ops:9"}}), tags({"1:ops", "2:ops"}), 4u},
      {filter({{"ops"}, {"x:1"}}), tags({"ops"}), std::nullopt},
      {filter({{"ops:99999999999999999999"}}), tags({"ops"}), std::nullopt},
  };
  // The filter's order decides, not the target's: in the first two cases db and ops swap places in
  // the filter, and the answer changes from 2 to 5. A retry too large for 64 bits counts as none.
  for (const auto& c : cases) EXPECT_EQ(retry_from_tags(c.filter, c.target), c.retry);
}

TEST(NotifyDispatch, KeysByFilterOrderAndLevelsBySortedPriority) {
  // b's group comes first in the filter, so a target tagged a and b is keyed b; of two tags
  // named ops the first one in the target's list gives the priority.
  const std::vector<std::vector<TagSpec>> targets = {
      tags({"a", "3:b"}),    tags({"1:b"}),      tags({"2:a"}),
      tags({"2:b"}),         tags({"1:b", "a"}), tags({"3:ops", "1:ops"}),
      tags({"5:z", "4:ops"})};
  const auto groups = notify_dispatch(filter({{"b"}, {"a"}, {"ops", "z"}}), targets);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].key, "b");
  // Priorities 1, 2 and 3 in rising order, although target 0 with priority 3 comes first in the
  // list. Targets 1 and 4 share priority 1 and keep their list order.
  EXPECT_EQ(levels(groups[0]), (std::vector<std::vector<std::size_t>>{{1, 4}, {3}, {0}}));
  EXPECT_EQ(groups[0].levels[2].priority, 3u);
  EXPECT_EQ(groups[1].key, "a");
  EXPECT_EQ(levels(groups[1]), (std::vector<std::vector<std::size_t>>{{2}}));
  EXPECT_EQ(groups[2].key, "");
  // the lowest priority among the tags that the filter names
  EXPECT_EQ(levels(groups[2]), (std::vector<std::vector<std::size_t>>{{5}, {6}}));
  // Target 5 holds ops at 3 and at 1, which gives 1; target 6 holds z at 5 and ops at 4, which
  // gives 4.
  EXPECT_EQ(groups[2].levels[0].priority, 1u);
  EXPECT_EQ(groups[2].levels[1].priority, 4u);
}

TEST(FilterHasPriorities, AnyTagWithAPriority) {
  EXPECT_FALSE(filter_has_priorities(std::nullopt));
  // The 2 in "b:2" is a retry, not a priority.
  EXPECT_FALSE(filter_has_priorities(filter({{"a", "b:2"}})));
  // A written 0 counts, so the test is whether a priority was given, not whether it differs from
  // 0.
  EXPECT_TRUE(filter_has_priorities(filter({{"a"}, {"0:b"}})));
}

// merge_target_tags accepts this local type through its two members, so their names must stay as
// they are.
struct Record {
  std::vector<TagSpec> tags;
  std::vector<std::string> tag_names;
};

TEST(MergeTargetTags, SkipsEmptyAndKnownNamesAndSorts) {
  Record r;
  merge_target_tags(r, tags({"zeta", "1:alpha"}));
  // The second merge meets a name already stored, an empty one, a new one and its repeat; only
  // "mid:3" joins.
  merge_target_tags(r, std::vector<TagSpec>{parse_tag("2:alpha"), parse_tag(""), parse_tag("mid:3"),
                                            parse_tag("mid")});
  EXPECT_EQ(r.tag_names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  ASSERT_EQ(r.tags.size(), 3u);
  EXPECT_EQ(r.tags[0].priority, 1u);  // the first alpha stays
  // Index 1 is mid after sorting, and its retry shows that the first of the two new entries was
  // kept.
  EXPECT_EQ(r.tags[1].retry, 3u);
}

TEST(MergeTargetTags, RepeatsInBothListsKeepTheFirstOfEachName) {
  Record r;
  // Set directly, leaving tag_names empty, so the names checked at the end must come from the
  // merged tags, the older ones included.
  r.tags = tags({"b", "b", "1:a"});
  merge_target_tags(r, tags({"2:a", "c:4", "c", "b", "", "d", "3:c"}));
  // Written out as name, priority and retry so that entries of one name can be told apart: "c/0/4"
  // proves that "c:4" was kept and not the later "c" or "3:c".
  std::vector<std::string> seen;
  for (const auto& t : r.tags)
    seen.push_back(t.tag + "/" + std::to_string(t.priority) + "/" +
                   (t.retry ? std::to_string(*t.retry) : "-"));
  // the list's own repeats stay; of the new ones only the first of each unknown name joins
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1/-", "b/0/-", "b/0/-", "c/0/4", "d/0/-"}));
  EXPECT_EQ(r.tag_names, (std::vector<std::string>{"a", "b", "b", "c", "d"}));
}

}  // namespace tag_test
}  // namespace tidewing
