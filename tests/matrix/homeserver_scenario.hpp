// The fixture of the Matrix chain tests against the loopback homeserver stand-in: the real
// platform (optionally with a test clock), a notifier with memory stores, and the helpers that
// read results and recorded requests and add python3-olm devices.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notifier.hpp"
#include "e2ee_support.hpp"
#include "http/runtime/platform.hpp"
#include "support/delegating_platform.hpp"
#include "support/homeserver/homeserver.hpp"
#include "support/notify_harness.hpp"
#include "support/recording_platform.hpp"

namespace tidewing::test::matrix {

// The real platform with a test clock: the stored values expire by it. With `skip_waits` the
// engine's waits (the kind's throttle between calls) pass at once.
class ClockedPlatform : public DelegatingPlatform {
 public:
  explicit ClockedPlatform(PlatformHandle real) : DelegatingPlatform(std::move(real)) {}
  Task<void> sleep(Duration duration) override {
    return real_->sleep(skip_waits ? Duration::zero() : duration);
  }
  EnvHandle env_handle() override { return clock; }

  std::shared_ptr<FakeEnv> clock = std::make_shared<FakeEnv>();
  bool skip_waits = false;
};

// One scenario: the stand-in reset, a notifier on the real platform with memory stores.
// `no_waits` makes it clocked, without the throttle's waits.
struct Scenario {
  explicit Scenario(bool clocked = false, bool registration = true, bool no_waits = false) {
    if (!hs) return;
    hs->reset(registration);
    user_id = hs->add_account("bot", "pw", "TOKEN1");
    auto real = runtime::new_platform(runtime);
    if (clocked || no_waits) {
      clocked_platform = std::make_shared<ClockedPlatform>(real);
      clocked_platform->skip_waits = no_waits;
      real = clocked_platform;
    }
    notifier = std::make_unique<AsyncTidewing>(notifier_new(real));
    notifier->asset.storage_mode = StoreMode::Memory;
  }

  // "matrixs://{auth}@127.0.0.1:{port}/{path}".
  std::string url(std::string_view auth, std::string_view path) const {
    return fmt::format("matrixs://{}@{}/{}", auth, hs->authority(), path);
  }
  Scenario& add(const std::string& target_url) {
    auto added = add_target_url(*notifier, target_url);
    EXPECT_TRUE(added) << target_url << ": " << (added ? "" : added.error().display());
    return *this;
  }
  std::vector<TargetResult> send(Notification n) {
    return runtime.run_blocking(run_notify_async(*notifier, n));
  }
  TargetResult send_text(std::string body, std::string title = {}) {
    auto results = send(text_notification(std::move(body), std::move(title)));
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? TargetResult{} : results[0];
  }
  StoreHandle store(std::size_t index = 0) {
    return open_target_store(notifier->targets.at(index), notifier->asset,
                             notifier->platform->env_handle());
  }
  std::optional<std::vector<StepOutcome>> teardown() {
    return runtime.run_blocking(
        run_teardown(notifier->targets.at(0), notifier->asset, notifier->platform));
  }
  // A room the bot is in.
  std::string room(std::string id, std::string alias = {}, bool encrypted = false) {
    nlohmann::json body{{"room_id", id}, {"members", {user_id}}, {"encrypted", encrypted}};
    if (!alias.empty()) body["alias"] = alias;
    return hs->add_room(body);
  }
  std::vector<std::string> lines() { return hs->request_lines(); }
  // Moves the test clock on (a clocked scenario only).
  void advance(Duration by) { clocked_platform->clock->advance(by); }

  Homeserver* hs = Homeserver::shared();
  std::string user_id;
  runtime::Runtime runtime{2};
  std::shared_ptr<ClockedPlatform> clocked_platform;
  std::unique_ptr<AsyncTidewing> notifier;
};

// Every error of a result's outcomes, displayed.
inline std::vector<std::string> errors_of(const TargetResult& result) {
  std::vector<std::string> out;
  for (const auto& o : result.last_outcomes)
    if (o.error) out.push_back(o.error->display());
  return out;
}

inline bool has_warning(const TargetResult& result, std::string_view text) {
  for (const auto& w : result.warnings)
    if (w.find(text) != std::string::npos) return true;
  return false;
}

// The recorded requests with this "METHOD /path" line.
inline std::vector<nlohmann::json> requests_of(Homeserver& hs, std::string_view line) {
  std::vector<nlohmann::json> out;
  for (auto& request : hs.requests())
    if (homeserver_line(request) == line) out.push_back(std::move(request));
  return out;
}

// A device of another client made by python3-olm into the file `name` of `dir` (its pickle
// and keys), with `one_time_keys` signed one-time keys, and made known to the stand-in (which
// hands out each one-time key once). Its JSON as the peer wrote it.
inline nlohmann::json add_peer_device(Homeserver& hs, E2eePeerDir& dir, const std::string& user,
                                      const std::string& device, const std::string& name,
                                      int one_time_keys = 1) {
  dir.peer({"make-device", user, device, dir.file(name), std::to_string(one_time_keys)});
  nlohmann::json made = nlohmann::json::parse(read_file(dir.file(name)));
  nlohmann::json keys = nlohmann::json::object();
  if (one_time_keys > 0) keys = made["claim"]["one_time_keys"][user][device];
  hs.control(HttpMethod::Post, "/_control/device",
             nlohmann::json{{"user_id", user},
                            {"device_id", device},
                            {"device_keys", made["device_keys"]},
                            {"one_time_keys", keys}});
  return made;
}

// A device of another user made by python3-olm (file "device" of `dir`), known to the stand-in
// with one one-time key, and the encrypted room !e:hs.test of the bot and that user.
inline nlohmann::json add_friend_device(Scenario& s, E2eePeerDir& dir,
                                        const std::string& friend_id) {
  nlohmann::json device = add_peer_device(*s.hs, dir, friend_id, "FDEV", "device");
  s.hs->add_room(nlohmann::json{
      {"room_id", "!e:hs.test"}, {"members", {s.user_id, friend_id}}, {"encrypted", true}});
  return device;
}

// The m.room_key event of to-device message number `index` for `device_id` of `user`, opened
// on that device's account (the peer file `device_file`).
inline nlohmann::json open_room_key(Scenario& s, E2eePeerDir& dir, const std::string& device_file,
                                    const std::string& user, const std::string& device_id,
                                    std::size_t index = 0) {
  const nlohmann::json device = nlohmann::json::parse(read_file(dir.file(device_file)));
  const nlohmann::json message = s.hs->state()["to_device"][index]["messages"][user][device_id];
  write_file(
      dir.file("prekey"),
      message["ciphertext"][device["curve25519"].get<std::string>()]["body"].get<std::string>());
  dir.peer({"olm-decrypt", dir.file(device_file), message["sender_key"].get<std::string>(),
            dir.file("prekey"), dir.file("room_key")});
  return nlohmann::json::parse(read_file(dir.file("room_key")));
}

// The room key of the first to-device message to FDEV of `friend_id`, opened by the device.
inline nlohmann::json opened_room_key(Scenario& s, E2eePeerDir& dir, const nlohmann::json&,
                                      const std::string& friend_id) {
  return open_room_key(s, dir, "device", friend_id, "FDEV");
}

// The room events (their Megolm ciphertexts) opened with a room key's session key:
// {"first_known_index", "id", "messages": [[index, plaintext], ...]}.
inline nlohmann::json open_room_events(E2eePeerDir& dir, const nlohmann::json& room_key,
                                       const std::vector<nlohmann::json>& events) {
  std::string lines;
  for (const auto& event : events)
    lines += event["content"]["ciphertext"].get<std::string>() + "\n";
  write_file(dir.file("session_key"), room_key["content"]["session_key"].get<std::string>());
  write_file(dir.file("events"), lines);
  dir.peer({"megolm-decrypt", dir.file("session_key"), dir.file("events"), dir.file("plain")});
  return nlohmann::json::parse(read_file(dir.file("plain")));
}

}  // namespace tidewing::test::matrix
