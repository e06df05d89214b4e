// The XML webhook's document writer alone on a 32 KiB body: the time per document and the
// allocations per document (the buffer is reserved once, so one is expected).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/prepared.hpp"
#include "core/url.hpp"
#include "services/webhook/xml.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace tw = tidewing;
namespace sv = tidewing::services;

void BM_XmlDocument32KiB(benchmark::State& state) {
  const auto url = tw::parse_url("xml://127.0.0.1/hook?:Source=bench&:Host=localhost");
  if (!url) {
    state.SkipWithError("the xml URL did not parse");
    return;
  }
  auto parsed = sv::parse_xml_url(*url);
  if (!parsed) {
    state.SkipWithError("the xml target did not parse");
    return;
  }
  const sv::Xml& xml = *parsed;
  tw::PreparedMessage message;
  message.title = "Benchmark title";
  // Ordinary text with an entity per line: the reserve's eighth covers what escaping adds.
  std::string line = "A line of body text for the benchmark, with one & in it.\n";
  while (message.body.size() + line.size() <= 32 * 1024) message.body += line;
  message.body.resize(32 * 1024, 'x');

  std::size_t allocations = 0;
  std::size_t documents = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    std::string document = sv::xml_document(xml, message);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++documents;
    benchmark::DoNotOptimize(document);
  }
  state.counters["allocations_per_document"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(documents));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(message.body.size()));
}
BENCHMARK(BM_XmlDocument32KiB);

}  // namespace
