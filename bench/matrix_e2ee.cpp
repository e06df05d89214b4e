// The Matrix end-to-end encryption on its three heavy paths: one Megolm message of 32 KiB, a
// room key shared to 100 devices (100 one-time Olm sessions and pre-key messages, with the
// one-time-key signature checks), and AES-256-CTR over a 16 MiB attachment. bench/matrix_e2ee.sh
// sets the figures beside python3-olm and `openssl enc` measured in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/env.hpp"
#include "services/matrix/e2ee/attachment.hpp"
#include "services/matrix/e2ee/megolm.hpp"
#include "services/matrix/e2ee/mod.hpp"
#include "services/matrix/e2ee/olm.hpp"

namespace tw = tidewing;
namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

namespace {

void BM_MegolmEncrypt32k(benchmark::State& state) {
  const auto env = tw::system_env();
  e2::MegolmOutboundSession session = e2::fresh_megolm_session(*env);
  // The plaintext event around a 32 KiB body; the peer encrypts the same JSON text.
  const json event = {{"type", "m.room.message"},
                      {"content", {{"msgtype", "m.text"}, {"body", std::string(32768, 'x')}}},
                      {"room_id", "!bench:example.org"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(e2::megolm_encrypt(session, event));
    if (session.counter > 1000) session.counter = 0;  // stay away from the rare R0 carry
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32768);
}
BENCHMARK(BM_MegolmEncrypt32k)->Unit(benchmark::kMicrosecond);

void BM_ShareRoomKey100(benchmark::State& state) {
  const auto env = tw::system_env();
  const e2::OlmAccount ours = e2::new_olm_account(*env);
  e2::DeviceTable needed;
  json claim = {{"one_time_keys", json::object()}};
  for (int i = 0; i < 100; ++i) {
    const e2::OlmAccount device = e2::new_olm_account(*env);
    const std::string user = "@user" + std::to_string(i % 10) + ":example.org";
    const std::string id = "DEVICE" + std::to_string(i);
    json key{{"key", e2::unpadded_base64_encode(
                         e2::x25519_public_key_of(e2::SecretBytes::random(*env, 32)))}};
    e2::add_signature(key, device.sk, user, id);
    claim["one_time_keys"][user][id] = {{"signed_curve25519:AAAAAQ", key}};
    needed[user][id] = {device.curve25519_b64(), device.ed25519_b64()};
  }
  const e2::MegolmOutboundSession megolm = e2::fresh_megolm_session(*env);
  const json room_key = e2::room_key_content("!bench:example.org", megolm);
  for (auto _ : state) {
    auto share = e2::share_room_key(ours, "@bot:example.org", "!bench:example.org", room_key,
                                    needed, claim, *env);
    benchmark::DoNotOptimize(share);
  }
}
BENCHMARK(BM_ShareRoomKey100)->Unit(benchmark::kMillisecond);

std::string attachment_bytes() {
  std::string data(16 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  return data;
}

void BM_AttachmentCtr16M(benchmark::State& state) {
  const std::string data = attachment_bytes();
  const std::string key(32, 'k');
  const std::string block = std::string(8, 'b') + std::string(8, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(e2::aes256_ctr(key, block, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_AttachmentCtr16M)->Unit(benchmark::kMillisecond);

// The whole attachment step: fresh key and block, CTR, SHA-256 of the ciphertext, the JWK.
void BM_EncryptAttachment16M(benchmark::State& state) {
  const auto env = tw::system_env();
  const std::string data = attachment_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(e2::encrypt_attachment_bytes(*env, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncryptAttachment16M)->Unit(benchmark::kMillisecond);

}  // namespace
