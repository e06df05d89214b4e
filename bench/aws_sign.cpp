// One SigV4 signature over a large SES form body (the request of a message with a big
// attachment): the body's SHA-256 is nearly all of its cost. The body is read from the file
// that TIDEWING_BENCH_BODY names, so that bench/aws_sign.sh can hash the same bytes with
// `openssl dgst -sha256`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "services/common/aws.hpp"

namespace {

void BM_SigV4SignBody(benchmark::State& state) {
  const char* path = std::getenv("TIDEWING_BENCH_BODY");
  if (!path) {
    state.SkipWithError("TIDEWING_BENCH_BODY not set");
    return;
  }
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  const std::string body = text.str();
  const tidewing::services::AwsSigningInput input{"AKIDEXAMPLE",
                                                  "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                                  "us-east-1",
                                                  "ses",
                                                  "email.us-east-1.amazonaws.com",
                                                  std::nullopt};
  std::int64_t t = 1704164645;
  for (auto _ : state) {
    auto headers = tidewing::services::aws_sigv4_sign(input, body, t++);
    benchmark::DoNotOptimize(headers.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SigV4SignBody)->Unit(benchmark::kMillisecond);

}  // namespace
