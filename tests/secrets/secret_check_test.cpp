// Every kind's secrets stay out of trace logs, delivery errors and dry-run listings. One row
// per kind; a kind whose secrets sit in its host or path lists them in `secrets`.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/secret_check.hpp"

namespace {

using tidewing::test::SecretCase;

const SecretCase kCases[] = {
    {.url = "flowtriq://Ap1key-flowtriq@example.com/hooks/in", .secrets = {"Ap1key-flowtriq"}},
    {.url = "goalert://example.com/0a1b2c3d-0000-1111-2222-333344445555",
     .secrets = {"0a1b2c3d-0000-1111-2222-333344445555"}},
    {.url = "jira://jirauser@Ap1key-jira/%23ops", .secrets = {"Ap1key-jira"}},
    {.url = "json://hookuser:Pa55word-json@example.com/hook?-x=1"},
    {.url = "jsons://example.com:8443/hook?user=hookuser&password=Pa55word-query"},
    {.url = "jsons://hookuser:Pa%2Fss%40word@example.com/hook"},
    {.url = "pagerduty://Integr8-pagerduty@Ap1key-pagerduty",
     .secrets = {"Integr8-pagerduty", "Ap1key-pagerduty"}},
    {.url = "pagertree://int_Secr3tTree1", .secrets = {"int_Secr3tTree1"}},
    {.url = "signl4://S3cret-signl4", .secrets = {"S3cret-signl4"}},
    {.url = "slack://T0SECRET1/B0SECRET2/C0SECRET3/ops",
     .secrets = {"T0SECRET1", "B0SECRET2", "C0SECRET3"}},
    {.url = "slack://xoxb-5ecret-acc3ss/alerts/jo@example.com", .secrets = {"xoxb-5ecret-acc3ss"}},
    {.url = "slack://T0SECRET1/A0SECRET2/B0SECRET3/W0RKFL0WS3CRET?mode=workflow",
     .secrets = {"T0SECRET1", "A0SECRET2", "B0SECRET3", "W0RKFL0WS3CRET"}},
    {.url = "spike://Sp1keKey0123456789abcdef01234567", .secrets = {"Sp1keKey0123456789abcdef01234567"}},
    {.url = "splunk://route1@Ap1Key-splunk", .secrets = {"Ap1Key-splunk"}},
    {.url = "xmpp://alice:Xmpp-Pa55word@example.org/bob/%23room"},
};

class SecretCheck : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretCheck, SecretsNeverShow) {
  const auto leaks = tidewing::test::secret_leaks(GetParam());
  EXPECT_TRUE(leaks.empty()) << GetParam().url << " leaks:\n" << ::testing::PrintToString(leaks);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecretCheck, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.url.substr(0, info.param.url.find(':'));
  return name + "_" + std::to_string(info.index);
});

}  // namespace

namespace {

// The check looks where a leak would show: the recorded trace log, every run's error texts
// and the program's listing all carry the target.
TEST(SecretCheckItself, LooksThroughLogsErrorsAndListing) {
  const auto texts = tidewing::test::secret_check_texts({.url = "json://example.com/hook"});
  auto has = [&](std::string_view where, std::string_view part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.starts_with(where) && t.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("[accepted] log", "tidewing::")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("[refused] error", "401")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("[unreachable] error", "connection refused")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("dry-run stdout", "json://")) << ::testing::PrintToString(texts);
}

TEST(SecretCheckItself, SecretValuesFromTheUrl) {
  using V = std::vector<std::string>;
  const struct {
    SecretCase row;
    V expected;
  } cases[] = {
      {{.url = "json://u:Pa%2Fss@example.com/"}, V{"Pa%2Fss", "Pa/ss"}},
      {{.url = "json://example.com/?pass=Query-pass&user=someone"}, V{"Query-pass"}},
      {{.url = "json://example.com/?-token=header-value", .secrets = {"in-the-path"}},
       V{"in-the-path"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tidewing::test::secret_values(c.row), c.expected) << c.row.url;
  }
}

}  // namespace
