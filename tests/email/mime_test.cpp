// The MIME writing primitives, checked against Python's own decoders (quopri, email.header,
// zoneinfo) and coreutils date where one exists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "core/time.hpp"
#include "http/python_check.hpp"
#include "services/common/mime.hpp"
#include "support/recording_platform.hpp"

namespace mime_test {

namespace tw = tidewing;
using namespace tw::services;

namespace {

// The flag true turns the encoding on; with false the text is copied as it is, which the end of
// the EdgeCases test checks.
std::string qp(std::string_view body) {
  std::string out;
  encode_quoted_printable(body, true, out);
  return out;
}

// Length of the longest line without its CRLF. Only CRLF ends a line, so a bare LF counts as a
// character, and a last line without a line end is measured too. Empty text gives 0.
std::size_t longest_line(std::string_view text) {
  std::size_t longest = 0, start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    longest = std::max(longest, (end == std::string_view::npos ? text.size() : end) - start);
    if (end == std::string_view::npos) return longest;
    start = end + 2;
  }
}

// Throws std::bad_variant_access if the part is a container or raw. The reference points into the
// part, which has to outlive it.
const MimePart::Text& text_of(const MimePart& part) { return std::get<MimePart::Text>(part.kind); }

std::string header(const MimePart& part, std::string_view name) {
  for (const auto& [n, v] : text_of(part).headers)
    if (n == name) return v;
  return "<none>";
}

}  // namespace

TEST(QuotedPrintable, EdgeCases) {
  // A line may have 76 characters: 76 letters stay whole, while 80 are cut after 75 because the
  // soft break's equals sign takes the last column. A space or tab at a line's end is escaped,
  // since mail systems may strip it. LF and a lone CR both become CRLF.
  const std::pair<std::string, std::string> rows[] = {
      {"one\ntwo", "one\r\ntwo"},
      {"one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"lone\rcr", "lone\r\ncr"},
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      {std::string(76, 'a'), std::string(76, 'a')},
      {"end ", "end=20"},
      {"tab\t\nx", "tab=09\r\nx"},
      {"a=b", "a=3Db"},
      {"\xc3\xa4", "=C3=A4"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(qp(in), out) << in;
  std::string copied;
  encode_quoted_printable("a=b\n", false, copied);
  EXPECT_EQ(copied, "a=b\n");
}

TEST(QuotedPrintable, PythonDecodesWhatWeWrite) {
  std::string body;
  for (int i = 0; i < 40; ++i) {
    // The run of x grows by 7 and wraps at 150, so the soft breaks fall at many different places
    // around the escaped characters.
    body += std::string(i * 7 % 150, 'x') + " = \xc3\xa9t\xc3\xa9 \t";
    // Lines end in a tab, or in a space for every third one; either must be escaped before the
    // line break.
    body += (i % 3 == 0) ? " " : "";
    body += "\r\n";
  }
  // Each equals sign becomes the three characters =3D, so 300 of them make 900 without a natural
  // break. A soft break must not split an escape.
  body += std::string(300, '=');
  const std::string encoded = qp(body);
  EXPECT_LE(longest_line(encoded), 76u);
  const auto decoded = tw::test::run_python(
      "import quopri, sys\nsys.stdout.buffer.write(quopri.decodestring(sys.stdin.buffer.read()))\n",
      encoded, "quopri");
  if (!decoded) GTEST_SKIP() << "no python3";
  // The body already uses CRLF throughout, so decoding has to give back exactly the same bytes.
  EXPECT_EQ(*decoded, body);
}

TEST(HeaderWords, ChunksOfAtMost45BytesDecodeToTheInput) {
  // 45 bytes make 60 base64 characters, and the frame of the encoded word adds 12. The result of
  // 72 stays below the 75 that RFC 2047 allows. The 46th letter therefore needs a second word.
  const std::string letters(46, 'a');
  EXPECT_EQ(encode_header_word(letters, " "), "=?utf-8?b?" +
                                                  tw::base64_encode(std::string(45, 'a')) +
                                                  "?= =?utf-8?b?" + tw::base64_encode("a") + "?=");
  // 44 ASCII bytes then a three-byte character: the character starts the second word.
  const std::string mixed = std::string(44, 'b') + "\xe2\x82\xac" + "\xf0\x9f\x93\xa7 done";
  // The separator is a folded line break. Decoders drop white space between adjacent encoded
  // words, so it does not end up in the text.
  const std::string words = encode_header_word(mixed, "\r\n ");
  EXPECT_NE(words.find("=?utf-8?b?" + tw::base64_encode(std::string(44, 'b')) + "?="),
            std::string::npos);
  // Each word is decoded to text on its own before joining, which fails if a character was split
  // between two words.
  const auto decoded = tw::test::run_python(
      "import sys\nfrom email.header import decode_header\n"
      "text = sys.stdin.read()\n"
      "sys.stdout.write(''.join(p.decode(c) for p, c in decode_header(text)))\n",
      words, "email");
  if (!decoded) GTEST_SKIP() << "no python3";
  EXPECT_EQ(*decoded, mixed);
}

TEST(FoldHeader, WidthRuleAndLineBreaks) {
  // 76 characters are still within the limit and must not be folded.
  const std::string exact(76, 'x');
  EXPECT_EQ(fold_header(exact), exact);
  // CR and LF are replaced one for one, so CRLF leaves two spaces and a lone LF leaves one.
  EXPECT_EQ(fold_header("a\r\nb\nc"), "a  b c");
  std::string long_value;
  for (int i = 0; i < 30; ++i) long_value += "word" + std::to_string(i) + " ";
  long_value += "end";
  const std::string folded = fold_header(long_value);
  EXPECT_LE(longest_line(folded), 76u);
  // Unfolding removes the CRLF alone and keeps the space that starts the next line. Getting the
  // input back shows that folds happen at existing spaces and add none.
  std::string unfolded = folded;
  for (std::size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
  EXPECT_EQ(unfolded, long_value);
  // Non-ASCII values become encoded words on folded lines.
  EXPECT_EQ(fold_header("caf\xc3\xa9"), "=?utf-8?b?" + tw::base64_encode("caf\xc3\xa9") + "?=");
}

TEST(FoldAddressList, ShortListsStayLongListsFoldAfterCommas) {
  const std::vector<std::string> two = {"a@x.org", "\"Ops, Night\" <b@x.org>"};
  // A short list is joined by bare commas, and the comma inside the quoted name is left as it is.
  EXPECT_EQ(fold_address_list(two), "a@x.org,\"Ops, Night\" <b@x.org>");
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) many.push_back("person" + std::to_string(i) + "@example.org");
  const std::string folded = fold_address_list(many);
  EXPECT_LE(longest_line(folded), 76u);
  // A fold comes after a comma, and the next line starts with a space, which marks it as a
  // continuation of the header.
  EXPECT_NE(folded.find(",\r\n "), std::string::npos);
}

TEST(QuoteDisplayName, Forms) {
  // A comma, dot, quote or backslash in the name makes quoting necessary, and quotes and
  // backslashes inside are escaped with a backslash. A name outside ASCII becomes an encoded word
  // and is not quoted, since decoders do not look for encoded words inside quotes.
  const std::tuple<std::string, std::string> rows[] = {
      {"", "a@x.org"},
      {"Ops", "Ops <a@x.org>"},
      {"Ops, Night Shift", "\"Ops, Night Shift\" <a@x.org>"},
      {"J. Doe", "\"J. Doe\" <a@x.org>"},
      {"say \"hi\"", "\"say \\\"hi\\\"\" <a@x.org>"},
      {"back\\slash", "\"back\\\\slash\" <a@x.org>"},
      {"two\r\nlines", "two  lines <a@x.org>"},
      {"J\xc3\xb6rg", "=?utf-8?b?" + tw::base64_encode("J\xc3\xb6rg") + "?= <a@x.org>"},
  };
  for (const auto& [name, expected] : rows)
    EXPECT_EQ(quote_display_name(name, "a@x.org"), expected);
}

TEST(MimeAttachment, HeadersAndBase64Lines) {
  // 200 bytes make 268 base64 characters: three full lines of 76 and one of 40.
  const std::string bytes(200, '\x01');
  const MimePart plain = write_mime_attachment(bytes, "image/png", "attachment", "a.png");
  EXPECT_EQ(header(plain, "Content-Type"), "image/png");
  EXPECT_EQ(header(plain, "Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(header(plain, "Content-Disposition"), "attachment; filename=\"a.png\"");
  EXPECT_EQ(header(plain, "Content-ID"), "<none>");
  EXPECT_EQ(longest_line(text_of(plain).body), 76u);
  std::string joined = text_of(plain).body;
  // The line breaks are taken out first so that the decoder sees one unbroken base64 string.
  std::erase(joined, '\r');
  std::erase(joined, '\n');
  EXPECT_EQ(tw::base64_decode(joined), bytes);
  // The body ends without a line end because the multipart writer puts the CRLF before the next
  // boundary itself.
  EXPECT_FALSE(text_of(plain).body.ends_with("\r\n"));

  // A quote, a backslash or a character outside ASCII switches to the filename* form with percent
  // escapes. Line breaks alone do not: they turn into spaces and the name stays in plain quotes.
  const std::tuple<std::string, std::string, std::string> names[] = {
      {"say \"hi\".txt", "attachment; filename*=utf-8''say%20%22hi%22.txt", "text/plain"},
      {"back\\slash", "attachment; filename*=utf-8''back%5Cslash", "text/plain"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf",
       "text/plain"},
      {"two\r\nlines.txt", "attachment; filename=\"two  lines.txt\"", "text/plain"},
  };
  for (const auto& [name, disposition, type] : names) {
    const MimePart part = write_mime_attachment("x", type, "attachment", name);
    EXPECT_EQ(header(part, "Content-Disposition"), disposition) << name;
  }
  // A type without a slash or with characters outside ASCII is not written out; the generic binary
  // type takes its place.
  EXPECT_EQ(header(write_mime_attachment("x", "noslash", "inline", "a", "a%20b"), "Content-Type"),
            "application/octet-stream");
  EXPECT_EQ(header(write_mime_attachment("x", "text/pl\xc3\xa4in", "inline", "a"), "Content-Type"),
            "application/octet-stream");
  // Line breaks in the id turn into spaces as well, so the id cannot begin a new header line.
  EXPECT_EQ(header(write_mime_attachment("x", "a/b", "inline", "a", "id\r\n1"), "Content-ID"),
            "<id  1>");
}

TEST(MimeWriter, MultipartLayoutAndBoundaries) {
  tw::test::FakeEnv env;
  // The second field is text placed between the type and the boundary parameter, so it brings its
  // own leading semicolon.
  MimePart::Multi multi{"mixed", "; x=1", {}};
  multi.parts.push_back(make_text_part("plain", "hi"));
  // A raw part carries its own headers and blank line, and the writer adds none.
  multi.parts.push_back(MimePart{MimePart::Raw{"Raw: yes\r\n\r\nbody"}});
  const std::string out = render_mime(MimePart{std::move(multi)}, env);
  // The boundary ends in twelve bytes in hex, 00 to 0b, that the fake environment supplies, which
  // makes the whole output predictable.
  const std::string boundary = "=============tidewing000102030405060708090a0b==";
  // No CRLF follows the closing boundary; the delivery test allows for this when it compares SIZE.
  EXPECT_EQ(out, "Content-Type: multipart/mixed; x=1; boundary=\"" + boundary + "\"\r\n\r\n--" +
                     boundary +
                     "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\nhi\r\n--" +
                     boundary + "\r\nRaw: yes\r\n\r\nbody\r\n--" + boundary + "--");
  MimePart text = make_text_part("plain", std::string(800, 'y'));
  // The estimate is made from the part alone, without rendering it or needing an environment.
  EXPECT_EQ(mime_size_estimate(text), 900u);
}

TEST(CivilTime, EdgeCases) {
  const auto utc = tw::Zone::utc();
  const auto zero = timestamp_to_civil(0, utc);
  EXPECT_EQ(std::tuple(zero.year, zero.month, zero.day, zero.hour, zero.minute, zero.second),
            std::tuple(std::int16_t{1970}, 1u, 1u, 0u, 0u, 0u));
  // The split into days and seconds has to round down: -1 is second 86399 of day -1. Rounding
  // towards zero would put it on 1 January 1970.
  const auto before = timestamp_to_civil(-1, utc);
  EXPECT_EQ(
      std::tuple(before.year, before.month, before.day, before.hour, before.minute, before.second),
      std::tuple(std::int16_t{1969}, 12u, 31u, 23u, 59u, 59u));
  EXPECT_EQ(format_mail_date(before), "Wed, 31 Dec 1969 23:59:59 +0000");
  // The Etc zones have their sign reversed: Etc/GMT-1 is one hour ahead of UTC, so the offset is
  // +3600 seconds.
  const auto plus_one = tw::zone_from_name("Etc/GMT-1");
  ASSERT_TRUE(plus_one);
  const auto shifted = timestamp_to_civil(0, *plus_one);
  EXPECT_EQ(shifted.hour, 1u);
  EXPECT_EQ(shifted.utc_offset, 3600);
  EXPECT_EQ(format_mail_date(shifted), "Thu, 01 Jan 1970 01:00:00 +0100");
  // 378683424000 seconds are 4382910 days, or 30 cycles of 400 years with 146097 days each, which
  // leads from 1970 back to the year -10030. Adding 86399 gives the last second of that same day.
  const auto early = timestamp_to_civil(-378683424000 + 86399, utc);
  EXPECT_EQ(std::tuple(early.year, early.month, early.day),
            std::tuple(std::int16_t{-10030}, 1u, 1u));
}

TEST(CivilTime, AgreesWithZoneinfoAndDate) {
  // Zones with unusual offsets are included: Lord Howe moves its clocks by half an hour, Chatham
  // is 45 minutes off the full hour, and Kolkata and St. John's are 30.
  const std::vector<std::string> zones = {
      "UTC",          "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
      "Asia/Kolkata", "Etc/GMT-1",     "Pacific/Chatham",  "America/St_Johns"};
  // Around the 2024 changes of Europe and North America, and a spread of other instants.
  std::vector<std::int64_t> instants = {0,          -1,         951782400,  1711846799,
                                        1711846800, 1729990799, 1729990800, 1710054000,
                                        1710053999, 1730613600, 4102444800, 315532800};
  std::string input;
  // Zones outside, instants inside. The reading loops below must nest in the same way, because the
  // answers are matched by position.
  for (const auto& zone : zones)
    for (const auto t : instants) input += zone + " " + std::to_string(t) + "\n";
  const auto reference = tw::test::run_python(
      "import sys, datetime, zoneinfo\n"
      "for line in sys.stdin:\n"
      "    name, t = line.split()\n"
      "    d = datetime.datetime.fromtimestamp(int(t), zoneinfo.ZoneInfo(name))\n"
      "    print(d.strftime('%a, %d %b %Y %H:%M:%S %z'))\n",
      input, "zoneinfo");
  if (!reference) GTEST_SKIP() << "no python3";
  std::istringstream lines(*reference);
  for (const auto& name : zones) {
    const auto zone = tw::zone_from_name(name);
    ASSERT_TRUE(zone) << name;
    // Neighbouring instants lie on both sides of a change: at 1711846799 Berlin shows 01:59:59
    // +0100, and one second later 03:00:00 +0200.
    for (const auto t : instants) {
      std::string expected;
      std::getline(lines, expected);
      const std::string ours = format_mail_date(timestamp_to_civil(t, *zone));
      EXPECT_EQ(ours, expected) << name << " " << t;
      if (t < 0) continue;  // date's output below the epoch is the same; one source is enough
      // LC_ALL=C keeps the day and month names in English, as mail dates require. The @ form for
      // Unix seconds is a GNU extension.
      const std::string command = "TZ='" + name + "' LC_ALL=C date -d @" + std::to_string(t) +
                                  " '+%a, %d %b %Y %H:%M:%S %z'";
      FILE* pipe = popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char buffer[128] = {};
      const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
      pclose(pipe);
      // date ends its output with a line feed, so one is added to our side. If the command prints
      // nothing, the comparison fails.
      EXPECT_EQ(ours + "\n", std::string(buffer, n)) << name << " " << t;
    }
  }
}

}  // namespace mime_test
