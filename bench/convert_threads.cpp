// The Markdown reader on several threads: a 4,000-character notification holding a heading, a
// list, a block quote, a table, strikethrough, links and code spans, converted into the Slack
// dialect, HTML for Telegram and Discord's embed sections, on 1 and 4 threads; and on one thread
// that text and the usual notification of bench/chat_bench.cpp in the Slack dialect. It uses
// only the converters' public functions, so that the same source built from an older tree
// measures that tree: bench/convert_threads.sh runs both and prints the figures.
#include <benchmark/benchmark.h>

#include <string>

#include "convert/dialect.hpp"
#include "convert/markdown.hpp"
#include "convert/sections.hpp"

namespace tw = tidewing;

namespace {

const std::string& mixed_text() {
  static const std::string text = [] {
    static constexpr std::string_view kBlocks[] = {
        "## Disk report\n\n",
        "Disk **usage** on `db-1` reached _91%_, ~~80%~~ expected; see [the "
        "runbook](https://r.invalid/"
        "disk?host=db-1&level=2) or <https://status.invalid/>.\n\n",
        "- `db-1`: **91%** of 2 TB\n- `db-2`: 64%, ~~growing~~ steady\n  - nested: "
        "[graph](https://g.invalid/"
        "d?id=7)\n1. clean `/var/log`\n2. rotate the _archive_\n\n",
        "> The alert fires at 90%.\n> Quiet hours: **none**, see `alert.yml`.\n\n",
        "| host | use | trend |\n|:--|--:|:-:|\n| db-1 | 91% | ~~up~~ |\n| db-2 | 64% | `flat` "
        "|\n\n",
    };
    std::string t;
    for (std::size_t i = 0; t.size() < 4000; ++i) t += kBlocks[i % std::size(kBlocks)];
    t.resize(4000);
    return t;
  }();
  return text;
}

// The body of bench/chat_bench.cpp.
const std::string& usual_text() {
  static const std::string text = [] {
    static constexpr std::string_view kLine =
        "Disk **usage** on `db-1` reached _91%_, see the runbook.\n";
    std::string t;
    while (t.size() < 4000) t += kLine;
    t.resize(4000);
    return t;
  }();
  return text;
}

// Slack's dialect, the HTML that Telegram's HTML mode is given (before the cut to its tag set,
// which reads HTML, not Markdown) and Discord's embed sections.
void convert_three(const std::string& text) {
  benchmark::DoNotOptimize(tw::dialect_render(text, tw::kSlackDialect));
  benchmark::DoNotOptimize(tw::markdown_to_html(text, true, true));
  benchmark::DoNotOptimize(tw::split_markdown_sections(text));
}

void BM_MixedThreeDialects(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) convert_three(text);
  state.SetItemsProcessed(state.iterations());
}

void BM_MixedSlack(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(tw::dialect_render(text, tw::kSlackDialect));
}

void BM_UsualSlack(benchmark::State& state) {
  const std::string& text = usual_text();
  for (auto _ : state) benchmark::DoNotOptimize(tw::dialect_render(text, tw::kSlackDialect));
}

}  // namespace

BENCHMARK(BM_MixedThreeDialects)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixedSlack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsualSlack)->Unit(benchmark::kMicrosecond);
