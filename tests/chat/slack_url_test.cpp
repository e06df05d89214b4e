// Slack service URLs: modes, request URLs and channels, the refusals, and the vendor's own
// webhook URLs.
#include <gtest/gtest.h>

#include "core/url.hpp"
#include "services/chat/slack.hpp"

namespace slack_url_test {

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

constexpr std::string_view kHook = "T1JJ3T3L2/A1BRTD4JD/TIiajkdnlazkcOXrIdevi7FQ";
constexpr std::string_view kHookUrl =
    "https://hooks.slack.com/services/T1JJ3T3L2/A1BRTD4JD/TIiajkdnlazkcOXrIdevi7FQ";

struct UrlCase {
  std::string url;
  std::string expected;  // "Mode url [channels]" or the error display text
};

// Flattens a success or a refusal into one string, so that both kinds fit the same table. A
// channel entry without a value prints as "-", which keeps "[-]", one entry with no channel named,
// distinct from "[]", no entries at all.
std::string describe(const tw::Result<sv::Slack>& slack) {
  if (!slack) return slack.error().display();
  std::string channels;
  for (const auto& c : slack->channels) channels += (channels.empty() ? "" : ",") + c.value_or("-");
  return fmt::format("{} {} [{}]", sv::slack_mode_debug_name(slack->mode), slack->url, channels);
}

tw::Result<sv::Slack> parse(std::string_view url) {
  const auto parsed = tw::parse_url(url);
  EXPECT_TRUE(parsed) << url;
  // The failed EXPECT above has already marked the test; returning an error keeps the code from
  // dereferencing an empty result and lets the remaining cases run.
  if (!parsed) return std::unexpected(tw::NotifyError::invalid_url(std::string(url)));
  return sv::parse_slack_url(*parsed);
}

TEST(SlackUrl, ModesRequestUrlsAndChannels) {
  const std::string hook(kHook), hook_url(kHookUrl);
  const std::string api = "https://slack.com/api/chat.postMessage";
  // Without a mode the token decides: "xoxb-" gives a bot, three plain segments a webhook. A token
  // in the query replaces the one in the path, so T1/B2/C3 with token=xoxb-9-z is a bot and its
  // path does not turn into channels. Bot channels come out sorted and without duplicates,
  // "#ops,#dev,#ops" giving [dev,ops], and default to #general; webhook channels keep their order
  // and "#". A given mode is binding: a token of the wrong kind is refused, not reinterpreted. A
  // missing third segment is reported as an invalid third token.
  const UrlCase cases[] = {
      {"slack://" + hook, "Webhook " + hook_url + " [-]"},
      {"slack://" + hook + "?mode=gov-hook",
       "WebhookGov https://hooks.slack-gov.com/services/" + hook + " [-]"},
      {"slack://" + hook + "/%23ops/dev", "Webhook " + hook_url + " [#ops,dev]"},
      {"slack://xoxb-1234-abcd/alerts/@oncall", "Bot " + api + " [@oncall,alerts]"},
      {"slack://xoxb-1234-abcd", "Bot " + api + " [#general]"},
      {"slack://xoxe.xoxp-1-abc?mode=b", "Bot " + api + " [#general]"},
      {"slack://xoxb-1234-abcd?to=%23ops,%23dev,%23ops", "Bot " + api + " [dev,ops]"},
      {"slack://xoxb-1-a/b%20a,c?to=c", "Bot " + api + " [a,b,c]"},
      {"slack://xoxb-1234-abcd/chan?token=" + hook, "Webhook " + hook_url + " [chan]"},
      {"slack://T1/B2/C3?token=xoxb-9-z", "Bot " + api + " [#general]"},
      {"slack://T1/A2/B3?mode=trigger", "Trigger https://hooks.slack.com/triggers/T1/A2/B3 [-]"},
      {"slack://T1/A2/B3/C4?mode=workflow",
       "Workflow https://hooks.slack.com/workflows/T1/A2/B3/C4 [-]"},
      {"slack://T1/A2/B3/C4?mode=w", "Workflow https://hooks.slack.com/workflows/T1/A2/B3/C4 [-]"},
      // Without a mode a workflow path is read as webhook tokens.
      {"slack://T1/A2/B3/C4", "Webhook https://hooks.slack.com/services/T1/A2/B3 [C4]"},
      // Refusals.
      {"slack://" + hook + "?mode=bot", "Slack: an invalid Slack OAuth Access Token was specified"},
      {"slack://xoxb-1234-abcd?mode=hook", "Slack: an invalid Slack (first) Token was specified"},
      {"slack://xoxb-1234-abcd?mode=Bot", "Slack: the Slack mode specified is invalid"},
      {"slack://xoxb-1234-abcd?mode=hookx", "Slack: the Slack mode specified is invalid"},
      {"slack://xoxq-1234-abcd?mode=bot",
       "Slack: an invalid Slack OAuth Access Token was specified"},
      {"slack://T0-A/B1/C2/D3", "Slack: an invalid Slack (first) Token was specified"},
      {"slack://T1/B-2/C3", "Slack: an invalid Slack (second) Token was specified"},
      {"slack://T1/B2/C-3", "Slack: an invalid Slack (third) Token was specified"},
      {"slack://T1/B2", "Slack: an invalid Slack (third) Token was specified"},
      {"slack://T1/A2/B3/C4?mode=trigger",
       "Slack: a Slack Trigger URL requires exactly 3 path segments"},
      {"slack://T1/A2/B3?mode=workflow",
       "Slack: a Slack Workflow URL requires exactly 4 path segments"},
      {"slack://xoxb-1234-abcd?template=ftp://127.0.0.1/t.json",
       "Slack: the Slack template could not be loaded"},
      {"slack://xoxb-1234-abcd?template=file://", "Slack: the Slack template could not be loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse(c.url)), c.expected) << c.url;
}

TEST(SlackUrl, FlagsUserTokensAndTemplate) {
  auto plain = parse("slack://Bot%20Name@T1/B2/C3");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->user, "Bot Name");
  EXPECT_TRUE(plain->include_image && plain->include_footer && plain->include_timestamp);
  EXPECT_FALSE(plain->use_blocks);
  EXPECT_FALSE(plain->template_source);

  // The "@" with nothing before it must read as no user, not as an empty name. Keys starting with
  // ":" become template tokens with the colon removed, and app_title is kept here even though it
  // is also the name of a built-in token.
  auto set =
      parse("slack://@T1/B2/C3?image=no&footer=nope&timestamp=0&blocks=yes&:team=ops&:app_title=x");
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->user);
  EXPECT_FALSE(set->include_image);
  EXPECT_FALSE(set->include_footer);  // an unreadable flag reads as off
  EXPECT_FALSE(set->include_timestamp);
  EXPECT_TRUE(set->use_blocks);
  const sv::TemplateTokens tokens = {{"team", "ops"}, {"app_title", "x"}};
  EXPECT_EQ(set->tokens, tokens);

  // No file is set up for this path, so the parse has to succeed on the name alone; the content
  // matters only when a message is sent.
  auto templated = parse("slack://T1/B2/C3?blocks=no&template=/t/a.json");
  ASSERT_TRUE(templated);
  EXPECT_TRUE(templated->use_blocks) << "a template forces blocks on";
  ASSERT_TRUE(templated->template_source);

  // Secrets stay out of the debug form.
  auto bot = parse("slack://xoxb-1234-abcd/alerts?template=/t/a.json");
  ASSERT_TRUE(bot);
  const auto debug = bot->debug();
  EXPECT_EQ(debug.find("xoxb"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("/t/a.json"), std::string::npos) << debug;
  // Checks that the debug form has real content, since an empty string would pass the two searches
  // above as well.
  EXPECT_NE(debug.find("Slack { mode: Bot"), std::string::npos) << debug;
  const auto hook_debug = plain->debug();
  EXPECT_EQ(hook_debug.find("C3"), std::string::npos) << hook_debug;
}

TEST(SlackUrl, ModeWordsArePrefixes) {
  struct Case {
    std::string_view word;
    std::optional<sv::SlackMode> mode;
  };
  // A word matches when it is the beginning of a mode's full word, so "h" and "hook" are both
  // Webhook, while "hookx" runs past the end and "Bot" differs in case. One letter is enough
  // because the five words start with different letters; a new mode sharing one would make the
  // short form ambiguous. The empty word begins every mode and therefore has to be refused
  // separately.
  const Case cases[] = {
      {"hook", sv::SlackMode::Webhook},
      {"h", sv::SlackMode::Webhook},
      {"g", sv::SlackMode::WebhookGov},
      {"gov-hook", sv::SlackMode::WebhookGov},
      {"b", sv::SlackMode::Bot},
      {"w", sv::SlackMode::Workflow},
      {"t", sv::SlackMode::Trigger},
      {"trigger", sv::SlackMode::Trigger},
      {"hookx", std::nullopt},
      {"Bot", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sv::parse_slack_mode(c.word), c.mode) << c.word;
}

TEST(SlackUrl, ListSplitting) {
  using V = std::vector<std::string>;
  // "#" counts as a separator just like the comma, blank, slashes, tab and line ends, so it never
  // reaches a name. Runs such as ", #" or "\t\r\n" leave no empty entries, and input made up of
  // separators alone gives an empty list.
  EXPECT_EQ(sv::split_slack_list("#general, #ops\\dev/x\t\r\ny"),
            (V{"general", "ops", "dev", "x", "y"}));
  EXPECT_EQ(sv::split_slack_list("##,,"), V{});
}

TEST(SlackUrl, NativeUrls) {
  struct Case {
    std::string_view web;
    std::optional<std::string_view> service;
  };
  // The host and the first path word choose the mode, which is appended after any existing query
  // with "&", or with "?" when there is none; plain webhooks get no mode. Scheme, host and that
  // word match in any case, while the tokens are copied unchanged. One line feed at the end is
  // tolerated, two are not. Too few segments, another host or a token starting with "-" give
  // nullopt.
  const Case cases[] = {
      {"https://hooks.slack.com/services/T1JJ3T3L2/A1BRTD4JD/TIiajkdnl",
       "slack://T1JJ3T3L2/A1BRTD4JD/TIiajkdnl/"},
      {"HTTP://HOOKS.SLACK.COM/services/T1/B2/C3/?footer=no\n", "slack://T1/B2/C3/?footer=no"},
      {"https://hooks.slack-gov.com/services/T1/B2/C3?footer=no",
       "slack://T1/B2/C3/?footer=no&mode=gov-hook"},
      {"https://hooks.slack-gov.com/services/T1/B2/C3", "slack://T1/B2/C3/?mode=gov-hook"},
      {"https://hooks.slack.com/workflows/T1/A2/B3/C4", "slack://T1/A2/B3/C4/?mode=workflow"},
      {"https://hooks.slack.com/triggers/T1/A2/B3/?x=1", "slack://T1/A2/B3/?x=1&mode=trigger"},
      {"https://hooks.slack.com/Triggers/T1/A2/B3", "slack://T1/A2/B3/?mode=trigger"},
      {"https://hooks.slack.com/services/T1/B2", std::nullopt},
      {"https://hooks.example.com/services/T1/B2/C3", std::nullopt},
      {"https://hooks.slack.com/services/T1/B2/C3\n\n", std::nullopt},
      {"https://hooks.slack.com/workflows/-T1/A2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto service = sv::parse_slack_native_url(c.web);
    EXPECT_EQ(service, c.service) << c.web;
  }
  // The rewritten trigger URL builds the trigger request URL; the gov URL keeps footer=no.
  EXPECT_EQ(describe(parse(
                sv::parse_slack_native_url("https://hooks.slack.com/triggers/T1/A2/B3").value())),
            "Trigger https://hooks.slack.com/triggers/T1/A2/B3 [-]");
  auto gov =
      parse(sv::parse_slack_native_url("https://hooks.slack-gov.com/services/T1/B2/C3?footer=no")
                .value());
  // Stops here on a refusal, because the checks below dereference the result.
  ASSERT_TRUE(gov);
  // Both parameters have to survive the rewrite: the mode comes from the appended "mode=gov-hook",
  // the footer setting from the query of the web address.
  EXPECT_EQ(gov->mode, sv::SlackMode::WebhookGov);
  EXPECT_FALSE(gov->include_footer);
}

}  // namespace

}  // namespace slack_url_test
