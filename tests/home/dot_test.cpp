// Dot.: the text and image requests of the open device API, which of them a notification
// sends, and the values passed through unchanged.
#include "services/home/dot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/prepared.hpp"
#include "core/url.hpp"
#include "webhook/webhook_support.hpp"

namespace dot_test {

namespace {

namespace tw = tidewing;
namespace sv = tidewing::services;
using nlohmann::json;
using webhook_test::note;
using webhook_test::send;

constexpr std::string_view kDevice = "https://dot.mindreset.tech/api/authV2/open/device/SN01";

tw::Notification with_picture(std::string body, std::string title = {}) {
  tw::Notification n = note(std::move(body), std::move(title));
  n.attachments.push_back(
      tw::attachment_from_parts("p.png", "image/png", std::string("\x89PNG\0\1", 6)));
  return n;
}

TEST(Dot, WhichRequestsAreSent) {
  const std::string picture = tw::base64_encode(std::string("\x89PNG\0\1", 6));
  struct Case {
    std::string url;
    tw::Notification notification;
    std::vector<std::pair<std::string, json>> requests;  // path, body
  } cases[] = {
      {"dot://K3y@SN01/image",
       with_picture("B", "T"),
       {{"/image", {{"image", picture}, {"refreshNow", true}}}}},
      {"dot://K3y@SN01/",
       with_picture("B", "T"),
       {{"/text", {{"message", "B"}, {"title", "T"}, {"refreshNow", true}}},
        {"/image", {{"image", picture}, {"refreshNow", true}}}}},
      {"dot://K3y@SN01/?refresh=no&image=QUJD&border=5",
       note("B"),
       {{"/text", {{"message", "B"}, {"refreshNow", false}}},
        {"/image", {{"image", "QUJD"}, {"refreshNow", false}, {"border", 5}}}}},
      {"dot://K3y@SN01/?mode=Image&signature=%20sig%20&link=http%3A%2F%2Fx&icon=SUNP&task_key=t1",
       note("B"),
       {{"/text",
         {{"message", "B"},
          {"refreshNow", true},
          {"signature", "sig"},
          {"link", "http://x"},
          {"icon", "SUNP"},
          {"taskKey", "t1"}}}}},
      {"dot://K3y@SN01/"
       "text?mode=image&image=QUJD&link=L&dither_type=ORDERED&dither_kernel=ANY&signature=S",
       note("B"),
       {{"/image",
         {{"image", "QUJD"},
          {"refreshNow", true},
          {"link", "L"},
          {"ditherType", "ORDERED"},
          {"ditherKernel", "ANY"}}}}},
      {"dot://K3y@SN01/",
       with_picture(""),
       {{"/image", {{"image", picture}, {"refreshNow", true}}}}},
  };
  for (const auto& c : cases) {
    const auto sent = send(c.url, c.notification);
    EXPECT_TRUE(sent.delivered()) << c.url << ": " << sent.errors("; ");
    ASSERT_EQ(sent.requests.size(), c.requests.size()) << c.url;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const auto& r = sent.requests[i];
      EXPECT_EQ(r.method(), tw::HttpMethod::Post);
      EXPECT_EQ(r.url(), std::string(kDevice) + c.requests[i].first) << c.url;
      EXPECT_EQ(r.request.headers, (tw::HeaderList{{"Authorization", "Bearer K3y"},
                                                   {"User-Agent", "Tidewing"},
                                                   {"Content-Type", "application/json"}}));
      EXPECT_EQ(r.json(), c.requests[i].second) << c.url << " #" << i;
    }
  }
}

TEST(Dot, NothingToSend) {
  struct Case {
    std::string url;
    tw::Notification notification;
    std::string error;
  } cases[] = {
      {"dot://K3y@SN01/image", note("B", "T"),
       "image mode selected but no image data was provided"},
      {"dot://SN01/", note("B"), "no Dot API key or device id was specified"},
  };
  for (const auto& c : cases) {
    const auto sent = send(c.url, c.notification);
    EXPECT_FALSE(sent.delivered()) << c.url;
    EXPECT_TRUE(sent.requests.empty()) << c.url;
    EXPECT_THAT(sent.errors("; "), testing::HasSubstr(c.error)) << c.url;
  }
  // A message without title, body or image (the engine refuses it earlier; the plan too).
  const auto url = tw::parse_url("dot://K3y@SN01/");
  ASSERT_TRUE(url);
  auto dot = sv::parse_dot_url(*url);
  ASSERT_TRUE(dot);
  const tw::Asset asset;
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env()};
  tw::PlanStep step = dot->build_plan(tw::PreparedMessage{}, context);
  const auto* failed = step.as<tw::plan::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.display(), "service error: nothing to send to the Dot device");

  // Each request needs 200; the other is still sent.
  const auto sent = send("dot://K3y@SN01/?image=QUJD", note("B"),
                         [](tw::test::RecordingPlatform& p) { p.respond(201); });
  EXPECT_EQ(sent.requests.size(), 2u);
  EXPECT_FALSE(sent.delivered());
}

}  // namespace

}  // namespace dot_test
