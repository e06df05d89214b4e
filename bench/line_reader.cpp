// The line framing of the IRC, SMTP and D-Bus machines on a stream without a line feed, fed
// in the protocol driver's 4,096-byte reads. The peer, in the same loop: appending the same
// reads to a plain string. ratio_to_append is the framing's time over the peer's; a linear
// framing keeps it near 1 at every size (goal: at most 2 at 64 MiB without a limit). The
// reference framing, each read appended and the whole buffer searched from its start (what
// the machines had before the line reader), grows with the size: twice the bytes, about four
// times the ratio. held_MiB is what the framing holds at the end; with its limit the line
// reader stops after 16 KiB.
//
//   bench_line_reader --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <string>

#include "http/machine.hpp"
#include "http/transport.hpp"

namespace {

const std::string& piece() {
  static const std::string bytes(tidewing::kExchangeBufferSize, 'a');
  return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peer: the reads appended, nothing searched.
double append_only(std::size_t total) {
  const auto start = std::chrono::steady_clock::now();
  std::string buffer;
  for (std::size_t fed = 0; fed < total; fed += piece().size()) {
    buffer += piece();
    benchmark::DoNotOptimize(buffer.data());
  }
  return seconds_since(start);
}

// Runs `frame` (which returns the bytes it holds at the end) against the peer.
template <class F>
void against_append(benchmark::State& state, F frame) {
  const auto total = static_cast<std::size_t>(state.range(0));
  double framing = 0, peer = 0;
  std::size_t held = 0;
  for (auto _ : state) {
    peer += append_only(total);
    const auto start = std::chrono::steady_clock::now();
    held = frame(total);
    framing += seconds_since(start);
  }
  state.counters["ratio_to_append"] = framing / peer;
  state.counters["held_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["stream_MiB"] = static_cast<double>(total) / (1 << 20);
}

void BM_LineReaderNoLimit(benchmark::State& state) {
  against_append(state, [](std::size_t total) {
    tidewing::LineReader lines(std::numeric_limits<std::size_t>::max());
    for (std::size_t fed = 0; fed < total; fed += piece().size()) {
      lines.append(piece());
      benchmark::DoNotOptimize(lines.next());
    }
    return lines.pending().size();
  });
}
BENCHMARK(BM_LineReaderNoLimit)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_LineReaderLimit(benchmark::State& state) {
  against_append(state, [](std::size_t total) {
    tidewing::LineReader lines;
    for (std::size_t fed = 0; fed < total && !lines.too_long(); fed += piece().size()) {
      lines.append(piece());
      benchmark::DoNotOptimize(lines.next());
    }
    return lines.pending().size();
  });
}
BENCHMARK(BM_LineReaderLimit)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_RescanFromStart(benchmark::State& state) {
  against_append(state, [](std::size_t total) {
    std::string buffer;
    for (std::size_t fed = 0; fed < total; fed += piece().size()) {
      buffer += piece();
      benchmark::DoNotOptimize(buffer.find('\n'));
    }
    return buffer.size();
  });
}
BENCHMARK(BM_RescanFromStart)
    ->Arg(8 << 20)
    ->Arg(16 << 20)
    ->Arg(32 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
