/*
 * Checks how request URLs are taken apart, written back and compared. One table of texts goes
 * through parse_request_url and, where that succeeds, format_authority. Further tests cover the
 * user part, the Punycode behind non-ASCII host names, the origin and referer rules, and redirect
 * targets resolved against the current URL. These build their URLs with the same parser, so a
 * change in parsing can show up there too.
 */
#include "http/request_url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tidewing {
namespace request_url_test {

// The members after error are compared only when error is empty, so failing rows leave them blank.
// path holds path and query together, and authority is what format_authority prints, with the port
// only if it isn't the scheme's default.
struct ParseCase {
  std::string text;
  std::string error;  // empty: parses
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string authority;
};

TEST(RequestUrl, Parse) {
  // The last colon splits host from port, so a:b:c blames the host a:b. An empty port means the
  // default, +81 is read as 81, and 0 is kept. Dot segments are resolved in the path alone:
  // /a/./b/../c gives /a/c, while ?a/../b stays. A backslash becomes a slash in the path but is
  // refused in the host. A space is percent-encoded, and an escape already there, like %7e, is
  // left alone.
  const std::vector<ParseCase> cases = {
      {"HTTP://H:80", "", false, "h", 80, "/", "h"},
      {"https://Example.TEST", "", true, "example.test", 443, "/", "example.test"},
      {"https://h:80/", "", true, "h", 80, "/", "h:80"},
      {"http://[::1]:8080/x", "", false, "::1", 8080, "/x", "[::1]:8080"},
      {"http://[::1]/", "", false, "::1", 80, "/", "[::1]"},
      {"http://[::1/x", "unterminated IPv6 address", false, "", 0, "", ""},
      {"http://h:99999/", "invalid port 99999", false, "", 0, "", ""},
      {"http://h:8x/", "invalid port 8x", false, "", 0, "", ""},
      {"http://h:-1/", "invalid port -1", false, "", 0, "", ""},
      {"http://h:/", "", false, "h", 80, "/", "h"},
      {"http://h:+81/", "", false, "h", 81, "/", "h:81"},
      {"http://h:0/", "", false, "h", 0, "/", "h:0"},
      {"http://a:b:c/", "invalid host a:b", false, "", 0, "", ""},
      {"http://:8080/", "no host", false, "", 0, "", ""},
      {"http://user@/", "no host", false, "", 0, "", ""},
      {"ftp://h/", "unsupported scheme ftp", false, "", 0, "", ""},
      {"h/x", "not an absolute URL", false, "", 0, "", ""},
      {"http://h/a/./b/../c", "", false, "h", 80, "/a/c", "h"},
      {"http://h/a/b/..", "", false, "h", 80, "/a/", "h"},
      {"http://h/a/b/.", "", false, "h", 80, "/a/b/", "h"},
      {"http://h/..", "", false, "h", 80, "/", "h"},
      {"http://h/../../x", "", false, "h", 80, "/x", "h"},
      {"http://h/a//b", "", false, "h", 80, "/a//b", "h"},
      {"http://h/a\\b", "", false, "h", 80, "/a/b", "h"},
      {"http://h\\a", "invalid host h\\a", false, "", 0, "", ""},
      {"http://h a/", "invalid host h a", false, "", 0, "", ""},
      {"http://h%41/", "invalid host h%41", false, "", 0, "", ""},
      {"http://h/a b?x=<1>", "", false, "h", 80, "/a%20b?x=%3C1%3E", "h"},
      {"http://h/\"{`}\x7f\xc3\xa9", "", false, "h", 80, "/%22%7B%60%7D%7F%C3%A9", "h"},
      {"http://h/%7e", "", false, "h", 80, "/%7e", "h"},
      {"http://h/#f", "", false, "h", 80, "/", "h"},
      {"http://h?", "", false, "h", 80, "/?", "h"},
      {"http://h?a/../b", "", false, "h", 80, "/?a/../b", "h"},
      {"http://h#frag/x", "", false, "h", 80, "/", "h"},
      {"http://b\xC3\xBC"
       "cher/",
       "", false, "xn--bcher-kva", 80, "/", "xn--bcher-kva"},
      {"http://B\xC3\x9C"
       "CHER.H/",
       "", false, "xn--bcher-kva.h", 80, "/", "xn--bcher-kva.h"},
  };
  // Some literals above are split because a hex escape takes in all hex digits after it: in one
  // piece, \xBC followed by cher would read the c as part of the escape.
  for (const auto& c : cases) {
    auto r = parse_request_url(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
      // A failed parse has no URL to look at, so reading r-> below would be undefined.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->https, c.https) << c.text;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    EXPECT_EQ(r->path_and_query, c.path) << c.text;
    EXPECT_EQ(format_authority(*r), c.authority) << c.text;
  }
}

TEST(RequestUrl, UserInformation) {
  // The last @ ends the user part, so a@b is the user and h the host.
  auto a = parse_request_url("http://a@b@h/");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->user, "a@b");
  EXPECT_EQ(a->password, "");
  EXPECT_EQ(a->host, "h");
  auto b = parse_request_url("http://us%20er:p%40ss:x@h/");
  ASSERT_TRUE(b.has_value());
  // The user part is split at its first colon and only then decoded, so the later colon stays in
  // the password and %40 doesn't act as a separator.
  EXPECT_EQ(b->user, "us er");
  EXPECT_EQ(b->password, "p@ss:x");
  auto none = parse_request_url("http://h/");
  EXPECT_EQ(none->user, std::nullopt);
}

TEST(RequestUrl, Punycode) {
  // The samples of RFC 3492, section 7.1.
  const std::vector<std::pair<std::u32string, std::string>> samples = {
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
      {U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1"
       U"\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F"
       U"\u094B\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939"
       U"\u0948\u0902",
       "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
      {U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C"
       U"\u306A\u3044\u306E\u304B",
       "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
       "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
       "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
      {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      {U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
      {U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
      {U"b\u00FCcher", "bcher-kva"},
  };
  for (const auto& [label, encoded] : samples)
    EXPECT_EQ(punycode_encode(label), encoded) << encoded;
  // Many basic code points before a high one push the first delta beyond 32 bits.
  const std::u32string long_label = std::u32string(5000, U'a') + U'\U0010FFFF';
  // The step from 128 to 0x10FFFF is 1113983, times 5001 for the code points handled plus one:
  // 5571028983, above the 32-bit maximum of 4294967295.
  EXPECT_EQ(punycode_encode(long_label), std::nullopt);
  // The last four bytes are U+10FFFF in UTF-8, so parsing meets the same overflow and reports an
  // invalid host.
  const std::string host = std::string(5000, 'a') + "\xF4\x8F\xBF\xBF";
  auto overflow = parse_request_url("http://" + host + ".h/");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), "invalid host " + host + ".h");
}

TEST(RequestUrl, OriginAndReferer) {
  auto u = [](std::string_view t) { return parse_request_url(t).value(); };
  EXPECT_TRUE(same_origin(u("http://h/a"), u("http://H:80/b")));
  EXPECT_FALSE(same_origin(u("http://h/"), u("http://h:81/")));
  EXPECT_FALSE(same_origin(u("http://h/"), u("https://h:80/")));
  // The same origin gets the full URL without its fragment. Another origin gets only scheme, host
  // and port, with user part and query gone, and going from https to http gives none at all.
  EXPECT_EQ(referer_url(u("https://h/a?t=1#f"), u("https://h/b")), "https://h/a?t=1");
  EXPECT_EQ(referer_url(u("https://user:pw@h/a?t=1"), u("https://o/")), "https://h/");
  EXPECT_EQ(referer_url(u("https://h/a"), u("http://h/")), std::nullopt);
  EXPECT_EQ(referer_url(u("http://h:8080/a"), u("https://h/")), "http://h:8080/");
}

TEST(RequestUrl, RedirectTargets) {
  const RequestUrl current = parse_request_url("http://h/a/b?q").value();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"c", "http://h/a/c"},
      {"../c", "http://h/c"},
      {"?z", "http://h/a/b?z"},
      {"//o/p", "http://o/p"},
      {"#f", "http://h/a/b?q"},
      {"", "http://h/a/b?q"},
      {"  /root  ", "http://h/root"},
      {"https://o/", "https://o/"},
      {"mailto:x", "http://h/a/mailto:x"},
      {"ftp://o/", std::nullopt},
      {"x y://o/", "http://h/a/x%20y://o/"},
  };
  for (const auto& [location, expected] : cases) {
    auto r = resolve_redirect_url(current, location);
    if (!expected) {
      EXPECT_EQ(r, std::nullopt) << location;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << location;
    EXPECT_EQ(fmt::format("{}://{}{}", r->scheme(), format_authority(*r), r->path_and_query),
              *expected)
        << location;
  }
  // With no path in the URL the base is /, and the port carries over.
  const RequestUrl root = parse_request_url("http://h:8080").value();
  EXPECT_EQ(resolve_redirect_url(root, "x").value().path_and_query, "/x");
  EXPECT_EQ(resolve_redirect_url(root, "x").value().port, 8080);
}

}  // namespace request_url_test
}  // namespace tidewing
