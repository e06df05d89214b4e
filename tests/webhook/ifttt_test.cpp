// IFTTT: one POST per event (sorted, once each) with the value1..value3 object, the "+" and
// "-" entries changing it, and the vendor's webhook URL taken as a service URL.
#include "services/webhook/ifttt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "webhook_support.hpp"

namespace ifttt_test {

namespace {

using nlohmann::json;
using webhook_test::note;
using webhook_test::send;
using webhook_test::url_error;
namespace sv = tidewing::services;

// Events are collected from the path and from to=, split at commas, blanks and semicolons (%3B),
// then sorted with duplicates removed: b/a/b triggers a and b once each. Square brackets around a
// name are stripped.
TEST(Ifttt, OneRequestPerSortedEvent) {
  struct Case {
    std::string url;
    std::vector<std::string> events;
  } cases[] = {
      {"ifttt://K3y/b/a/b", {"a", "b"}},
      {"ifttt://K3y/c?to=x,%20y%3Bz", {"c", "x", "y", "z"}},
      {"ifttt://K3y@first/second", {"first", "second"}},  // the id as user, an event as host
      {"ifttt://K3y/[a],b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    const auto sent = send(c.url, note("the body", "the title", tidewing::NotifyType::Warning));
    EXPECT_TRUE(sent.delivered()) << c.url << ": " << sent.errors("; ");
    ASSERT_EQ(sent.requests.size(), c.events.size()) << c.url;
    // Compared index by index, so the requests must also go out in sorted order.
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const auto& r = sent.requests[i];
      EXPECT_EQ(r.method(), tidewing::HttpMethod::Post);
      EXPECT_EQ(r.url(), "https://maker.ifttt.com/trigger/" + c.events[i] + "/with/key/K3y")
          << c.url;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("User-Agent"), "Tidewing");
      EXPECT_EQ(r.json(),
                (json{{"value1", "the title"}, {"value2", "the body"}, {"value3", "warning"}}));
    }
  }
}

// "+" adds a key or overrides a standard one, and the last of two equal keys wins. "-" removes by
// key alone: the x in -value3=x is ignored, and so is a key that isn't there. Removal beats
// addition, so +extra with -extra leaves no extra.
TEST(Ifttt, AddAndRemoveTokens) {
  struct Case {
    std::string query;
    json body;
  } cases[] = {
      {"?+value1=New", {{"value1", "New"}, {"value2", "B"}, {"value3", "info"}}},
      {"?-value3=x&-missing", {{"value1", "T"}, {"value2", "B"}}},
      {"?+extra=1&+extra=2",
       {{"value1", "T"}, {"value2", "B"}, {"value3", "info"}, {"extra", "2"}}},
      {"?+extra=1&-extra", {{"value1", "T"}, {"value2", "B"}, {"value3", "info"}}},
  };
  for (const auto& c : cases) {
    const auto sent = send("ifttt://K3y/ev" + c.query, note("B", "T"));
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    EXPECT_EQ(sent.requests[0].json(), c.body) << c.query;
  }
}

// The first event gets 201 and the second 200. Both requests must still go out, but the one
// refusal makes the whole delivery fail, and the error names the status.
TEST(Ifttt, OnlyStatus200AcceptsAndEveryEventIsSent) {
  const auto sent = send("ifttt://K3y/a/b", note("B"),
                         [](tidewing::test::RecordingPlatform& p) { p.respond(201).respond(200); });
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_FALSE(sent.delivered());
  EXPECT_THAT(sent.errors("; "), testing::HasSubstr("201"));
}

TEST(Ifttt, NativeUrlAndRefusedUrls) {
  // With events present the id moves to the user part, before an empty host, so that e1 isn't read
  // as the id. The trailing slash goes and the query is kept.
  EXPECT_EQ(sv::parse_ifttt_native_url("https://maker.ifttt.com/use/K3y_-9/e1/e2/?+value1=x"),
            "ifttt://K3y_-9@/e1/e2?+value1=x");
  // Scheme and host match in any case, and a trailing newline is tolerated.
  EXPECT_EQ(sv::parse_ifttt_native_url("HTTP://MAKER.IFTTT.COM/use/K3y\n"), "ifttt://K3y");
  // Another host, or an id with a dot in it, isn't recognised.
  EXPECT_EQ(sv::parse_ifttt_native_url("https://example.com/use/K3y"), std::nullopt);
  EXPECT_EQ(sv::parse_ifttt_native_url("https://maker.ifttt.com/use/K.3y"), std::nullopt);

  const auto sent = send("https://maker.ifttt.com/use/K3y/e1", note("B"));
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].url(), "https://maker.ifttt.com/trigger/e1/with/key/K3y");

  // A native URL without events is still recognised, so the complaint is about the missing event
  // and not about the URL.
  EXPECT_EQ(url_error("https://maker.ifttt.com/use/K3y"),
            "IFTTT: you must specify at least one event you wish to trigger on");
  EXPECT_EQ(url_error("ifttt://K3y"),
            "IFTTT: you must specify at least one event you wish to trigger on");
  // The id decodes to a single blank, which counts as invalid even though an event is given.
  EXPECT_EQ(url_error("ifttt://%20@/ev"), "IFTTT: an invalid IFTTT Webhook ID was specified");
}

}  // namespace

}  // namespace ifttt_test
