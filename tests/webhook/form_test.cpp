// The Form webhook: the field list, the part names of attach-as, GET with everything in the
// query, multipart bodies read back by Python's email parser and URL-encoded ones by parse_qsl.
#include "services/webhook/form.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "http/multipart.hpp"
#include "support/notify_harness.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"
#include "support/send.hpp"

namespace form_test {

namespace tw = tidewing;

namespace {

using tw::test::send;
using tw::test::Sent;

// Only the first attachment has a name; the others are left unnamed to bring out the default
// filename. The contents are one letter each, counted up from x, so a file can be told by its
// data: index 1 holds "y".
tw::Notification with_attachments(std::size_t count) {
  tw::Notification n = tw::test::text_notification("B", "T");
  for (std::size_t i = 0; i < count; ++i)
    n.attachments.push_back(tw::attachment_from_parts(i == 0 ? "a.txt" : "", "text/plain",
                                                      std::string(1, char('x' + i))));
  return n;
}

// Gives the error text for a refused URL and an empty string for an accepted one. Nothing is sent,
// and the harness is new for each call.
std::string url_error(std::string_view url) {
  tw::test::NotifyHarness h;
  auto added = tw::add_target_url(h.notifier, url);
  return added ? std::string() : added.error().display();
}

// The star in attach-as is replaced by the file's two-digit number, so pic* gives pic01 and pic02.
// Without a star both files share the name as it stands, and without attach-as the name is file01
// and so on. The dot in img*.png doesn't survive: the result is img01png.
TEST(Form, PartNamesOfAttachAs) {
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"file01", "file02"}},
      {"?attach-as=file", {"file", "file"}},
      {"?attach-as=img*.png", {"img01png", "img02png"}},
      {"?attach-as=*x", {"01x", "02x"}},
      {"?attach-as=pic*", {"pic01", "pic02"}},
  };
  for (const auto& c : cases) {
    const auto sent = send("form://127.0.0.1/in" + c.query, with_attachments(2));
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    const auto& r = sent.requests[0];
    const std::string content_type = r.header("Content-Type").value_or("");
    ASSERT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
    const std::string body = r.body();
    const auto parts = tw::parse_multipart(content_type, body);
    ASSERT_EQ(parts.size(), 6u) << c.query;  // four fields, two files
    std::vector<std::string> names;
    // The fields come before the files, so the files are at indexes 4 and 5.
    for (std::size_t i = 4; i < 6; ++i) names.push_back(parts[i].name.value_or(""));
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(parts[4].filename, "a.txt");
    // attach-as changes the part name only; the filename stays the attachment's own or the
    // numbered default.
    EXPECT_EQ(parts[5].filename, "file002.dat");
    EXPECT_EQ(parts[4].content_type, "text/plain");
    EXPECT_EQ(parts[5].data, "y");
  }
  EXPECT_EQ(url_error("form://127.0.0.1/in?attach-as=/"), "Form: invalid attach-as /");
}

// A ":" entry works on the fields: ":title=subject" renames title, ":version=" with an empty value
// drops version, and ":extra=1", which matches no field, is added at the end. A "-" entry goes to
// the URL's query, even for a POST.
TEST(Form, FieldsInTheBodyOrTheQuery) {
  const auto posted = send("form://127.0.0.1/in?:title=subject&:version=&:extra=1&-q=2",
                           tw::test::text_notification("the body", "the title"));
  ASSERT_EQ(posted.requests.size(), 1u);
  const auto& r = posted.requests[0];
  EXPECT_EQ(r.url(), "http://127.0.0.1/in?q=2");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  // keep_blank_values matters here: without it parse_qsl would skip an empty version field, and
  // the test couldn't tell it from a dropped one.
  const std::string parsed =
      tw::test::run({tw::test::kPython, "-c",
                     "import sys, urllib.parse\n"
                     "print(urllib.parse.parse_qsl(sys.argv[1], keep_blank_values=True))",
                     r.body()});
  // This is Python's printed form of a list of pairs, so field order is compared as well.
  EXPECT_EQ(
      parsed,
      "[('subject', 'the title'), ('message', 'the body'), ('type', 'info'), ('extra', '1')]\n");

  // GET: fields and params in the query, no body, the attachments left out.
  const auto got = send("form://127.0.0.1/in?method=GET&-q=2", with_attachments(1));
  ASSERT_EQ(got.requests.size(), 1u);
  // The message fields come first and the "-" parameter last.
  EXPECT_EQ(got.requests[0].url(),
            "http://127.0.0.1/in?version=1.0&title=T&message=B&type=info&q=2");
  EXPECT_TRUE(got.requests[0].body().empty());
  // Leaving out the attachment doesn't count as a failure.
  EXPECT_TRUE(got.results.at(0).delivered());
}

TEST(Form, MultipartReadByPythonsEmailParser) {
  NEED_PEER(tw::test::kPython);
  const auto sent = send("forms://u:p@127.0.0.1/in", with_attachments(2));
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  // The credentials must not stay in the request URL; they move to the Authorization header.
  EXPECT_EQ(r.url(), "https://127.0.0.1/in");
  EXPECT_EQ(r.header("Authorization"), "Basic " + tw::base64_encode("u:p"));
  tw::test::TempDir dir;
  // The email parser expects a whole message, so the Content-Type header, which holds the
  // boundary, and a blank line are put in front of the body.
  tw::test::write_file(dir.file("body"), "Content-Type: " + r.header("Content-Type").value_or("") +
                                             "\r\n\r\n" + r.body());
  // Prints the part name, filename and decoded content of each part; None marks a field, which has
  // no filename.
  const std::string parsed = tw::test::run(
      {tw::test::kPython, "-c",
       "import sys, email\n"
       "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
       "for p in m.get_payload():\n"
       "    print(p.get_param('name', header='content-disposition'), p.get_filename(),"
       " p.get_payload(decode=True).decode())",
       dir.file("body")});
  EXPECT_EQ(parsed,
            "version None 1.0\ntitle None T\nmessage None B\ntype None info\n"
            "file01 a.txt x\nfile02 file002.dat y\n");
}

}  // namespace

}  // namespace form_test
