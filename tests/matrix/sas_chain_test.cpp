// The SAS verification inside the Matrix client chain: the /sync waits of the automatic
// verification, their early exits, the cooldown and the daily refresh on the recording
// platform with scripted answers and its virtual clock, and whole verifications through the
// real platform against the homeserver stand-in, with a second device of the same user
// answering on python3-olm's olm.sas.Sas.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/warnings.hpp"
#include "core/notifier.hpp"
#include "e2ee_support.hpp"
#include "http/runtime/platform.hpp"
#include "matrix_support.hpp"
#include "services/matrix/e2ee/flow.hpp"
#include "services/matrix/e2ee/olm.hpp"
#include "services/matrix/e2ee/sas.hpp"
#include "support/homeserver/homeserver.hpp"
#include "support/notify_harness.hpp"
#include "support/paths.hpp"

namespace tidewing::test::matrix {
namespace sas_chain_test {

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

constexpr const char* kUser = "@me:hs";
constexpr const char* kOurDevice = "OURS";
constexpr const char* kPeerDevice = "PEER";
constexpr const char* kDidNotComplete =
    "Matrix E2EE automatic device verification did not complete; continuing without "
    "confirming device trust.";

// The query pairs of a URL, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_of(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view rest = url.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

bool is_sync(const RecordedRequest& r) {
  return r.url().find("/_matrix/client/v3/sync") != std::string::npos;
}
bool is_to_device(const RecordedRequest& r) {
  return r.url().find("/sendToDevice/") != std::string::npos;
}

// A frame whose recording platform answers /sync from a script (an answer without events
// stands for a long poll that ran to its time-out and moves the virtual clock on by it),
// /keys/query with `keys_answer`, and everything else with 200 {}.
struct WaitFrame : Frame {
  WaitFrame() : Frame("matrixs://user:pass@matrix.example.org/!room?discovery=no&autoverify=yes") {
    platform->set_fallback([this](const OutgoingRequest& request) { return answer(request); });
  }

  Result<HttpResponse> answer(const OutgoingRequest& request) {
    if (!refuse.empty() && request.url.find(refuse) != std::string::npos)
      return http_response(403, json{{"errcode", "M_FORBIDDEN"}}.dump());
    if (request.url.find("/sync?") != std::string::npos) {
      json reply = json{{"next_batch", "idle"}};
      if (!syncs.empty()) {
        reply = std::move(syncs.front());
        syncs.pop_front();
      }
      if (!reply.contains("to_device")) {
        for (const auto& [name, value] : query_of(request.url))
          if (name == "timeout")
            platform->advance_clock(std::chrono::milliseconds(std::stoll(value)));
      }
      return http_response(200, reply.dump());
    }
    if (request.url.find("/keys/query") != std::string::npos)
      return http_response(200, keys_answer.dump());
    return http_response(200, "{}");
  }

  // A session of kUser's device kOurDevice with an account, its binding stored.
  mx::MatrixSession autoverify_session() {
    mx::MatrixSession s = session();
    s.user_id = kUser;
    s.device_id = kOurDevice;
    s.account = e2::new_olm_account(*s.env);
    binding = e2::device_binding_text(s.user_id, s.device_id, &*s.account);
    store->set("e2ee_device_binding", binding);
    return s;
  }
  // Runs the entry of the automatic verification; the session it resumed with.
  mx::MatrixSession wait(mx::MatrixSession s, bool ready = true) {
    // The entry runs up to its first request before the runner sees it.
    WarningsScope installed(warnings);
    std::optional<mx::MatrixSession> resumed;
    EXPECT_TRUE(run(mx::start_autoverify(std::move(s), ready, [&](mx::MatrixSession t) {
      resumed = std::move(t);
      return PlanStep::done();
    })));
    EXPECT_TRUE(resumed.has_value());
    return resumed ? std::move(*resumed) : session();
  }
  std::vector<RecordedRequest> syncs_made() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : platform->requests)
      if (is_sync(r)) out.push_back(r);
    return out;
  }
  std::vector<json> to_device_bodies() const {
    std::vector<json> out;
    for (const auto& r : platform->requests)
      if (is_to_device(r)) out.push_back(r.json());
    return out;
  }

  std::deque<json> syncs;
  json keys_answer = json::object();
  std::string refuse;  // calls whose URL holds this text get 403
  std::string binding;
};

json to_device(std::vector<json> events) {
  return json{{"next_batch", "with-events"}, {"to_device", {{"events", std::move(events)}}}};
}

// A request of the peer device, timestamped now by the frame's clock.
json peer_request(const Frame& f, const std::string& txn = "t1") {
  return json{{"type", "m.key.verification.request"},
              {"sender", kUser},
              {"content",
               {{"from_device", kPeerDevice},
                {"methods", {"m.sas.v1"}},
                {"timestamp", static_cast<std::int64_t>(f.platform->fake_env()->unix_millis())},
                {"transaction_id", txn}}}};
}

// The signed device keys of a peer device, as /keys/query gives them.
json peer_keys_answer(const Env& env) {
  e2::OlmAccount peer = e2::new_olm_account(env);
  const json upload = e2::keys_upload_body(peer, env, kUser, kPeerDevice);
  return json{{"device_keys", {{kUser, {{kPeerDevice, upload["device_keys"]}}}}}};
}

TEST(SasWait, SinceChainsThroughNextBatchAndAnAnswerWithoutOneEndsTheWait) {
  WaitFrame f;
  f.syncs = {json{{"next_batch", "b1"}},
             json{{"next_batch", "b2"}, {"to_device", {{"events", json::array()}}}},
             json{{"to_device", {{"events", json::array()}}}}};
  f.wait(f.autoverify_session());
  const auto syncs = f.syncs_made();
  ASSERT_EQ(syncs.size(), 3u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string filter(mx::kSasSyncFilter);
  EXPECT_EQ(query_of(syncs[0].url()),
            (Pairs{{"timeout", "2000"}, {"filter", filter}, {"set_presence", "offline"}}));
  EXPECT_EQ(
      query_of(syncs[1].url()),
      (Pairs{
          {"timeout", "2000"}, {"filter", filter}, {"set_presence", "offline"}, {"since", "b1"}}));
  EXPECT_EQ(query_of(syncs[2].url()).back(), (std::pair<std::string, std::string>{"since", "b2"}));
  EXPECT_EQ(syncs[0].method(), HttpMethod::Get);
  EXPECT_TRUE(f.to_device_bodies().empty());
  EXPECT_EQ(f.store->get("e2ee_autoverify_cooldown"), json(f.binding));
  EXPECT_FALSE(f.store->contains("e2ee_verified_binding"));
  EXPECT_EQ(f.warnings->take(), std::vector<std::string>{kDidNotComplete});
  const auto infos = f.sink->messages(log::Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "Matrix E2EE: waiting up to 120 seconds for a same-user SAS verification "
                      "request."),
            infos.end());
}

// When no wait starts: (what is set up, the warnings).
TEST(SasWait, EarlyExits) {
  struct Case {
    std::string name;
    std::function<void(WaitFrame&, mx::MatrixSession&)> setup;
    bool ready = true;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"verified binding",
       [](WaitFrame& f, mx::MatrixSession&) { f.store->set("e2ee_verified_binding", f.binding); },
       true,
       {}},
      {"no binding and no cooldown",
       [](WaitFrame& f, mx::MatrixSession&) { f.store->remove({"e2ee_device_binding"}); },
       true,
       {kDidNotComplete}},
      {"no device id",
       [](WaitFrame&, mx::MatrixSession& s) { s.device_id = ""; },
       true,
       {kDidNotComplete}},
      {"no account",
       [](WaitFrame&, mx::MatrixSession& s) { s.account.reset(); },
       true,
       {kDidNotComplete}},
      {"cooldown of this binding",
       [](WaitFrame& f, mx::MatrixSession&) {
         f.store->set("e2ee_autoverify_cooldown", f.binding);
       },
       true,
       {kDidNotComplete}},
      {"encryption not ready",
       [](WaitFrame&, mx::MatrixSession&) {},
       false,
       {"Matrix E2EE setup failed; encrypted rooms will not receive the message."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitFrame f;
    mx::MatrixSession s = f.autoverify_session();
    c.setup(f, s);
    const mx::MatrixSession resumed = f.wait(std::move(s), c.ready);
    EXPECT_TRUE(f.platform->requests.empty());
    EXPECT_EQ(f.warnings->take(), c.warnings);
    EXPECT_EQ(resumed.e2ee_ready, c.ready);
  }
  // With autoverify off nothing is waited for and nothing is said.
  Frame off("matrixs://user:pass@matrix.example.org/!room?discovery=no");
  mx::MatrixSession s = off.session();
  s.user_id = kUser;
  s.device_id = kOurDevice;
  s.account = e2::new_olm_account(*s.env);
  WarningsScope installed(off.warnings);
  EXPECT_TRUE(off.run(mx::start_autoverify(std::move(s), true,
                                           [](mx::MatrixSession) { return PlanStep::done(); })));
  EXPECT_TRUE(off.platform->requests.empty());
  EXPECT_TRUE(off.warnings->take().empty());
}

TEST(SasWait, CooldownHoldsFor900Seconds) {
  WaitFrame f;
  f.syncs = {json::object()};  // no next_batch: the wait fails at once
  mx::MatrixSession s = f.wait(f.autoverify_session());
  ASSERT_EQ(f.syncs_made().size(), 1u);
  EXPECT_EQ(f.warnings->take(), std::vector<std::string>{kDidNotComplete});
  f.platform->fake_env()->advance(std::chrono::seconds(899));
  f.syncs = {json::object()};
  s = f.wait(std::move(s));
  EXPECT_EQ(f.syncs_made().size(), 1u);
  EXPECT_EQ(f.warnings->take(), std::vector<std::string>{kDidNotComplete});
  f.platform->fake_env()->advance(std::chrono::seconds(2));
  f.wait(std::move(s));
  EXPECT_EQ(f.syncs_made().size(), 2u);
}

TEST(SasWait, TimeoutCancelOnlyForATakenUpRequest) {
  for (const bool taken_up : {false, true}) {
    SCOPED_TRACE(taken_up);
    WaitFrame f;
    mx::MatrixSession s = f.autoverify_session();
    if (taken_up) {
      f.keys_answer = peer_keys_answer(*s.env);
      f.syncs = {to_device({peer_request(f)})};
    }
    const MonoTime began = RecordingPlatform::virtual_now();
    f.wait(std::move(s));
    EXPECT_GE(RecordingPlatform::virtual_now() - began, std::chrono::seconds(120));
    EXPECT_EQ(f.syncs_made().size(), taken_up ? 61u : 60u);
    const auto sent = f.to_device_bodies();
    ASSERT_EQ(sent.size(), taken_up ? 2u : 0u);
    if (taken_up) {
      EXPECT_TRUE(f.platform->requests.back().url().find(
                      "/sendToDevice/m.key.verification.cancel/") != std::string::npos);
      EXPECT_EQ(sent[1]["messages"][kUser][kPeerDevice],
                (json{{"transaction_id", "t1"},
                      {"code", "m.timeout"},
                      {"reason", "SAS verification timed out"}}));
    }
    EXPECT_EQ(f.warnings->take(), std::vector<std::string>{kDidNotComplete});
  }
}

// Several requests in one answer, through the chain: the first taken up, another device
// declined, another user ignored, and a newer one of the same device superseding.
TEST(SasWait, RequestsOfOneAnswerInOrder) {
  WaitFrame f;
  mx::MatrixSession s = f.autoverify_session();
  f.keys_answer = peer_keys_answer(*s.env);
  json other_device = peer_request(f, "t-other");
  other_device["content"]["from_device"] = "OTHER";
  json other_user = peer_request(f, "t-user");
  other_user["sender"] = "@someone:hs";
  f.syncs = {to_device({peer_request(f, "t1"), other_device, other_user, peer_request(f, "t2")}),
             json::object()};
  f.wait(std::move(s));
  std::vector<std::string> lines;
  for (const auto& r : f.platform->requests) {
    const std::string url = r.url();
    const auto at = url.find("/_matrix/client/v3/");
    std::string path = url.substr(
        at + 18, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - at - 18);
    if (is_to_device(r)) path = path.substr(0, path.rfind('/'));
    lines.push_back(path);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "/sync", "/keys/query", "/sendToDevice/m.key.verification.ready",
                       "/sendToDevice/m.key.verification.cancel",
                       "/sendToDevice/m.key.verification.cancel", "/keys/query",
                       "/sendToDevice/m.key.verification.ready", "/sync"}));
  const auto sent = f.to_device_bodies();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["messages"][kUser][kPeerDevice]["transaction_id"], "t1");
  EXPECT_EQ(sent[1]["messages"][kUser]["OTHER"],
            (json{{"transaction_id", "t-other"},
                  {"code", "m.unexpected_message"},
                  {"reason", "Another verification is already active"}}));
  EXPECT_EQ(sent[2]["messages"][kUser][kPeerDevice],
            (json{{"transaction_id", "t1"},
                  {"code", "m.unexpected_message"},
                  {"reason", "A newer verification request superseded this one"}}));
  EXPECT_EQ(sent[3]["messages"][kUser][kPeerDevice]["transaction_id"], "t2");
  // Every send has a transaction id of its own, a UUID without its dashes.
  std::set<std::string> txns;
  for (const auto& r : f.platform->requests)
    if (is_to_device(r)) txns.insert(r.url().substr(r.url().rfind('/') + 1));
  EXPECT_EQ(txns.size(), 4u);
  for (const auto& txn : txns) EXPECT_EQ(txn.find('-'), std::string::npos) << txn;
}

// A refused call ends the attempt: the key query or the ready.
TEST(SasWait, RefusedCallEndsTheAttempt) {
  for (const std::string refused : {"/keys/query", "/sendToDevice/"}) {
    SCOPED_TRACE(refused);
    WaitFrame f;
    mx::MatrixSession s = f.autoverify_session();
    f.keys_answer = peer_keys_answer(*s.env);
    f.syncs = {to_device({peer_request(f)})};
    f.refuse = refused;
    f.wait(std::move(s));
    EXPECT_EQ(f.syncs_made().size(), 1u);
    EXPECT_EQ(f.store->get("e2ee_autoverify_cooldown"), json(f.binding));
    EXPECT_EQ(f.warnings->take(),
              (std::vector<std::string>{"Failed to handshake with Matrix server: error=403.",
                                        kDidNotComplete}));
  }
}

TEST(SasWait, RequestsCarryTheTimeLeft) {
  WaitFrame f;
  mx::MatrixSession s = f.autoverify_session();
  f.keys_answer = peer_keys_answer(*s.env);
  // 119.5 s pass in the first long poll; the second brings a request; the third runs out.
  int syncs = 0;
  f.platform->set_fallback([&](const OutgoingRequest& request) -> Result<HttpResponse> {
    if (request.url.find("/sync?") != std::string::npos) {
      ++syncs;
      if (syncs == 1) f.platform->advance_clock(std::chrono::milliseconds(119'500));
      if (syncs == 2) return http_response(200, to_device({peer_request(f)}).dump());
      if (syncs >= 3) f.platform->advance_clock(std::chrono::seconds(1));
      return http_response(200, json{{"next_batch", "b" + std::to_string(syncs)}}.dump());
    }
    if (request.url.find("/keys/query") != std::string::npos)
      return http_response(200, f.keys_answer.dump());
    return http_response(200, "{}");
  });
  f.wait(std::move(s));
  const auto& requests = f.platform->requests;
  ASSERT_EQ(requests.size(), 6u);  // sync, sync, key query, ready, sync, timeout cancel
  EXPECT_EQ(query_of(requests[0].url()).front(),
            (std::pair<std::string, std::string>{"timeout", "2000"}));
  EXPECT_EQ(query_of(requests[1].url()).front(),
            (std::pair<std::string, std::string>{"timeout", "500"}));
  // The time-out is the shorter of the time left and the long poll (2 s without one), plus
  // 2 s; the cancel after the deadline gets the 2 s alone.
  const std::vector<Duration> timeouts = {
      std::chrono::seconds(4),         std::chrono::milliseconds(2500),
      std::chrono::milliseconds(2500), std::chrono::milliseconds(2500),
      std::chrono::milliseconds(2500), std::chrono::seconds(2)};
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].request.read_timeout, timeouts[i]) << i;
  EXPECT_TRUE(is_to_device(requests[5]));
  EXPECT_EQ(requests[5].json()["messages"][kUser][kPeerDevice]["code"], "m.timeout");
}

// The refresh: (what is set up, whether the values are written again).
TEST(SasRefresh, OncePerDayAndOnlyForTheCurrentBinding) {
  WaitFrame f;
  mx::MatrixSession s = f.autoverify_session();
  f.store->set("e2ee_verified_binding", f.binding);
  mx::refresh_autoverify_state(s);
  const json first = f.store->get("e2ee_autoverify_refreshed_at").value_or(nullptr);
  ASSERT_TRUE(first.is_number());
  EXPECT_DOUBLE_EQ(first.get<double>(), f.platform->fake_env()->unix_seconds());
  EXPECT_EQ(f.store->get("device_id"), json(kOurDevice));
  EXPECT_TRUE(f.store->contains("e2ee_account"));

  f.platform->fake_env()->advance(std::chrono::seconds(86'399));
  mx::refresh_autoverify_state(s);
  EXPECT_EQ(f.store->get("e2ee_autoverify_refreshed_at"), first);
  f.platform->fake_env()->advance(std::chrono::seconds(1));
  mx::refresh_autoverify_state(s);
  const json second = f.store->get("e2ee_autoverify_refreshed_at").value_or(nullptr);
  EXPECT_NE(second, first);

  // A stored binding of another account: nothing is refreshed.
  f.platform->fake_env()->advance(std::chrono::seconds(86'400));
  f.store->set("e2ee_device_binding", "@me:hs|OURS|other|keys");
  f.store->set("e2ee_verified_binding", "@me:hs|OURS|other|keys");
  mx::refresh_autoverify_state(s);
  EXPECT_EQ(f.store->get("e2ee_autoverify_refreshed_at"), second);
  EXPECT_TRUE(f.platform->requests.empty());
}

// The real platform against the stand-in.

// A clock running 60 times as fast as the steady clock, so that the 120 s of a wait pass in
// 2 s; the real platform's own time-outs keep to real time.
std::atomic<std::int64_t> g_fast_origin{0};
MonoTime fast_clock() {
  const MonoTime origin{std::chrono::nanoseconds(g_fast_origin.load())};
  return origin + (std::chrono::steady_clock::now() - origin) * 60;
}
struct FastClock {
  FastClock() {
    g_fast_origin = std::chrono::steady_clock::now().time_since_epoch().count();
    previous = set_monotonic_source(&fast_clock);
  }
  ~FastClock() { set_monotonic_source(previous); }
  FastClock(const FastClock&) = delete;
  FastClock& operator=(const FastClock&) = delete;
  MonotonicSource previous = nullptr;
};

// The Python device PEERDEV of the bot, as a client of the stand-in (e2ee_peer.py
// "sas-homeserver-peer"): its keys published and its request sent once it is running.
struct HomeserverPeer {
  HomeserverPeer(Homeserver& hs, E2eePeerDir& dir, const std::string& user, const std::string& mode)
      : notes_file(dir.file("notes")), error_file(dir.file("peer-error")) {
    process = std::make_unique<Process>(
        std::vector<std::string>{kPython, source_dir() + "/tests/matrix/e2ee_peer.py", error_file,
                                 "sas-homeserver-peer", std::to_string(hs.port()),
                                 test_ca()->ca_cert, user, "PEERDEV", "DEVCTL", mode, notes_file});
    started = process->wait_file(notes_file);
  }
  // The notes once the peer says it finished (or after 10 s).
  json finished_notes() {
    for (int i = 0; i < 500; ++i) {
      const json notes = json::parse(read_file(notes_file), nullptr, false);
      if (notes.is_object() && notes.value("finished", false)) return notes;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return json::parse(read_file(notes_file), nullptr, false);
  }
  std::string error() const {
    return std::filesystem::exists(error_file) ? read_file(error_file) : std::string();
  }

  std::string notes_file;
  std::string error_file;
  std::unique_ptr<Process> process;
  bool started = false;
};

struct StandIn {
  StandIn() {
    if (!hs) return;
    hs->reset();
    user_id = hs->add_account("bot", "pw", "TOKEN1");
    hs->add_room(json{{"room_id", "!p:hs.test"}, {"members", {user_id}}});
    notifier = std::make_unique<AsyncTidewing>(notifier_new(runtime::new_platform(runtime)));
    notifier->asset.storage_mode = StoreMode::Memory;
    auto added = add_target_url(
        *notifier, fmt::format("matrixs://TOKEN1@{}/%21p:hs.test?discovery=no&autoverify=yes",
                               hs->authority()));
    EXPECT_TRUE(added);
  }
  TargetResult send_text(std::string body) {
    auto results =
        runtime.run_blocking(run_notify_async(*notifier, text_notification(std::move(body))));
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? TargetResult{} : results[0];
  }
  StoreHandle store() {
    return open_target_store(notifier->targets.at(0), notifier->asset,
                             notifier->platform->env_handle());
  }
  std::vector<json> syncs() {
    std::vector<json> out;
    for (auto& r : hs->requests())
      if (homeserver_line(r) == "GET /sync") out.push_back(std::move(r));
    return out;
  }

  Homeserver* hs = Homeserver::shared();
  std::string user_id;
  runtime::Runtime runtime{2};
  std::unique_ptr<AsyncTidewing> notifier;
  std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope{sink};
};

bool has_warning(const TargetResult& result, std::string_view text) {
  return std::any_of(result.warnings.begin(), result.warnings.end(),
                     [&](const std::string& w) { return w.find(text) != std::string::npos; });
}

std::string query_value(const json& request, std::string_view name) {
  for (const auto& pair : request["query"])
    if (pair[0] == name) return pair[1];
  return {};
}

bool has_query(const json& request, std::string_view name) {
  return std::any_of(request["query"].begin(), request["query"].end(),
                     [&](const json& pair) { return pair[0] == name; });
}

TEST(SasStandIn, FullVerificationEndsVerified) {
  NEED_E2EE_PEER();
  StandIn s;
  NEED_HOMESERVER(s.hs);
  E2eePeerDir dir;
  HomeserverPeer peer(*s.hs, dir, s.user_id, "good");
  ASSERT_TRUE(peer.started) << peer.error();
  const TargetResult result = s.send_text("hello");
  EXPECT_TRUE(result.delivered());
  EXPECT_FALSE(has_warning(result, "did not complete"));
  const json notes = peer.finished_notes();
  EXPECT_EQ(peer.error(), "");
  EXPECT_EQ(notes["received"],
            (json{"m.key.verification.ready", "m.key.verification.accept", "m.key.verification.key",
                  "m.key.verification.mac", "m.key.verification.done"}));
  EXPECT_EQ(notes.value("our_mac", ""), "ok");
  ASSERT_TRUE(notes.contains("numbers"));
  const auto infos = s.sink->messages(log::Level::Info);
  const std::string code =
      fmt::format("Matrix E2EE SAS code (compare against your other device): {}-{}-{}",
                  notes["numbers"][0].get<int>(), notes["numbers"][1].get<int>(),
                  notes["numbers"][2].get<int>());
  EXPECT_NE(std::find(infos.begin(), infos.end(), code), infos.end());
  const StoreHandle store = s.store();
  ASSERT_TRUE(store->contains("e2ee_device_binding"));
  EXPECT_EQ(store->get("e2ee_verified_binding"), store->get("e2ee_device_binding"));
  EXPECT_FALSE(store->contains("e2ee_autoverify_cooldown"));

  // The first /sync without "since", each later one with a token of the stand-in.
  const auto syncs = s.syncs();
  ASSERT_GE(syncs.size(), 3u);
  EXPECT_FALSE(has_query(syncs[0], "since"));
  for (std::size_t i = 1; i < syncs.size(); ++i)
    EXPECT_TRUE(query_value(syncs[i], "since").starts_with("s")) << i;
  EXPECT_EQ(query_value(syncs[0], "filter"), std::string(mx::kSasSyncFilter));
  // The device-key query of the request names only the requesting device.
  std::vector<json> queries;
  for (auto& r : s.hs->requests())
    if (homeserver_line(r) == "POST /keys/query") queries.push_back(r["json"]);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], (json{{"device_keys", {{s.user_id, {"PEERDEV"}}}}}));
  // The message itself went out after the wait.
  EXPECT_EQ(s.hs->events("!p:hs.test").size(), 1u);

  // Verified: the next send does not wait.
  ASSERT_TRUE(s.send_text("again").delivered());
  EXPECT_EQ(s.syncs().size(), syncs.size());
}

TEST(SasStandIn, WrongMacEndsInKeyMismatchAndCooldown) {
  NEED_E2EE_PEER();
  StandIn s;
  NEED_HOMESERVER(s.hs);
  E2eePeerDir dir;
  HomeserverPeer peer(*s.hs, dir, s.user_id, "bad-mac");
  ASSERT_TRUE(peer.started) << peer.error();
  const TargetResult result = s.send_text("hello");
  EXPECT_TRUE(result.delivered());
  EXPECT_TRUE(has_warning(result, kDidNotComplete));
  const json notes = peer.finished_notes();
  EXPECT_EQ(peer.error(), "");
  EXPECT_EQ(notes["cancel"], (json{"m.key_mismatch", "SAS device key MAC did not match"}));
  const StoreHandle store = s.store();
  EXPECT_FALSE(store->contains("e2ee_verified_binding"));
  EXPECT_EQ(store->get("e2ee_autoverify_cooldown"), store->get("e2ee_device_binding"));
  // Within the cooldown the next send does not wait.
  const auto syncs = s.syncs().size();
  ASSERT_TRUE(s.send_text("again").delivered());
  EXPECT_EQ(s.syncs().size(), syncs);
}

TEST(SasStandIn, SilentPeerGetsTheTimeoutCancel) {
  NEED_E2EE_PEER();
  StandIn s;
  NEED_HOMESERVER(s.hs);
  E2eePeerDir dir;
  HomeserverPeer peer(*s.hs, dir, s.user_id, "silent");
  ASSERT_TRUE(peer.started) << peer.error();
  TargetResult result;
  {
    FastClock fast;
    result = s.send_text("hello");
  }
  EXPECT_TRUE(result.delivered());
  EXPECT_TRUE(has_warning(result, kDidNotComplete));
  const json notes = peer.finished_notes();
  EXPECT_EQ(peer.error(), "");
  EXPECT_EQ(notes["received"], (json{"m.key.verification.ready", "m.key.verification.cancel"}));
  EXPECT_EQ(notes["cancel"], (json{"m.timeout", "SAS verification timed out"}));
  EXPECT_FALSE(s.store()->contains("e2ee_verified_binding"));
  EXPECT_EQ(s.hs->events("!p:hs.test").size(), 1u);
}

}  // namespace sas_chain_test
}  // namespace tidewing::test::matrix
