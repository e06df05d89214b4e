// Notifiarr: channel ids from the path, the host and `to`, the mention pings of the body, event
// updates and images, one labelled post per channel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asset.hpp"
#include "tools.hpp"

namespace notifiarr_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

// Items from the host, the path and `to` join one sorted list before any post is made. `123abc` is
// read as channel 123 and so adds no second post, while `abc` yields no id and is dropped with a
// warning, leaving the URL usable.
TEST(Notifiarr, ChannelsInByteOrder) {
  tw::test::NotifyHarness h;
  h.add("notifiarr://123/9/%23456/123abc/abc?apikey=key1&to=%2310,%2311");
  EXPECT_EQ(h.warnings_logged(),
            (std::vector<std::string>{"Notifiarr: dropped invalid channel (abc) specified"}));
  const auto results = h.run(tw::test::text_notification("the body", "the title"));
  std::vector<std::string> labels;
  for (const auto& outcome : results.at(0).last_outcomes)
    labels.push_back(outcome.label.value_or(""));
  // Items in byte order: #456 (from %23456), 10, 11, 123, 123abc (123 once more: sent once), 9.
  EXPECT_EQ(labels, (std::vector<std::string>{"#456", "#10", "#11", "#123", "#9"}));
  ASSERT_EQ(h.platform->requests.size(), 5u);
  // Index 1 matches the second label, #10, so the body must name channel 10. "#" is a lower byte
  // than any digit, which puts "#456" first; had the `to` items kept their "#", "#10" would come
  // before it.
  const auto& r = h.platform->requests[1];
  EXPECT_EQ(r.url(), "https://notifiarr.com/api/v1/notification/bellcry");
  EXPECT_EQ(r.header("X-api-Key"), "key1");
  EXPECT_EQ(r.header("Accept"), "text/plain");
  const auto asset = tw::default_asset();
  // With no mentions in the body both ping values are the number 0 and `content` is empty. The
  // channel id is a JSON number, not a string.
  EXPECT_EQ(r.json(),
            (json{{"source", "Tidewing"},
                  {"type", "info"},
                  {"notification", {{"update", false}, {"name", "Tidewing"}, {"event", ""}}},
                  {"discord",
                   {{"color", asset.html_colors[0]},
                    {"ping", {{"pingUser", 0}, {"pingRole", 0}}},
                    {"text",
                     {{"title", "the title"},
                      {"content", ""},
                      {"description", "the body"},
                      {"footer", asset.app_desc}}},
                    {"ids", {{"channel", 10}}}}}}));
  // Without `apikey=` the host is the key, so only 2 and 1 are channels. In the first URL
  // `apikey=` left the host 123 free to be one.
  EXPECT_EQ(push_test::send_text("notifiarr://key1/2/1").labels(),
            (std::vector<std::string>{"#1", "#2"}));
}

TEST(Notifiarr, MentionsEventsAndImages) {
  // `source` and `from` are both given here, and `source` wins.
  const auto sent = push_test::send_text("notifiarr://key1/7?event=42&image=yes&source=ops&from=x",
                                         "hi <@&12> and <@34> and @here", "t");
  ASSERT_EQ(sent.requests.size(), 1u);
  const json body = sent.requests[0].json();
  EXPECT_EQ(body["source"], "ops");
  EXPECT_EQ(body["notification"]["update"], true);
  EXPECT_EQ(body["notification"]["event"], "42");
  // Ids that are found go out as strings, unlike the number 0 sent when there are none.
  EXPECT_EQ(body["discord"]["ping"], (json{{"pingUser", "34"}, {"pingRole", "12"}}));
  // Only the mentions are gathered behind the emoji; the words between them stay in the
  // description.
  EXPECT_EQ(body["discord"]["text"]["content"], "\U0001F449 <@&12> <@34> @here");
  const std::string image =
      tw::asset_image_url(tw::default_asset(), tw::NotifyType::Info, 3).value();
  EXPECT_EQ(body["discord"]["text"]["icon"], image);
  EXPECT_EQ(body["discord"]["images"], (json{{"thumbnail", image}}));
  // Event 0 counts as no event: `update` is false and the id is an empty string.
  const json none = push_test::send_text("notifiarr://key1/7?event=0").requests.at(0).json();
  EXPECT_EQ(none["notification"]["update"], false);
  EXPECT_EQ(none["notification"]["event"], "");
  EXPECT_FALSE(none["discord"].contains("images"));
  tw::test::NotifyHarness h;
  // Without an image mask there is no URL to send, so `image=yes` must leave both members out
  // rather than send them empty.
  h.notifier.asset.image_url_mask.reset();
  h.add("notifiarr://key1/7?image=yes");
  h.run(tw::test::text_notification("b"));
  EXPECT_FALSE(h.platform->requests.at(0).json()["discord"].contains("images"));
  EXPECT_FALSE(h.platform->requests.at(0).json()["discord"]["text"].contains("icon"));
  EXPECT_EQ(push_test::url_error("notifiarr://key1/7?event=soon"),
            "Notifiarr: an invalid Notifiarr Discord Event ID was specified");
  EXPECT_EQ(push_test::url_error("notifiarr://?to=7"),
            "Notifiarr: an invalid Notifiarr API Key was specified");
  // Dropping the last channel does not refuse the URL; the error appears only on sending.
  EXPECT_EQ(
      push_test::send_text("notifiarr://key1/abc").errors(),
      (std::vector<std::string>{"invalid message: there were no Notifiarr channels to notify"}));
}

}  // namespace

}  // namespace notifiarr_test
