// The Matrix body limit of API mode (sizing by bisection and one sliding window over the body)
// on bodies of 1 MiB and 8 MiB: the 8 MiB time should stay within 10 times the 1 MiB time.
#include <benchmark/benchmark.h>

#include <string>

#include "base/env.hpp"
#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/url.hpp"
#include "services/matrix/mod.hpp"

namespace tw = tidewing;
namespace mx = tidewing::services::matrix;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Text with quotes, line feeds and non-ASCII letters, so that escaped lengths vary.
std::string body_of(std::size_t size) {
  static const std::string kPiece = "Disk \"sda\" at 97% \xc3\xa9t\xc3\xa9\n\tcheck now. ";
  std::string body;
  body.reserve(size + kPiece.size());
  while (body.size() < size) body += kPiece;
  return body;
}

void limits(benchmark::State& state, std::size_t size) {
  auto service =
      tw::services::matrix_details.constructor(*tw::parse_url("matrixs://u:p@hs.example/!room"));
  const tw::Asset asset = tw::default_asset();
  auto env = tw::system_env();
  auto store = tw::open_store(std::nullopt, "bench", env);
  const tw::SendContext context{asset, store, nullptr, {}, {}, env};
  const std::string body = body_of(size);
  for (auto _ : state) {
    auto result = (*service)->limits_override("Title", body, tw::BodyFormat::Html, context);
    benchmark::DoNotOptimize(result);
  }
}

void BM_MatrixLimits1MiB(benchmark::State& state) { limits(state, kMiB); }
void BM_MatrixLimits8MiB(benchmark::State& state) { limits(state, 8 * kMiB); }

BENCHMARK(BM_MatrixLimits1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatrixLimits8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
