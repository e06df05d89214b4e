// Pushsafer: the sound, priority and vibration lookups, one form post per target, image
// chains of three with "..." follow-ups (data URLs decoded with Python's base64), a failed
// batch that does not stop the chain, and the reply check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace pushsafer_test {

namespace tw = tidewing;
using Form = std::vector<std::pair<std::string, std::string>>;

namespace {

std::string value_of(const Form& form, const std::string& key) {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return "<absent>";
}
std::vector<std::string> keys_of(const Form& form) {
  std::vector<std::string> out;
  for (const auto& pair : form) out.push_back(pair.first);
  return out;
}

// The bytes of a "data:<mime>;base64,..." URL, decoded by Python's base64 module.
std::string python_data_url_bytes(const std::string& data_url) {
  const auto shell =
      push_test::shell(std::string(tw::test::kPython) +
                       " -c 'import base64,sys; u=sys.argv[1]; sys.stdout.buffer.write("
                       "base64.b64decode(u.split(\",\",1)[1], validate=True))' " +
                       push_test::shell_quote(data_url));
  EXPECT_EQ(shell.code, 0) << data_url;
  return shell.out;
}

const std::string kKey = "privkey1";

TEST(PushSafer, FormPerTargetAndLookups) {
  const auto sent = push_test::send(
      "psafers://" + kKey + "/b/a?to=b&sound=cashregister&vibration=0",
      tw::test::text_notification("the body", "the title"), [](tw::test::RecordingPlatform& p) {
        p.set_fallback([](const tw::OutgoingRequest&) -> tw::Result<tw::HttpResponse> {
          return tw::test::http_response(200, R"({"status":1})");
        });
      });
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_TRUE(sent.delivered()) << testing::PrintToString(sent.errors());
  EXPECT_EQ(sent.labels(), (std::vector<std::string>{"a", "b"}));
  const std::string color = tw::default_asset().html_colors[0];
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent.requests[i].url(), "https://www.pushsafer.com/api");
    EXPECT_EQ(sent.requests[i].header("User-Agent"), "Tidewing");
    EXPECT_EQ(push_test::python_form(sent.requests[i].body()), (Form{{"t", "the title"},
                                                                     {"m", "the body"},
                                                                     {"i", "25"},
                                                                     {"c", color},
                                                                     {"d", i ? "b" : "a"},
                                                                     {"s", "11"},
                                                                     {"v", "0"},
                                                                     {"k", kKey}}));
  }
  const std::pair<std::string, std::string> lookups[] = {
      {"?sound=11", "11"}, {"?sound=whah", "28"}, {"?sound=42", "42"}, {"?sound=SIL", "0"}};
  for (const auto& [query, s] : lookups) {
    const auto r = push_test::send_text("psafer://" + kKey + query).requests.at(0);
    EXPECT_EQ(r.url(), "http://www.pushsafer.com/api");
    EXPECT_EQ(value_of(push_test::python_form(r.body()), "s"), s) << query;
  }
  const Form lone =
      push_test::python_form(push_test::send_text("psafer://" + kKey).requests.at(0).body());
  EXPECT_EQ(value_of(lone, "d"), "a");
  EXPECT_EQ(keys_of(lone), (std::vector<std::string>{"t", "m", "i", "c", "d", "k"}));
  // A priority is carried as "pr", after "v", exactly when the URL gives one.
  const Form prioritised = push_test::python_form(
      push_test::send_text("psafer://" + kKey + "?priority=h&vibration=2").requests.at(0).body());
  EXPECT_EQ(keys_of(prioritised),
            (std::vector<std::string>{"t", "m", "i", "c", "d", "v", "pr", "k"}));
  EXPECT_EQ(value_of(prioritised, "pr"), "1");
  EXPECT_EQ(
      value_of(push_test::python_form(
                   push_test::send_text("psafer://" + kKey + "?priority=-2").requests.at(0).body()),
               "pr"),
      "-2");
  const std::pair<std::string, std::string> refused[] = {
      {"psafer://" + kKey + "?priority=urgent",
       "Pushsafer: an invalid PushSafer priority was specified"},
      {"psafer://" + kKey + "?priority=3",
       "Pushsafer: an invalid PushSafer priority was specified"},
      {"psafer://" + kKey + "?sound=61", "Pushsafer: an invalid PushSafer sound was specified"},
      {"psafer://" + kKey + "?sound=xyz", "Pushsafer: an invalid PushSafer sound was specified"},
      {"psafer://" + kKey + "?vibration=4",
       "Pushsafer: an invalid PushSafer vibration was specified"},
      {"psafer://%20", "Pushsafer: an invalid PushSafer Private Key was specified"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(push_test::url_error(url), error) << url;
}

TEST(PushSafer, ImageChains) {
  tw::Notification n = tw::test::text_notification("the body", "the title");
  for (int i = 0; i < 7; ++i)
    n.attachments.push_back(tw::attachment_from_parts(fmt::format("img{}.png", i), "image/png",
                                                      fmt::format("PNG\x01{}", i)));
  n.attachments.insert(n.attachments.begin() + 2,
                       tw::attachment_from_parts("notes.txt", "text/plain", "skip me"));
  // The middle batch fails; the last one still goes out, keeping the failed batch's title.
  const auto sent =
      push_test::send("psafer://" + kKey + "/dev1", n, [](tw::test::RecordingPlatform& p) {
        p.respond(200, R"({"status":1})")
            .respond(200, R"({"status":0,"error":"quota"})")
            .respond(200, R"({"status":true})");
      });
  ASSERT_EQ(sent.requests.size(), 3u);
  EXPECT_EQ(sent.errors(), (std::vector<std::string>{"service error: Pushsafer: quota"}));
  const std::size_t counts[] = {3, 3, 1};
  const std::string titles[] = {"the title", "...", "..."};
  int image = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const Form form = push_test::python_form(sent.requests[i].body());
    EXPECT_EQ(value_of(form, "t"), titles[i]) << i;
    EXPECT_EQ(value_of(form, "m"), i ? "..." : "the body") << i;
    const char* keys[] = {"p", "p2", "p3"};
    for (std::size_t k = 0; k < 3; ++k) {
      if (k >= counts[i]) {
        EXPECT_EQ(value_of(form, keys[k]), "<absent>") << i << keys[k];
        continue;
      }
      const std::string url = value_of(form, keys[k]);
      EXPECT_TRUE(url.starts_with("data:image/png;base64,")) << url;
      EXPECT_EQ(python_data_url_bytes(url), fmt::format("PNG\x01{}", image++));
    }
    EXPECT_EQ(form.back().first, "k");
  }
  tw::Notification text_only = tw::test::text_notification("b");
  text_only.attachments.push_back(tw::attachment_from_parts("a.txt", "text/plain", "x"));
  text_only.attachments.push_back(tw::attachment_from_parts("odd", "image", "x"));
  EXPECT_EQ(push_test::send("psafer://" + kKey, text_only).requests.size(), 1u);
}

TEST(PushSafer, ReplyCheck) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":1})", ""},
      {R"({"status":true})", ""},
      {R"({"status":"1","error":"bad key"})", "service error: Pushsafer: bad key"},
      {R"({"status":0})", "service error: Pushsafer: Unknown"},
      {"not json", "service error: Pushsafer: Unknown"},
  };
  for (const auto& [answer, error] : cases) {
    const auto sent =
        push_test::send("psafer://" + kKey, tw::test::text_notification("b"),
                        [&](tw::test::RecordingPlatform& p) { p.respond(200, answer); });
    EXPECT_EQ(sent.errors(),
              error.empty() ? std::vector<std::string>{} : std::vector<std::string>{error})
        << answer;
  }
  const auto refused =
      push_test::send("psafer://" + kKey, tw::test::text_notification("b"),
                      [](tw::test::RecordingPlatform& p) { p.respond(500, "down"); });
  ASSERT_EQ(refused.errors().size(), 1u);
  EXPECT_NE(refused.errors()[0].find("500"), std::string::npos) << refused.errors()[0];
}

}  // namespace

}  // namespace pushsafer_test
