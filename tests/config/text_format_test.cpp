// The TEXT configuration format, line splitting, the single-URL test and format detection.
#include <gtest/gtest.h>

#include <memory>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "config/text.hpp"

namespace text_format_test {

namespace cfg = tidewing::config;
namespace twlog = tidewing::log;

namespace {

// Writes each entry as "position url [tags];". The tags keep their order, so the expected strings
// also pin down the order in which tags are added.
std::string entries_of(const cfg::ConfigDocument& doc) {
  std::string out;
  for (const auto& e : doc.entries) {
    out += e.position + " " + e.url + " [";
    for (std::size_t i = 0; i < e.tags.size(); ++i) out += (i ? "," : "") + e.tags[i];
    out += "];";
  }
  return out;
}

// One row feeds two tests: Reads compares all the fields, and DetectsWhatTheReaderReads uses the
// text alone. Rows without includes can omit the last field because of its default.
struct TextCase {
  const char* text;
  const char* entries;
  std::vector<std::string> messages;
  std::vector<std::string> includes = {};
};

// Texts the reader takes, with what it makes of them.
std::vector<TextCase> text_cases() {
  return {
      {"family = mom, dad\nmom=json://a\njson://b\n",
       "line 2 json://a [mom,family];line 3 json://b [];",
       {}},
      {"family = mom, dad\nall = family, friends\nfriends = alice\nmom=json://a\nalice=json://b",
       "line 4 json://a [mom,family,all];line 5 json://b [alice,all,friends];",
       {}},
      {"= json://a\n   json://b   \n", "line 1 json://a [];line 2 json://b [];", {}},
      {"b, a a=json://x", "line 1 json://x [a,b];", {}},
      {"INCLUDE other.cfg \ninclude  http://h/c.yml\n", "", {}, {"other.cfg", "http://h/c.yml"}},
      {"include\njson://a",
       "line 2 json://a [];",
       {"Unparseable tag assignment - no group(s) on line 1"}},
      {"= a, b\njson://a",
       "line 2 json://a [];",
       {"Unparseable tag assignment - no group(s) on line 1"}},
      {"g = ,\njson://a",
       "line 2 json://a [];",
       {"Unparseable tag assignment - no tag(s) to assign on line 1"}},
      {"urgent:3=json://a\na:b:3=json://b\n2:x=json://c",
       "line 2 json://b [a:b:3];line 3 json://c [2:x];",
       {"You can not specify a retry count as part of a service tag on line 1; use ?retry=N in "
        "the URL instead."}},
      {"# comment\n; other\n\n  \t\njson://a # not a comment",
       "line 5 json://a # not a comment [];",
       {}},
      {"json://a\r\njson://b\r\r\njson://c\n",
       "line 1 json://a [];line 2 json://b [];line 3 json://c [];",
       {}},
      // self-membership is not recorded; the group still receives its expansion
      {"g = g, x\nx=json://a", "line 2 json://a [x,g];", {}},
      // blanks around "=", as the README writes tags
      {"devops, builds = json://a\n\tteam\t=\tdevops\nx =json://b\n",
       "line 1 json://a [builds,devops,team];line 3 json://b [x];",
       {}},
      // a byte order mark, as Windows editors begin a file, is no part of line 1
      {"\xEF\xBB\xBFjson://a\n", "line 1 json://a [];", {}},
      {"\xEF\xBB\xBF# notes\r\nops = json://a\r\n", "line 2 json://a [ops];", {}},
  };
}

TEST(TextFormat, Reads) {
  for (const auto& c : text_cases()) {
    auto doc = cfg::read_text_document(c.text);
    EXPECT_EQ(entries_of(doc), c.entries) << c.text;
    EXPECT_EQ(doc.messages, c.messages) << c.text;
    EXPECT_EQ(doc.includes, c.includes) << c.text;
    // The TEXT format has neither asset settings nor templates, so both must stay unset for each
    // row.
    EXPECT_TRUE(doc.asset_settings.empty());
    EXPECT_EQ(doc.templates, nullptr);
  }
}

TEST(TextFormat, MalformedLineDiscardsTheDocument) {
  auto sink = std::make_shared<twlog::CapturingSink>();
  // The sink receives the log output while this scope object lives, so the scope has to be created
  // before the reader runs.
  twlog::ScopedSink scope(sink);
  for (const char* text :
       {"json://a\ngroup =\njson://b\n", "json://a\n!!!\n", "json://a\n{x: 1}\n"}) {
    // One sink serves the whole loop. Without clearing it, the error of the previous text would
    // still be there and the comparison with a single message would fail.
    sink->clear();
    auto doc = cfg::read_text_document(text);
    EXPECT_TRUE(doc.entries.empty()) << text;
    EXPECT_TRUE(doc.messages.empty()) << text;
    EXPECT_EQ(sink->messages(twlog::Level::Error),
              std::vector<std::string>{"Invalid TEXT configuration format found on line 2."})
        << text;
  }
}

TEST(TextFormat, EmptyGroupWarns) {
  auto list = std::make_shared<tidewing::WarningsList>();
  // The scope directs warnings to the list and must therefore exist before the document is read.
  tidewing::WarningsScope scope(list);
  // "b" only names itself, so the group ends up empty
  auto doc = cfg::read_text_document("b = b\nb=json://a\n");
  // The entry keeps the tag b from its own line, although the group b is empty.
  EXPECT_EQ(entries_of(doc), "line 2 json://a [b];");
  EXPECT_EQ(list->snapshot(), std::vector<std::string>{"The group b has no tags assigned to it"});
}

// Lines end at "\n", and all carriage returns directly before it are dropped, so "b\r\r\n" gives
// "b". A lone "\r" inside a line is kept. Text that ends in a newline yields a last empty line,
// and empty text yields one empty line, so the result has one element more than there are
// newlines.
TEST(TextFormat, SplitLines) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\nb\r\r\nc", {"a", "b", "c"}},
      {"a\rb\n\n", {"a\rb", "", ""}},
  };
  for (const auto& c : cases) {
    auto lines = cfg::split_config_lines(c.text);
    // The pieces are copied into a vector of std::string so that they can be compared with the
    // expected lines.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines) << c.text;
  }
}

TEST(TextFormat, SingleUrlSchema) {
  struct Case {
    const char* text;
    std::optional<std::string> schema;
  } cases[] = {
      {"  JSON://host\n", "json"},
      {"json://a", "json"},
      {"json://a\njson://b", std::nullopt},
      {"json://a\n\n", std::nullopt},
      {"/etc/x.yml", std::nullopt},
      {"x json://a", std::nullopt},
      {"abcdefghijabcdefghijabcdefghijab://x", "abcdefghijabcdefghijabcdefghijab"},
      {"abcdefghijabcdefghijabcdefghijabc://x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::single_url_schema(c.text), c.schema) << c.text;
}

// A text the reader takes without a message and makes entries or includes of is detected as
// TEXT. (A first line the reader drops with a message, such as "= a, b", decides nothing.)
TEST(TextFormat, DetectsWhatTheReaderReads) {
  // The rows come from the same table as the Reads test, so a new row there is checked here
  // without further work.
  for (const auto& c : text_cases()) {
    const auto doc = cfg::read_text_document(c.text);
    // Rows with only includes stay in the test. Rows with nothing to load, or with a message, are
    // skipped, since the detector need not call them TEXT.
    if ((doc.entries.empty() && doc.includes.empty()) || !doc.messages.empty()) continue;
    EXPECT_EQ(cfg::detect_config_format(c.text), cfg::ConfigFormat::Text) << c.text;
  }
}

// The first line that is neither blank nor a comment decides: "include other.conf" makes the text
// TEXT although "urls:" follows. If there is no such line, as in empty or comment-only text, the
// answer is TEXT.
TEST(TextFormat, DetectFormat) {
  using F = cfg::ConfigFormat;
  struct Case {
    // In the row with the byte order mark before "devops" the literal is split in two on purpose.
    // A hex escape in C++ takes as many hex digits as follow, so "\xBFde" would swallow the "d"
    // and "e". The other rows go on with a character that is no hex digit.
    const char* text;
    F format;
  } cases[] = {
      {"devops, builds = json://a", F::Text},
      {"= json://a", F::Text},
      {"a\t=\tjson://a", F::Text},
      {"include other.conf\nurls:\n", F::Text},
      {"team = devops, oncall\n", F::Text},
      {"\xEF\xBB\xBF"
       "devops = json://a\n",
       F::Text},
      {"\xEF\xBB\xBFurls:\n  - json://a\n", F::Yaml},
      {"\xEF\xBB\xBF# c\nversion: 1\n", F::Yaml},
      // what the reader drops with a message, or refuses, is not taken for TEXT
      {"= a, b\n", F::Unknown},
      {"include\n", F::Unknown},
      {"\xEF\xBB\xBF---\nurls: []\n", F::Unknown},
      {"- json://a\n", F::Unknown},
      {"devops =\n", F::Unknown},
      {"\xEF\xBB\xBF\xEF\xBB\xBFjson://a", F::Unknown},  // one mark is skipped, not two
      {"$$ not a configuration", F::Unknown},
      {"# c\nurls:\n  - json://a\n", F::Yaml},
      {"tag=json://a\n", F::Text},
      {"json://a", F::Text},
      {"\n# x\nfamily = mom, dad\n", F::Text},
      {"---\nurls: []\n", F::Unknown},
      {"- json://a\n", F::Unknown},
      {"# only\n; comments\n\n", F::Text},
      {"", F::Text},
      {"version: 1", F::Yaml},
      {"!!!", F::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg::detect_config_format(c.text), c.format) << c.text;
}

// Blanks around the name and its case are ignored. Other names, and the empty one, give Unknown
// instead of an error, so a caller has to check for that value.
TEST(TextFormat, FormatNames) {
  EXPECT_EQ(cfg::config_format_from_name(" YAML "), cfg::ConfigFormat::Yaml);
  EXPECT_EQ(cfg::config_format_from_name("Text"), cfg::ConfigFormat::Text);
  EXPECT_EQ(cfg::config_format_from_name("json"), cfg::ConfigFormat::Unknown);
  EXPECT_EQ(cfg::config_format_from_name(""), cfg::ConfigFormat::Unknown);
}

}  // namespace

}  // namespace text_format_test
