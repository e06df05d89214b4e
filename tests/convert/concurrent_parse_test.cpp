#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "convert/dialect.hpp"
#include "convert/markdown.hpp"
#include "dialect_cases.hpp"

namespace concurrent_parse_test {

namespace tw = tidewing;

// A document dense in strikethrough, tables and autolinks.
std::string busy_document(int seed) {
  std::string doc;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(seed * 100 + i);
    doc += "Line " + n + " has ~~struck " + n + "~~ and ~~more~~ text, <https://a.example/" + n +
           "> and **bold** ~~end~~.\n\n";
    doc += "| col ~~a~~ | col b | link |\n|:--|--:|---|\n| ~~" + n +
           "~~ | x \\| y | <https://b.example/" + n + "> |\n| *em* | ~~z~~ | `code` |\n\n";
  }
  return doc;
}

// Eight threads convert the whole table of dialect cases and the busy documents at once, each
// starting at another place in the table, both writers interleaved as a server's workers do:
// every output is the expected one.
TEST(ConcurrentParse, EightThreadsGetTheExpectedOutputs) {
  const std::vector<tw::test::DialectCase> cases = tw::test::all_dialect_cases();
  std::vector<std::string> docs;
  for (int i = 0; i < 4; ++i) docs.push_back(busy_document(i));
  // The HTML of a busy document is whole: every strikethrough and table became markup.
  std::vector<std::string> html;
  for (const auto& doc : docs) html.push_back(tw::markdown_to_html(doc, false, true));
  EXPECT_EQ(html[0].find("~~"), std::string::npos);
  EXPECT_NE(html[0].find("<del>struck 0</del>"), std::string::npos);
  EXPECT_NE(html[0].find("<table>"), std::string::npos);
  EXPECT_NE(html[0].find("<a href=\"https://b.example/0\">"), std::string::npos);
  EXPECT_NE(tw::dialect_render(docs[0], tw::kSlackDialect).find("~struck 0~"), std::string::npos);

  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::atomic<int> wrong{0}, ready{0};
  std::atomic<std::size_t> converted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
          const auto& c = cases[(k + static_cast<std::size_t>(t) * 11) % cases.size()];
          if (tw::dialect_render(c.markdown, *c.dialect) != c.rendered) wrong.fetch_add(1);
          if (k % 16 == 0) {
            const std::size_t d = (k / 16 + static_cast<std::size_t>(t)) % docs.size();
            if (tw::markdown_to_html(docs[d], false, true) != html[d]) wrong.fetch_add(1);
          }
          converted.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(converted.load(), kThreads * kRounds * cases.size());
}

}  // namespace concurrent_parse_test
