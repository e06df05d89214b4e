// Pushbullet: targets, the note push, and the upload chain (upload request, upload, file
// pushes) with its failures, on the recording platform (the API host is fixed).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "http/multipart.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace pushbullet_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

TEST(Pushbullet, NotePushesAndRecipients) {
  // With no target there is a single push without a recipient member, and the label says that it
  // goes to all devices.
  const auto all = push_test::send_text("pbul://tok", "b", "t");
  ASSERT_EQ(all.requests.size(), 1u);
  EXPECT_EQ(all.requests[0].url(), "https://api.pushbullet.com/v2/pushes");
  // The token is the user name of Basic authentication with an empty password, hence the trailing
  // colon.
  EXPECT_EQ(all.requests[0].header("Authorization"), "Basic " + tw::base64_encode("tok:"));
  EXPECT_EQ(all.requests[0].json(), (json{{"type", "note"}, {"title", "t"}, {"body", "b"}}));
  EXPECT_EQ(all.labels(), std::vector<std::string>{"ALL_DEVICES"});

  // Targets are split at "/" and ";", sorted by bytes and freed of repeats, so `a` is pushed once.
  // "#" sorts before letters, which puts the channels first; a lone "#" is kept as a channel with
  // an empty tag. An address becomes `email`, and a plain name a device.
  const auto sent =
      push_test::send_text("pbul://tok/b/a/a/%23news/x;y/me@example.org/%23", "b", "t");
  std::vector<json> recipients;
  for (const auto& r : sent.requests) {
    // Taking out the members common to all pushes leaves only the recipient, so one comparison
    // covers kind, value and order.
    json body = r.json();
    body.erase("type");
    body.erase("title");
    body.erase("body");
    recipients.push_back(body);
  }
  EXPECT_EQ(recipients, (std::vector<json>{{{"channel_tag", ""}},
                                           {{"channel_tag", "news"}},
                                           {{"device_iden", "a"}},
                                           {{"device_iden", "b"}},
                                           {{"email", "me@example.org"}},
                                           {{"device_iden", "x"}},
                                           {{"device_iden", "y"}}}));
  EXPECT_EQ(push_test::url_error("pbul://%20"),
            "Pushbullet: an invalid PushBullet Access Token was specified");
}

void upload_reply(tw::test::RecordingPlatform& p, const std::string& type,
                  const std::string& name) {
  // Queues the two replies that one attachment uses up, in this order: the answer to the upload
  // request, then an empty 204 for the upload itself. Call it once for each attachment, in the
  // order they are attached.
  p.respond_json(200, {{"file_name", name},
                       {"file_type", type},
                       {"file_url", "https://dl.example/" + name},
                       {"upload_url", "https://up.example/" + name}});
  p.respond(204);
}

TEST(Pushbullet, UploadChain) {
  tw::Notification n = tw::test::text_notification("", "t");
  // Has no name, so the upload request must make one up: file001.dat, from its place in the list.
  n.attachments.push_back(tw::attachment_from_parts("", "image/png", "PNG"));
  n.attachments.push_back(tw::attachment_from_parts("doc.txt", "text/plain", "TXT"));
  // Both uploads finish before the first push. Requests 0 to 3 are the uploads, 4 and 5 go to
  // devA, 6 and 7 to devB.
  const auto sent = push_test::send("pbul://tok/devA/devB", n, [](tw::test::RecordingPlatform& p) {
    upload_reply(p, "image/png", "file001.dat");
    upload_reply(p, "text/plain", "doc.txt");
  });
  // Four upload stages, then two file pushes per target and no note push (empty body).
  ASSERT_EQ(sent.requests.size(), 8u);
  EXPECT_EQ(sent.requests[0].json(),
            (json{{"file_name", "file001.dat"}, {"file_type", "image/png"}}));
  const auto& up = sent.requests[1];
  EXPECT_EQ(up.url(), "https://up.example/file001.dat");
  const auto parts = tw::parse_multipart(*up.header("Content-Type"), up.request.body_view());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "");  // the attachment's own (empty) name
  // The part has no type of its own; the type was already given in the upload request.
  EXPECT_FALSE(parts[0].content_type);
  EXPECT_EQ(std::string(parts[0].data), "PNG");
  {
    // The same body read by Python's email parser.
    push_test::ScratchDir dir;
    // A second reader is used because a mistake shared by our multipart writer and parser would
    // pass the check above. The header and a blank line in front turn the body into a complete
    // message.
    dir.write("body", "Content-Type: " + *up.header("Content-Type") + "\r\n\r\n" + up.body());
    const auto parsed =
        push_test::shell(std::string(tw::test::kPython) +
                         " -c 'import email,sys,json;"
                         "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"));"
                         "p=m.get_payload()[0];"
                         "print(json.dumps([p.get_param(\"name\",header=\"content-disposition\"),"
                         "p.get_param(\"filename\",header=\"content-disposition\"),p.get_payload("
                         "decode=True).decode()]))' " +
                         push_test::shell_quote(dir.file("body")));
    ASSERT_EQ(parsed.code, 0);
    EXPECT_EQ(json::parse(parsed.out), (json{"file", "", "PNG"}));
  }
  // Name, type and file address are taken from the server's answer. `image_url` repeats the
  // address for image types only, which the text file in the next request confirms by lacking it.
  EXPECT_EQ(sent.requests[4].json(), (json{{"type", "file"},
                                           {"file_name", "file001.dat"},
                                           {"file_type", "image/png"},
                                           {"file_url", "https://dl.example/file001.dat"},
                                           {"image_url", "https://dl.example/file001.dat"},
                                           {"device_iden", "devA"}}));
  EXPECT_FALSE(sent.requests[5].json().contains("image_url"));
  EXPECT_EQ(sent.requests[7].json()["device_iden"], "devB");
  EXPECT_TRUE(sent.delivered());

  // One answer has a number as file type, one lacks the upload address, and one offers plain http
  // for it.
  const json bad_answers[] = {
      {{"file_name", "f"},
       {"file_type", 5},
       {"file_url", "u"},
       {"upload_url", "https://up.example/"}},
      {{"file_name", "f"}, {"file_type", "text/plain"}, {"file_url", "u"}},
      {{"file_name", "f"},
       {"file_type", "text/plain"},
       {"file_url", "u"},
       {"upload_url", "http://up.example/"}},
  };
  for (const auto& answer : bad_answers) {
    const auto failed = push_test::send(
        "pbul://tok", n, [&](tw::test::RecordingPlatform& p) { p.respond_json(200, answer); });
    // One request means that the chain stops at once: nothing is uploaded, the second attachment
    // is not tried, and no push goes out that would point at a file that does not exist.
    EXPECT_EQ(failed.requests.size(), 1u) << answer;
    EXPECT_EQ(
        failed.errors(),
        std::vector<std::string>{"service error: Pushbullet: unexpected upload-request response"})
        << answer;
  }
}

}  // namespace

}  // namespace pushbullet_test
