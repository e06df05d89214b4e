// The signing and sealing steps of the signed push services: the FCM assertion (key file from
// TIDEWING_BENCH_KEYFILE, a service-account JSON with a 2048-bit key), a Pushover sealed field
// of 1,024 characters, a Bark sealed body of 32,768 characters, and the AES-GCM step alone on
// 16 KiB blocks. bench/push_seal.sh compares them with `openssl speed`.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/crypto.hpp"
#include "base/json_text.hpp"
#include "services/push/bark.hpp"
#include "services/push/fcm.hpp"
#include "services/push/pushover.hpp"

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

void BM_FcmAssertion(benchmark::State& state) {
  const char* path = std::getenv("TIDEWING_BENCH_KEYFILE");
  if (!path) {
    state.SkipWithError("TIDEWING_BENCH_KEYFILE not set");
    return;
  }
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  const std::string keyfile = text.str();
  for (auto _ : state) {
    auto made = sv::build_fcm_assertion(keyfile, "bench", 1704164645);
    if (!made) state.SkipWithError("assertion failed");
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_FcmAssertion)->Unit(benchmark::kMicrosecond);

void BM_PushoverSealField(benchmark::State& state) {
  const std::string key(32, 'k'), iv(16, 'i'), value(1024, 'v');
  for (auto _ : state) benchmark::DoNotOptimize(sv::seal_pushover_value(key, iv, value));
}
BENCHMARK(BM_PushoverSealField)->Unit(benchmark::kMicrosecond);

void BM_BarkSealBody(benchmark::State& state) {
  const std::string body(32768, 'b');
  sv::BarkFields fields;
  fields.emplace_back("title", "bench");
  fields.emplace_back("body", std::string(tw::BODY_TEXT_PLACEHOLDER));
  fields.emplace_back("sound", "bell.caf");
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string device = "device";
  for (auto _ : state)
    benchmark::DoNotOptimize(sv::seal_bark_fields(key, fields, body, "123456789", device));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32768);
}
BENCHMARK(BM_BarkSealBody)->Unit(benchmark::kMicrosecond);

void BM_AesGcm16k(benchmark::State& state) {
  const std::string key(32, 'k'), nonce(12, 'n'), block(16384, 'p');
  for (auto _ : state) benchmark::DoNotOptimize(tw::aes_gcm_seal(key, nonce, block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_AesGcm16k);

}  // namespace
