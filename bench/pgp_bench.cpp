// OpenPGP for e-mail: signing and encrypting a 10 MiB MIME entity to a cv25519 key (as the
// protection of a signed message to a recipient with a key does), and one RSA-4096
// session-key encryption with e = 65537. bench/pgp_bench.sh supplies the keys and numbers and
// prints gpg's and Python's times beside ours. Goals: at most gpg's time; under 20 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "base/env.hpp"
#include "services/common/mime.hpp"
#include "services/email/pgp/bigint.hpp"
#include "services/email/pgp/encrypt.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/pgp/packets.hpp"
#include "services/email/pgp/sign.hpp"

namespace tw = tidewing;
using namespace tw::services;

namespace {

std::string file_named_by(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_SignAndEncrypt10MiB(benchmark::State& state) {
  const std::string secret = file_named_by("TIDEWING_BENCH_PGP_SECRET");
  const std::string recipient = file_named_by("TIDEWING_BENCH_PGP_PUBLIC");
  const std::string entity = file_named_by("TIDEWING_BENCH_PGP_ENTITY");
  const auto signer = read_pgp_signer(secret);
  if (!signer || recipient.empty() || entity.empty()) {
    state.SkipWithError("set TIDEWING_BENCH_PGP_SECRET, _PUBLIC and _ENTITY (bench/pgp_bench.sh)");
    return;
  }
  const auto env = tw::system_env();
  for (auto _ : state) {
    const auto signature = make_pgp_signature(*signer, 0x00, {}, entity, 1700000000);
    MimePart::Multi signed_part{
        "signed", "; micalg=\"pgp-sha256\"; protocol=\"application/pgp-signature\"", {}};
    signed_part.parts.push_back(MimePart{MimePart::Raw{entity}});
    signed_part.parts.push_back(
        MimePart{MimePart::Text{{{"Content-Type", "application/pgp-signature"}},
                                armor_pgp_block("SIGNATURE", signature.value_or("")),
                                false}});
    const auto message =
        encrypt_pgp_data(recipient, render_mime(MimePart{std::move(signed_part)}, *env), *env);
    if (!signature || !message) {
      state.SkipWithError("signing or encryption failed");
      return;
    }
    benchmark::DoNotOptimize(message->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entity.size()));
}
BENCHMARK(BM_SignAndEncrypt10MiB)->Unit(benchmark::kMillisecond);

void BM_RsaSessionKey4096(benchmark::State& state) {
  const auto n = tw::hex_decode(file_named_by("TIDEWING_BENCH_RSA_N"));
  if (!n || n->size() != 512) {
    state.SkipWithError(
        "set TIDEWING_BENCH_RSA_N to 512 bytes of hexadecimal (bench/pgp_bench.sh)");
    return;
  }
  std::string body("\x04\x65\x00\x00\x00\x01", 6);
  write_pgp_mpi(body, *n);
  write_pgp_mpi(body, std::string("\x01\x00\x01", 3));
  const std::string key = write_pgp_packet(6, body);
  const auto env = tw::system_env();
  for (auto _ : state) {
    const auto message = encrypt_pgp_data(key, "x", *env);
    if (!message) {
      state.SkipWithError(message.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(message->data());
  }
}
BENCHMARK(BM_RsaSessionKey4096)->Unit(benchmark::kMillisecond);

void BM_ModPow4096(benchmark::State& state) {
  const auto n = tw::hex_decode(file_named_by("TIDEWING_BENCH_RSA_N"));
  const auto m = tw::hex_decode(file_named_by("TIDEWING_BENCH_RSA_M"));
  if (!n || !m) {
    state.SkipWithError("set TIDEWING_BENCH_RSA_N and _M (bench/pgp_bench.sh)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(be_mod_pow(*m, std::string("\x01\x00\x01", 3), *n));
}
BENCHMARK(BM_ModPow4096)->Unit(benchmark::kMillisecond);

}  // namespace
