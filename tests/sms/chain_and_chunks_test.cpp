// VoIPms' strict chain and Mobile Message's per-target outcomes, with the retry behaviour of
// both: a retried delivery sends only to the targets an earlier attempt did not deliver.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "services/sms/mobilemessage.hpp"
#include "sms_support.hpp"
#include "support/hand_loop.hpp"

namespace chain_and_chunks_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

const json kVoipmsOk = {{"status", "success"}};

json mm_reply(std::vector<std::string> statuses, std::string status = "complete") {
  json results = json::array();
  for (auto& s : statuses) results.push_back({{"status", s}});
  return {{"status", status}, {"results", results}};
}

TEST(ChainAndChunks, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"voipms://ops:example.com/15551234567", "VoIPms: password has to be specified"},
      {"voipms://pw@example.com/15551234567", "VoIPms: an invalid VoIPms user email was specified"},
      {"voipms://pw:ops@example.com/555123456",
       "VoIPms: an invalid VoIPms source phone # was specified"},
      {"voipms://pw:ops@example.com/445551234567", "VoIPms: VoIPms only supports +1 country code"},
      {"mobilemsg://u@Alerts/0412345678",
       "Mobile Message: a Mobile Message API username and password must be specified"},
      {"mobilemsg://u:p@A/0412345678",
       "Mobile Message: the Mobile Message Sender ID specified is invalid"},
      {"mobilemsg://u:p@Alerts/0412345678?max_parts=0",
       "Mobile Message: the Mobile Message max_parts must be between 1 and 99"},
      {"mobilemsg://u:p@Alerts/0412345678?max_parts=100",
       "Mobile Message: the Mobile Message max_parts must be between 1 and 99"},
      {"mobilemsg://u:p@Alerts/0412345678?max_parts=lots",
       "Mobile Message: the Mobile Message max_parts specified is invalid"},
  };
  sms::expect_refusals(cases);
}

TEST(ChainAndChunks, VoipmsRequestsAndWarnings) {
  tw::test::NotifyHarness h;
  h.platform->set_fallback(
      [](const tw::OutgoingRequest&) { return tw::test::http_response(200, kVoipmsOk.dump()); });
  // The sender written "+1 555-123-4567"; a 9-digit target warns, a +44 one drops silently.
  h.add(
      "voipms://pw:ops+work@example.com/%2B1%20555-123-4567/5550001111/555000111/%2B445550002222");
  auto results = h.run_text("hello");
  ASSERT_TRUE(results.at(0).delivered());
  ASSERT_EQ(h.platform->requests.size(), 1u);
  const auto& r = h.platform->requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Get);
  EXPECT_EQ(r.request.headers,
            (tw::HeaderList{{"User-Agent", "Tidewing"},
                            {"Content-Type", "application/x-www-form-urlencoded"}}));
  const auto fields = sms::py_fields(Carried::Query, h.platform->requests);
  EXPECT_EQ(fields[0], sms::pairs({{"api_username", "ops+work@example.com"},
                                   {"api_password", "pw"},
                                   {"did", "5551234567"},
                                   {"message", "hello"},
                                   {"method", "sendSMS"},
                                   {"dst", "5550001111"}}));
  EXPECT_EQ(r.url().substr(0, r.url().find('?')), "https://voip.ms/api/v1/rest.php");
  const auto logged = h.warnings_logged();
  EXPECT_NE(
      std::find(logged.begin(), logged.end(), "VoIPms: dropped invalid phone number 555000111"),
      logged.end())
      << ::testing::PrintToString(logged);

  auto self = sms::send_text("voipms://pw:ops@example.com/15551234567", "b", {},
                             [](tw::test::RecordingPlatform& p) { p.respond_json(200, nullptr); });
  EXPECT_TRUE(self.delivered());
  EXPECT_NE(self.requests.at(0).url().find("dst=5551234567"), std::string::npos);
  EXPECT_EQ(sms::send_text("voipms://pw:ops@example.com/15551234567/555000111").outcomes(),
            std::vector<std::string>{": VoIPms: there are no valid VoIPms targets to notify"});
}

TEST(ChainAndChunks, VoipmsAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", ""},
      {R"({"status":"success"})", ""},
      {"not json", "VoIPms returned an unreadable response"},
      {R"({"message":"x"})", "VoIPms response has no status"},
      {R"({"status":"invalid_dst"})", R"(VoIPms error: "invalid_dst": null)"},
      {R"({"status":"invalid_dst","message":"bad \"number\""})",
       R"(VoIPms error: "invalid_dst": "bad \"number\"")"},
      {R"(["success"])", "VoIPms response is not an object"},
  };
  for (const auto& [body, error] : cases) {
    auto sent = sms::send_text("voipms://pw:ops@example.com/15551234567", "b", {},
                               [&](tw::test::RecordingPlatform& p) { p.respond(200, body); });
    if (error.empty()) {
      EXPECT_TRUE(sent.delivered()) << body;
    } else {
      EXPECT_EQ(sent.outcomes(), std::vector<std::string>{"5551234567: service error: " + error})
          << body;
    }
  }
}

class ParkingPlatform : public tw::test::RecordingPlatform {
 public:
  explicit ParkingPlatform(tw::test::Loop& loop) : loop_(loop) {}
  tw::Task<tw::Result<tw::HttpResponse>> send_http_request(
      const tw::OutgoingRequest& request) override {
    tw::test::Yield park{loop_};
    co_await park;
    co_return co_await RecordingPlatform::send_http_request(request);
  }

 private:
  tw::test::Loop& loop_;
};

TEST(ChainAndChunks, VoipmsSendsOneTargetAfterTheOther) {
  tw::test::Loop loop;
  auto platform = std::make_shared<ParkingPlatform>(loop);
  platform->respond(500, "down").respond_json(200, kVoipmsOk).respond_json(200, kVoipmsOk);
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  ASSERT_TRUE(tw::add_target_url(
      notifier, "voipms://pw:ops@example.com/15551234567/5550001111/5550002222/5550003333"));
  std::vector<std::size_t> parked;  // requests waiting for an answer, at every turn
  auto results =
      tw::run_sync(tw::run_notify_async(notifier, tw::test::text_notification("b")), [&] {
        parked.push_back(loop.ready.size());
        return loop.turn();
      });
  // Never more than the one request waits for its answer: each is built after the last answer.
  EXPECT_EQ(parked, (std::vector<std::size_t>{1, 1, 1}));
  ASSERT_EQ(platform->requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(platform->requests[i].url().find("dst=555000" + std::to_string(i + 1) +
                                               std::to_string(i + 1) + std::to_string(i + 1) +
                                               std::to_string(i + 1)),
              std::string::npos);
  // The first target failed; the second and third were still sent and delivered.
  const auto& outcomes = results.at(0).last_outcomes;
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].error);
  EXPECT_FALSE(outcomes[1].error);
  EXPECT_FALSE(outcomes[2].error);
}

TEST(ChainAndChunks, VoipmsRetrySendsOnlyTheFailedTarget) {
  auto sent = sms::send_text(
      "voipms://pw:ops@example.com/15551234567/5550001111/5550002222/5550003333?retry=1&wait=0",
      "b", {}, [](tw::test::RecordingPlatform& p) {
        p.respond_json(200, kVoipmsOk).respond(500).respond_json(200, kVoipmsOk);
        p.set_fallback([](const tw::OutgoingRequest&) {
          return tw::test::http_response(200, kVoipmsOk.dump());
        });
      });
  EXPECT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 4u);
  EXPECT_NE(sent.requests[3].url().find("dst=5550002222"), std::string::npos)
      << sent.requests[3].url();
}

TEST(ChainAndChunks, MobileMessageTargetsSenderAndLimits) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      // 0412…, 412… and 61412… are one number written three ways: three targets.
      {"mobilemsg://u:p@Alerts/0412345678/412345678/61412345678",
       {"61412345678", "61412345678", "61412345678"}},
      // A landline rewritten to 61 is no mobile number.
      {"mobilemsg://u:p@Alerts/0298765432/0412345678", {"61412345678"}},
  };
  for (const auto& [url, targets] : cases) {
    auto parsed = tw::parse_url(url);
    ASSERT_TRUE(parsed);
    auto service = sv::parse_mobilemessage_url(*parsed);
    ASSERT_TRUE(service) << service.error().display();
    EXPECT_EQ(service->targets, targets) << url;
  }
  auto numeric = sv::parse_mobilemessage_url(
      tw::parse_url("mobilemsg://u:p@x/0412345678?from=%2B61%20400%20000").value());
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->source, "61400000");
  auto limits = sv::mobilemessage_limits_override(
      sv::parse_mobilemessage_url(
          tw::parse_url("mobilemsg://u:p@Alerts/0412345678?max_parts=3").value())
          .value());
  EXPECT_EQ(limits.body_maxlen, 459u);
  limits = sv::mobilemessage_limits_override(
      sv::parse_mobilemessage_url(
          tw::parse_url("mobilemsg://u:p@Alerts/0412345678?max_parts=3&unicode=yes").value())
          .value());
  EXPECT_EQ(limits.body_maxlen, 201u);
}

TEST(ChainAndChunks, MobileMessageRequestAndOutcomes) {
  auto sent = sms::send_text("mobilemsg://u:p@Alerts/0412345678/0412000111?ref=r1", "hello", {},
                             [](tw::test::RecordingPlatform& p) {
                               p.respond_json(200, mm_reply({"success", "failed"}));
                             });
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.url(), "https://api.mobilemessage.com.au/v1/messages");
  ASSERT_EQ(r.request.headers.size(), 5u);
  EXPECT_EQ(r.request.headers[1], (tw::Header{"Accept", "application/json"}));
  EXPECT_EQ(r.request.headers[2].first, "Idempotency-Key");
  EXPECT_EQ(r.request.headers[3],
            (tw::Header{"Authorization", "Basic " + tw::base64_encode("u:p")}));
  const auto fields = sms::py_fields(Carried::Json, sent.requests);
  EXPECT_EQ(fields[0], (json{{"enable_unicode", false},
                             {"max_parts", 10},
                             {"messages",
                              {{{"custom_ref", "r1"},
                                {"message", "hello"},
                                {"sender", "Alerts"},
                                {"to", "61412345678"}},
                               {{"custom_ref", "r1"},
                                {"message", "hello"},
                                {"sender", "Alerts"},
                                {"to", "61412000111"}}}}}));
  EXPECT_EQ(sent.outcomes(),
            (std::vector<std::string>{
                "61412345678", "61412000111: service error: Mobile Message rejected the message"}));

  // Too few results fail every target of the chunk.
  auto short_reply = sms::send_text("mobilemsg://u:p@Alerts/0412345678/0412000111/0412000222", "b",
                                    {}, [](tw::test::RecordingPlatform& p) {
                                      p.respond_json(200, mm_reply({"success", "success"}));
                                    });
  const auto outcomes = short_reply.outcomes();
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& o : outcomes)
    EXPECT_TRUE(o.ends_with("Mobile Message returned an unexpected response")) << o;
}

// The reply read member by member: a member given twice counts by its last value, only a
// result's own "status" counts, and anything but an object with a "complete" status and one
// result per target fails the whole chunk.
TEST(ChainAndChunks, MobileMessageReplyForms) {
  const std::string ok = "61412345678";
  const std::string rejected = "61412000111: service error: Mobile Message rejected the message";
  const std::string unexpected = ": service error: Mobile Message returned an unexpected response";
  const std::vector<std::string> all_unexpected = {"61412345678" + unexpected,
                                                   "61412000111" + unexpected};
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"status":"complete","results":[{"status":"success"},{"status":"success","status":"failed"}]})",
       {ok, rejected}},
      {R"({"results":[{"status":"failed","status":"success"},{"detail":{"status":"success"}}],"status":"complete"})",
       {ok, rejected}},
      {R"({"status":"complete","results":[{"to":"1","status":"success","x":[{"status":"failed"}]},["success"]]})",
       {ok, rejected}},
      {R"({"status":"complete","results":[{"status":"success"},"success"]})", {ok, rejected}},
      {R"({"status":"complete","results":[{"status":"success"},{"status":{"status":"success"}}]})",
       {ok, rejected}},
      {R"({"status":"complete","results":[{"status":"success"},null],"other":{"results":[]}})",
       {ok, rejected}},
      {R"({"status":"complete","results":[{"status":"success"},{"status":"success"}],"status":"failed"})",
       all_unexpected},
      {R"({"status":"complete","results":[{"status":"success"},{"status":"success"}],"results":[{}]})",
       all_unexpected},
      {R"({"status":"complete","results":{"a":{"status":"success"},"b":{"status":"success"}}})",
       all_unexpected},
      {R"({"status":["complete"],"results":[{"status":"success"},{"status":"success"}]})",
       all_unexpected},
      {R"([{"status":"complete","results":[{"status":"success"},{"status":"success"}]}])",
       all_unexpected},
      {R"({"status":"complete","results":[{"status":"success"},{"status":"success"}]} x)",
       all_unexpected},
      {"", all_unexpected},
  };
  for (const auto& [reply, expected] : cases) {
    auto sent = sms::send_text("mobilemsg://u:p@Alerts/0412345678/0412000111", "b", {},
                               [&](tw::test::RecordingPlatform& p) { p.respond(200, reply); });
    EXPECT_EQ(sent.outcomes(), expected) << reply;
  }
}

TEST(ChainAndChunks, MobileMessageFreshKeysAndRetryOfTheRest) {
  auto sent = sms::send_text("mobilemsg://u:p@Alerts/0412345678/0412000111?batch=no&retry=1&wait=0",
                             "b", {}, [](tw::test::RecordingPlatform& p) {
                               p.respond_json(200, mm_reply({"success"}))
                                   .respond(500)
                                   .respond_json(200, mm_reply({"success"}));
                             });
  EXPECT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 3u);
  EXPECT_EQ(sent.requests[2].json()["messages"][0]["to"], "61412000111");
  EXPECT_EQ(sent.requests[2].json()["messages"].size(), 1u);
  EXPECT_NE(sent.requests[0].header("Idempotency-Key"), sent.requests[1].header("Idempotency-Key"));
  EXPECT_NE(sent.requests[1].header("Idempotency-Key"), sent.requests[2].header("Idempotency-Key"));
}

}  // namespace

}  // namespace chain_and_chunks_test
