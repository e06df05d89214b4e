// List splitting: 1,000 and 10,000 service URLs, phone numbers and e-mail addresses, each list
// in one text, through the splitters the command line, the services and the server use, and
// the same texts cut at their separators by a plain loop for scale. bench/list_split.sh turns
// the figures into the ratio to the loop and the growth from 1,000 to 10,000 items. One URL of
// 1, 4 and 16 MB, and 1 MB texts of the shapes that cost most (a long schema without "://", a
// run of phone separators with and without prefixes, a run of blanks in a call-sign list, an
// e-mail list with a long run or a long quoted string before its first address), show that
// splitting stays linear in the text.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml_doc.hpp"
#include "core/email_list.hpp"
#include "core/target_list.hpp"

namespace tw = tidewing;

namespace {

enum Kind { kUrls, kPhones, kEmails };

// Separators vary the way people write lists: ", ", "," and " ".
std::string make_list(Kind kind, std::size_t count) {
  static const char* kSeparators[] = {", ", ",", " "};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += kSeparators[i % 3];
    const std::string n = std::to_string(1000000 + i);
    switch (kind) {
      case kUrls:
        text +=
            (i % 2 ? "json://127.0.0.1:8080/hook/" : "ntfy://user:pass@ntfy.example/topic-") + n;
        break;
      case kPhones:
        text += "+1555" + n;
        break;
      case kEmails:
        text += "user" + n + "@example.com";
        break;
    }
  }
  return text;
}

// The reference: every run of separator characters ends an item.
std::vector<std::string> plain_loop(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ' ') {
      if (i > start) out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

template <class Split>
void run(benchmark::State& state, Kind kind, Split split) {
  // One list of one text, made before the clock runs, in the form the splitters take.
  const std::vector<std::string> texts{make_list(kind, static_cast<std::size_t>(state.range(0)))};
  std::size_t items = 0;
  for (auto _ : state) {
    auto out = split(texts);
    items = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (items != static_cast<std::size_t>(state.range(0))) state.SkipWithError("wrong item count");
  state.counters["items"] = static_cast<double>(items);
}

void BM_SplitUrls(benchmark::State& state) {
  run(state, kUrls, [](const auto& texts) { return tw::split_urls(texts); });
}
// The splitter of a URL list in the environment or in a configuration.
void BM_SplitUrlListConfig(benchmark::State& state) {
  run(state, kUrls, [](const auto& texts) { return tw::config::split_url_list(texts[0], true); });
}
void BM_SplitPhones(benchmark::State& state) {
  run(state, kPhones, [](const auto& texts) { return tw::split_phone_list(texts, false); });
}
void BM_SplitEmails(benchmark::State& state) {
  run(state, kEmails,
      [](const auto& texts) { return tw::split_email_list(std::string_view(texts[0])); });
}
const auto plain_first = [](const std::vector<std::string>& texts) { return plain_loop(texts[0]); };
void BM_PlainLoopUrls(benchmark::State& state) { run(state, kUrls, plain_first); }
void BM_PlainLoopPhones(benchmark::State& state) { run(state, kPhones, plain_first); }
void BM_PlainLoopEmails(benchmark::State& state) { run(state, kEmails, plain_first); }

// One service URL of `range(0)` MB.
void BM_SplitLongUrl(benchmark::State& state) {
  const std::vector<std::string> texts{
      "json://127.0.0.1:9/" + std::string(static_cast<std::size_t>(state.range(0)) << 20, 'a')};
  for (auto _ : state) {
    auto out = tw::split_urls(texts);
    if (out.size() != 1 || out[0].size() != texts[0].size()) state.SkipWithError("wrong items");
    benchmark::DoNotOptimize(out);
  }
}

enum Shape { kLongSchema, kPhoneRun, kPrefixedPhoneRun, kCallsignBlanks, kEmailRun, kEmailQuotes };
void BM_SplitHostile1MB(benchmark::State& state) {
  const std::size_t mb = std::size_t{1} << 20;
  const auto shape = static_cast<Shape>(state.range(0));
  std::string text;
  switch (shape) {
    case kLongSchema:
      text = std::string(mb, 'a') + " b://c";
      break;
    case kPhoneRun:
    case kPrefixedPhoneRun:
      text = std::string(mb, '+') + "1";
      break;
    case kCallsignBlanks:
      text = "a" + std::string(mb, ' ') + "DL1ABC";
      break;
    case kEmailRun:
      text = std::string(mb, 'x') + "@, a@b.cd";
      break;
    case kEmailQuotes:
      text = "\"";
      while (text.size() < mb) text += "\\\"";
      text += ",x@y.zz";
      break;
  }
  const std::vector<std::string> texts{text};
  const std::vector<std::optional<std::string>> items{text};
  for (auto _ : state) {
    auto out = shape == kLongSchema         ? tw::split_urls(texts)
               : shape == kPhoneRun         ? tw::split_phone_list(texts, false)
               : shape == kPrefixedPhoneRun ? tw::split_phone_list(texts, true)
               : shape == kCallsignBlanks   ? tw::split_target_items(items)
                                            : tw::split_email_list(text);
    if (out.empty()) state.SkipWithError("no items");
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_SplitLongUrl)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitHostile1MB)->DenseRange(kLongSchema, kEmailQuotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitUrls)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitUrlListConfig)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitPhones)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitEmails)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoopUrls)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoopPhones)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoopEmails)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
