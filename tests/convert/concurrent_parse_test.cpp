#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "convert/dialect.hpp"
#include "convert/markdown.hpp"

namespace concurrent_parse_test {

namespace tw = tidewing;

// A document dense in strikethrough, tables and autolinks, so that a parse on one thread
// is almost always inside its inline phase while another thread starts or ends a parse.
std::string busy_document(int seed) {
  std::string doc;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(seed * 100 + i);
    doc += "Line " + n + " has ~~struck " + n + "~~ and ~~more~~ text, <https://a.example/" + n +
           "> and **bold** ~~end~~.\n\n";
    doc += "| col ~~a~~ | col b | link |\n|:--|--:|---|\n| ~~" + n + "~~ | x \\| y | <https://b.example/" +
           n + "> |\n| *em* | ~~z~~ | `code` |\n\n";
  }
  return doc;
}

using Converter = std::function<std::string(const std::string&)>;

// Converts the documents on several threads at once, over and over (thread t with converter
// t modulo their number), and counts the outputs that differ from the conversion of the same
// document by the same converter on this thread alone.
int mismatches(const std::vector<Converter>& converters) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::string> docs;
  for (int i = 0; i < kThreads; ++i) docs.push_back(busy_document(i));
  std::vector<std::vector<std::string>> expected(converters.size());
  for (std::size_t c = 0; c < converters.size(); ++c) {
    for (const auto& doc : docs) expected[c].push_back(converters[c](doc));
  }
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t c = static_cast<std::size_t>(t) % converters.size();
        const std::size_t d = static_cast<std::size_t>((t + r) % kThreads);
        if (converters[c](docs[d]) != expected[c][d]) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  return wrong.load();
}

TEST(ConcurrentParse, ThreadsGetTheSingleThreadResult) {
  const Converter html = [](const std::string& doc) {
    return tw::markdown_to_html(doc, false, true);
  };
  const Converter slack = [](const std::string& doc) {
    return tw::dialect_render(doc, tw::kSlackDialect);
  };
  // The reference outputs are whole: every strikethrough and table became markup.
  const std::string reference = html(busy_document(0));
  EXPECT_EQ(reference.find("~~"), std::string::npos);
  EXPECT_NE(reference.find("<del>struck 0</del>"), std::string::npos);
  EXPECT_NE(reference.find("<table>"), std::string::npos);
  EXPECT_NE(reference.find("<a href=\"https://b.example/0\">"), std::string::npos);
  EXPECT_NE(slack(busy_document(0)).find("~struck 0~"), std::string::npos);

  EXPECT_EQ(mismatches({html}), 0) << "markdown_to_html";
  EXPECT_EQ(mismatches({slack}), 0) << "dialect_render";
  // Both readers at once, as a server whose services convert differently does.
  EXPECT_EQ(mismatches({html, slack}), 0) << "markdown_to_html and dialect_render together";
}

}  // namespace concurrent_parse_test
