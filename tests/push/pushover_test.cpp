// Pushover: target sets, priorities, the HTML subset, images, and the sealed text fields,
// which openssl and gzip (not our code) must undo.
#include "services/push/pushover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "http/multipart.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace pushover_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
using push_test::send_text;
using Form = std::vector<std::pair<std::string, std::string>>;

namespace {

// The user key stands before "@" and the application token is the host.
constexpr std::string_view kBase = "pover://ukey@atoken";
// 64 hex digits make the 32 bytes of an AES-256 key.
const std::string kKey(64, 'a');

// Returns the first match, or nothing if the field is absent, so the tests can tell a missing
// field from an empty one, as with `device` and `title` below.
std::optional<std::string> value(const Form& form, const std::string& key) {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return std::nullopt;
}

TEST(Pushover, TargetSets) {
  {
    const auto sent = send_text(kBase);
    ASSERT_EQ(sent.requests.size(), 1u);
    const auto& r = sent.requests[0];
    EXPECT_EQ(r.url(), "https://api.pushover.net/1/messages.json");
    EXPECT_EQ(r.header("Authorization"), "Basic " + tw::base64_encode("atoken:"));
    // Form is a list of pairs, so the order of the fields and any repeated name count in this
    // comparison. The token is in the form as well as in the header.
    EXPECT_EQ(push_test::python_form(r.body()), (Form{{"token", "atoken"},
                                                      {"priority", "0"},
                                                      {"title", "T"},
                                                      {"message", "B"},
                                                      {"sound", "pushover"},
                                                      {"user", "ukey"},
                                                      {"device", "ALL_DEVICES"}}));
    EXPECT_EQ(sent.labels(), std::vector<std::string>{"account"});
  }
  {
    // "#" before the query is a group, as is "%23"; an over-long or dotted name is dropped.
    tw::test::NotifyHarness h;
    // Devices are gathered into one request for the account, while each group gets a request of
    // its own. The 26 x's and `a.b` are the two names to be dropped.
    h.add("pover://ukey@atoken/phone/#grpA/%23grpB/tablet/" + std::string(26, 'x') + "/a.b");
    const auto results = h.run_text("B", "T");
    ASSERT_EQ(h.platform->requests.size(), 3u);
    const auto first = h.platform->requests[0].form();
    EXPECT_EQ(value(first, "device"), "phone,tablet");
    EXPECT_EQ(value(first, "user"), "ukey");
    EXPECT_EQ(value(h.platform->requests[1].form(), "user"), "grpA");
    EXPECT_EQ(value(h.platform->requests[2].form(), "user"), "grpB");
    // Devices belong to the user, so a group request must not name any.
    EXPECT_FALSE(value(h.platform->requests[2].form(), "device"));
    std::vector<std::string> got;
    // An outcome without a label is left out, which makes the list too short and fails the
    // comparison.
    for (const auto& o : results.at(0).last_outcomes)
      if (o.label) got.push_back(*o.label);
    EXPECT_EQ(got, (std::vector<std::string>{"account", "group:grpA", "group:grpB"}));
    const auto warnings = h.warnings_logged();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Pushover: dropped invalid target"), 2);
  }
}

// Words are matched in any case and may be shortened, as `e` shows, and an unknown one gives 0.
// The word `low` means -2, while -1 is reached by number. `retry` and `expire` go out only with
// priority 2, by default as 900 and 3600, and an expire of 0 is valid and must not be taken for a
// missing value.
TEST(Pushover, PriorityAndEmergency) {
  struct Case {
    std::string query;
    std::string priority;
    std::optional<std::string> retry, expire;
  } cases[] = {
      {"priority=High", "1", {}, {}},
      {"priority=x", "0", {}, {}},
      {"priority=low", "-2", {}, {}},
      {"priority=-1", "-1", {}, {}},
      {"priority=Emergency", "2", "900", "3600"},
      {"priority=e&interval=30&expire=0", "2", "30", "0"},
  };
  for (const auto& c : cases) {
    const auto sent = send_text(std::string(kBase) + "?" + c.query);
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    const auto form = sent.requests[0].form();
    EXPECT_EQ(value(form, "priority"), c.priority) << c.query;
    EXPECT_EQ(value(form, "retry"), c.retry) << c.query;
    EXPECT_EQ(value(form, "expire"), c.expire) << c.query;
  }
  // 10801 is one past the highest expire. The last row has neither query nor error: it shows that
  // the base URL itself loads, so the other refusals come from their queries.
  const std::pair<std::string, std::string> refused[] = {
      {"?priority=2&interval=20", "Pushover: the emergency interval must be at least 30 seconds"},
      {"?priority=e&expire=10801",
       "Pushover: expire must reside in the range of 0 to 10800 seconds"},
      {"?key=abc", "Pushover: the encryption key must be exactly 64 hex characters"},
      {"", ""},
  };
  for (const auto& [query, error] : refused)
    EXPECT_EQ(push_test::url_error(std::string(kBase) + query), error) << query;
  // A lone host is read as the token, which leaves the user key missing.
  EXPECT_EQ(push_test::url_error("pover://atoken"),
            "Pushover: an invalid Pushover User Key was specified");
}

TEST(Pushover, HtmlSubsetAndTitleFallback) {
  tw::Notification n = tw::test::text_notification("# Head\n\n**bold** and <script>x</script>", "");
  // Marks the input as Markdown so that it passes through the conversion to HTML and then the
  // reduction to the few tags kept.
  n.input_format = tw::BodyFormat::Markdown;
  const auto sent = push_test::send(std::string(kBase) + "?format=markdown", n);
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto form = sent.requests[0].form();
  EXPECT_EQ(value(form, "html"), "1");
  EXPECT_EQ(value(form, "title"), "Tidewing Notifications");
  const std::string message = value(form, "message").value();
  // A heading has no tag in the subset, so it is turned into bold text.
  EXPECT_NE(message.find("<b>Head</b>"), std::string::npos) << message;
  EXPECT_NE(message.find("<b>bold</b>"), std::string::npos) << message;
  // The search covers an escaped form as well: the script tag must be gone, not just made harmless
  // as visible text.
  EXPECT_EQ(message.find("script"), std::string::npos) << message;
  // Markup that sanitises to nothing falls back to the lines joined with <br>.
  EXPECT_EQ(sv::pushover_dialect_convert("<p></p>\n<div></div>", tw::BodyFormat::Html),
            "<p></p><br><div></div>");
  // No value means that there is nothing to convert and the plain text can be used as it stands.
  EXPECT_EQ(sv::pushover_dialect_convert("plain", tw::BodyFormat::Text), std::nullopt);
}

tw::Notification with_attachments(std::string body, std::vector<tw::Attachment> attachments) {
  tw::Notification n = tw::test::text_notification(std::move(body), "T");
  n.attachments = std::move(attachments);
  return n;
}

TEST(Pushover, Attachments) {
  {
    // Three attachments give three requests, in their order. The message text belongs to the
    // first; the others carry an attachment's name in its place.
    const auto sent = push_test::send(
        kBase,
        with_attachments("", {tw::attachment_from_parts("a.png", "image/png", "PNG1"),
                              tw::attachment_from_parts("doc.pdf", "application/pdf", "%PDF"),
                              tw::attachment_from_parts("b.jpg", "Image/JPEG", "JPG2")}));
    ASSERT_EQ(sent.requests.size(), 3u);
    // An image goes as the multipart part "attachment"; the PDF is not uploaded.
    const auto& first = sent.requests[0];
    const auto parts =
        tw::parse_multipart(*first.header("Content-Type"), first.request.body_view());
    std::map<std::string, std::string> fields;
    std::optional<std::string> file_name, file_bytes;
    // Sorts the parts into the file and the ordinary fields, so that the checks below do not
    // depend on the order of the parts.
    for (const auto& p : parts) {
      if (p.name == "attachment") {
        file_name = p.filename;
        file_bytes = std::string(p.data);
        EXPECT_FALSE(p.content_type);
      } else {
        fields[*p.name] = std::string(p.data);
      }
    }
    EXPECT_EQ(file_name, "a.png");
    EXPECT_EQ(file_bytes, "PNG1");
    EXPECT_EQ(fields["message"], "a.png");  // an empty body takes the first name too
    EXPECT_EQ(fields["title"], "T");
    const auto pdf = sent.requests[1].form();
    EXPECT_EQ(value(pdf, "message"), "doc.pdf");
    // Requests after the first have an empty title and the sound "none", so one notification does
    // not ring once for each attachment.
    EXPECT_EQ(value(pdf, "title"), "");
    EXPECT_EQ(value(pdf, "sound"), "none");
    // `Image/JPEG` is still treated as an image, so the type is compared without regard to case.
    EXPECT_NE(sent.requests[2].header("Content-Type").value_or("").find("multipart/form-data"),
              std::string::npos);
  }
  {
    // 6 << 20 is 6,291,456 bytes, which is over the limit. The size is checked before anything is
    // sent, so the text "x" does not go out alone.
    const auto sent = push_test::send(
        kBase, with_attachments("x", {tw::attachment_from_parts("big.png", "image/png",
                                                                std::string(6 << 20, 'x'))}));
    EXPECT_TRUE(sent.requests.empty());
    EXPECT_EQ(sent.errors(), std::vector<std::string>{
                                 "invalid message: Pushover attachment size exceeds the limit"});
  }
}

TEST(Pushover, ResponseCodes) {
  // Both replies have the body "down". For 401 a fixed text replaces it; for 500 the reply itself
  // is quoted.
  const std::pair<std::uint16_t, std::string> cases[] = {
      {401, "HTTP 401: Unauthorized - Invalid Token."},
      {500, "HTTP 500: down"},
  };
  for (const auto& [status, error] : cases) {
    const auto sent =
        push_test::send(kBase, tw::test::text_notification("x"),
                        [&](tw::test::RecordingPlatform& p) { p.respond(status, "down"); });
    EXPECT_EQ(sent.errors(), std::vector<std::string>{error});
  }
}

// The sealed value taken apart by openssl (MAC and CBC) and gzip, never by our own code.
std::string open_with_tools(const push_test::ScratchDir& dir, const std::string& key_hex,
                            const std::string& sealed_b64) {
  const auto raw = tw::base64_decode(sealed_b64);
  // The layout is a 16-byte IV, the ciphertext and a 32-byte MAC. The minimum of 64 bytes allows
  // for one cipher block, because padding gives even the shortest input a full block.
  EXPECT_TRUE(raw && raw->size() >= 16 + 16 + 32);
  // EXPECT does not end the function, so this return keeps the lines below from reading a value
  // that is not there.
  if (!raw) return {};
  // 48 is the IV and the MAC together; a sealed value of 64 bytes would leave 16 bytes of
  // ciphertext.
  const std::string iv = raw->substr(0, 16), mac = raw->substr(raw->size() - 32),
                    ciphertext = raw->substr(16, raw->size() - 48);
  // The MAC covers the IV as well as the ciphertext, so a change to either would be noticed.
  dir.write("signed", iv + ciphertext);
  dir.write("ct", ciphertext);
  const auto q = push_test::shell_quote;
  // The same key serves for the MAC and, further down, for the decryption. `-binary` gives the raw
  // 32 bytes to compare with the end of the value.
  const auto digest = push_test::shell("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key_hex +
                                       " -binary " + q(dir.file("signed")));
  EXPECT_EQ(digest.out, mac);
  // The steps are joined with "&&", so "ok" is printed only if the padding is right and gzip
  // accepts the checksum and length of the result.
  const auto decrypted =
      push_test::shell("openssl enc -d -aes-256-cbc -K " + key_hex + " -iv " + tw::hex_lower(iv) +
                       " -in " + q(dir.file("ct")) + " -out " + q(dir.file("member.gz")) +
                       " && gzip -t " + q(dir.file("member.gz")) + " && echo ok");
  EXPECT_EQ(decrypted.out, "ok\n");
  return push_test::shell("gzip -dc " + q(dir.file("member.gz"))).out;
}

TEST(Pushover, SealedValuesOpenWithOpensslAndGzip) {
  // Both tools are needed, and on CI their absence is a failure, so the check cannot drop out
  // there unseen.
  if (push_test::shell("openssl version && gzip --version").code != 0) {
    if (tw::test::under_ci()) FAIL() << "openssl or gzip missing";
    GTEST_SKIP() << "openssl or gzip missing";
  }
  push_test::ScratchDir dir;
  // openssl takes the key as hex and the sealing function takes the raw bytes, so both forms are
  // kept.
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string key = tw::hex_decode(key_hex).value();
  // Sixteen characters, one AES block. It is fixed so that each run seals the same values.
  const std::string iv = "0123456789abcdef";
  // A stored deflate block holds at most 65,535 bytes, so the sizes lie on both sides of that
  // limit, with the empty value, a single byte and a much longer value added.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 200000u}) {
    std::string value(size, '\0');
    // Fills the value with varied bytes, zero included. The i / 251 term shifts the pattern so
    // that it does not simply repeat after 256 bytes: at 251 the sum is 1757 + 1 = 1758, which
    // gives 222.
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    const auto sealed = sv::seal_pushover_value(key, iv, value);
    ASSERT_TRUE(sealed) << size;
    EXPECT_EQ(open_with_tools(dir, key_hex, *sealed), value) << size;
  }
}

TEST(Pushover, SealedPlanFields) {
  push_test::ScratchDir dir;
  const std::string url =
      std::string(kBase) + "?key=" + kKey + "&url=https%3A%2F%2Fexample.org&url_title=Site";
  // Neither attachment is an image, so only their names can appear. The first request carries the
  // body, and the second has a name as its message.
  const auto sent = push_test::send(
      url, with_attachments("secret body",
                            {tw::attachment_from_parts("a.txt", "text/plain", "1"),
                             tw::attachment_from_parts("b-name.txt", "text/plain", "2")}));
  ASSERT_EQ(sent.requests.size(), 2u);
  const auto first = sent.requests[0].form();
  EXPECT_EQ(value(first, "encrypted"), "1");
  // The token stays readable even though the text fields are sealed.
  EXPECT_EQ(value(first, "token"), "atoken");
  // Without the tools only the opening of the sealed fields is left out; the checks of the flag,
  // the token and the clear form still run.
  const bool tools = push_test::shell("openssl version && gzip --version").code == 0;
  if (tools) {
    EXPECT_EQ(open_with_tools(dir, kKey, value(first, "message").value()), "secret body");
    EXPECT_EQ(open_with_tools(dir, kKey, value(first, "title").value()), "T");
    EXPECT_EQ(open_with_tools(dir, kKey, value(first, "url").value()), "https://example.org");
    EXPECT_EQ(open_with_tools(dir, kKey, value(first, "url_title").value()), "Site");
    // The name standing in for the body of the second request is sealed as well.
    EXPECT_EQ(open_with_tools(dir, kKey, value(sent.requests[1].form(), "message").value()),
              "b-name.txt");
  }
  // `e2ee=no` overrides the key: the text goes out readable and the `encrypted` flag is absent,
  // not 0.
  const auto clear = send_text(url + "&e2ee=no", "secret body");
  ASSERT_EQ(clear.requests.size(), 1u);
  EXPECT_EQ(value(clear.requests[0].form(), "message"), "secret body");
  EXPECT_FALSE(value(clear.requests[0].form(), "encrypted"));
}

TEST(Pushover, DebugFormAndLogsHideSecrets) {
  const std::string url = "pover://userkeysecret@tokensecret/dev1?key=" + kKey;
  const auto service = push_test::service_of(url);
  ASSERT_TRUE(service);
  // The whole text is compared, so a field added to the debug form fails here until someone has
  // decided whether it must be masked. Device names are shown, while the token, the user key and
  // the encryption key are not.
  EXPECT_EQ(service->debug(),
            "Pushover { token: \"***\", user_key: \"***\", devices: [\"dev1\"], groups: [], "
            "priority: 0, sound: \"pushover\", url: None, url_title: None, emergency: None, "
            "encryption_key: Some(\"***\"), e2ee: true }");
  // The send is made to fail with status 500 so that error texts are among those searched for the
  // three secrets.
  const auto sent = push_test::send(url, tw::test::text_notification("x"),
                                    [](tw::test::RecordingPlatform& p) { p.respond(500); });
  EXPECT_FALSE(sent.delivered());
  EXPECT_EQ(push_test::leaked_secret(push_test::visible_texts(sent),
                                     {"userkeysecret", "tokensecret", kKey}),
            std::nullopt);
}

}  // namespace

}  // namespace pushover_test
