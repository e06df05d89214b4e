// The shared gateway shape, through a test kind whose record the test chooses.
#include "services/sms/sms.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/url.hpp"
#include "sms_support.hpp"

namespace gateway_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace sms = tidewing::test::sms;

namespace {

constexpr std::uint16_t kCreated[] = {201};
constexpr std::uint16_t kOkOrAccepted[] = {200, 202};

// The shape the test kind plans with; set before each run.
sv::GatewayShape g_shape;

class TestGateway : public tw::NotifyService {
 public:
  std::vector<std::string> targets;
  std::string debug() const override { return "TestGateway"; }
  tw::PlanStep build_plan(const tw::PreparedMessage& message,
                          const tw::SendContext& context) const override {
    sv::GatewayCall call{
        "http://127.0.0.1/send", sv::GatewayAuth::basic("u", "p"), {{"X-Extra", "1"}}};
    auto build = [](std::span<const std::string> batch) {
      sv::GatewayPayload payload;
      for (const auto& t : batch) payload.pairs.emplace_back("to", t);
      payload.pairs.emplace_back("text", "body");
      payload.json = {{"to", std::vector<std::string>(batch.begin(), batch.end())},
                      {"text", std::string(tw::BODY_TEXT_PLACEHOLDER)}};
      return payload;
    };
    return sv::gateway_plan(*details, g_shape, call, targets, build, message, context);
  }
  static inline std::shared_ptr<const tw::ServiceDetails> details;
};

tw::Result<std::unique_ptr<tw::NotifyService>> make_gateway(const tw::ParsedUrl& url) {
  auto service = std::make_unique<TestGateway>();
  service->targets = sv::valid_phone_digits(sv::url_path_items(url), 10);
  return service;
}

sms::Sent run(std::string_view url,
              const std::function<void(tw::test::RecordingPlatform&)>& script = {}) {
  tw::ServiceDetailsSpec spec;
  spec.id = "testgw";
  spec.name = "Test Gateway";
  spec.schemes = {"testgw"};
  spec.constructor = make_gateway;
  spec.title_maxlen = 0;
  TestGateway::details = tw::make_service_details(std::move(spec));
  tw::test::NotifyHarness h;
  h.notifier.custom.push_back({TestGateway::details, nullptr});
  if (script) script(*h.platform);
  h.add(url);
  return tw::test::run_sent(h, tw::test::text_notification("body"));
}

std::string numbers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "/1555000" + std::to_string(1000 + i);
  return out;
}

TEST(GatewayShape, BatchesAndTheirLabels) {
  struct Case {
    std::size_t batch;
    sv::LabelRule label;
    int targets;
    std::vector<std::string> outcomes;
  };
  const Case cases[] = {
      {1, {}, 2, {"15550001000", "15550001001"}},
      {2, {.separator = ", "}, 3, {"15550001000, 15550001001", "15550001002"}},
      {2, {.kind = sv::LabelRule::Kind::Count}, 5, {"2 targets", "2 targets", "1 targets"}},
      {0, {.kind = sv::LabelRule::Kind::Count}, 3, {"3 targets"}},
  };
  for (const auto& c : cases) {
    g_shape = {.body = sv::GatewayShape::Body::Form,
               .batch = c.batch,
               .label = c.label,
               .statuses = kOkOrAccepted};
    auto sent = run("testgw://x" + numbers(c.targets));
    EXPECT_TRUE(sent.delivered());
    EXPECT_EQ(sent.outcomes(), c.outcomes);
    ASSERT_EQ(sent.requests.size(), c.outcomes.size());
    // Every target is sent once, in order, across the batches.
    std::vector<std::string> to;
    for (const auto& r : sent.requests)
      for (const auto& [k, v] : sms::py_form(r.body()))
        if (k == "to") to.push_back(v);
    ASSERT_EQ(to.size(), std::size_t(c.targets));
    EXPECT_EQ(to.back(), "1555000" + std::to_string(1000 + c.targets - 1));
  }
}

TEST(GatewayShape, FrameAndBodyKinds) {
  g_shape = {.body = sv::GatewayShape::Body::Json, .batch = 0, .statuses = kCreated};
  auto json = run("testgw://x/15550001111/15550002222",
                  [](tw::test::RecordingPlatform& p) { p.respond(201); });
  ASSERT_TRUE(json.delivered());
  const auto& r = json.requests.at(0);
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"},
                                  {"X-Extra", "1"},
                                  {"Authorization", "Basic " + tw::base64_encode("u:p")},
                                  {"Content-Type", "application/json"}};
  EXPECT_EQ(r.request.headers, headers);
  EXPECT_EQ(r.json(), (nlohmann::json{{"text", "body"}, {"to", {"15550001111", "15550002222"}}}));

  g_shape = {.method = tw::HttpMethod::Get,
             .body = sv::GatewayShape::Body::Query,
             .batch = 0,
             .statuses = kOkOrAccepted,
             .user_agent = false};
  auto query = run("testgw://x/15550001111");
  const auto& q = query.requests.at(0);
  EXPECT_EQ(q.method(), tw::HttpMethod::Get);
  EXPECT_EQ(q.url(), "http://127.0.0.1/send?to=15550001111&text=body");
  EXPECT_FALSE(q.header("User-Agent"));
  EXPECT_TRUE(q.body().empty());
}

TEST(GatewayShape, StatusListFailsOnlyItsBatch) {
  g_shape = {.body = sv::GatewayShape::Body::Form, .batch = 1, .statuses = kCreated};
  auto sent = run("testgw://x/15550001111/15550002222", [](tw::test::RecordingPlatform& p) {
    p.respond(200, "only 201 counts").respond(201);
  });
  EXPECT_FALSE(sent.delivered());
  const auto outcomes = sent.outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_NE(outcomes[0].find("only 201 counts"), std::string::npos) << outcomes[0];
  EXPECT_EQ(outcomes[1], "15550002222");
}

TEST(GatewayShape, NoValidTargetsGivesTheRecordsErrorKind) {
  const std::pair<sv::NoTargetError, std::string> cases[] = {
      {sv::NoTargetError::InvalidMessage,
       "invalid message: there are no valid Test Gateway targets to notify"},
      {sv::NoTargetError::Config,
       "Test Gateway: there are no valid Test Gateway targets to notify"},
  };
  for (const auto& [kind, text] : cases) {
    g_shape = {.statuses = kCreated, .no_target = kind};
    auto sent = run("testgw://x/123");
    EXPECT_TRUE(sent.requests.empty());
    EXPECT_EQ(sent.outcomes(), (std::vector<std::string>{": " + text}));
  }
}

}  // namespace

}  // namespace gateway_test
