// Pingram: recipients grouped from ids, numbers and addresses, the automatic channel, template
// and message modes, regions, copies without the recipient's own address, and the reply check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asset.hpp"
#include "tools.hpp"

namespace pingram_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

// Has a dot, a dash and underscores, so the tests also show that these pass unchanged from the URL
// to the Bearer header.
const std::string kKey = "pingram_sk_Abc.123-x";

TEST(Pingram, RecipientsAndAutomaticChannel) {
  tw::test::NotifyHarness h;
  // A JSON body is needed for delivery to count: the reply check refuses an empty one even with
  // status 200.
  h.platform->set_fallback([](const tw::OutgoingRequest&) -> tw::Result<tw::HttpResponse> {
    return tw::test::http_response(200, "{}");
  });
  h.add("pingram://" + kKey +
        "/user1/15551234567/a@example.com/b@example.com/%2B15557654321/%2B123/@u2/u3");
  EXPECT_EQ(h.warnings_logged(), (std::vector<std::string>{"Pingram: dropped an invalid target"}));
  const auto results = h.run(tw::test::text_notification("the body", "the title"));
  ASSERT_EQ(h.platform->requests.size(), 3u);
  EXPECT_TRUE(results.at(0).delivered());
  std::vector<std::string> labels;
  for (const auto& outcome : results[0].last_outcomes) labels.push_back(outcome.label.value_or(""));
  // The id serves as label even where, as for u2, a number and an address came before it.
  EXPECT_EQ(labels, (std::vector<std::string>{"user1", "u2", "u3"}));
  // Numbers keep the form they were written in, with or without the plus sign, and "@" is taken
  // off the id.
  const json to[] = {{{"id", "user1"}, {"number", "15551234567"}, {"email", "a@example.com"}},
                     {{"number", "+15557654321"}, {"email", "b@example.com"}, {"id", "u2"}},
                     {{"id", "u3"}}};
  // The channel is chosen once for the whole URL, so u3 is also sent sms although it has no number
  // of its own.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = h.platform->requests[i];
    EXPECT_EQ(r.url(), "https://api.pingram.io/send");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kKey);
    // Message mode (no type, no mode) with the automatic channel of the first address: sms.
    EXPECT_EQ(
        r.json(),
        (json{{"type", "Tidewing"}, {"sms", {{"message", "the title\nthe body"}}}, {"to", to[i]}}));
  }
  // Here the first address is an email address, so the automatic channel is email, with the title
  // as subject and the body as html.
  EXPECT_EQ(push_test::send_text("pingram://" + kKey + "/u1/ops@example.com")
                .requests.at(0)
                .json()["email"],
            (json{{"subject", "T"}, {"html", "B"}}));
}

TEST(Pingram, ModesRegionsAndChannels) {
  // The part before "@" is the message type and selects template mode. Arguments that begin with
  // ":" become parameters, but the built-in names win: `:appTitle=x` is replaced by the real
  // title, which is empty here.
  const json tpl =
      push_test::send_text("pingram://ALERT@" + kKey + "/u1?:appTitle=x&:k=v&region=EU", "B", "")
          .requests.at(0)
          .json();
  const auto asset = tw::default_asset();
  EXPECT_EQ(tpl["type"], "ALERT");
  EXPECT_EQ(tpl["parameters"],
            (json{{"k", "v"},
                  {"appBody", "B"},
                  {"appTitle", ""},
                  {"appType", "info"},
                  {"appId", asset.app_id},
                  {"appDescription", asset.app_desc},
                  {"appColor", asset.html_colors[0]},
                  {"appImageUrl", tw::asset_image_url(asset, tw::NotifyType::Info, 1).value()},
                  {"appUrl", asset.app_url}}));
  EXPECT_EQ(push_test::send_text("pingram://" + kKey + "/u1?region=eu").requests.at(0).url(),
            "https://api.eu.pingram.io/send");
  // A shortened mode is enough, and it brings the template parameters even though no message type
  // is given.
  EXPECT_TRUE(push_test::send_text("pingram://" + kKey + "/u1?mode=t")
                  .requests.at(0)
                  .json()
                  .contains("parameters"));
  // Forced channels may be written in capitals and all go out in one request. With no title, the
  // app id fills the title where a channel has one; slack has just its text.
  const json message =
      push_test::send_text("pingram://" + kKey + "/u1?channels=web_push,INAPP,slack,mobile_push",
                           "B", "")
          .requests.at(0)
          .json();
  const json image = tw::asset_image_url(asset, tw::NotifyType::Info, 1).value();
  EXPECT_EQ(message["web_push"],
            (json{{"title", asset.app_id}, {"message", "B"}, {"icon", image}}));
  EXPECT_EQ(message["inapp"], (json{{"title", asset.app_id}, {"image", image}}));
  EXPECT_EQ(message["slack"], (json{{"text", "B"}}));
  EXPECT_EQ(message["mobile_push"], (json{{"title", asset.app_id}, {"message", "B"}}));
  // Each row is refused on loading. `Template` fails for its capital letter, though `region=EU`
  // and `INAPP` are accepted above.
  const std::pair<std::string, std::string> refused[] = {
      {"pingram://pingram_xk_abc/u1", "Pingram: an invalid Pingram API Key was specified"},
      {"pingram://" + kKey + "/u1?mode=Template", "Pingram: the Pingram mode specified is invalid"},
      {"pingram://bad%20type@" + kKey + "/u1",
       "Pingram: an invalid Pingram Message Type was specified"},
      {"pingram://" + kKey + "/u1?region=xx", "Pingram: the Pingram region specified is invalid"},
      {"pingram://" + kKey + "/u1?channels=fax",
       "Pingram: the Pingram forced channel specified is invalid"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(push_test::url_error(url), error) << url;
}

TEST(Pingram, SenderAndCopies) {
  // The sender is split into a name and an address, and `bad` is left out of the copies because it
  // is no address.
  const auto sent = push_test::send_text(
      "pingram://" + kKey +
      "/a@example.com/b@example.com"
      "?from=Ops%20%3Cops%40example.com%3E&cc=a@example.com,c@example.com,bad&bcc=b@example.com");
  ASSERT_EQ(sent.requests.size(), 2u);
  const json first = sent.requests[0].json(), second = sent.requests[1].json();
  EXPECT_EQ(first["email"], (json{{"subject", "T"},
                                  {"html", "B"},
                                  {"senderEmail", "ops@example.com"},
                                  {"senderName", "Ops"}}));
  EXPECT_EQ(first["options"], (json{{"email",
                                     {{"fromAddress", "ops@example.com"},
                                      {"fromName", "Ops"},
                                      {"ccAddresses", {"c@example.com"}},
                                      {"bccAddresses", {"b@example.com"}}}}}));
  EXPECT_EQ(second["options"]["email"]["ccAddresses"], (json{"a@example.com", "c@example.com"}));
  EXPECT_FALSE(second["options"]["email"].contains("bccAddresses"));
  // Copies alone are enough to create the options, even for a recipient known by id; no sender
  // members are added.
  const json copies_only =
      push_test::send_text("pingram://" + kKey + "/u1?cc=c@example.com").requests.at(0).json();
  EXPECT_EQ(copies_only["options"], (json{{"email", {{"ccAddresses", {"c@example.com"}}}}}));
}

TEST(Pingram, ReplyCheck) {
  const std::string url = "pingram://" + kKey + "/u1";
  // Queues one reply, sends once and returns the errors, so an empty list means the reply was
  // accepted.
  const auto reply = [&](std::uint16_t status, std::string body) {
    return push_test::send(url, tw::test::text_notification("b"),
                           [&](tw::test::RecordingPlatform& p) { p.respond(status, body); })
        .errors();
  };
  EXPECT_TRUE(reply(200, "{}").empty());
  EXPECT_TRUE(reply(202, R"({"ok":1})").empty());
  // A success status is not enough: the empty body is no JSON and counts as a failed send.
  EXPECT_EQ(reply(200, ""),
            (std::vector<std::string>{"service error: invalid response from Pingram server"}));
  EXPECT_EQ(reply(400, R"({"error":"bad"})").size(), 1u);
  // `%21%21` decodes to "!!", which is no valid target. The URL loads without recipients and fails
  // on sending.
  EXPECT_EQ(push_test::send_text("pingram://" + kKey + "/%21%21").errors(),
            (std::vector<std::string>{"service error: there are no Pingram recipients to notify"}));
}

}  // namespace

}  // namespace pingram_test
