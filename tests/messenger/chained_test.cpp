// The messengers with tokens, chains and signatures: WeChat (WeCom), DingTalk, GroupMe, OneBot
// and Session Open Group Server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "base/digest.hpp"
#include "base/ed25519.hpp"
#include "base/utf8.hpp"
#include "core/store.hpp"
#include "messenger_support.hpp"
#include "services/messenger/dingtalk.hpp"
#include "services/messenger/groupme.hpp"
#include "services/messenger/onebot.hpp"
#include "services/messenger/sogs.hpp"
#include "services/messenger/wechat.hpp"

namespace chained_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace mt = tidewing::test::messenger;
using mt::expect_json;
using mt::Headers;
using mt::labels;
using nlohmann::json;

namespace {

std::vector<std::string> urls(const std::vector<tw::test::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.url());
  return out;
}

// ---- WeChat (WeCom) ----

const std::string kToken =
    std::string(sv::kWeChatApiBase) + "/cgi-bin/gettoken?corpid=corp&corpsecret=s%2Bc";
const std::string kSend = std::string(sv::kWeChatApiBase) + "/cgi-bin/message/send?access_token=";

TEST(WeChat, Constructor) {
  const auto built = mt::construct(
      "wechat://corp:sec@1000002/alice/Bob/+12/%237/@john.doe/all/%23abc?to=u2,u1,alice");
  ASSERT_TRUE(built.service) << built.message();
  const auto& w = built.as<sv::WeChat>();
  // Matched in the byte order of the target texts: "@john.doe" comes first.
  EXPECT_EQ(w.users, (std::vector<std::string>{"john.doe", "Bob", "alice", "@all", "u1", "u2"}));
  EXPECT_EQ(w.departments, (std::vector<std::string>{"7"}));
  EXPECT_EQ(w.tags, (std::vector<std::string>{"12"}));
  EXPECT_EQ(w.agentid, 1000002u);
  EXPECT_EQ(built.warnings,
            (std::vector<std::string>{"WeChat (WeCom): ignoring unrecognized target"}));
  EXPECT_EQ(
      w.debug(),
      "WeChat { corpid: \"corp\", corpsecret: \"***\", agentid: 1000002, users: [\"john.doe\", "
      "\"Bob\", \"alice\", \"@all\", \"u1\", \"u2\"], departments: [\"7\"], tags: [\"12\"] }");
  EXPECT_EQ(mt::construct("wechat://c:s@0/@all").as<sv::WeChat>().users,
            (std::vector<std::string>{"@all"}));
  const std::pair<std::string, std::string> refusals[] = {
      {"wechat://%20:s@1/u", "a WeChat (WeCom) Corp ID must be specified"},
      {"wechat://c:%20@1/u", "a WeChat (WeCom) App Secret must be specified"},
      {"wechat://c:s@+5/u",
       "the WeChat (WeCom) Agent ID is invalid; it must be a non-negative integer"},
      {"wechat://c:s@18446744073709551616/u",
       "the WeChat (WeCom) Agent ID is invalid; it must be a non-negative integer"},
  };
  for (const auto& [url, message] : refusals)
    EXPECT_EQ(mt::construct(url).message(), message) << url;
  EXPECT_EQ(mt::construct("wechat://c:s@18446744073709551615/u").message(), "");
}

TEST(WeChat, ErrorText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"errcode":0,"errmsg":"ok"})", std::nullopt},
      {R"({"errcode":-0.0})", std::nullopt},
      {R"({"errcode":false})", std::nullopt},
      {R"({"errmsg":"ok"})", std::nullopt},
      {R"({})", "unexpected response"},
      {"not json", "unexpected response"},
      {R"({"errcode":40014})", "errcode=40014: Unknown error"},
      {R"({"errcode":"x","errmsg":"bad"})", "errcode=\"x\": bad"},
      {R"({"errcode":null,"errmsg":3})", "errcode=null: Unknown error"},
  };
  for (const auto& [body, text] : cases)
    EXPECT_EQ(sv::wechat_error_text(tw::test::http_response(200, body)), text) << body;
}

struct WeChatRun {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tw-wechat-" + std::to_string(::getpid()));
  tw::test::NotifyHarness h;
  std::string storage_id;

  explicit WeChatRun(std::string_view url = "wechat://corp:s%2Bc@1000002/alice") {
    h.notifier.asset.storage_mode = tw::StoreMode::Auto;
    h.notifier.asset.storage_path = dir;
    h.add(url);
  }
  tw::TargetResult run(std::string body = "hello") {
    auto results = h.run_text(std::move(body));
    storage_id = results.at(0).storage_id.value_or("");
    return results.at(0);
  }
  json cache() const {
    const auto text = h.platform->file((dir / storage_id / "cache.json").string());
    return text ? json::parse(*text) : json();
  }
};

TEST(WeChat, TokenIsFetchedStoredAndReused) {
  WeChatRun r;
  r.h.platform->respond_json(200, {{"access_token", "TK"}, {"expires_in", 7200}});
  r.h.platform->respond_json(200, {{"errcode", 0}, {"errmsg", "ok"}});
  ASSERT_TRUE(r.run().delivered());
  ASSERT_EQ(r.h.platform->requests.size(), 2u);
  const auto& token = r.h.platform->requests[0];
  EXPECT_EQ(token.method(), tw::HttpMethod::Get);
  EXPECT_EQ(token.url(), kToken);
  EXPECT_TRUE(token.request.headers.empty());
  const auto& send = r.h.platform->requests[1];
  EXPECT_EQ(send.url(), kSend + "TK");
  EXPECT_EQ(mt::headers_of(send),
            (Headers{{"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(send.json(), (json{{"agentid", 1000002},
                               {"msgtype", "text"},
                               {"text", {{"content", "hello"}}},
                               {"touser", "alice"}}));
  EXPECT_EQ(send.body(), send.json().dump());
  const json entry = r.cache()["access_token"];
  EXPECT_EQ(entry["v"], "TK");
  EXPECT_DOUBLE_EQ(entry["x"].get<double>(), tw::test::FakeEnv::kStartSeconds + 6900.0);

  r.h.platform->respond_json(200, {{"errcode", 0}});
  ASSERT_TRUE(r.run().delivered());
  ASSERT_EQ(r.h.platform->requests.size(), 3u);
  EXPECT_EQ(r.h.platform->requests[2].url(), kSend + "TK");
}

TEST(WeChat, TokenLifetime) {
  const std::pair<json, double> cases[] = {
      {7200, 6900}, {100, 60}, {"7200", 6900}, {360.5, 60.5}, {1e300, 10.0 * 365 * 24 * 3600}};
  for (const auto& [expires, ttl] : cases) {
    WeChatRun r;
    r.h.platform->respond_json(200, {{"access_token", "TK"}, {"expires_in", expires}});
    r.h.platform->respond_json(200, {{"errcode", 0}});
    ASSERT_TRUE(r.run().delivered()) << expires.dump();
    EXPECT_NEAR(r.cache()["access_token"]["x"].get<double>() - tw::test::FakeEnv::kStartSeconds,
                ttl, 1e-3)
        << expires.dump();
  }
}

TEST(WeChat, RejectedTokenIsDropped) {
  for (const bool integer : {true, false}) {
    WeChatRun r;
    r.h.platform->respond_json(200, {{"access_token", "TK"}});
    r.h.platform->respond(200, integer ? R"({"errcode":40014,"errmsg":"invalid"})"
                                       : R"({"errcode":40014.0,"errmsg":"invalid"})");
    const auto first = r.run();
    EXPECT_FALSE(first.delivered());
    ASSERT_EQ(r.h.platform->requests.size(), 2u);
    EXPECT_EQ(r.cache().contains("access_token"), !integer) << integer;
    r.h.platform->respond_json(200, {{"access_token", "NEW"}});
    r.h.platform->respond_json(200, {{"errcode", 0}});
    r.run();
    EXPECT_EQ(r.h.platform->requests[2].url(), integer ? kToken : kSend + "TK") << integer;
  }
}

TEST(WeChat, Failures) {
  struct Case {
    std::vector<std::pair<std::uint16_t, std::string>> answers;
    std::string error;
  };
  const Case cases[] = {
      {{{200, R"({"errcode":40013,"errmsg":"invalid corpid"})"}},
       "token: service error: WeChat access token request failed: errcode=40013: invalid corpid"},
      {{{200, R"({"access_token":""})"}},
       "token: service error: WeChat access token response contained no token"},
      {{{200, "x"}},
       "token: service error: WeChat access token request failed: unexpected response"},
      {{{500, "down"}}, "token: HTTP 500: down"},
      {{{200, R"({"access_token":7})"}, {200, R"({"errcode":81013,"errmsg":"user invalid"})"}},
       "send: service error: failed to send WeChat (WeCom) notification: errcode=81013: user "
       "invalid"},
  };
  for (const auto& c : cases) {
    WeChatRun r;
    for (const auto& [status, body] : c.answers) r.h.platform->respond(status, body);
    const auto result = r.run();
    std::string error;
    for (const auto& outcome : result.last_outcomes)
      if (outcome.error) error = outcome.error->display();
    EXPECT_EQ(error, c.error);
  }
  EXPECT_NE(mt::send_text("wechat://c:s@1/%23abc")
                .first_error_text()
                .find("no WeChat (WeCom) recipients configured"),
            std::string::npos);
}

// ---- DingTalk ----

TEST(DingTalk, SignedRequest) {
  const auto sent = mt::send_text("dingtalk://abc123secret@tok123/", "x", "Alert");
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  const auto query = mt::python_query(r);
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"access_token", "tok123"}));
  EXPECT_EQ(query[1].first, "timestamp");
  EXPECT_EQ(query[1].second, std::to_string(tw::test::FakeEnv::kStartSeconds * 1000));
  EXPECT_EQ(query[2].first, "sign");
  const std::string expected = mt::python_run(
      "import base64, hashlib, hmac, sys\n"
      "ts = open(sys.argv[1]).read()\n"
      "secret = b'abc123secret'\n"
      "mac = hmac.new(secret, ts.encode() + b'\\n' + secret, hashlib.sha256).digest()\n"
      "print(base64.b64encode(mac).decode(), end='')\n",
      query[1].second);
  EXPECT_EQ(query[2].second, expected);
  EXPECT_TRUE(r.url().ends_with(tw::encode_form_pairs({{"sign", expected}}))) << r.url();
  EXPECT_EQ(mt::headers_of(r),
            (Headers{{"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(r.json(), (json{{"at", {{"atMobiles", json::array()}, {"isAtAll", false}}},
                            {"msgtype", "text"},
                            {"text", {{"content", "Alert\r\nx"}}}}));
  EXPECT_EQ(r.body(), r.json().dump());
  const auto unsigned_ = mt::send_text("dingtalk://tok123/");
  EXPECT_EQ(unsigned_.requests.at(0).url(),
            std::string(sv::kDingTalkApiBase) + "/robot/send?access_token=tok123");
}

TEST(DingTalk, MarkdownTitles) {
  struct Case {
    std::string title;
    json markdown;
  };
  const Case cases[] = {
      {"## Alert", {{"text", "# Alert\nx"}, {"title", "Alert"}}},
      {"- #  Two   words\n", {{"text", "# Two words\nx"}, {"title", "Two words"}}},
      {"", {{"text", "x"}, {"title", "Tidewing"}}},
  };
  for (const auto& c : cases) {
    auto n = tw::test::text_notification("x", c.title);
    n.input_format = tw::BodyFormat::Markdown;
    const auto sent = mt::send("dingtalk://tok123/?format=markdown", n);
    ASSERT_EQ(sent.requests.size(), 1u);
    EXPECT_EQ(sent.requests[0].json()["msgtype"], "markdown");
    EXPECT_EQ(sent.requests[0].json()["markdown"], c.markdown) << c.title;
    EXPECT_FALSE(sent.requests[0].json().contains("text"));
  }
}

TEST(DingTalk, Constructor) {
  const auto built = mt::construct(
      "dingtalk://usersecret@tok123/+86-138-0013-8000/12345/123456789012345/8613800138000/"
      "8613800138000?to=%2B8613800138000&secret=");
  ASSERT_TRUE(built.service) << built.message();
  const auto& d = built.as<sv::DingTalk>();
  // One text given twice is mentioned once; one number written two ways, twice.
  EXPECT_EQ(d.targets,
            (std::vector<std::string>{"8613800138000", "8613800138000", "8613800138000"}));
  EXPECT_EQ(d.secret->expose(), "usersecret");
  EXPECT_EQ(built.warnings,
            (std::vector<std::string>{"DingTalk: dropped invalid phone # specified"}));
  EXPECT_EQ(
      mt::construct("dingtalk://a@tok123/?secret=qsecret").as<sv::DingTalk>().secret->expose(),
      "qsecret");
  EXPECT_EQ(mt::construct("dingtalk://tok-123/").message(),
            "an invalid DingTalk API Token was specified");
  EXPECT_EQ(mt::construct("dingtalk://tok123/?secret=a-b").message(),
            "an invalid DingTalk Secret was specified");
}

// ---- GroupMe ----

TEST(GroupMe, UploadsThenPost) {
  const auto png = tw::attachment_from_parts("a.png", "image/png", "PNG");
  const auto pdf = tw::attachment_from_parts("r.pdf", "application/pdf", "PDF");
  const auto jpg = tw::attachment_from_parts("b.jpg", "", "JPG");
  const auto sent =
      mt::send("groupme://bot1/usertoken", mt::with_attachments("hi", {png, pdf, jpg}),
               [](tw::test::NotifyHarness& h) {
                 h.platform->respond_json(200, {{"payload", {{"url", "https://i/1"}}}});
                 h.platform->respond_json(200, {{"payload", {{"url", "https://i/2"}}}});
                 h.platform->respond(202);
               });
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  const std::string pictures = std::string(sv::kGroupMeImageBase) + "/pictures";
  const std::string post = std::string(sv::kGroupMeApiBase) + "/v3/bots/post";
  EXPECT_EQ(urls(sent.requests), (std::vector<std::string>{pictures, pictures, post}));
  EXPECT_EQ(mt::headers_of(sent.requests[0]), (Headers{{"User-Agent", "Tidewing"},
                                                       {"Content-Type", "image/png"},
                                                       {"X-Access-Token", "usertoken"}}));
  EXPECT_EQ(sent.requests[0].body(), "PNG");
  EXPECT_EQ(sent.requests[1].header("Content-Type"), "");
  EXPECT_EQ(sent.requests[2].json(), (json{{"attachments",
                                            {{{"type", "image"}, {"url", "https://i/1"}},
                                             {{"type", "image"}, {"url", "https://i/2"}}}},
                                           {"bot_id", "bot1"},
                                           {"text", "hi"}}));
  EXPECT_EQ(sent.requests[2].header("Content-Type"), "application/json; charset=utf-8");
  auto seen = labels(sent);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"post", "upload", "upload"}));
  EXPECT_EQ(sent.target_warnings(),
            (std::vector<std::string>{
                "GroupMe image service only supports images; skipping r.pdf (application/pdf)"}));
}

TEST(GroupMe, WithoutTokenAndFailures) {
  const auto png = tw::attachment_from_parts("a.png", "image/png", "PNG");
  const auto plain = mt::send("groupme://bot1", mt::with_attachments("hi", {png, png}));
  ASSERT_EQ(plain.requests.size(), 1u);
  EXPECT_EQ(plain.requests[0].json(), (json{{"bot_id", "bot1"}, {"text", "hi"}}));
  EXPECT_EQ(labels(plain), (std::vector<std::string>{""}));
  EXPECT_EQ(plain.target_warnings(),
            (std::vector<std::string>{
                "GroupMe image attachments require an access token; skipping attachments"}));
  struct Case {
    std::vector<std::pair<std::uint16_t, std::string>> answers;
    std::size_t requests;
    std::string error;
  };
  const Case cases[] = {
      {{{200, R"({"payload":{}})"}},
       1,
       "service error: GroupMe image service returned no URL for a.png"},
      {{{200, R"({"payload":{"url":""}})"}},
       1,
       "service error: GroupMe image service returned no URL for a.png"},
      {{{401, "{}"}}, 1, "HTTP 401: Unauthorized - Invalid or expired access token."},
      {{{200, R"({"payload":{"url":"u"}})"}, {404, ""}},
       2,
       "HTTP 404: Not Found - The specified bot_id does not exist."},
  };
  for (const auto& c : cases) {
    const auto sent = mt::send("groupme://bot1?token=tk", mt::with_attachments("hi", {png}),
                               [&](tw::test::NotifyHarness& h) {
                                 for (const auto& [s, b] : c.answers) h.platform->respond(s, b);
                               });
    EXPECT_EQ(sent.requests.size(), c.requests);
    EXPECT_EQ(sent.first_error_text(), c.error);
  }
  EXPECT_EQ(mt::construct("groupme://bot-1").message(), "a GroupMe bot_id must be specified");
  EXPECT_FALSE(mt::construct("groupme://bot1/%20").as<sv::GroupMe>().token);
}

// ---- OneBot ----

TEST(OneBot, StepsAndSegments) {
  const auto png = tw::attachment_from_parts("p.png", "image/png", "P");
  const auto pdf = tw::attachment_from_parts("report.pdf", "application/pdf", "D");
  const auto sent = mt::send(
      "onebots://secret@127.0.0.1:5700/@10001/%2320002/30003/x1/123456789012345678901?token=tk",
      mt::with_attachments("hi", {png, pdf}));
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  ASSERT_EQ(sent.requests.size(), 9u);
  EXPECT_EQ(sent.requests[0].url(), "https://127.0.0.1:5700/send_private_msg");
  EXPECT_EQ(sent.requests[2].url(), "https://127.0.0.1:5700/send_group_msg");
  EXPECT_EQ(mt::headers_of(sent.requests[0]), (Headers{{"User-Agent", "Tidewing"},
                                                       {"Content-Type", "application/json"},
                                                       {"Authorization", "Bearer tk"}}));
  // Users before groups, each in the byte order of the target texts ("30003" < "@10001").
  EXPECT_EQ(
      sent.requests[0].json(),
      (json{{"message", {{{"data", {{"text", "hi"}}}, {"type", "text"}}}}, {"user_id", 30003}}));
  EXPECT_EQ(sent.requests[3].json(),
            (json{{"message", {{{"data", {{"file", "base64://UA=="}}}, {"type", "image"}}}},
                  {"user_id", 30003}}));
  EXPECT_EQ(
      sent.requests[6].json()["message"][0],
      (json{{"data", {{"file", "base64://RA=="}, {"name", "report.pdf"}}}, {"type", "file"}}));
  EXPECT_EQ(labels(sent),
            (std::vector<std::string>{"@:30003", "@:10001", "#:20002", "@:30003", "@:10001",
                                      "#:20002", "@:30003", "@:10001", "#:20002"}));
  const auto built = mt::construct("onebot://127.0.0.1/1/x1");
  EXPECT_EQ(built.warnings, (std::vector<std::string>{"dropped invalid OneBot target"}));
  EXPECT_EQ(mt::construct("onebot://u@127.0.0.1/1").as<sv::OneBot>().base, "http://127.0.0.1");
  EXPECT_NE(mt::send_text("onebot://127.0.0.1/x")
                .first_error_text()
                .find("there are no OneBot targets to notify"),
            std::string::npos);
}

TEST(OneBot, FailedTargetSkipsItsAttachments) {
  const auto file = tw::attachment_from_parts("", "text/plain", "T");
  const auto sent =
      mt::send("onebot://127.0.0.1/1/2", mt::with_attachments("hi", {file, file}),
               [](tw::test::NotifyHarness& h) {
                 h.platform->respond(200, R"({"retcode":100,"wording":"not friends"})");
               });
  // User 1's text fails; its two attachments are skipped, user 2 gets everything.
  ASSERT_EQ(sent.requests.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(sent.requests[i].json()["user_id"], 2);
  EXPECT_EQ(sent.requests[2].json()["message"][0]["data"]["name"], "attachment.dat");
  EXPECT_NE(
      sent.first_error_text().find("service error: OneBot action failed: retcode=100, not friends"),
      std::string::npos)
      << sent.first_error_text();
  const auto only_files = mt::send("onebot://127.0.0.1/1", mt::with_attachments("", {file}));
  EXPECT_EQ(only_files.requests.size(), 1u);
  EXPECT_EQ(only_files.requests.at(0).json()["message"][0]["type"], "file");
}

TEST(OneBot, Replies) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"retcode":0})", ""},
      {R"({"retcode":1})", ""},
      {R"({"retcode":true})", ""},
      {"[1]", ""},
      {R"({"status":"failed","retcode":0,"message":"m"})",
       "service error: OneBot action failed: retcode=0, m"},
      {R"({"retcode":"0"})", "service error: OneBot action failed: retcode=\"0\", "},
      {R"({"status":"failed","wording":5,"message":"m"})",
       "service error: OneBot action failed: retcode=null, "},
  };
  for (const auto& [body, error] : cases) {
    const auto sent =
        mt::send_text("onebot://127.0.0.1/1", "x", "",
                      [&](tw::test::NotifyHarness& h) { h.platform->respond(200, body); });
    EXPECT_EQ(sent.first_error_text(), error) << body;
  }
}

// ---- Session Open Group Server ----

constexpr std::string_view kServerKey =
    "f1c6ac3ac2b3d8e15e5e31d2a3e8a4bfb4a2b3c9c8c0b6a1a0e4d5c6b7a8f9e0";
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

TEST(Sogs, Vectors) {
  // RFC 8032 section 7.1, tests 1 and 2; RFC 7693 appendix A.
  const auto key = tw::Ed25519Key::from_seed(tw::hex_decode(kSeed).value());
  ASSERT_TRUE(key);
  EXPECT_EQ(tw::hex_lower(key->public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(tw::hex_lower(key->sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const auto second = tw::Ed25519Key::from_seed(
      tw::hex_decode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb").value());
  EXPECT_EQ(tw::hex_lower(second->public_key()),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  EXPECT_EQ(tw::hex_lower(tw::blake2b512_digest("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_FALSE(tw::Ed25519Key::from_seed("short"));
}

TEST(Sogs, MessageData) {
  EXPECT_EQ(tw::hex_lower(sv::sogs_message_data("hello")), "0a070a0568656c6c6f80");
  std::string body;
  while (body.size() < 198) body += "hello ";
  body = body.substr(0, 198) + "hi";
  const std::string data = sv::sogs_message_data(body);
  EXPECT_EQ(tw::hex_lower(data.substr(0, 5)), "0acb010ac8");
  // protoc reads the data without its last byte as field 1 holding field 1 with the body.
  const std::string decoded = mt::python_run(
      "import subprocess, sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "out = subprocess.run(['protoc', '--decode_raw'], input=data[:-1], capture_output=True)\n"
      "print(out.stdout.decode(), end='')\n",
      data);
  EXPECT_EQ(decoded, "1 {\n  1: \"" + body + "\"\n}\n");
}

TEST(Sogs, SignedRoomPosts) {
  const std::string url =
      fmt::format("sogs://{}:{}@127.0.0.1:8443/lobby/Lobby/dev", kServerKey, kSeed);
  const auto sent = mt::send_text(url, "hello rooms");
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  ASSERT_EQ(sent.requests.size(), 2u);
  EXPECT_EQ(urls(sent.requests),
            (std::vector<std::string>{"https://127.0.0.1:8443/room/dev/message",
                                      "https://127.0.0.1:8443/room/lobby/message"}));
  EXPECT_EQ(labels(sent), (std::vector<std::string>{"dev", "lobby"}));
  EXPECT_EQ(sent.requests[0].body(), sent.requests[1].body());
  EXPECT_NE(sent.requests[0].header("X-SOGS-Nonce"), sent.requests[1].header("X-SOGS-Nonce"));
  for (const auto& r : sent.requests) {
    const auto headers = mt::headers_of(r);
    ASSERT_EQ(headers.size(), 6u);
    EXPECT_EQ(headers[1],
              (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(headers[2].first, "X-SOGS-Pubkey");
    EXPECT_EQ(headers[2].second.size(), 66u);
    EXPECT_TRUE(headers[2].second.starts_with("00"));
    EXPECT_EQ(headers[4].second, std::to_string(tw::test::FakeEnv::kStartSeconds));
    // PyNaCl checks both signatures with the key the request names.
    const json input = {{"body", r.body()},
                        {"path", r.url().substr(r.url().find("/room/"))},
                        {"server", kServerKey},
                        {"pubkey", headers[2].second},
                        {"nonce", headers[3].second},
                        {"timestamp", headers[4].second},
                        {"signature", headers[5].second}};
    const std::string verdict = mt::python_run(
        "import base64, hashlib, json, sys\n"
        "import nacl.signing\n"
        "r = json.load(open(sys.argv[1]))\n"
        "key = nacl.signing.VerifyKey(bytes.fromhex(r['pubkey'][2:]))\n"
        "body = json.loads(r['body'])\n"
        "data = base64.b64decode(body['data'])\n"
        "key.verify(data, base64.b64decode(body['signature']))\n"
        "text = (bytes.fromhex(r['server']) + base64.b64decode(r['nonce']) + "
        "r['timestamp'].encode()\n"
        "        + b'POST' + r['path'].encode() + hashlib.blake2b(r['body'].encode()).digest())\n"
        "key.verify(text, base64.b64decode(r['signature']))\n"
        "print('ok' if data == b'\\x0a\\x0d\\x0a\\x0bhello rooms\\x80' else 'data', end='')\n",
        input.dump());
    EXPECT_EQ(verdict, "ok") << r.url();
  }
}

TEST(Sogs, ConstructorAndReplies) {
  const std::string key(kServerKey);
  const std::string seed(kSeed);
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"sogs://" + key.substr(1) + ":" + seed + "@127.0.0.1/r",
       "the SOGS public_key must be exactly 64 hex characters"},
      {"sogs://" + key + "ab:" + seed + "@127.0.0.1/r",
       "the SOGS public_key must be exactly 64 hex characters"},
      {"sogs://" + key + ":" + seed.substr(2) + "@127.0.0.1/r",
       "the SOGS bot seed must be exactly 64 hex characters"},
      {"sogs://" + key + ":" + seed + "@127.0.0.1/Lobby",
       "at least one valid SOGS room token must be specified"},
      {"sogs://x:y@127.0.0.1/r?public_key=%20" + tw::utf8::to_ascii_upper(key) + "%20&seed=" + seed,
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mt::construct(c.url).message(), c.message) << c.url;
  const std::pair<std::string, std::string> bases[] = {{"session", "http://127.0.0.1"},
                                                       {"sessions", "https://127.0.0.1"},
                                                       {"sogs", "https://127.0.0.1"}};
  for (const auto& [schema, base] : bases)
    EXPECT_EQ(mt::construct(schema + "://" + key + ":" + seed + "@127.0.0.1/r").as<sv::Sogs>().base,
              base);
  EXPECT_EQ(mt::construct("sogs://" + key + ":" + seed + "@127.0.0.1:443/r").as<sv::Sogs>().base,
            "https://127.0.0.1");
  EXPECT_EQ(mt::construct("sogs://" + key + ":" + seed + "@127.0.0.1/r").as<sv::Sogs>().debug(),
            "Sogs { base: \"https://127.0.0.1\", seed: \"***\", rooms: [\"r\"] }");

  const std::pair<tw::HttpResponse, std::string> replies[] = {
      {tw::test::http_response(201), ""},
      {tw::test::http_response(403, "no"), "HTTP 403: no"},
      {tw::test::http_response(200, std::string(40000, 'x')),
       "service error: SOGS response exceeds the size limit"},
  };
  for (const auto& [reply, error] : replies) {
    const auto sent =
        mt::send_text("sogs://" + key + ":" + seed + "@127.0.0.1/r", "x", "",
                      [&](tw::test::NotifyHarness& h) { h.platform->respond(reply); });
    EXPECT_EQ(sent.first_error_text(), error);
  }
}

}  // namespace

}  // namespace chained_test
