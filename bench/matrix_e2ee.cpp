// The Matrix end-to-end encryption on its three heavy paths: one Megolm message of 32 KiB, a
// room key shared to 100 devices (100 one-time Olm sessions and pre-key messages, with the
// one-time-key signature checks), and AES-256-CTR over a 16 MiB attachment. Each is measured
// on the pure functions and through the whole client chain (the notifier, the engine and the
// Matrix steps on an in-memory platform that answers like a homeserver). bench/matrix_e2ee.sh
// sets the figures beside python3-olm and `openssl enc` measured in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

#include "base/env.hpp"
#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "http/platform.hpp"
#include "http/runtime/runtime.hpp"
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

// Through the chain.

constexpr std::string_view kBot = "@bot:example.org";
constexpr std::string_view kRoom = "!bench:example.org";

// Answers the chain's calls from canned bodies, by the end of the URL's path; sleeps return at
// once (the kind's throttle is not what is measured).
class CannedHomeserver : public tw::Platform {
 public:
  explicit CannedHomeserver(int devices) : env_(tw::system_env()) {
    answers_["/account/whoami"] = json{{"user_id", kBot}, {"device_id", "BENCHDEV"}}.dump();
    answers_["/keys/upload"] = json{{"one_time_key_counts", json::object()}}.dump();
    answers_["/state/m.room.encryption"] = json{{"algorithm", "m.megolm.v1.aes-sha2"}}.dump();
    answers_["/join/"] = json{{"room_id", kRoom}}.dump();
    answers_["/upload"] = json{{"content_uri", "mxc://example.org/media1"}}.dump();
    answers_["/send/"] = json{{"event_id", "$event"}}.dump();
    answers_["/sendToDevice/"] = "{}";
    // The members: the bot and `devices` devices of ten other users, each with signed device
    // keys and a signed one-time key.
    json joined{{kBot, json::object()}};
    json query{{"device_keys", json::object()}};
    json claim{{"one_time_keys", json::object()}};
    for (int i = 0; i < devices; ++i) {
      tw::services::matrix::e2ee::OlmAccount device = e2::new_olm_account(*env_);
      const std::string user = "@user" + std::to_string(i % 10) + ":example.org";
      const std::string id = "DEVICE" + std::to_string(i);
      joined[user] = json::object();
      query["device_keys"][user][id] = e2::keys_upload_body(device, *env_, user, id)["device_keys"];
      json key{{"key", e2::unpadded_base64_encode(
                           e2::x25519_public_key_of(e2::SecretBytes::random(*env_, 32)))}};
      e2::add_signature(key, device.sk, user, id);
      claim["one_time_keys"][user][id] = {{"signed_curve25519:AAAAAQ", key}};
    }
    answers_["/joined_members"] = json{{"joined", joined}}.dump();
    answers_["/keys/query"] = query.dump();
    answers_["/keys/claim"] = claim.dump();
  }

  tw::Task<tw::Result<tw::HttpResponse>> send_http_request(
      const tw::OutgoingRequest& request) override {
    std::string_view path = request.url;
    path = path.substr(0, path.find('?'));
    for (const auto& [end, body] : answers_) {
      const bool match =
          end.back() == '/' ? path.find(end) != std::string_view::npos : path.ends_with(end);
      if (match) co_return tw::HttpResponse{{{"content-type", "application/json"}}, body, 200};
    }
    co_return tw::HttpResponse{{}, R"({"errcode":"M_UNRECOGNIZED"})", 404};
  }
  tw::Task<tw::Result<tw::TransportBox>> connect_transport(const tw::ConnectRequest&) override {
    co_return tw::Result<tw::TransportBox>(std::unexpect, tw::NotifyError::unsupported("bench"));
  }
  tw::Task<tw::Result<void>> send_datagram(const tw::DatagramRequest&) override { co_return {}; }
  tw::Task<tw::Result<tw::CommandOutput>> run_command(const tw::CommandRequest&) override {
    co_return tw::CommandOutput{};
  }
  tw::Task<tw::Result<void>> os_call(const tw::OsCallRequest&) override {
    co_return tw::Result<void>(std::unexpect, tw::NotifyError::unsupported("bench"));
  }
  tw::Task<tw::Result<tw::FileOutcome>> file_operation(const tw::FileOp&) override {
    co_return tw::Result<tw::FileOutcome>(std::unexpect, tw::NotifyError::unsupported("bench"));
  }
  tw::Task<void> sleep(tw::Duration) override { co_return; }
  tw::EnvHandle env_handle() override { return env_; }

 private:
  tw::EnvHandle env_;
  std::map<std::string, std::string> answers_;
};

// A notifier with memory stores sending to the encrypted room of the canned homeserver.
struct ChainSend {
  explicit ChainSend(std::shared_ptr<CannedHomeserver> homeserver)
      : notifier(tw::notifier_new(std::move(homeserver))) {
    notifier.asset.storage_mode = tw::StoreMode::Memory;
    if (!tw::add_target_url(notifier,
                            "matrixs://TOKEN@hs.example.org/%21bench:example.org?discovery=no"))
      throw std::runtime_error("the bench URL was refused");
  }
  bool send(const tw::Notification& notification) {
    const auto results = runtime.run_blocking(tw::run_notify_async(notifier, notification));
    return results.size() == 1 && results[0].delivered();
  }

  tw::runtime::Runtime runtime{1};
  tw::AsyncTidewing notifier;
};

tw::Notification text_of(std::string body) {
  tw::Notification n;
  n.body = std::move(body);
  return n;
}

// A 32 KiB text to a room whose key its one device already holds: per send the engine, the
// Megolm message, the sealed session written back and the event request. Every 100th send
// the session is replaced and shared again, as in use.
void BM_ChainEncryptedText32k(benchmark::State& state) {
  ChainSend chain(std::make_shared<CannedHomeserver>(1));
  const tw::Notification text = text_of(std::string(32768, 'x'));
  if (!chain.send(text_of("warm up"))) state.SkipWithError("the first send failed");
  for (auto _ : state)
    if (!chain.send(text)) state.SkipWithError("a send failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32768);
}
BENCHMARK(BM_ChainEncryptedText32k)->Unit(benchmark::kMicrosecond);

// The first send to a room of 100 devices: keys published, the members and their device keys
// checked, 100 one-time keys claimed and checked, 100 Olm sessions and pre-key messages, the
// to-device call, then the text event. A fresh notifier (empty store) each time.
void BM_ChainShareRoomKey100(benchmark::State& state) {
  auto homeserver = std::make_shared<CannedHomeserver>(100);
  const tw::Notification text = text_of("hello");
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<ChainSend>(homeserver);
    state.ResumeTiming();
    if (!chain->send(text)) state.SkipWithError("a send failed");
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChainShareRoomKey100)->Unit(benchmark::kMillisecond);

// A 16 MiB attachment to the encrypted room (key already shared): the text event, then the
// attachment sealed, uploaded and announced.
void BM_ChainEncryptedAttachment16M(benchmark::State& state) {
  ChainSend chain(std::make_shared<CannedHomeserver>(1));
  if (!chain.send(text_of("warm up"))) state.SkipWithError("the first send failed");
  tw::Notification with_file = text_of("file");
  with_file.attachments.push_back(tw::attachment_from_parts(
      "data.bin", "application/octet-stream", tw::make_shared_bytes(attachment_bytes())));
  for (auto _ : state)
    if (!chain.send(with_file)) state.SkipWithError("a send failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * 1024 * 1024);
}
BENCHMARK(BM_ChainEncryptedAttachment16M)->Unit(benchmark::kMillisecond);

}  // namespace
