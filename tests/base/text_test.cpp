#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"

namespace text_test {

namespace tw = tidewing;
namespace u8 = tidewing::utf8;

namespace {

TEST(Utf8, LossyDecodeReplacesMaximalSubparts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},  // é kept
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                         // stray byte
      {"\xe2\x82", "\xef\xbf\xbd"},  // truncated 3-byte form: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                                  // emoji kept
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(u8::decode_lossy(in), out);
    EXPECT_EQ(u8::is_valid(in), in == out);
  }
}

TEST(Utf8, CountsAndCutsInScalarValues) {
  const std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z
  EXPECT_EQ(u8::count(s), 4u);
  EXPECT_EQ(u8::prefix(s, 2), "a\xc3\xa9");
  EXPECT_EQ(u8::prefix(s, 10), s);
  EXPECT_EQ(u8::substr(s, 2, 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(u8::substr(s, 3), "z");
  EXPECT_EQ(u8::byte_offset(s, 3), 7u);
  EXPECT_EQ(u8::encode(0x1F600), "\xf0\x9f\x98\x80");
  EXPECT_EQ(u8::encode(0xD800), "\xef\xbf\xbd");
  EXPECT_TRUE(u8::iequals("ÉcoLE", "Écolе") == false);  // non-ASCII is not folded
  EXPECT_TRUE(u8::iequals("Content-Type", "content-TYPE"));
  EXPECT_EQ(u8::to_ascii_lower("HeLLo-\xc3\x89"), "hello-\xc3\x89");
}

// A peer's text as an error, a log line or an answer shows it: one line, no control
// character, at most 200 characters and "...".
TEST(Utf8, CleanLineReplacesControlsAndCutsInCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", grin = "\xf0\x9f\x98\x80";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {"", ""},
      // Line breaks and tabs become one blank each; nothing is joined or trimmed.
      {"a\nb\r\nc\td\ve\ff", "a b  c d e f"},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d",
       "a b c d"},  // NEL, LS, PS
      // Other C0 controls, DEL and C1 controls become U+FFFD.
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {"\x1b]0;owned\x07\x1b[2J", fffd + "]0;owned" + fffd + fffd + "[2J"},
      {"x\x7fy\x01\x1f", "x" + fffd + "y" + fffd + fffd},
      {"\xc2\x80\xc2\x9b"
       "1m\xc2\x9f",
       fffd + fffd + "1m" + fffd},  // U+0080, CSI, U+009F
      {"\xc2\xa0"
       "nbsp",
       "\xc2\xa0"
       "nbsp"},  // U+00A0 is no control
      // Malformed UTF-8 becomes U+FFFD (per maximal subpart).
      {"bad\xff"
       "z\xe2\x82",
       "bad" + fffd + "z" + fffd},
      {"\xc2\x0a", fffd + " "},  // a lead byte before a line feed
      // The cut: 200 characters kept, "..." appended; exactly 200 stays whole.
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "..."},
      {std::string(10'000'000, 'x'), std::string(200, 'x') + "..."},
      // Counted in scalar values: a multi-byte character at the cut stays whole.
      {std::string(199, 'x') + euro + "y", std::string(199, 'x') + euro + "..."},
      {std::string(199, 'x') + grin, std::string(199, 'x') + grin},
      {std::string(199, 'x') + e_acute + grin, std::string(199, 'x') + e_acute + "..."},
      // A replaced character counts as one, at the cut too.
      {std::string(199, 'x') + "\x1b\x1b", std::string(199, 'x') + fffd + "..."},
      {std::string(199, 'x') + "\xe2\x82"
                               "ab",
       std::string(199, 'x') + fffd + "..."},
  };
  for (const auto& [in, out] : cases) {
    const std::string got = u8::clean_line(in);
    EXPECT_EQ(got, out) << in.substr(0, 40);
    EXPECT_TRUE(u8::is_valid(got));
    EXPECT_EQ(u8::clean_line(got), got);  // cleaning twice changes nothing more
  }
  // Without a cut (the log sinks) only the characters are replaced.
  const std::string line = std::string(5000, 'y') + "\n" + "\x1b";
  EXPECT_EQ(u8::clean_line(line, std::string_view::npos), std::string(5000, 'y') + " " + fffd);
  EXPECT_EQ(u8::clean_line("abcdef", 3), "abc...");
  EXPECT_EQ(u8::clean_line("abc", 0), "...");
}

TEST(Regex, FlagsGroupsAndReplacement) {
  auto r = tw::Regex::compile(R"((?i)^(?P<user>[a-z]+)@(?P<host>\w+)$)");
  ASSERT_TRUE(r.has_value());
  auto m = r->find("Bob@Example");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->named("user"), "Bob");
  EXPECT_EQ(m->group(2), "Example");
  EXPECT_FALSE(m->named("nope").has_value());
  // `$` matches only at the very end, not before a final newline.
  EXPECT_FALSE(r->search("bob@example\n"));
  EXPECT_TRUE(tw::Regex::fixed(R"(^a\z)").full_match("a"));
  // Unicode classes are on.
  EXPECT_TRUE(tw::Regex::fixed(R"(^\w+$)").full_match("\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(tw::Regex::fixed("(a)(b)?").replace_all("xaab", "[$1${2}$$]"), "x[a$][ab$]");
  EXPECT_EQ(tw::Regex::fixed("(?P<d>[0-9])").replace_all("a1b2", "<${d}>"), "a<1>b<2>");
  EXPECT_EQ(tw::Regex::fixed("x*").replace_all("ab", "-"), "-a-b-");
  EXPECT_EQ(tw::Regex::fixed(", *").split("a, b,c"),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(tw::Regex::fixed("a+?").find("aaa").value().group(0), "a");  // lazy quantifier
  EXPECT_TRUE(tw::Regex::fixed("foo(?=bar)").search("foobar"));
}

TEST(Regex, CompileErrorsAreValuesAndBacktrackingIsBounded) {
  auto bad = tw::Regex::compile("(unclosed");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
  // Catastrophic backtracking ends as "no match" instead of hanging.
  auto evil = tw::Regex::fixed("^(a+)+$");
  EXPECT_FALSE(evil.search(std::string(40, 'a') + "!"));
  EXPECT_TRUE(evil.search(std::string(40, 'a')));
}

TEST(Regex, PrefixFitAndFirstBytes) {
  using Fit = tw::Regex::Fit;
  const auto r = tw::Regex::fixed("(?i)^ab+c$");
  struct Case {
    std::string_view text;
    Fit fit;
  };
  for (const auto& c : {Case{"a", Fit::Prefix}, Case{"ABB", Fit::Prefix}, Case{"abc", Fit::Match},
                        Case{"abcd", Fit::Never}, Case{"b", Fit::Never}})
    EXPECT_EQ(r.prefix_fit(c.text), c.fit) << c.text;
  // Past an invalid byte nothing matches; the interpreter may still call it a prefix.
  EXPECT_NE(r.prefix_fit("a\xff"), Fit::Match);
  // A match need not reach the end of the text.
  EXPECT_EQ(tw::Regex::fixed("^a").prefix_fit("ab"), Fit::Match);
  const auto& first = r.first_bytes();
  EXPECT_TRUE(first['a']);
  EXPECT_TRUE(first['A']);
  EXPECT_FALSE(first['b']);
  EXPECT_TRUE(first[0xc3]);  // multi-byte characters are never ruled out
  // Ends of anchored matches, also from an offset; the unanchored pattern is anchored there.
  EXPECT_EQ(tw::Regex::fixed("[0-9]+").match_end_at("ab123c", 2), 5u);
  EXPECT_EQ(tw::Regex::fixed("[0-9]+").match_end_at("ab123c", 1), std::nullopt);
  EXPECT_EQ(tw::Regex::fixed("^[0-9]+").match_end_at("12a"), 2u);
}

TEST(Secret, NeverFormatsItsText) {
  const tw::Secret s("hunter2");
  EXPECT_EQ(fmt::format("{}", s), "***");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "***");
  EXPECT_EQ(s.expose(), "hunter2");
}

TEST(Log, CapturingSinkSeesEnabledEventsOnly) {
  auto sink = std::make_shared<tw::log::CapturingSink>();
  {
    tw::log::ScopedSink scope(sink, tw::log::Level::Info);
    tw::log::info("tidewing::plan", "sent {} of {}", 1, 2);
    tw::log::debug("tidewing::plan", "hidden");
    tw::log::emit(tw::log::Level::Warn, "tidewing::store", "stale", {{"path", "/x"}});
  }
  tw::log::info("tidewing::plan", "after the scope");
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "sent 1 of 2");
  EXPECT_EQ(events[0].target, "tidewing::plan");
  EXPECT_EQ(events[1].level, tw::log::Level::Warn);
  ASSERT_EQ(events[1].fields.size(), 1u);
  EXPECT_EQ(events[1].fields[0].value, "/x");
}

}  // namespace

}  // namespace text_test
