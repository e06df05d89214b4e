// The XML webhook: the envelope byte for byte, its well-formedness as two XML parsers see it,
// the element renaming of the ":" list, and the request frame.
#include "services/webhook/xml.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/attachment.hpp"
#include "support/notify_harness.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"
#include "support/send.hpp"

namespace xml_test {

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

using tw::test::send;
using tw::test::Sent;

std::string document_of(std::string_view url, std::string body, std::string title) {
  const auto sent = send(url, tw::test::text_notification(std::move(body), std::move(title)));
  EXPECT_EQ(sent.requests.size(), 1u) << url;
  return sent.requests.empty() ? std::string() : sent.requests[0].body();
}

std::string envelope(std::string_view core, std::string_view attachments) {
  return std::string(
             "<?xml version='1.0' encoding='utf-8'?>\n"
             "<soapenv:Envelope\n"
             "    xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
             "    <soapenv:Body>\n"
             "        <Notification>\n"
             "            ") +
         std::string(core) + "\n            " + std::string(attachments) +
         "\n"
         "       </Notification>\n"
         "    </soapenv:Body>\n"
         "</soapenv:Envelope>";
}

TEST(Xml, EnvelopeByteForByte) {
  EXPECT_EQ(document_of("xml://127.0.0.1/hook", "a < b & \"c\"\nd", "T'1"),
            envelope("<Version>1.1</Version><Subject>T&apos;1</Subject>"
                     "<Message>a &lt; b &amp; &quot;c&quot;\nd</Message>"
                     "<MessageType>info</MessageType>",
                     ""));
  tw::Notification n = tw::test::text_notification("b", "t");
  n.attachments.push_back(tw::attachment_from_parts("r<1>.txt", "text/plain", std::string("hi")));
  n.attachments.push_back(
      tw::attachment_from_parts("", "application/octet-stream", std::string("\x01\x02")));
  const auto sent = send("xml://127.0.0.1/hook", n);
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(
      sent.requests[0].body(),
      envelope("<Version>1.1</Version><Subject>t</Subject><Message>b</Message>"
               "<MessageType>info</MessageType>",
               "<Attachments format=\"base64\">"
               "<Attachment filename=\"r&lt;1&gt;.txt\" mimetype=\"text/plain\">aGk=</Attachment>"
               "<Attachment filename=\"file002.dat\" "
               "mimetype=\"application/octet-stream\">AQI=</Attachment>"
               "</Attachments>"));
}

TEST(Xml, DocumentsParseAsXml) {
  NEED_PEER("xmllint");
  tw::test::TempDir dir;
  const std::string doc =
      document_of("xml://127.0.0.1/hook?:Subject=a%20b&:my.key=1&:Subject=x%3E%3Cy",
                  "<b>bold</b> & more", "Title \"quoted\"");
  tw::test::write_file(dir.file("doc.xml"), doc);
  tw::test::run({"xmllint", "--noout", dir.file("doc.xml")});
  const std::string parsed = tw::test::run({tw::test::kPython, "-c",
                                            "import sys, xml.etree.ElementTree as E\n"
                                            "n = E.parse(sys.argv[1]).getroot()[0][0]\n"
                                            "print('|'.join(f'{c.tag}={c.text}' for c in n))",
                                            dir.file("doc.xml")});
  EXPECT_EQ(parsed,
            "Version=1.1|xy=Title \"quoted\"|Message=<b>bold</b> & more|"
            "MessageType=info|mykey=1\n");
}

TEST(Xml, PayloadRenamesAndAddsElements) {
  struct Case {
    std::string query;
    std::string core;
    std::size_t warnings = 0;
  } cases[] = {
      {"?:Subject=Title",
       "<Version>1.1</Version><Title>T</Title><Message>B</Message><MessageType>info</MessageType>"},
      {"?:subject=x",
       "<Version>1.1</Version><Subject>T</Subject><Message>B</Message><MessageType>info</"
       "MessageType><subject>x</subject>"},
      {"?:Subject=", "<Version>1.1</Version><Message>B</Message><MessageType>info</MessageType>"},
      {"?:my.key=1",
       "<Version>1.1</Version><Subject>T</Subject><Message>B</Message><MessageType>info</"
       "MessageType><mykey>1</mykey>"},
      {"?:...=1",
       "<Version>1.1</Version><Subject>T</Subject><Message>B</Message><MessageType>info</"
       "MessageType>",
       1},
      // A new name for a standard element is filtered like any other element name.
      {"?:Subject=a%20b",
       "<Version>1.1</Version><ab>T</ab><Message>B</Message><MessageType>info</MessageType>"},
      {"?:Subject=..",
       "<Version>1.1</Version><Subject>T</Subject><Message>B</Message><MessageType>info</"
       "MessageType>",
       1},
      {"?:Version=&:MessageType=Kind&:extra=%3C%26%3E",
       "<Subject>T</Subject><Message>B</Message><Kind>info</Kind><extra>&lt;&amp;&gt;</extra>"},
  };
  for (const auto& c : cases) {
    const auto sent = send("xml://127.0.0.1/hook" + c.query, tw::test::text_notification("B", "T"));
    ASSERT_EQ(sent.requests.size(), 1u) << c.query;
    EXPECT_EQ(sent.requests[0].body(), envelope(c.core, "")) << c.query;
    EXPECT_EQ(sent.warnings.size(), c.warnings) << c.query;
  }
  EXPECT_EQ(send("xml://127.0.0.1/hook?:...=1", tw::test::text_notification("B", "T")).warnings,
            (std::vector<std::string>{"XML: ignoring invalid element name ..."}));
  EXPECT_EQ(sv::xml_element_name("a.b-c_d e/é9"), "ab-c_de9");
}

TEST(Xml, RequestFrame) {
  const auto sent = send("xmls://u:p@127.0.0.1:8443/in?+X-Token=t&-q=1&method=put",
                         tw::test::text_notification("B", "T"));
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Put);
  EXPECT_EQ(r.url(), "https://127.0.0.1:8443/in");  // the "-" list is not sent
  EXPECT_EQ(r.header("Content-Type"), "application/xml");
  EXPECT_EQ(r.header("User-Agent"), "Tidewing");
  EXPECT_EQ(r.header("X-Token"), "t");
  EXPECT_EQ(r.header("Authorization"), "Basic " + tw::base64_encode("u:p"));
  EXPECT_TRUE(sent.results.at(0).delivered());
}

}  // namespace

}  // namespace xml_test
