// Body conversion hot paths: Markdown to HTML against md4c's own HTML writer on the same
// text, and the splitters on 1 MiB and 8 MiB bodies with a limit of 4,096 characters.
// bench/convert_bench.sh runs this and prints the ratios the figures are quoted in.
#include <benchmark/benchmark.h>
#include <md4c-html.h>

#include <chrono>
#include <string>

#include "convert/chars.hpp"
#include "convert/markdown.hpp"
#include "convert/split.hpp"

namespace tw = tidewing;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLimit = 4096;

// A Markdown document of about `size` bytes with the usual mix of blocks and inlines.
const std::string& markdown_doc(std::size_t size) {
  static std::string docs[2];
  std::string& doc = docs[size > kMiB ? 1 : 0];
  if (doc.empty()) {
    static const char* const kBlocks[] = {
        "# Heading with *emphasis*\n\n",
        "A paragraph with **bold**, _italic_, `code`, a [link](http://127.0.0.1/x) and\n"
        "a soft break, then some more words to make the line longer than usual.\n\n",
        "- item one\n- item two with ~~strike~~\n  - nested item\n\n",
        "| a | b |\n|---|---|\n| 1 | 2 |\n\n",
        "```\nlet x = 1;\nlet y = x + 1;\n```\n\n",
        "> a quote &amp; an entity\n\n",
        "<div>raw html</div>\n\n",
    };
    for (std::size_t i = 0; doc.size() < size; ++i) doc += kBlocks[i % std::size(kBlocks)];
  }
  return doc;
}

const std::string& html_doc(std::size_t size) {
  static std::string docs[2];
  std::string& doc = docs[size > kMiB ? 1 : 0];
  if (doc.empty()) doc = tw::markdown_to_html(markdown_doc(size), true, true);
  return doc;
}

std::size_t size_arg(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0)) * kMiB;
}

void BM_MarkdownToHtml(benchmark::State& state) {
  const std::string& doc = markdown_doc(size_arg(state));
  for (auto _ : state) benchmark::DoNotOptimize(tw::markdown_to_html(doc, true, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The reference: md4c's own HTML writer over the same reader and extensions, in one call.
void md4c_html(const std::string& doc) {
  std::string html;
  html.reserve(doc.size() + doc.size() / 2);
  md_html(
      doc.data(), static_cast<MD_SIZE>(doc.size()),
      [](const MD_CHAR* text, MD_SIZE size, void* out) {
        static_cast<std::string*>(out)->append(text, size);
      },
      &html, MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH, MD_HTML_FLAG_XHTML);
  benchmark::DoNotOptimize(html);
}

void BM_Md4cHtml(benchmark::State& state) {
  const std::string& doc = markdown_doc(size_arg(state));
  for (auto _ : state) md4c_html(doc);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Both alternately in one loop, so that a busy machine slows both alike; the counter "ratio" is
// our time over the reference's.
void BM_MarkdownToHtmlRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& doc = markdown_doc(size_arg(state));
  Clock::duration ours{}, reference{};
  bool ours_first = false;
  for (auto _ : state) {
    // Taking turns at going first cancels what one run leaves behind for the next (caches,
    // the allocator's free lists).
    ours_first = !ours_first;
    const auto t0 = Clock::now();
    if (ours_first) {
      benchmark::DoNotOptimize(tw::markdown_to_html(doc, true, true));
    } else {
      md4c_html(doc);
    }
    const auto t1 = Clock::now();
    if (ours_first) {
      md4c_html(doc);
    } else {
      benchmark::DoNotOptimize(tw::markdown_to_html(doc, true, true));
    }
    const auto t2 = Clock::now();
    ours += ours_first ? t1 - t0 : t2 - t1;
    reference += ours_first ? t2 - t1 : t1 - t0;
  }
  state.counters["ratio"] =
      static_cast<double>(ours.count()) / static_cast<double>(reference.count());
}

void BM_ChunkSourceText(benchmark::State& state) {
  const std::u32string chars = tw::to_chars(markdown_doc(size_arg(state)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::chunk_source_text(chars, kLimit, tw::BodyFormat::Markdown));
  }
}

void BM_ChunkSourceTextHtml(benchmark::State& state) {
  const std::u32string chars = tw::to_chars(html_doc(size_arg(state)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::chunk_source_text(chars, kLimit, tw::BodyFormat::Html));
  }
}

// Walks the whole body piece by piece, as message preparation does.
void BM_FitConvertedPiece(benchmark::State& state) {
  const std::string& doc = markdown_doc(size_arg(state));
  const tw::IndexedText source(doc);
  const auto breaks = tw::split_break_positions(tw::to_chars(doc), tw::BodyFormat::Markdown);
  const tw::PieceConverter identity = [](std::string_view piece) {
    return std::optional<std::string>(std::string(piece));
  };
  for (auto _ : state) {
    std::size_t pieces = 0;
    for (std::size_t start = 0; start < source.size(); ++pieces) {
      const auto fitted = tw::fit_converted_piece(source, start, kLimit, identity, breaks);
      start += std::max<std::size_t>(fitted.advance, 1);
    }
    benchmark::DoNotOptimize(pieces);
  }
}

void BM_SplitMarkupHtml(benchmark::State& state) {
  const std::string& doc = html_doc(size_arg(state));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw::split_markup_html(doc, kLimit, static_cast<std::size_t>(-1)));
  }
}

}  // namespace

BENCHMARK(BM_MarkdownToHtml)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md4cHtml)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkdownToHtmlRatio)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkSourceText)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkSourceTextHtml)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitConvertedPiece)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitMarkupHtml)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
