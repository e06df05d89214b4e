/*
 * Checks how a URL text is taken apart into schema, credentials, host, port, path and query
 * settings, and how the helpers for encoding, lists and JSON text behave. Tests of whole URLs
 * usually go through parsed(), which records a failure but still returns a value, and compare its
 * fields with tables of cases. Query settings can override the authority, as port and user do, so
 * several tests set both. The last test fills a text into JSON templates and takes the JSON
 * library's own writer as its yardstick.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "core/url.hpp"

namespace url_test {

namespace tw = tidewing;
using tw::ParseOptions;
using tw::QueryPairs;
using Opt = std::optional<std::string>;

namespace {

// ASSERT macros need a function that returns void, so a failed parse is recorded with EXPECT and a
// default ParsedUrl is returned, which keeps callers from reading an empty optional.
tw::ParsedUrl parsed(std::string_view text, ParseOptions options = {}) {
  auto url = tw::parse_url(text, options);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(tw::ParsedUrl{});
}

// Cases are filled by position, so the order of the fields matters to every entry below. path runs
// up to and including the last slash and last_segment is the rest: /B2/C3 gives /B2/ and C3, while
// /a/ leaves last_segment unset.
struct SplitCase {
  std::string text;
  std::string schema;
  Opt user, password;
  std::string host;
  std::optional<std::uint16_t> port;
  Opt invalid_port, fullpath, path, last_segment;
  std::string base_url;
};

class UrlSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(UrlSplit, SplitsAuthorityAndPath) {
  const SplitCase& c = GetParam();
  const auto url = parsed(c.text);
  EXPECT_EQ(url.schema, c.schema);
  EXPECT_EQ(url.url_text, c.text);
  EXPECT_EQ(url.user, c.user);
  EXPECT_EQ(url.password, c.password);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.invalid_port, c.invalid_port);
  EXPECT_EQ(url.fullpath, c.fullpath);
  EXPECT_EQ(url.path, c.path);
  EXPECT_EQ(url.last_segment, c.last_segment);
  EXPECT_EQ(url.base_url, c.base_url);
}

const std::nullopt_t none = std::nullopt;

// A numeric port out of range, such as 70000 or -1, moves to invalid_port, whereas abc is no
// number and stays in the host as host:abc. Runs of slashes shrink to one, tabs and line feeds
// inside the text vanish, and a fragment or the ;x=1 after the last segment is dropped. In
// u:p:extra the password ends at the next colon, and base_url is rebuilt without the remainder.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlSplit,
    testing::Values(SplitCase{"slack://T1/B2/C3", "slack", none, none, "T1", none, none, "/B2/C3",
                              "/B2/", "C3", "slack://T1/B2/C3"},
                    SplitCase{"  JSON://u:p:extra@host:8080/a/  ", "json", "u", "p", "host", 8080,
                              none, "/a/", "/a/", none, "json://u:p@host:8080/a/"},
                    SplitCase{"xml://a@b@host/x", "xml", "a", none, "b", none, none, "/x", "/", "x",
                              "xml://a@b/x"},
                    SplitCase{"schema://host:abc", "schema", none, none, "host:abc", none, none,
                              none, none, none, "schema://host:abc"},
                    SplitCase{"schema://host:70000/p", "schema", none, none, "host", none, "70000",
                              "/p", "/", "p", "schema://host:70000/p"},
                    SplitCase{"schema://host:-1", "schema", none, none, "host", none, "-1", none,
                              none, none, "schema://host:-1"},
                    SplitCase{"schema://host:0", "schema", none, none, "host", 0, none, none, none,
                              none, "schema://host:0"},
                    SplitCase{"schema://[::1]:8080/x", "schema", none, none, "[::1]", 8080, none,
                              "/x", "/", "x", "schema://[::1]:8080/x"},
                    SplitCase{"schema://[::1]/x", "schema", none, none, "[::1]", none, none, "/x",
                              "/", "x", "schema://[::1]/x"},
                    SplitCase{"schema://host/a//b///c", "schema", none, none, "host", none, none,
                              "/a/b/c", "/a/b/", "c", "schema://host/a/b/c"},
                    SplitCase{"schema://host/a/b#frag", "schema", none, none, "host", none, none,
                              "/a/b", "/a/", "b", "schema://host/a/b"},
                    SplitCase{"schema://host/a%2Fb", "schema", none, none, "host", none, none,
                              "/a/b", "/a/", "b", "schema://host/a/b"},
                    SplitCase{"host/path", "unknown", none, none, "host", none, none, "/path", "/",
                              "path", "unknown://host/path"},
                    SplitCase{"mailto:x", "unknown", none, none, "mailto:x", none, none, none, none,
                              none, "unknown://mailto:x"},
                    SplitCase{"schema://ho\tst/a\nb", "schema", none, none, "host", none, none,
                              "/ab", "/", "ab", "schema://host/ab"},
                    SplitCase{"schema://host/a b;x=1", "schema", none, none, "host", none, none,
                              "/a%20b", "/", "a%20b", "schema://host/a%20b"},
                    SplitCase{"schema://host/\xc3\xa9\\x", "schema", none, none, "host", none, none,
                              "/%C3%A9%5Cx", "/", "%C3%A9%5Cx", "schema://host/%C3%A9%5Cx"},
                    SplitCase{"schema://host/a/\n", "schema", none, none, "host", none, none, "/a/",
                              "/a/", none, "schema://host/a/"}));

TEST(UrlParse, RejectsWhatIsNoUrl) {
  // Everything in the pattern is optional: an empty text is a URL without schema or host.
  const auto empty = parsed("  ");
  EXPECT_EQ(empty.schema, "unknown");
  EXPECT_EQ(empty.host, "");
  EXPECT_EQ(empty.fullpath, std::nullopt);
  EXPECT_FALSE(tw::parse_url("schema://host/a?b\nc"));
  // A line feed inside the query breaks the pattern; one at the very end does not.
  EXPECT_FALSE(tw::parse_url("schema://host?a=1\nb=2"));
  EXPECT_TRUE(tw::parse_url("schema://host?a=1\n"));
}

// The lenient parse keeps a doubtful host as it stands, as host: shows, while strict refuses the
// whole URL. A closing hyphen, an empty label or a colon without a port fails the host check; an
// underscore passes.
TEST(UrlParse, StrictChecksHostAndPort) {
  const ParseOptions strict{.strict = true};
  EXPECT_FALSE(tw::parse_url("schema://host:abc", strict));
  EXPECT_FALSE(tw::parse_url("schema://host-/x", strict));
  EXPECT_FALSE(tw::parse_url("schema://a..b/x", strict));
  EXPECT_FALSE(tw::parse_url("schema://host:/x", strict));
  EXPECT_EQ(parsed("schema://host:/x").host, "host:");
  // Every slash after the schema belongs to the separator, so the first segment is the host.
  EXPECT_EQ(parsed("schema:///x/y", strict).host, "x");
  // A strict parse also tidies the host: the closing dot goes and a bare IPv6 address gets
  // brackets, but upper case stays.
  auto url = tw::parse_url("schema://Example.COM.:81/x", strict);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "Example.COM");
  EXPECT_EQ(url->port, 81);
  url = tw::parse_url("schema://::1/x", strict);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]");
  url = tw::parse_url("schema://my_host/x", strict);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "my_host");
}

// A repeated key keeps its last value. Both & and ; separate items, + and %20 become blanks,
// blanks around a value are cut, and a malformed escape such as %zz stays as text.
TEST(UrlQuery, PairsAreUniqueAndDecoded) {
  const auto url = parsed("schema://host?a=1&a=2;b=x%20y+z&c&d=%20v%20&e=%zz");
  const QueryPairs expected = {{"a", "2"}, {"b", "x y+z"}, {"c", ""}, {"d", "v"}, {"e", "%zz"}};
  EXPECT_EQ(url.query_pairs, expected);
}

// A leading + and a leading %20 both make a plus pair, since + also stands for a blank in a query;
// inside a key, as in K+Y, it is just a blank. The three lists hold their keys without the prefix.
TEST(UrlQuery, PrefixedKeysGoToTheirLists) {
  const std::string text = "schema://host/?+X-Token=1&-name=&:key=v&%20Sp=2&K+Y=3";
  auto url = parsed(text);
  EXPECT_EQ(url.plus_pairs, (QueryPairs{{"X-Token", "1"}, {"Sp", "2"}}));
  EXPECT_EQ(url.minus_pairs, (QueryPairs{{"name", ""}}));
  EXPECT_EQ(url.colon_pairs, (QueryPairs{{"key", "v"}}));
  EXPECT_EQ(tw::query_value(url, "K Y"), "3");
  url = parsed(text, {.lowercase_keys = true});
  const QueryPairs lowered = {
      {"+x-token", "1"}, {"-name", ""}, {":key", "v"}, {"sp", "2"}, {"k y", "3"}};
  EXPECT_EQ(url.query_pairs, lowered);
  EXPECT_EQ(url.plus_pairs, (QueryPairs{{"X-Token", "1"}, {"Sp", "2"}}));  // case kept
}

TEST(UrlQuery, EmptyItemsAreKeysToo) {
  const auto url = parsed("schema://host?a=1&&b=2");
  EXPECT_EQ(url.query_pairs, (QueryPairs{{"a", "1"}, {"", ""}, {"b", "2"}}));
}

TEST(UrlGeneralKeys, DefaultsWithoutQuery) {
  const auto url = parsed("https://host");
  EXPECT_TRUE(url.secure);
  EXPECT_TRUE(url.verify);
  EXPECT_TRUE(url.redirect);
  // The optional fields are tested for being present, so even a stored zero would count as set
  // here.
  EXPECT_FALSE(url.optional || url.cto || url.rto || url.wait || url.retry || url.tz ||
               url.format || url.overflow);
  EXPECT_FALSE(parsed("http://host").secure);
}

// The query's port replaces the authority's 80. %2B3 decodes to +3 and %20443 to a number behind a
// blank, and both must still be read as numbers.
TEST(UrlGeneralKeys, ReadsEveryKey) {
  const auto url = parsed(
      "schema://host:80?verify=no&redirect=off&rto=2.5&cto=1e1&retry=%2B3&wait=0.25"
      "&format=HTML&overflow=Split&tz=Europe/Berlin&optional=yes&port=%20443");
  EXPECT_FALSE(url.verify);
  EXPECT_FALSE(url.redirect);
  EXPECT_EQ(url.rto, 2.5);
  EXPECT_EQ(url.cto, 10.0);
  EXPECT_EQ(url.retry, 3u);
  EXPECT_EQ(url.wait, 0.25);
  EXPECT_EQ(url.format, tw::BodyFormat::Html);
  EXPECT_EQ(url.overflow, tw::OverflowMode::Split);
  EXPECT_EQ(url.tz, "Europe/Berlin");
  EXPECT_EQ(url.optional, true);
  EXPECT_EQ(url.port, 443);
}

TEST(UrlGeneralKeys, UnreadableValuesAreDropped) {
  struct Case {
    std::string query;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> retry;
    std::optional<double> wait, rto;
    bool verify;
  };
  // An unreadable port in the query also removes the authority's 80, while the other keys leave
  // the port alone. 4294967296 is one more than 32 bits can hold. In retry=+3 the plus decodes to
  // a blank and is trimmed away. Infinity and NaN are dropped, but -2 is kept as a timeout value.
  const std::vector<Case> cases = {
      {"port=", none, none, none, none, true},
      {"port=65536", none, none, none, none, true},
      {"port=-1", none, none, none, none, true},
      {"retry=-1", 80, none, none, none, true},
      {"retry=4294967296", 80, none, none, none, true},
      {"retry=", 80, none, none, none, true},
      {"retry=+3&wait=abc", 80, 3, none, none, true},
      {"rto=inf&wait=nan", 80, none, none, none, true},
      {"rto=-2&verify=maybe", 80, none, none, -2.0, true},
  };
  for (const auto& c : cases) {
    const auto url = parsed("schema://host:80?" + c.query);
    EXPECT_EQ(url.port, c.port) << c.query;
    EXPECT_EQ(url.retry, c.retry) << c.query;
    EXPECT_EQ(url.wait, c.wait) << c.query;
    EXPECT_EQ(url.rto, c.rto) << c.query;
    EXPECT_EQ(url.verify, c.verify) << c.query;
  }
}

TEST(UrlGeneralKeys, UnknownFormatAndOverflowWarn) {
  auto sink = std::make_shared<tw::log::CapturingSink>();
  // Both guards need names: an unnamed temporary would be destroyed at the end of its own
  // statement, before the parse that has to warn.
  tw::log::ScopedSink scope(sink);
  auto list = std::make_shared<tw::WarningsList>();
  tw::WarningsScope warnings(list);
  const auto url = parsed("schema://host?format=RTF&overflow=wrap");
  EXPECT_FALSE(url.format);
  EXPECT_FALSE(url.overflow);
  const std::vector<std::string> expected = {"Unsupported format specified RTF",
                                             "Unsupported overflow mode specified wrap"};
  EXPECT_EQ(list->snapshot(), expected);
  EXPECT_EQ(sink->messages(tw::log::Level::Warn), expected);
  ASSERT_EQ(sink->events().size(), 2u);
  EXPECT_EQ(sink->events()[0].target, "tidewing::url");
}

TEST(UrlGeneralKeys, CredentialsFromTheQuery) {
  struct Case {
    std::string text;
    Opt user, password;
  };
  const std::vector<Case> cases = {
      // The authority's user becomes the password when the query names the user.
      {"schema://secret@host?user=bob", "bob", "secret"},
      {"schema://alice:pw@host?user=bob", "bob", "pw"},
      {"schema://alice@host?password=a&pass=b", "alice", "b"},
      {"schema://host?user=bob", "bob", none},
      // The re-parse is strict, so an authority whose host fails the check keeps no password.
      {"schema://secret@bad-?user=bob", "bob", none},
  };
  // parsed() uses lenient options here, so the URL with host bad- is still accepted and only its
  // password is lost. A password in the authority stays when the query names the user, as pw does.
  for (const auto& c : cases) {
    const auto url = parsed(c.text);
    EXPECT_EQ(url.user, c.user) << c.text;
    EXPECT_EQ(url.password, c.password) << c.text;
  }
}

TEST(UrlPath, NormalizesPaths) {
  struct Case {
    std::string path, url;
    bool keep;
    std::string out;
  };
  // With keep set, an encoded slash stays encoded and is written %2F even from %2f. Parameters are
  // cut at a ; in the last segment only; an earlier one becomes %3B. A leading run of backslashes
  // shrinks to two, an inner run to one, and trailing ones go. The URL matters for its closing
  // slash, which is put back on the path, so /a#b becomes /a/, but an empty path stays empty.
  const std::vector<Case> cases = {
      {"/a%2Fb", "x://h/a%2Fb", false, "/a/b"},
      {"/a%2Fb%2fc", "x://h/a%2Fb", true, "/a%2Fb%2Fc"},
      {"/a;b/c;d", "x://h", false, "/a%3Bb/c"},
      {"a;b", "x://h", false, "a"},
      {"/a?x#y", "x://h", false, "/a"},
      {"\\\\\\srv\\\\\\share", "x://h", false, "%5C%5Csrv%5Cshare"},
      {"/a/b  ", "x://h", false, "/a/b"},
      {"/ab\\\\", "x://h", false, "/ab"},
      {"/a#b", "x://h/a#b/", false, "/a/"},
      {"/a%ZZ%e9", "x://h", false, "/a%25ZZ%EF%BF%BD"},
      {"", "x://h/", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tw::normalize_url_path(c.path, c.url, c.keep), c.out) << c.path;
}

TEST(UrlCodec, PercentDecode) {
  // Incomplete escapes stay as text, a plus is left alone, and a byte that is not valid UTF-8
  // becomes U+FFFD, the bytes ef bf bd. The zero byte needs an explicit length, or the expected
  // string would be empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%zz%4a%4A+", "%zzJJ+"},
      {"plain+text", "plain+text"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%C3%A9", "a\xc3\xa9"},
      {"%FF", "\xef\xbf\xbd"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tw::percent_decode(in), out) << in;
  // The plus must be replaced before escapes are resolved; the other way round, %2B would turn
  // into a plus and then into a blank.
  EXPECT_EQ(tw::form_decode("a+b%2B"), "a b+");
}

TEST(UrlCodec, PercentEncode) {
  EXPECT_EQ(tw::percent_encode("aZ9_.-~ /\xc3\xa9"), "aZ9_.-~%20%2F%C3%A9");
  EXPECT_EQ(tw::percent_encode("a/b:c", "/"), "a/b%3Ac");
  std::string out = "x=";
  // The text is appended, so x= stays in front, and the last argument makes a blank + instead of
  // %20.
  tw::percent_encode_into(out, "a b&c", "", true);
  EXPECT_EQ(out, "x=a+b%26c");
}

TEST(UrlHelpers, SplitItemsAndLists) {
  // Splitting comes before decoding, so c%2Cd stays one item, c,d. Repeats are kept in the order
  // written.
  EXPECT_EQ(tw::split_items("/a, b//c%2Cd"), (std::vector<std::string>{"a", "b", "c,d"}));
  EXPECT_EQ(tw::split_items("//x\\y\t\ny,y"), (std::vector<std::string>{"x", "y", "y", "y"}));
  EXPECT_TRUE(tw::split_items("///").empty());
  // The parser has already decoded this value, so %3B and %20 separate items just like the
  // brackets and the ideographic blank U+3000. The result is sorted and free of repeats: c, a, b,
  // a, z becomes a, b, c, z.
  const auto url = parsed("schema://host?to=c,a%3B%20b[a]\xe3\x80\x80z&e=");
  EXPECT_EQ(tw::query_list(url, "to"), (std::vector<std::string>{"a", "b", "c", "z"}));
  EXPECT_TRUE(tw::query_list(url, "e").empty());
  EXPECT_TRUE(tw::query_list(url, "missing").empty());
}

// query_value tells an empty value from a missing key, while query_value_decoded and query_int
// give nothing for either. A number must fill the value after any leading blank, so 4x is refused.
TEST(UrlHelpers, QueryReaders) {
  const auto url = parsed("schema://host?n=%2042&e=&t=a%2Bb&bad=4x");
  EXPECT_EQ(tw::query_int(url, "n"), 42);
  EXPECT_EQ(tw::query_int(url, "e"), std::nullopt);
  EXPECT_EQ(tw::query_int(url, "bad"), std::nullopt);
  EXPECT_EQ(tw::query_value(url, "e"), "");
  EXPECT_EQ(tw::query_value_decoded(url, "e"), std::nullopt);
  EXPECT_EQ(tw::query_value_decoded(url, "t"), "a+b");
  EXPECT_EQ(tw::query_value(url, "T"), std::nullopt);
}

TEST(UrlHelpers, SchemaTailPairsOverflow) {
  EXPECT_EQ(tw::url_schema("  SlAcK://x"), "slack");
  EXPECT_EQ(tw::url_schema("mailto:x"), std::nullopt);
  EXPECT_EQ(tw::url_schema("a_b://x"), std::nullopt);
  // A schema may have up to 32 characters; one with 33 is refused, not shortened.
  EXPECT_EQ(tw::url_schema(std::string(32, 'a') + "://x"), std::string(32, 'a'));
  EXPECT_EQ(tw::url_schema(std::string(33, 'a') + "://x"), std::nullopt);
  EXPECT_EQ(tw::split_url_tail("host?x/y"),
            (std::pair<std::string_view, std::string_view>("host", "?x/y")));
  EXPECT_EQ(tw::split_url_tail("host").second, "");
  QueryPairs pairs = {{"a", "1"}, {"b", "2"}};
  // An existing key is overwritten in its place and a new one goes to the end; a and A are
  // different keys.
  tw::set_query_pair(pairs, "a", "3");
  tw::set_query_pair(pairs, "A", "4");
  EXPECT_EQ(pairs, (QueryPairs{{"a", "3"}, {"b", "2"}, {"A", "4"}}));
  EXPECT_EQ(tw::overflow_mode_from_name(" TRUNCATE "), tw::OverflowMode::Truncate);
  EXPECT_EQ(tw::overflow_mode_from_name("upstream"), tw::OverflowMode::Upstream);
  EXPECT_EQ(tw::overflow_mode_from_name("cut"), std::nullopt);
}

TEST(JsonText, ReplacesThePlaceholderValuesOnly) {
  using nlohmann::json;
  const std::string marker(tw::BODY_TEXT_PLACEHOLDER);
  // The marker is replaced only where it is a whole string value. As a key, or inside a longer
  // string, it has to stay.
  json tmpl = {{"text", marker}, {marker, "key"}, {"n", 1.5}, {"list", {marker, "x" + marker}}};
  const std::string text = "say \"hi\"\n\x01\xc3\xa9";
  const std::string out = tw::json_to_string(tmpl, text);
  const json back = json::parse(out);
  EXPECT_EQ(back["text"], text);
  EXPECT_EQ(back[marker], "key");
  EXPECT_EQ(back["list"][0], text);
  EXPECT_EQ(back["list"][1], "x" + marker);
  // Parsing the result back would hide how it was escaped, so the raw output is checked too.
  EXPECT_NE(out.find(R"(say \"hi\"\n\u0001)"), std::string::npos) << out;
  EXPECT_EQ(tw::json_to_string(json(marker), "t"), "\"t\"");
  const json plain = {{"a", {1, 2, nullptr, true}}, {"b", "c"}};
  EXPECT_EQ(tw::json_to_string(plain, "t"), plain.dump());
  // json sorts its keys while ordered_json keeps the order of insertion, so z must still come
  // before a.
  nlohmann::ordered_json ordered = {{"z", marker}, {"a", 1}};
  EXPECT_EQ(tw::json_to_string(ordered, "t"), R"({"z":"t","a":1})");
  // By default the library's dump() throws on a byte that is not UTF-8. Here it must become
  // U+FFFD, which is why the loop below compares with a dump that uses the replace handler.
  EXPECT_EQ(tw::json_to_string(json(marker), "\xff"), "\"\xef\xbf\xbd\"");
  // Every control character, DEL, quote, backslash and multi-byte text as the JSON writer writes
  // them.
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all += "\x7f\"\\/ \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 title\r\nbody";
  EXPECT_EQ(tw::json_to_string(json(marker), all), json(all).dump());
  // Each kind of byte the writer stops at, at every place in a word of eight, between texts of
  // every length up to two words.
  for (const std::string_view special :
       {"\n", "\"", "\\", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xff"}) {
    // Up to 16 bytes in front move the special text through two whole words: at 7, the two bytes
    // of \xc3\xa9 lie on either side of a word border. Eight specials, 17 lengths before and 10
    // after make 1360 texts.
    for (std::size_t before = 0; before <= 16; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string t =
            std::string(before, 'a') + std::string(special) + std::string(after, 'b');
        EXPECT_EQ(tw::json_to_string(json(marker), t),
                  json(t).dump(-1, ' ', false, json::error_handler_t::replace))
            << before << " " << after;
      }
    }
  }
}

}  // namespace

}  // namespace url_test
