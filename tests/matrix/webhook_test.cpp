// The webhook modes through the real notifier and engine: endpoints, payloads field by field,
// the failures without a request, and the accepted statuses. Also the event content of a plain
// room message and the keystore store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/asset.hpp"
#include "core/notifier.hpp"
#include "matrix_support.hpp"
#include "support/notify_harness.hpp"

namespace webhook_test {

namespace tw = tidewing;
namespace mx = tidewing::services::matrix;
using nlohmann::json;
using testing::HasSubstr;
using tw::test::matrix::config_of;
using tw::test::matrix::message;

namespace {

const std::string kHook64 = std::string(40, 'b') + std::string(24, '4');

tw::Notification notification(std::string body, std::string title,
                              tw::BodyFormat format = tw::BodyFormat::Text) {
  tw::Notification n;
  n.body = std::move(body);
  n.title = std::move(title);
  n.input_format = format;
  return n;
}

std::string error_of(const tw::TargetResult& result) {
  for (const auto& outcome : result.last_outcomes)
    if (outcome.error) return outcome.error->display();
  return "";
}

TEST(MatrixWebhook, MatrixModePayloads) {
  tw::test::NotifyHarness h;
  h.add("matrix://127.0.0.1/?mode=matrix");
  auto results = h.run(notification("plain <b> text", ""));
  ASSERT_EQ(h.platform->requests.size(), 1u);
  EXPECT_TRUE(results.at(0).delivered());
  const auto& r = h.platform->requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  // Neither user nor password: the token is empty and the path ends in "/".
  EXPECT_EQ(r.url(), "http://127.0.0.1/api/v1/matrix/hook/");
  EXPECT_EQ(r.header("User-Agent"), h.notifier.asset.app_id);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.json(), (json{{"displayName", h.notifier.asset.app_id},
                            {"format", "plain"},
                            {"text", "plain <b> text"}}));

  tw::test::NotifyHarness html;
  html.add("matrixs://bot:Hook-tok@127.0.0.1:8443/?mode=matrix");
  html.run(notification("<p>x</p>", "Hi there", tw::BodyFormat::Html));
  ASSERT_EQ(html.platform->requests.size(), 1u);
  EXPECT_EQ(html.platform->requests[0].url(), "https://127.0.0.1:8443/api/v1/matrix/hook/Hook-tok");
  EXPECT_EQ(html.platform->requests[0].json(),
            (json{{"displayName", "bot"},
                  {"format", "html"},
                  {"text", "<h1>Hi&nbsp;there</h1><br/><p>x</p>"}}));
}

TEST(MatrixWebhook, T2botAvatarOnlyWithImage) {
  for (const bool image : {false, true}) {
    tw::test::NotifyHarness h;
    h.add("matrixs://" + kHook64 + "/" + (image ? "?image=yes" : ""));
    h.run(notification("body", "T"));
    ASSERT_EQ(h.platform->requests.size(), 1u);
    const auto& r = h.platform->requests[0];
    EXPECT_EQ(r.url(), "https://webhooks.t2bot.io/api/v1/matrix/hook/" + kHook64);
    json expected = {
        {"displayName", h.notifier.asset.app_id}, {"format", "plain"}, {"text", "T\r\nbody"}};
    if (image) {
      auto url = tw::asset_image_url(h.notifier.asset, tw::NotifyType::Info, 2);
      ASSERT_TRUE(url);
      expected["avatarUrl"] = *url;
    }
    EXPECT_EQ(r.json(), expected) << image;
  }
}

TEST(MatrixWebhook, SlackEscapingAndItsFailure) {
  tw::test::NotifyHarness h;
  h.add("matrix://bot:tok@127.0.0.1:8080/?mode=slack");
  h.run(notification("a & <b> c", "<T>"));
  ASSERT_EQ(h.platform->requests.size(), 1u);
  const auto& r = h.platform->requests[0];
  EXPECT_EQ(r.url(), "http://127.0.0.1:8080/api/v1/matrix/hook/tok");
  const auto& asset = h.notifier.asset;
  EXPECT_EQ(r.json(), (json{{"username", "bot"},
                            {"mrkdwn", false},
                            {"attachments",
                             {{{"title", "&lt;T&gt;"},
                               {"text", "a &amp; &lt;b&gt; c"},
                               {"color", asset.html_colors[0]},
                               {"ts", static_cast<double>(tw::test::FakeEnv::kStartSeconds)},
                               {"footer", asset.app_id}}}}}));

  tw::test::NotifyHarness bad;
  bad.add("matrix://bot:tok@127.0.0.1:8080/?mode=slack");
  auto results = bad.run(notification("one\r*\ntwo", "T"));
  EXPECT_TRUE(bad.platform->requests.empty());
  EXPECT_THAT(error_of(results.at(0)), HasSubstr("Matrix Slack formatting failed"));
}

TEST(MatrixWebhook, HookshotPathAndTexts) {
  tw::test::NotifyHarness h;
  h.add("matrix://hooker@127.0.0.1/?mode=hookshot&path=/hooks/");
  h.run(notification("a<b\nc", ""));
  ASSERT_EQ(h.platform->requests.size(), 1u);
  // The lone user is the token; one "/" between path and token.
  EXPECT_EQ(h.platform->requests[0].url(), "http://127.0.0.1/hooks/hooker");
  EXPECT_EQ(
      h.platform->requests[0].json(),
      (json{{"username", h.notifier.asset.app_id}, {"text", "a<b\nc"}, {"html", "a&lt;b<br/>c"}}));

  tw::test::NotifyHarness md;
  md.add("matrix://u:tok@127.0.0.1/?mode=hookshot");
  md.run(notification("**bold**", "T", tw::BodyFormat::Markdown));
  ASSERT_EQ(md.platform->requests.size(), 1u);
  EXPECT_EQ(md.platform->requests[0].url(), "http://127.0.0.1/webhook/tok");
  const auto payload = md.platform->requests[0].json();
  EXPECT_EQ(payload["username"], "u");
  EXPECT_EQ(payload["html"], "<h1>T</h1><p><strong>bold</strong></p>");
  EXPECT_THAT(payload["text"].get<std::string>(), HasSubstr("T\r\n"));
}

TEST(MatrixWebhook, StatusesAndUnsetMode) {
  const struct {
    std::uint16_t status;
    bool delivered;
  } cases[] = {{200, true}, {202, true}, {201, false}, {404, false}};
  for (const auto& c : cases) {
    tw::test::NotifyHarness h;
    h.platform->respond(c.status);
    h.add("matrix://u:p@127.0.0.1/?mode=matrix");
    EXPECT_EQ(h.run_text("x").at(0).delivered(), c.delivered) << c.status;
  }
  tw::test::NotifyHarness h;
  h.add("matrix://u:p@127.0.0.1/?mode=");
  auto results = h.run_text("x");
  EXPECT_TRUE(h.platform->requests.empty());
  EXPECT_THAT(error_of(results.at(0)), HasSubstr("Matrix webhook mode is not set"));
}

TEST(MatrixContent, PlainEventContent) {
  auto cfg = config_of("matrixs://u:p@host.example/!r?msgtype=notice");
  EXPECT_EQ(mx::matrix_message_content(cfg, message("just text")),
            (json{{"msgtype", "m.notice"}, {"body", "just text"}}));

  auto text_cfg = config_of("matrixs://u:p@host.example/!r");
  EXPECT_EQ(mx::matrix_message_content(
                text_cfg, message("<p>x &amp; y</p>", "A <b>", tw::BodyFormat::Html, false)),
            (json{{"msgtype", "m.text"},
                  {"body", "# A <b>\r\nx & y"},
                  {"format", "org.matrix.custom.html"},
                  {"formatted_body", "<h1>A &lt;b&gt;</h1><br/><p>x &amp; y</p>"}}));

  // Markdown with no format selection: rendered, and no "<br/>" after the heading.
  auto md = mx::matrix_message_content(text_cfg, message("*hi*", "T", tw::BodyFormat::Markdown));
  EXPECT_EQ(md["body"], "# T\r\n*hi*");
  EXPECT_EQ(md["formatted_body"], "<h1>T</h1><p><em>hi</em></p>");
}

TEST(MatrixKeystore, OneStoreForTrustedTargetsOnly) {
  auto platform = tw::test::RecordingPlatform::make();
  auto parsed = tw::parse_url("matrixs://u:p@host.example/!r?keystore=/srv/keys");
  ASSERT_TRUE(parsed);
  auto service = tw::services::matrix_details.constructor(*parsed);
  ASSERT_TRUE(service);
  const auto& matrix = static_cast<const mx::Matrix&>(**service);
  const tw::Asset asset = tw::default_asset();
  auto own = tw::open_store(std::nullopt, "own", platform->env_handle());
  tw::SendContext local{asset, own, nullptr, {}, {}, platform->env_handle()};

  auto stores = matrix.extra_resources(local);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->path(),
            std::filesystem::path("/srv/keys") / mx::matrix_keystore_namespace(*matrix.cfg));
  EXPECT_EQ(matrix.extra_resources(local).at(0), stores[0]);  // opened once
  EXPECT_EQ(matrix.state_store(local), stores[0]);

  auto sink = std::make_shared<tw::log::CapturingSink>();
  tw::log::ScopedSink scope(sink);
  tw::SendContext remote = local;
  remote.trust = tw::SettingsTrust::Remote;
  EXPECT_TRUE(matrix.extra_resources(remote).empty());
  EXPECT_EQ(matrix.state_store(remote), own);
  EXPECT_THAT(sink->messages(tw::log::Level::Warn),
              testing::Contains("Matrix: ignoring keystore from an untrusted source"));

  // Without the setting there is no extra store.
  auto plain = tw::services::matrix_details.constructor(
      tw::parse_url("matrixs://u:p@host.example/!r").value());
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->extra_resources(local).empty());
}

}  // namespace

}  // namespace webhook_test
