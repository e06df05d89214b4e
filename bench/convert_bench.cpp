// Body conversion hot paths: Markdown to HTML against cmark-gfm's own parse and render of the
// same text, and the splitters on 1 MiB and 8 MiB bodies with a limit of 4,096 characters.
// bench/convert_bench.sh runs this and prints the ratios the figures are quoted in.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <chrono>
#include <cstdlib>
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

// The reference: cmark-gfm's parser and HTML writer called directly with the same options.
void cmark_parse_render(const std::string& doc) {
  cmark_gfm_core_extensions_ensure_registered();
  const int options = CMARK_OPT_UNSAFE | CMARK_OPT_HARDBREAKS;
  cmark_parser* parser = cmark_parser_new(options);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
  cmark_parser_feed(parser, doc.data(), doc.size());
  cmark_node* root = cmark_parser_finish(parser);
  char* html = cmark_render_html(root, options, cmark_parser_get_syntax_extensions(parser));
  benchmark::DoNotOptimize(html);
  std::free(html);
  cmark_node_free(root);
  cmark_parser_free(parser);
}

void BM_CmarkGfmParseRender(benchmark::State& state) {
  const std::string& doc = markdown_doc(size_arg(state));
  for (auto _ : state) cmark_parse_render(doc);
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
      cmark_parse_render(doc);
    }
    const auto t1 = Clock::now();
    if (ours_first) {
      cmark_parse_render(doc);
    } else {
      benchmark::DoNotOptimize(tw::markdown_to_html(doc, true, true));
    }
    const auto t2 = Clock::now();
    ours += ours_first ? t1 - t0 : t2 - t1;
    reference += ours_first ? t2 - t1 : t1 - t0;
  }
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(reference.count());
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
BENCHMARK(BM_CmarkGfmParseRender)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkdownToHtmlRatio)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkSourceText)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkSourceTextHtml)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitConvertedPiece)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitMarkupHtml)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
