// Bellcry API: the notify URL built from the service URL, the form, JSON and multipart
// bodies, and the headers that carry the call chain to the next server.
#include "services/webhook/bellcryapi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/regex.hpp"
#include "core/attachment.hpp"
#include "http/multipart.hpp"
#include "webhook_support.hpp"

namespace bellcryapi_test {

namespace {

namespace tw = tidewing;
namespace sv = tidewing::services;
using nlohmann::json;
using webhook_test::note;
using webhook_test::send;
using webhook_test::url_error;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// By default the token travels in X-Bellcry-Config-ID and the path ends at /notify. Version 1,
// spelled version= or v=, puts the token in the path instead and sends no such header. When to= or
// token= supplies the token, the whole URL path is kept as prefix, so /base/p%20q/ becomes
// /base/p%20q/notify with its escape intact.
TEST(BellcryApi, NotifyUrlAndVersionHeaders) {
  struct Case {
    std::string url;
    std::string endpoint;
    // An empty optional demands that the header be absent, because the comparison is against the
    // optional that r.header returns.
    std::optional<std::string> config_id;
  } cases[] = {
      {"bellcrys://127.0.0.1/abc", "https://127.0.0.1/notify", "abc"},
      {"bellcrys://127.0.0.1/abc?version=1", "https://127.0.0.1/notify/abc", std::nullopt},
      {"bellcry://127.0.0.1:8000/api/sub/abc?v=1", "http://127.0.0.1:8000/api/sub/notify/abc",
       std::nullopt},
      {"bellcry://127.0.0.1?to=abc", "http://127.0.0.1/notify", "abc"},
      {"bellcry://127.0.0.1/base/p%20q/?token=T_1-x", "http://127.0.0.1/base/p%20q/notify",
       "T_1-x"},
  };
  for (const auto& c : cases) {
    const auto sent = send(c.url, note("B", "T"));
    EXPECT_TRUE(sent.delivered()) << c.url << ": " << sent.errors("; ");
    // Must be an ASSERT, since requests[0] is read next; a failure ends the test and leaves the
    // later rows unchecked.
    ASSERT_EQ(sent.requests.size(), 1u) << c.url;
    const auto& r = sent.requests[0];
    EXPECT_EQ(r.method(), tw::HttpMethod::Post);
    EXPECT_EQ(r.url(), c.endpoint) << c.url;
    EXPECT_EQ(r.header("X-Bellcry-Config-ID"), c.config_id) << c.url;
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Tidewing");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // Pairs is a vector, so the order of the fields is checked too, and a stray format or tag
    // field would fail here.
    EXPECT_EQ(r.form(), (Pairs{{"title", "T"}, {"body", "B"}, {"type", "info"}})) << c.url;
    EXPECT_FALSE(r.header("Authorization"));
  }
  // The rows cover a token one character too long, one with a dot, a missing token, and unknown
  // method and version values. Each message must match in full.
  const std::pair<std::string, std::string> refused[] = {
      {"bellcry://127.0.0.1/" + std::string(129, 'a'),
       "Bellcry API: the Bellcry API token specified is invalid"},
      {"bellcry://127.0.0.1/a.b", "Bellcry API: the Bellcry API token specified is invalid"},
      {"bellcry://127.0.0.1", "Bellcry API: the Bellcry API token specified is invalid"},
      {"bellcry://127.0.0.1/abc?method=xml", "Bellcry API: the method specified is invalid"},
      {"bellcry://127.0.0.1/abc?version=3",
       "Bellcry API: the Bellcry API version specified is invalid"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(url_error(url), error) << url;
  // The accepting side of the length limit: 128 characters pass where 129 were refused above. The
  // upper-case JSON shows that the method name is matched without regard to case.
  EXPECT_EQ(url_error("bellcry://127.0.0.1/" + std::string(128, 'a') + "?method=JSON"), "");
}

TEST(BellcryApi, BodiesTagsAndFormat) {
  tw::Notification n = note("the body", "the title", tw::NotifyType::Failure);
  n.input_format = tw::BodyFormat::Markdown;
  // The tags decode to "b, a b". Commas and blanks both separate, the second b is dropped and the
  // rest is sorted, which leaves a and b. No format= is given, so the format in the body comes
  // from the notification's own input_format.
  const auto json_sent = send("bellcry://127.0.0.1/api/sub/abc?method=json&tags=b,%20a%20b", n);
  ASSERT_EQ(json_sent.requests.size(), 1u);
  const auto& r = json_sent.requests[0];
  EXPECT_EQ(r.url(), "http://127.0.0.1/api/sub/notify");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // JSON objects compare without regard to key order, so this checks the keys and values only; the
  // order inside the tag array does count.
  EXPECT_EQ(r.json(), (json{{"title", "the title"},
                            {"body", "the body"},
                            {"type", "failure"},
                            {"format", "markdown"},
                            {"tag", {"a", "b"}}}));

  const auto form_sent =
      send("bellcry://127.0.0.1/abc?tags=b,%20a%20b&format=html", note("B", "T"));
  ASSERT_EQ(form_sent.requests.size(), 1u);
  // A form has no arrays, so each tag becomes a tag field of its own after the others. Here the
  // format comes from the URL, as the notification sets none.
  EXPECT_EQ(form_sent.requests[0].form(), (Pairs{{"title", "T"},
                                                 {"body", "B"},
                                                 {"type", "info"},
                                                 {"format", "html"},
                                                 {"tag", "a"},
                                                 {"tag", "b"}}));

  tw::Notification files = note("B", "T");
  files.attachments.push_back(tw::attachment_from_parts("a.txt", "text/plain", "x"));
  // The empty name makes the sender invent one from the position: the second attachment becomes
  // file002.dat, whatever its MIME type.
  files.attachments.push_back(tw::attachment_from_parts("", "image/png", "y"));
  // Still the default form method: it is the attachments that turn the body into multipart.
  const auto multipart = send("bellcry://127.0.0.1/abc?tags=t", files);
  ASSERT_EQ(multipart.requests.size(), 1u);
  // The boundary is in this header, so the body can't be split into parts without it.
  const std::string content_type = multipart.requests[0].header("Content-Type").value_or("");
  const std::string body = multipart.requests[0].body();
  const auto parts = tw::parse_multipart(content_type, body);
  // Title, body, type and one tag, then the two files.
  ASSERT_EQ(parts.size(), 6u) << content_type;
  std::vector<std::string> names;
  for (const auto& part : parts)
    names.push_back(part.name.value_or("") + "=" + part.filename.value_or("-"));
  EXPECT_EQ(names, (std::vector<std::string>{"title=-", "body=-", "type=-", "tag=-", "file01=a.txt",
                                             "file02=file002.dat"}));
  EXPECT_EQ(parts[5].content_type, "image/png");
  EXPECT_EQ(parts[5].data, "y");

  // With method=json the same files travel inside the object instead of as parts. Neither the URL
  // nor the notification sets a format or tags here, so both keys must be missing rather than
  // empty.
  const auto json_files = send("bellcry://127.0.0.1/abc?method=json", files);
  ASSERT_EQ(json_files.requests.size(), 1u);
  const json sent_json = json_files.requests[0].json();
  EXPECT_FALSE(sent_json.contains("format"));
  EXPECT_FALSE(sent_json.contains("tag"));
  // The contents are base64 of a single byte each: "x" gives eA== and "y" gives eQ==.
  EXPECT_EQ(sent_json["attachments"],
            (json{{{"filename", "a.txt"}, {"base64", "eA=="}, {"mimetype", "text/plain"}},
                  {{"filename", "file002.dat"}, {"base64", "eQ=="}, {"mimetype", "image/png"}}}));
}

TEST(BellcryApi, CallChainAuthAndHeaders) {
  // One harness is kept for the whole test, because the id must be compared across several runs of
  // the same target.
  tw::test::NotifyHarness h;
  // A "+" entry adds a request header. X-Extra must arrive as given, while the forged X-Bellcry-ID
  // must lose to the id the sender sets itself.
  h.add("bellcry://127.0.0.1/abc?+X-Bellcry-ID=forged&+X-Extra=1");
  ASSERT_TRUE(h.run(note("B")).at(0).delivered());
  ASSERT_TRUE(h.run(note("B")).at(0).delivered());
  // A reference, not a copy: the third run below adds to this same list, and r.size() has to see
  // it.
  const auto& r = h.platform->requests;
  ASSERT_EQ(r.size(), 2u);
  const std::string uid = r[0].header("X-Bellcry-ID").value_or("");
  // Checks only the shape of a lower-case UUID, 8-4-4-4-12 hex digits, since the value isn't known
  // in advance.
  EXPECT_TRUE(tw::Regex::fixed("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                  .full_match(uid))
      << uid;
  EXPECT_EQ(r[1].header("X-Bellcry-ID"), uid);  // the same target keeps its id
  EXPECT_EQ(r[0].header("X-Bellcry-Recursion-Count"), "1");
  EXPECT_EQ(r[0].header("X-Extra"), "1");

  // Changing the asset after the target was added still affects the next run. Its id replaces the
  // target's own, and the count sent is one more than recursion, so 2 goes out as 3; this is how a
  // chain of servers carries on counting.
  h.notifier.asset.bellcry_id = "chain-7";
  h.notifier.asset.recursion = 2;
  ASSERT_TRUE(h.run(note("B")).at(0).delivered());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].header("X-Bellcry-ID"), "chain-7");
  EXPECT_EQ(r[2].header("X-Bellcry-Recursion-Count"), "3");

  // User and password are percent-decoded before encoding, so us%40r becomes us@r. The colon stays
  // when either side is missing: "us@r:" has no password and ":p:w" no user.
  for (const auto& [url, credentials] : {std::pair{"bellcry://us%40r@127.0.0.1/abc", "us@r:"},
                                         std::pair{"bellcry://:p%3Aw@127.0.0.1/abc", ":p:w"},
                                         std::pair{"bellcry://u:p@127.0.0.1/abc", "u:p"}}) {
    const auto sent = send(url, note("B"));
    ASSERT_EQ(sent.requests.size(), 1u) << url;
    EXPECT_EQ(sent.requests[0].header("Authorization"), "Basic " + tw::base64_encode(credentials))
        << url;
  }
  // A 2xx status isn't enough for success: 202 counts as a failed delivery.
  const auto refused = send("bellcry://127.0.0.1/abc", note("B"),
                            [](tw::test::RecordingPlatform& p) { p.respond(202); });
  EXPECT_FALSE(refused.delivered());
}

TEST(BellcryApi, NativeUrl) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://127.0.0.1/notify/abc/", "bellcrys://127.0.0.1/abc/?version=1"},
      {"http://host.example:8000/base/path/notify/T_1?tags=x",
       "bellcry://host.example:8000/base/path/T_1/?tags=x&version=1"},
      {"http://host/notify/abc?v=2", "bellcry://host/abc/?v=2"},
      {"http://host/other/abc", std::nullopt},
      {"http://host/notify/" + std::string(33, 'a'), std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(sv::parse_bellcryapi_native_url(text), expected) << text;

  // The full circle: the pasted address is converted to version 1, which posts back to the same
  // address, port included, with the token in the path and not in the header.
  const auto sent = send("https://127.0.0.1:8443/notify/abc", note("B"));
  ASSERT_EQ(sent.requests.size(), 1u) << sent.errors("; ");
  EXPECT_EQ(sent.requests[0].url(), "https://127.0.0.1:8443/notify/abc");
  EXPECT_FALSE(sent.requests[0].header("X-Bellcry-Config-ID"));
}

}  // namespace

}  // namespace bellcryapi_test
