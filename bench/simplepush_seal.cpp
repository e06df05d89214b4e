// Simplepush key work: one Argon2id derivation with the service's parameters, a second target
// with the same salt text (the cache), and sealing a 25 MiB attachment. bench/simplepush_seal.sh
// compares them with Debian's argon2 command and `openssl speed`.
#include <benchmark/benchmark.h>

#include "base/env.hpp"
#include "services/push/simplepush_keys.hpp"

namespace sv = tidewing::services;

namespace {

void BM_SimplepushDerive(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sv::stretch_simplepush_password("password", "SALTSALT"));
}
BENCHMARK(BM_SimplepushDerive)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SimplepushDeriveCached(benchmark::State& state) {
  sv::SimplepushKeyCache cache;
  const std::optional<std::string> password = "password";
  (void)sv::derive_simplepush_key(password, cache, "news");
  for (auto _ : state) benchmark::DoNotOptimize(sv::derive_simplepush_key(password, cache, "news"));
}
BENCHMARK(BM_SimplepushDeriveCached)->Unit(benchmark::kMicrosecond);

void BM_SimplepushSeal25MiB(benchmark::State& state) {
  const std::string data(25u << 20, 'a'), key(32, 'k');
  const auto env = tidewing::system_env();
  for (auto _ : state) benchmark::DoNotOptimize(sv::seal_simplepush_bytes(data, key, *env));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (25 << 20));
}
BENCHMARK(BM_SimplepushSeal25MiB)->Unit(benchmark::kMillisecond);

}  // namespace
