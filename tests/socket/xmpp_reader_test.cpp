// The XMPP stanza reader, element lookups, text escaping and JID splitting.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "error_text.hpp"
#include "services/socket/xmpp/reader.hpp"

namespace xmpp_reader_test {

namespace x = tidewing::services::xmpp;
namespace sr = tidewing::services::xmpp::stanza_read;

namespace {

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.org' version='1.0'>";
// The name of the stream's open root element. Passing it tells the reader that the header has been
// read, so stanzas or the root's end tag come next; std::nullopt means that the header is still
// expected.
const std::optional<std::string> kRoot = "stream:stream";

// A read result in one comparable line.
std::string describe(const x::StanzaRead& read) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, sr::StreamHeader>)
          return "header " + r.element.name + " " + std::to_string(r.consumed);
        else if constexpr (std::is_same_v<T, sr::Stanza>)
          return "stanza " + r.element.name + " " + std::to_string(r.consumed);
        else if constexpr (std::is_same_v<T, sr::StreamEnd>)
          return "end " + std::to_string(r.consumed);
        else if constexpr (std::is_same_v<T, sr::NeedMore>)
          return "more";
        else
          return "failed " + tidewing::test::error_text(r.error);
      },
      read);
}

// Each level takes 7 bytes, 3 for the start tag and 4 for the end tag, so nested(64) is 448 bytes
// long.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

// Besides the whole input, every proper prefix is read from its start until one gives an answer
// other than "more". That first answer has to equal the answer for the whole input, so a fault may
// be reported early but never in different words, and a stanza may not be reported before it is
// complete.
TEST(XmppReader, CasesWholeAndOneByteAtATime) {
  // Consumed counts include whatever was skipped before the construct: 4 blanks and the 11 bytes
  // of <presence/> make 15, and a 10-byte comment, an 8-byte processing instruction and <m/> make
  // 22. The case with 60 letters does have its ";", but too far from the "&" to be accepted as the
  // end of a reference.
  const struct {
    const char* name;
    std::string input;
    std::optional<std::string> root;
    std::string expected;
  } cases[] = {
      {"stream header alone", kHeader, std::nullopt,
       "header stream:stream " + std::to_string(kHeader.size())},
      {"features after the header", "<stream:features><starttls xmlns='x'/></stream:features>",
       kRoot, "stanza stream:features 56"},
      {"reference in a body", "<message><body>a &amp; b</body></message>", kRoot,
       "stanza message 41"},
      {"white space between stanzas", " \r\n\t<presence/>", kRoot, "stanza presence 15"},
      {"word between stanzas", "hello<presence/>", kRoot,
       "failed XMPP: unexpected text at stream level"},
      {"reference at stream level", "&amp;<presence/>", kRoot,
       "failed XMPP: unexpected text at stream level"},
      {"CDATA at stream level", "<![CDATA[x]]>", kRoot,
       "failed XMPP: unexpected text at stream level"},
      {"64 levels", nested(64), kRoot, "stanza a " + std::to_string(nested(64).size())},
      {"65 levels", nested(65), kRoot, "failed XMPP: stanza nested too deeply"},
      {"stream end", "</stream:stream>", kRoot, "end 16"},
      {"stream end with blanks", "\n</stream:stream >", kRoot, "end 18"},
      {"mismatched end tag", "<a><b></a></b>", kRoot,
       "failed XMPP: malformed XML: end tag a does not close b"},
      {"end tag of another root", "</other>", kRoot,
       "failed XMPP: malformed XML: unexpected end tag other"},
      {"document type", "<!DOCTYPE foo [<!ENTITY x 'y'>]><a/>", kRoot,
       "failed XMPP: unexpected markup"},
      {"undefined entity", "<m>&foo;</m>", kRoot, "failed XMPP: malformed XML: &foo;"},
      {"reference without its end", "<m>&" + std::string(60, 'a') + ";</m>", kRoot,
       "failed XMPP: malformed XML: a reference without its \";\""},
      {"self-closing before the header", "<stream:stream/>", std::nullopt,
       "failed XMPP: unexpected markup"},
      {"comment and processing instruction skipped", "<!-- c --><?pi x?><m/>", kRoot,
       "stanza m 22"},
      {"invalid character reference", "<m>&#0;</m>", kRoot,
       "failed XMPP: malformed XML: invalid character reference &#0;"},
      {"unquoted attribute", "<m a=b/>", kRoot,
       "failed XMPP: malformed XML: unquoted value of attribute a"},
      {"less-than in an attribute", "<m a='<'/>", kRoot,
       "failed XMPP: malformed XML: \"<\" in the value of attribute a"},
      {"attribute twice", "<m a='1' a='2'/>", kRoot,
       "failed XMPP: malformed XML: attribute a given twice"},
      {"only part of a stanza", "<message><body>hi", kRoot, "more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = describe(x::read_xmpp_stanza(c.input, c.root));
    EXPECT_EQ(whole, c.expected);
    for (std::size_t n = 1; n < c.input.size(); ++n) {
      const std::string part =
          describe(x::read_xmpp_stanza(std::string_view(c.input).substr(0, n), c.root));
      // Stops at the first definite answer; longer prefixes are not compared. For
      // "hello<presence/>" the text fault may come well before the tag is seen.
      if (part != "more") {
        EXPECT_EQ(part, whole) << "after " << n << " bytes";
        break;
      }
    }
  }
}

// References are decoded in attribute values and in text, but CDATA is taken literally: the
// "&amp;" inside it stays five characters while the one before it becomes "&".
TEST(XmppReader, TreeTextAttributesAndReferences) {
  const std::string input =
      "<message from='a@b/c' x='it&apos;s &lt;&#65;&gt;'>"
      "<body>a &amp; b <![CDATA[<raw>&amp;]]> &#x263A;</body><x:extra xmlns:x='u'/>"
      "</message>";
  auto read = x::read_xmpp_stanza(input, kRoot);
  ASSERT_TRUE(std::holds_alternative<sr::Stanza>(read)) << describe(read);
  const auto& m = std::get<sr::Stanza>(read).element;
  EXPECT_EQ(x::xmpp_attribute(m, "x"), "it's <A>");
  EXPECT_EQ(x::xmpp_attribute(m, "from"), "a@b/c");
  EXPECT_FALSE(x::xmpp_attribute(m, "missing"));
  const auto* body = x::xmpp_child(m, "body");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->text, "a & b <raw>&amp; \u263A");
  // The lookup goes by local name, so "extra" finds x:extra, whose name field keeps its prefix.
  const auto* extra = x::xmpp_child(m, "extra");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->name, "x:extra");
  EXPECT_EQ(x::xmpp_local_name(*extra), "extra");
  // Each element gives its local name, a space and its text, and each child follows after another
  // space. The message has no text of its own, hence the two spaces before "body"; the empty extra
  // leaves the one at the end. Attributes do not appear.
  EXPECT_EQ(x::render_element(m), "message  body a & b <raw>&amp; \u263A extra ");
}

TEST(XmppReader, HeaderThenFeaturesAcrossTwoCalls) {
  const std::string features = "<stream:features><bind xmlns='b'/></stream:features>";
  const std::string buffer = kHeader + features;
  auto first = x::read_xmpp_stanza(buffer, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<sr::StreamHeader>(first)) << describe(first);
  const auto& header = std::get<sr::StreamHeader>(first);
  EXPECT_EQ(header.consumed, kHeader.size());
  EXPECT_EQ(x::xmpp_attribute(header.element, "id"), "s1");
  // The caller carries the state between calls: it skips the bytes consumed and passes the
  // header's element name as the root.
  auto second =
      x::read_xmpp_stanza(std::string_view(buffer).substr(header.consumed), header.element.name);
  EXPECT_EQ(describe(second), "stanza stream:features " + std::to_string(features.size()));
}

TEST(XmppReader, StanzaSizeLimitCountsBytesAfterTheStartTag) {
  const std::string open = "<m>", close = "</m>";
  // The text and the 4-byte end tag together come to exactly kMaxStanzaBytes. The 3 bytes of "<m>"
  // are not counted against the limit, though they are part of the consumed size. One more letter
  // in the next input goes over.
  const std::string fits = open + std::string(x::kMaxStanzaBytes - close.size(), 'x') + close;
  const std::string over = open + std::string(x::kMaxStanzaBytes - close.size() + 1, 'x') + close;
  EXPECT_EQ(describe(x::read_xmpp_stanza(fits, kRoot)), "stanza m " + std::to_string(fits.size()));
  EXPECT_EQ(describe(x::read_xmpp_stanza(over, kRoot)), "failed XMPP stanza too large");
  // A stanza that never ends is refused once it passes the limit, not held forever.
  const std::string endless = open + std::string(x::kMaxStanzaBytes + 1, 'x');
  EXPECT_EQ(describe(x::read_xmpp_stanza(endless, kRoot)), "failed XMPP stanza too large");
  // Cut to kMaxStanzaBytes in all, the input has 3 bytes fewer than that after its start tag. It
  // is still within the limit, so the reader asks for more.
  EXPECT_EQ(
      describe(x::read_xmpp_stanza(std::string_view(endless).substr(0, x::kMaxStanzaBytes), kRoot)),
      "more");
}

// Every element of a read stanza holds room for what it contains and no more, whatever follows
// the stanza in the buffer; nested elements with long text and many children each get their own.
void expect_sized_to_content(const x::XmppElement& element) {
  SCOPED_TRACE(element.name);
  EXPECT_EQ(element.children.capacity(), element.children.size());
  // Short strings live in a buffer inside the string object, whose capacity exceeds their size, so
  // only longer texts are checked. Capacity is never below size, so "at most" here means equal.
  if (element.text.size() > 64) {
    EXPECT_LE(element.text.capacity(), element.text.size());
  }
  for (const auto& child : element.children) expect_sized_to_content(child);
}

TEST(XmppReader, ElementsSizedToTheirContent) {
  std::string inner;
  // The references split each item's text into several pieces, so its final size is not known from
  // the first piece.
  for (int i = 0; i < 300; ++i)
    inner += "<i n='" + std::to_string(i) + "'>item &lt;" + std::to_string(i) + "&gt;</i>";
  std::string long_text(5000, 'z');
  const std::string stanza = "<message><a>" + long_text + "<b>" + inner +
                             "tail &amp; more text of b</b>" + "<![CDATA[" + long_text +
                             "]]></a><c/><d>" + long_text + "&#x263A;</d></message>";
  // The large second stanza would show up as excess capacity if room were reserved according to
  // the rest of the buffer instead of the element itself.
  const std::string buffer =
      stanza + "<message><body>" + std::string(100'000, 'y') + "</body></message>";
  auto read = x::read_xmpp_stanza(buffer, kRoot);
  ASSERT_TRUE(std::holds_alternative<sr::Stanza>(read)) << describe(read);
  const auto& read_stanza = std::get<sr::Stanza>(read);
  EXPECT_EQ(read_stanza.consumed, stanza.size());
  const auto& m = read_stanza.element;
  ASSERT_EQ(m.children.size(), 3u);
  const auto& a = m.children[0];
  // Text on either side of a child is joined in the parent, CDATA included: 5000 letters before
  // <b> and 5000 after it make 10000. The child's own text stays out.
  EXPECT_EQ(a.text, long_text + long_text);
  ASSERT_EQ(a.children.size(), 1u);
  const auto& b = a.children[0];
  EXPECT_EQ(b.text, "tail & more text of b");
  // Asserted, not just expected, because the lines below index the last child.
  ASSERT_EQ(b.children.size(), 300u);
  EXPECT_EQ(x::xmpp_attribute(b.children[299], "n"), "299");
  EXPECT_EQ(b.children[299].text, "item <299>");
  EXPECT_EQ(m.children[1].name, "c");
  EXPECT_EQ(m.children[2].text, long_text + "\u263A");
  expect_sized_to_content(m);
}

TEST(XmppReader, NeverCrashesOnCutsOfMixedInput) {
  // Every prefix and suffix of a stream with every construct is read without a fault.
  const std::string stream = kHeader +
                             "<!-- c --><a b='&amp;&#x41;'><![CDATA[]]>&lt;<c/></a>"
                             "<?pi?><d>&unknown;</d></stream:stream>";
  // The bound is inclusive, so the empty prefix and the empty suffix are tried too. Prefixes are
  // read as the start of a stream, suffixes as its continuation after the header. The results are
  // discarded; finishing the loop is the check.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    (void)x::read_xmpp_stanza(std::string_view(stream).substr(0, i), std::nullopt);
    (void)x::read_xmpp_stanza(std::string_view(stream).substr(i), kRoot);
  }
}

// The constructs of a whole stream, each read afresh from where the last one ended, with the
// offsets counted from the start of the stream.
std::vector<std::string> read_whole(std::string_view stream) {
  std::vector<std::string> out;
  std::optional<std::string> root;
  // Ends at the first read that consumes nothing, whose description is the last entry in the list.
  // Every other turn moves forward, so the loop terminates; an end of stream does not stop it, and
  // what follows is read as well.
  for (std::size_t at = 0;;) {
    x::StanzaRead read = x::read_xmpp_stanza(stream.substr(at), root);
    std::size_t consumed = 0;
    std::visit(
        [&](auto& r) {
          // The relative count is saved before the offset is added, because the loop advances by
          // the former and the description shows the latter. After a header of N bytes,
          // "<a>ok</a>" consumes 9 and is described with N + 9. Results without a consumed field
          // leave the count at zero.
          if constexpr (requires { r.consumed; }) consumed = r.consumed, r.consumed += at;
        },
        read);
    // From here on the reads get the root's name, and so expect stanzas and not a header.
    if (auto* header = std::get_if<sr::StreamHeader>(&read)) root = header->element.name;
    out.push_back(describe(read));
    if (consumed == 0) return out;
    at += consumed;
  }
}

// The stream reader, fed a stream cut anywhere into two pieces and byte by byte, gives what
// reading the whole stream gives, faults and their descriptions included.
TEST(XmppStreamReader, AnyCutReadsAsTheWholeStream) {
  // The faults cover a mismatched end tag, an unknown entity, a repeated attribute, text at stream
  // level, nesting past the 64 levels allowed and a self-closed root. One stream goes on after its
  // end tag, to check that both ways of reading treat the remainder alike.
  const std::string streams[] = {
      kHeader + "<a b='1'>t&amp;<c/></a> <message><body>x</body></message></stream:stream>",
      kHeader + "<a>ok</a><b><c></b>",
      kHeader + "<a>&nope;</a>",
      kHeader + "<a x='1' x='2'/>",
      kHeader + "text",
      kHeader + "<a/></stream:stream> <b>again</b>",
      kHeader + nested(70),
      "<stream:stream/>",
  };
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream);
    const auto expected = read_whole(stream);
    // Uses a new reader for each way of cutting and drains it after each piece, since one piece
    // may complete several constructs. A failure ends the list, as it does in read_whole.
    const auto read_in = [](const std::vector<std::string_view>& pieces) {
      x::XmppStreamReader reader;
      std::vector<std::string> got;
      for (const auto piece : pieces) {
        reader.feed(piece);
        for (x::StanzaRead read = reader.next(); !std::holds_alternative<sr::NeedMore>(read);
             read = reader.next()) {
          got.push_back(describe(read));
          if (std::holds_alternative<sr::Failed>(read)) return got;
        }
      }
      // Added once, after the last piece, to match the final "more" of read_whole. The "more"
      // answers between pieces depend on the cut and are left out.
      got.push_back("more");
      return got;
    };
    // Cuts at 0 and at the full size feed an empty piece. The consumed counts have to match too,
    // so the reader must count from the start of the stream and not from the latest piece.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      const std::string_view all(stream);
      ASSERT_EQ(read_in({all.substr(0, cut), all.substr(cut)}), expected) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i)
      bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(read_in(bytes), expected);
  }
}

TEST(XmppText, EscapingAndJids) {
  // XML 1.0 does not allow U+0001 or U+FFFF even as references, so they are replaced by U+FFFD.
  // Tab, line feed and carriage return are allowed and pass through unchanged.
  EXPECT_EQ(x::escape_xml_text("<'\">&\x01"), "&lt;&apos;&quot;&gt;&amp;\uFFFD");
  EXPECT_EQ(x::escape_xml_text("tab\tline\ncr\r \u00e9 \uFFFF"), "tab\tline\ncr\r \u00e9 \uFFFD");
  const struct {
    const char* jid;
    std::optional<std::string> local;
    std::string domain;
    std::optional<std::string> resource;
  } jids[] = {
      {"user@example.org/phone", "user", "example.org", "phone"},
      {"example.org", std::nullopt, "example.org", std::nullopt},
      {"user@example.org/a/b@c", "user", "example.org", "a/b@c"},
      {"room@muc.example.org", "room", "muc.example.org", std::nullopt},
  };
  for (const auto& j : jids) {
    const auto parts = x::split_xmpp_jid(j.jid);
    EXPECT_EQ(parts.local, j.local) << j.jid;
    EXPECT_EQ(parts.domain, j.domain) << j.jid;
    EXPECT_EQ(parts.resource, j.resource) << j.jid;
  }
}

// The condition is the name of an element inside <error>. The <text> comes first here to show that
// it is passed over and "conflict" is reported.
TEST(XmppText, StanzaErrorCondition) {
  auto read = x::read_xmpp_stanza(
      "<iq type='error' id='1'><error type='cancel'><text xmlns='t'>no</text>"
      "<conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
      kRoot);
  ASSERT_TRUE(std::holds_alternative<sr::Stanza>(read));
  EXPECT_EQ(tidewing::test::error_text(
                x::xmpp_stanza_error("resource binding", std::get<sr::Stanza>(read).element)),
            "XMPP resource binding failed: conflict");
  // An element without an <error> child still gives a usable message, with "unknown" as its
  // condition.
  EXPECT_EQ(
      tidewing::test::error_text(x::xmpp_stanza_error("session", x::XmppElement{"iq", {}, {}, {}})),
      "XMPP session failed: unknown");
}

}  // namespace

}  // namespace xmpp_reader_test
