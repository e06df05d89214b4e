// The one state every handler of the server shares: the resolved settings, the configuration
// store, the outgoing platform with the server's fetch policy, and the bookkeeping of the key
// checks (the server secret and the cache of verified credentials); and what a handler has of
// the server besides.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "http/address.hpp"
#include "http/platform.hpp"
#include "serve/settings.hpp"
#include "serve/store.hpp"

namespace tidewing::app::serve {

inline constexpr auto kVerifiedLoginLife = std::chrono::seconds(300);
inline constexpr std::size_t kVerifiedLoginCap = 4096;

struct VerifiedLogins {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::map<std::string, Clock::time_point> entries;  // HMAC name -> when verified
  // Set when an update stopped half-way; the cache is then passed by.
  bool poisoned = false;
  std::function<Clock::time_point()> clock;  // tests move it; unset: the steady clock

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

// The answers of GET /details, without and with `all`: they depend only on the settings and
// the built-in service table, so each is made once.
struct DetailsAnswers {
  std::once_flag made[2];
  std::string body[2];
};

struct SharedState {
  ServerState settings;
  std::unique_ptr<ConfigStore> store;
  PlatformHandle platform;
  FetchPolicyHandle fetch_policy;
  std::string server_secret;  // 32 random bytes
  VerifiedLogins verified;
  DetailsAnswers details;
};

class MetricsRegistry;
struct StreamAdmission;

// What a route's handler has of the server: the shared state, the metrics, the platform of
// the connection's event loop and the stream admission. A handler that needs only the shared
// state is called with that alone.
struct NotifyServer {
  NotifyServer(SharedState& state) : shared(&state) {}
  NotifyServer(SharedState& state, MetricsRegistry& metrics, PlatformHandle platform,
               StreamAdmission& streams, std::shared_ptr<void> request_permit = {})
      : shared(&state),
        metrics(&metrics),
        platform(std::move(platform)),
        streams(&streams),
        request_permit(std::move(request_permit)) {}
  SharedState* shared = nullptr;
  MetricsRegistry* metrics = nullptr;
  PlatformHandle platform;
  StreamAdmission* streams = nullptr;
  // The request's concurrency permit, given back when the last holder drops it (a live
  // stream's run keeps it past the answer).
  std::shared_ptr<void> request_permit;
};

}  // namespace tidewing::app::serve
