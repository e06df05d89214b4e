// The loopback Matrix homeserver stand-in (homeserver.py next to this file), started once per
// test program over HTTPS with a certificate of the program's test CA, and its control
// interface: reset, configuration, accounts, rooms, injected answers and the recorded requests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "support/peers.hpp"

namespace tidewing::test {

class Homeserver {
 public:
  // The program's one stand-in, started on first use; null when it did not start.
  static Homeserver* shared();

  Homeserver();
  ~Homeserver();
  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}"
  std::string authority() const;

  // One control call; the answer's JSON (null when the call failed, with a test failure).
  nlohmann::json control(HttpMethod method, std::string_view path,
                         const nlohmann::json& body = nullptr);
  // Forgets every account, room, event and recorded request; registration open unless told.
  void reset(bool registration = true);
  void configure(const nlohmann::json& settings);
  // An account (and a login token for it when `token` is not empty); its user id.
  std::string add_account(const std::string& user, const std::string& password,
                          const std::string& token = {});
  // A room with members; its room id.
  std::string add_room(const nlohmann::json& room);
  // The next `times` requests of `method` whose path matches `path_regex` get this answer.
  void inject(std::string_view method, std::string_view path_regex, std::uint16_t status,
              const nlohmann::json& body, int times = 1);
  void inject_raw(std::string_view method, std::string_view path_regex, std::uint16_t status,
                  std::string raw, int times = 1);
  // The next `times` matching requests have their connection closed without an answer.
  void inject_drop(std::string_view method, std::string_view path_regex, int times = 1);
  std::vector<nlohmann::json> requests();
  // "METHOD /path" of every recorded request, the version prefix dropped from client paths.
  std::vector<std::string> request_lines();
  nlohmann::json state();
  // The events stored in a room.
  std::vector<nlohmann::json> events(const std::string& room_id);

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
  runtime::Runtime runtime_{1};
  PlatformHandle platform_;
};

// "METHOD path" of a recorded request, with "/_matrix/client/r0" and "/_matrix/client/v3"
// dropped.
std::string homeserver_line(const nlohmann::json& request);
// A header of a recorded request ("" when it has none); the name is matched in any case.
std::string homeserver_header(const nlohmann::json& request, std::string_view name);

// Skips without the stand-in (Python or openssl missing); fails under CI, or when it did not
// start although both are there.
#define NEED_HOMESERVER(hs)                                                                     \
  do {                                                                                          \
    if (!(hs) || !(hs)->ready()) {                                                              \
      if (::tidewing::test::under_ci() || (::tidewing::test::have(::tidewing::test::kPython) && \
                                           ::tidewing::test::have("openssl")))                  \
        FAIL() << "the Matrix homeserver stand-in did not start";                               \
      GTEST_SKIP() << "no Matrix homeserver stand-in";                                          \
    }                                                                                           \
  } while (0)

}  // namespace tidewing::test
