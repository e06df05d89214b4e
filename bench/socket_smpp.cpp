// SMPP encoding and splitting of a body of 16,384 characters outside the GSM alphabet (32 KiB
// as UCS-2, 245 parts). Goal: under 1 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "services/socket/smpp.hpp"

namespace sm = tidewing::services::smpp;

static void BM_SmppEncodeAndSplitUcs2(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 16384; ++i) body += "ж";
  std::size_t parts = 0;
  for (auto _ : state) {
    auto split = sm::split_sms(sm::encode_sms(body), 7);
    parts = split ? split->parts.size() : 0;
    benchmark::DoNotOptimize(split);
  }
  if (parts != 245) state.SkipWithError("expected 245 parts");
}
BENCHMARK(BM_SmppEncodeAndSplitUcs2)->Unit(benchmark::kMicrosecond);
