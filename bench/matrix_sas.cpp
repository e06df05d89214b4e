// The MACs of the SAS verification: one `sas_mac` (the device key MAC of our MAC event) and one
// `check_sas_mac` of a peer MAC event with its device key (two MACs: "KEY_IDS" and the key).
// bench/matrix_sas.sh sets the time per MAC beside python3-olm's
// Sas.calculate_mac_fixed_base64 over the same texts in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/env.hpp"
#include "services/matrix/e2ee/mod.hpp"
#include "services/matrix/e2ee/sas.hpp"

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

namespace {

constexpr const char* kUser = "@bench:example.org";
constexpr const char* kOwnDevice = "OWNDEVICE";
constexpr const char* kPeerDevice = "PEERDEVICE";
// An Ed25519 key text of the usual length (43 characters).
const std::string kKeyText(43, 'K');

e2::SasStart bench_start() {
  e2::SasStart start;
  start.own_user = kUser;
  start.own_device = kOwnDevice;
  start.peer_user = kUser;
  start.peer_device = kPeerDevice;
  start.transaction_id = "benchtransaction0123456789abcdef";
  start.shared = e2::SecretBytes::random(*tidewing::system_env(), 32);
  start.has_shared = true;
  start.step = 3;
  return start;
}

void BM_SasMac(benchmark::State& state) {
  const e2::SasStart start = bench_start();
  const std::string key_id = std::string("ed25519:") + kOwnDevice;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        e2::sas_mac(start, kKeyText, key_id, {kUser, kOwnDevice}, {kUser, kPeerDevice}));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SasMac)->Unit(benchmark::kNanosecond);

void BM_CheckSasMac(benchmark::State& state) {
  e2::SasStart start = bench_start();
  const std::string key_id = std::string("ed25519:") + kPeerDevice;
  const e2::SasParty peer{kUser, kPeerDevice};
  const e2::SasParty me{kUser, kOwnDevice};
  const json content = {{"transaction_id", start.transaction_id},
                        {"mac", {{key_id, *e2::sas_mac(start, kKeyText, key_id, peer, me)}}},
                        {"keys", *e2::sas_mac(start, key_id, "KEY_IDS", peer, me)}};
  const e2::SasKnownKeys known = {{key_id, kKeyText}};
  for (auto _ : state) {
    start.step = 3;
    if (!e2::check_sas_mac(start, content, known)) state.SkipWithError("MAC refused");
  }
  // Two MACs per event.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_CheckSasMac)->Unit(benchmark::kNanosecond);

}  // namespace
