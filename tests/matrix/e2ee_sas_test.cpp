// The SAS verification of our device: a whole run against python3-olm's olm.sas.Sas, and the
// filters, checks and cancels of each event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <deque>
#include <filesystem>

#include "base/log.hpp"
#include "base/warnings.hpp"
#include "e2ee_support.hpp"
#include "matrix_support.hpp"
#include "services/matrix/e2ee/olm.hpp"
#include "services/matrix/e2ee/sas.hpp"

namespace tidewing::test::matrix {
namespace e2ee_sas_test {

namespace e2 = tidewing::services::matrix::e2ee;
using nlohmann::json;

// Both devices belong to this one user. It is also the default sender of the test events, because
// requests from another user are ignored.
constexpr const char* kUser = "@me:hs";
constexpr const char* kOurDevice = "OURS";
constexpr const char* kPeerDevice = "PEER";

// The Python peer, spoken to one JSON line at a time over its stdin and stdout.
class SasPeerProcess {
 public:
  // Starts the script with its stdin and stdout on two pipes. If a pipe can't be made, both
  // streams stay null and pid_ stays -1: write_line then does nothing, read_line returns null and
  // the destructor has nothing to close or kill.
  SasPeerProcess(const std::string& error_file, const std::vector<std::string>& args) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    std::vector<std::string> argv = {kPython, source_dir() + "/tests/matrix/e2ee_peer.py",
                                     error_file, "sas-peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      // The child reads its stdin from the first pipe and writes its stdout to the second.
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // The child drops the parent's ends. If it kept the write end of its own stdin, it would
      // never see end of file when the parent closes the pipe.
      close(to_child[1]);
      close(from_child[0]);
      // execv wants a null-terminated array of mutable char pointers. They point into argv, so
      // argv must stay alive and unchanged until the call.
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      // Reached only when execv fails. _exit leaves without running exit handlers or flushing
      // stdio buffers copied from the test process.
      _exit(127);
    }
    // The parent drops the child's ends. While it held the write end of from_child, read_line
    // would wait forever after the child had ended instead of seeing end of file.
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  // Closing the pipes comes first, then the signal, and waitpid collects the child so that no
  // zombie is left. The pid_ check matters: kill with -1 would signal every process the test is
  // allowed to signal.
  ~SasPeerProcess() {
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would close the same streams and signal the same child twice.
  SasPeerProcess(const SasPeerProcess&) = delete;
  SasPeerProcess& operator=(const SasPeerProcess&) = delete;

  void write_line(const json& value) {
    const std::string line = value.dump() + "\n";
    if (!in_) return;
    fputs(line.c_str(), in_);
    // Without the flush the line could stay in our buffer, with the peer waiting for it while we
    // wait in read_line for the answer.
    fflush(in_);
  }
  // Null when the peer ended.
  json read_line() {
    std::string line;
    // An int, because fgetc returns EOF outside the range of a byte; in a char, byte ff could look
    // like the end.
    int c = 0;
    while (out_ && (c = fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // An empty line counts as the end too. Other text must be valid JSON, or parse throws.
    if (line.empty()) return nullptr;
    return json::parse(line);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Carries the steps out: every send is recorded (and handed to `on_send`), the device-key
// query gets `keys_answer`.
struct RecordingSasDriver : e2::SasDriver {
  explicit RecordingSasDriver(mx::MatrixSession& s) : session(s) {}
  // Held by reference, so the session must outlive the driver.
  mx::MatrixSession& session;
  std::vector<e2::SasSend> sent;
  std::vector<json> queries;
  // Left empty, it plays a key query that got no answer.
  std::optional<json> keys_answer;
  bool sends_fail = false;
  bool past_deadline = false;
  // Runs inside send(), before the result goes back to the SAS code. The Python run uses it to
  // pass the message on and collect the reply.
  std::function<void(const e2::SasSend&)> on_send;

  // The message is recorded before the result is decided, so with sends_fail set a test still sees
  // what was attempted.
  bool send(const e2::SasSend& send) override {
    sent.push_back(send);
    if (on_send) on_send(send);
    return !sends_fail;
  }
  std::optional<json> query_keys(const json& body) override {
    queries.push_back(body);
    return keys_answer;
  }
  // Calls the real function instead of recording, so tests can check the binding it writes to the
  // store.
  e2::SasOutcome mark_verified() override { return e2::mark_binding_verified(session); }
  // A plain flag instead of a clock lets a test put the whole batch after the deadline.
  bool deadline_passed() override { return past_deadline; }
  const Env& env() override { return *session.env; }

  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.event_type);
    return out;
  }
};

json sas_event(const std::string& kind, json content, const std::string& sender = kUser) {
  return json{{"type", "m.key.verification." + kind}, {"sender", sender}, {"content", content}};
}

// Gives an empty string when no code was logged, which then fails the comparison in the test.
std::string sas_code_line(const std::vector<std::string>& messages) {
  for (const auto& m : messages)
    if (m.starts_with("Matrix E2EE SAS code")) return m;
  return {};
}

// Runs our side against the Python peer until the peer stops answering; the outcome and
// the peer's notes.
struct PythonSasRun {
  e2::SasOutcome outcome = e2::SasOutcome::Continue;
  // Starts as an object because each answer's notes are merged into it.
  json notes = json::object();
  std::vector<std::string> sent_types;
};

PythonSasRun run_against_python(mx::MatrixSession& s, const e2::OlmAccount& account,
                                const std::string& mode, E2eePeerDir& dir) {
  const std::string error = dir.file("sas-peer-error");
  // A file left from an earlier run would look like a failure of this one, since its existence is
  // checked at the end.
  std::filesystem::remove(error);
  // The peer gets our session's clock, because requests are accepted only within a window around
  // that time.
  const auto now_ms = static_cast<std::int64_t>(s.env->unix_millis());
  SasPeerProcess peer(
      error, {kUser, kPeerDevice, kOurDevice, account.ed25519_b64(), std::to_string(now_ms), mode});
  PythonSasRun run;
  // The protocol has a fixed order: the first line is the peer's answer to the device-key query,
  // and each later line holds a batch of events with notes.
  const json keys = peer.read_line();
  EXPECT_TRUE(keys.is_object()) << read_file(error);
  std::deque<json> inbox;
  // Reads one answer, queues its events and merges its notes, a later note replacing an earlier
  // one of the same name. When the peer has ended, it records a failure with the peer's error text
  // and adds nothing, so the loop below can run dry.
  const auto take_answer = [&] {
    const json line = peer.read_line();
    if (!line.is_object()) {
      ADD_FAILURE() << "peer ended: " << (std::filesystem::exists(error) ? read_file(error) : "");
      return;
    }
    for (const auto& e : line["events"]) inbox.push_back(e);
    run.notes.update(line["notes"]);
  };
  // The peer speaks first: its opening events arrive before we have sent anything.
  take_answer();
  RecordingSasDriver driver(s);
  driver.keys_answer = keys;
  // Each send is one line out and one line back, so the peer must answer every message, with an
  // empty event list if it has nothing to say. This keeps both sides in step without threads.
  driver.on_send = [&](const e2::SasSend& send) {
    peer.write_line(json{{"type", send.event_type},
                         {"to_user", send.user_id},
                         {"to_device", send.device_id},
                         {"content", send.content}});
    take_answer();
  };
  e2::SasState state;
  const e2::SasIdentity own{kUser, kOurDevice, account.ed25519_b64()};
  // Ends when the peer has nothing more to say or the outcome is no longer Continue. The outcome's
  // starting value of Continue lets the first batch in.
  while (!inbox.empty() && run.outcome == e2::SasOutcome::Continue) {
    // One /sync answer: everything the peer has sent so far.
    json events = json::array();
    // The inbox is emptied into a separate array first, because sends made while the batch is
    // processed queue new events. Those form the next batch.
    while (!inbox.empty()) {
      events.push_back(inbox.front());
      inbox.pop_front();
    }
    run.outcome = e2::process_sas_events(state, own, events, driver);
  }
  EXPECT_FALSE(std::filesystem::exists(error)) << read_file(error);
  run.sent_types = driver.sent_types();
  return run;
}

TEST(E2eeSasPython, VerifiesAgainstOlmSas) {
  NEED_E2EE_PEER();
  Frame f;
  mx::MatrixSession s = f.session();
  const e2::OlmAccount account = e2::new_olm_account(*s.env);
  // Must be stored before the run: verifying ends in Stop when there is no device binding to mark.
  f.store->set("e2ee_device_binding", "the-binding");
  E2eePeerDir dir;
  const PythonSasRun run = run_against_python(s, account, "good", dir);
  EXPECT_EQ(run.outcome, e2::SasOutcome::Verified);
  EXPECT_EQ(run.sent_types,
            (std::vector<std::string>{"m.key.verification.ready", "m.key.verification.accept",
                                      "m.key.verification.key", "m.key.verification.mac",
                                      "m.key.verification.done"}));
  EXPECT_EQ(run.notes.value("our_mac", ""), "ok");
  // Fatal, because the numbers are indexed right after.
  ASSERT_TRUE(run.notes.contains("numbers"));
  const auto& n = run.notes["numbers"];
  // The numbers come from the peer and the line from our log, so this shows that both sides
  // derived the same code.
  EXPECT_EQ(sas_code_line(f.sink->messages(log::Level::Info)),
            fmt::format("Matrix E2EE SAS code (compare against your other device): {}-{}-{}",
                        n[0].get<int>(), n[1].get<int>(), n[2].get<int>()));
  EXPECT_EQ(f.store->get("e2ee_verified_binding"), json("the-binding"));
}

TEST(E2eeSasPython, WrongMacIsCancelled) {
  NEED_E2EE_PEER();
  Frame f;
  mx::MatrixSession s = f.session();
  const e2::OlmAccount account = e2::new_olm_account(*s.env);
  f.store->set("e2ee_device_binding", "the-binding");
  E2eePeerDir dir;
  const PythonSasRun run = run_against_python(s, account, "bad-mac", dir);
  EXPECT_EQ(run.outcome, e2::SasOutcome::Stop);
  // The peer notes the cancel it received as a pair of code and reason.
  EXPECT_EQ(run.notes.value("cancel", json()),
            json({"m.key_mismatch", "SAS device key MAC did not match"}));
  EXPECT_EQ(run.sent_types.back(), "m.key.verification.cancel");
  // A refused MAC must leave no verified binding, even though the device binding was there to be
  // copied.
  EXPECT_FALSE(f.store->get("e2ee_verified_binding"));
}

// Our side against a peer device made here: its account, its device keys as /keys/query
// serves them, and its half of the key exchange.
struct E2eeSas : ::testing::Test {
  Frame f;
  // Members are built in the order they are declared, and that order matters: the session comes
  // from the frame, the accounts use the session's env, and the driver keeps a reference to the
  // session.
  mx::MatrixSession s = f.session();
  WarningsScope installed{f.warnings};
  e2::OlmAccount own_account = e2::new_olm_account(*s.env);
  e2::OlmAccount peer_account = e2::new_olm_account(*s.env);
  e2::SasIdentity own{kUser, kOurDevice, own_account.ed25519_b64()};
  e2::SasState state;
  RecordingSasDriver driver{s};
  e2::SecretBytes peer_secret = e2::SecretBytes::random(*system_env(), 32);
  // Not a constant, so that a test can rename the peer before the exchange starts. The requests,
  // the device keys and the MAC ids all follow it.
  std::string peer_device = kPeerDevice;

  std::int64_t now_ms() const { return static_cast<std::int64_t>(s.env->unix_millis()); }
  // The answer is signed by the peer account for the given device id, under which it is also
  // filed. Master keys are added only when given.
  json keys_answer(const std::string& device, json master_keys = nullptr) {
    json answer{{"device_keys",
                 {{kUser, {{device, e2::signed_device_keys(peer_account, kUser, device)}}}}}};
    if (!master_keys.is_null()) answer["master_keys"][kUser] = {{"keys", master_keys}};
    return answer;
  }
  json request(const std::string& txn, std::int64_t offset_ms = 0,
               const std::string& sender = kUser, std::string device = {}) {
    // A default argument can't name a member, so an empty string stands for the current
    // peer_device.
    if (device.empty()) device = peer_device;
    return sas_event("request",
                     {{"from_device", device},
                      {"methods", {"m.sas.v1"}},
                      {"timestamp", now_ms() + offset_ms},
                      {"transaction_id", txn}},
                     sender);
  }
  // Every list but the last offers a single choice. The SAS list is a parameter because the tests
  // change what is offered there.
  json start(const std::string& txn, json sas = {"decimal", "emoji"}) {
    return sas_event("start", {{"from_device", peer_device},
                               {"method", "m.sas.v1"},
                               {"transaction_id", txn},
                               {"key_agreement_protocols", {"curve25519-hkdf-sha256"}},
                               {"hashes", {"sha256"}},
                               {"message_authentication_codes", {"hkdf-hmac-sha256.v2"}},
                               {"short_authentication_string", sas}});
  }
  // The array stands for one /sync answer. The state stays in the fixture, so later calls carry on
  // the same verification.
  e2::SasOutcome feed(json events) { return e2::process_sas_events(state, own, events, driver); }
  e2::SasOutcome feed_one(json event) { return feed(json::array({std::move(event)})); }

  // Request, start and the peer's key: our key and MAC are sent.
  void run_to_mac(json master_keys = nullptr) {
    driver.keys_answer = keys_answer(peer_device, master_keys);
    // An ASSERT returns only from this helper, which must therefore return void; the calling test
    // goes on after a failure here.
    ASSERT_EQ(feed({request("t1"), start("t1")}), e2::SasOutcome::Continue);
    const std::string peer_public =
        e2::unpadded_base64_encode(e2::x25519_public_key_of(peer_secret));
    ASSERT_EQ(feed_one(sas_event("key", {{"transaction_id", "t1"}, {"key", peer_public}})),
              e2::SasOutcome::Continue);
    ASSERT_EQ(driver.sent_types().back(), "m.key.verification.mac");
    // At step 3 our key and MAC are out and the peer's MAC is awaited. The tests copy this state
    // and return to it for each case.
    ASSERT_TRUE(state.start && state.start->step == 3);
  }
  // The peer's record of the exchange, made from its own secret and our key.
  e2::SasStart peer_view() {
    // Works only after run_to_mac, since it reads our public key from state.start. X25519 gives
    // both sides the same secret: the peer's private key with our public key equals our private
    // key with the peer's.
    e2::SasStart peer;
    peer.transaction_id = "t1";
    const auto our_public = e2::unpadded_base64_decode(state.start->own_public);
    peer.shared = *e2::x25519_shared_secret(peer_secret, *our_public);
    peer.has_shared = true;
    return peer;
  }
  std::string peer_mac(std::string_view message, std::string_view key_id) {
    // The direction is part of the MAC: the sending user and device come first, the receiving ones
    // second. Our own MAC is checked with the two pairs swapped.
    return *e2::sas_mac(peer_view(), message, key_id, {kUser, peer_device}, {kUser, kOurDevice});
  }
  json peer_mac_event(json macs, std::string keys_message = {}) {
    // By default the ids are joined in the object's own order, which nlohmann::json keeps sorted
    // by name, for example "ed25519:A,ed25519:B". A test can pass another text to get a MAC over a
    // wrong list.
    if (keys_message.empty()) {
      for (const auto& [name, _] : macs.items())
        keys_message += (keys_message.empty() ? "" : ",") + name;
    }
    return sas_event(
        "mac",
        {{"transaction_id", "t1"}, {"mac", macs}, {"keys", peer_mac(keys_message, "KEY_IDS")}});
  }
  json good_mac_event() {
    const std::string id = "ed25519:" + peer_device;
    // The MAC covers the key's base64 text, not its decoded bytes, and is tied to the key id.
    return peer_mac_event({{id, peer_mac(peer_account.ed25519_b64(), id)}});
  }
  json last_content() const { return driver.sent.back().content; }
};

TEST_F(E2eeSas, RequestsOutsideTheWindowOrFromOthersAreSkipped) {
  struct Case {
    const char* name;
    std::int64_t offset_ms;
    std::string sender;
    bool answered;
  };
  // Both ends of the window belong to it: 600,000 ms old and 300,000 ms ahead are answered, one
  // more millisecond is not. The exact cases need a session clock that stands still between
  // building the request and checking it.
  const Case cases[] = {
      {"ten minutes old", -600'000, kUser, true},
      {"ten minutes and 1 ms old", -600'001, kUser, false},
      {"five minutes ahead", 300'000, kUser, true},
      {"five minutes and 1 ms ahead", 300'001, kUser, false},
      {"another user", 0, "@other:hs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case, because a request for a transaction that is already taken up counts as
    // a repeat and gets no answer.
    state = {};
    driver.sent.clear();
    driver.queries.clear();
    driver.keys_answer = keys_answer(peer_device);
    EXPECT_EQ(feed_one(request("t1", c.offset_ms, c.sender)), e2::SasOutcome::Continue);
    // A skipped request doesn't even cause a key query.
    EXPECT_EQ(driver.queries.size(), c.answered ? 1u : 0u);
    ASSERT_EQ(driver.sent.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    // The query asks for the requesting device alone, not for all devices of the user.
    EXPECT_EQ(driver.queries[0], json({{"device_keys", {{kUser, {kPeerDevice}}}}}));
    const auto& ready = driver.sent[0];
    EXPECT_EQ(ready.event_type, "m.key.verification.ready");
    EXPECT_EQ(ready.device_id, kPeerDevice);
    EXPECT_EQ(
        ready.content,
        json({{"transaction_id", "t1"}, {"from_device", kOurDevice}, {"methods", {"m.sas.v1"}}}));
  }
}

TEST_F(E2eeSas, MalformedRequestsAndBadDeviceKeys) {
  json no_sas = request("t1");
  no_sas["content"]["methods"] = {"m.reciprocate.v1"};
  json long_device = request("t1");
  long_device["content"]["from_device"] = std::string(513, 'D');
  json float_time = request("t1");
  // The time itself is inside the window, so it is the number's type that gets the request
  // skipped.
  float_time["content"]["timestamp"] = static_cast<double>(now_ms());
  // The last two aren't proper events at all: a bare text, and an object whose type is a number.
  // Since none may leave a trace, the same state serves for all of them.
  for (const json& e : {no_sas, long_device, float_time, json("text"), json({{"type", 1}})})
    EXPECT_EQ(feed_one(e), e2::SasOutcome::Continue);
  EXPECT_TRUE(driver.queries.empty());
  EXPECT_TRUE(driver.sent.empty());

  // Keys signed for another device id, or no answer at all: the attempt stops unanswered.
  json wrong = keys_answer(peer_device);
  // The signature is genuine, but the signed object names ELSE while it is filed under PEER.
  wrong["device_keys"][kUser][kPeerDevice] = e2::signed_device_keys(peer_account, kUser, "ELSE");
  // The second entry is an empty optional, the case of a query without an answer.
  for (const auto& answer : {std::optional<json>(wrong), std::optional<json>()}) {
    state = {};
    driver.keys_answer = answer;
    EXPECT_EQ(feed_one(request("t1")), e2::SasOutcome::Stop);
    EXPECT_TRUE(driver.sent.empty());
  }
}

TEST_F(E2eeSas, KnownKeysTakeAtMostEightMembersPerObject) {
  const e2::SasRequest req{kUser, kPeerDevice, "t1"};
  json small = json::object();
  json large = json::object();
  for (int i = 0; i < 8; ++i) small["ed25519:m" + std::to_string(i)] = "k";
  large = small;
  // The ninth member makes the whole master object drop out; it isn't cut to eight. Only the
  // device's own two keys remain.
  large["ed25519:m8"] = "k";
  const auto with_small = e2::on_sas_device_keys(req, true, keys_answer(kPeerDevice, small));
  const auto with_large = e2::on_sas_device_keys(req, true, keys_answer(kPeerDevice, large));
  ASSERT_TRUE(with_small && with_large);
  EXPECT_EQ(with_small->size(), 10u);  // the device's two keys and eight master members
  EXPECT_EQ(with_large->size(), 2u);
  EXPECT_EQ(with_large->at("ed25519:" + std::string(kPeerDevice)), peer_account.ed25519_b64());
  // With false as the second argument, even a good answer gives no keys.
  EXPECT_FALSE(e2::on_sas_device_keys(req, false, keys_answer(kPeerDevice)));
}

TEST(E2eeSasCode, DecimalNumbersFromTheSasBytes) {
  using Numbers = std::array<int, 3>;
  // Five bytes hold three numbers of 13 bits each, and 1000 is added to each. All zeros therefore
  // give 1000 and all ones give 8191 + 1000 = 9191.
  EXPECT_EQ(e2::sas_decimal(std::string(5, '\0')), (Numbers{1000, 1000, 1000}));
  EXPECT_EQ(e2::sas_decimal(std::string(5, '\xFF')), (Numbers{9191, 9191, 9191}));
  // The top bit, bit 26 and bit 1 are each the top or bottom of one number.
  EXPECT_EQ(e2::sas_decimal(std::string("\x80\x00\x00\x00\x00", 5)), (Numbers{5096, 1000, 1000}));
  // Three times 13 is 39 bits of the 40. Bit 1 is the lowest bit of the third number, which
  // becomes 1001, while bit 0 on the next line is unused and changes nothing. The length is passed
  // because the text contains zero bytes.
  EXPECT_EQ(e2::sas_decimal(std::string("\x00\x00\x00\x00\x02", 5)), (Numbers{1000, 1000, 1001}));
  EXPECT_EQ(e2::sas_decimal(std::string("\x00\x00\x00\x00\x01", 5)), (Numbers{1000, 1000, 1000}));
}

TEST_F(E2eeSas, StartOffersAndCancels) {
  driver.keys_answer = keys_answer(peer_device);
  ASSERT_EQ(feed_one(request("t1")), e2::SasOutcome::Continue);
  // Taken after the request and before the start, so that each case below can begin at the same
  // point.
  e2::SasState taken_up = state;

  EXPECT_EQ(feed_one(start("t1")), e2::SasOutcome::Continue);
  EXPECT_EQ(driver.sent.back().event_type, "m.key.verification.accept");
  // Of the two offered ways only decimal is accepted.
  EXPECT_EQ(last_content()["short_authentication_string"], json({"decimal"}));
  EXPECT_EQ(last_content()["key_agreement_protocol"], "curve25519-hkdf-sha256");
  EXPECT_EQ(last_content()["message_authentication_code"], "hkdf-hmac-sha256.v2");
  // A second start of the same transaction.
  EXPECT_EQ(feed_one(start("t1")), e2::SasOutcome::Stop);
  EXPECT_EQ(last_content()["reason"], "SAS verification was already started");

  struct Case {
    const char* name;
    json event;
    // The expected cancel code; null means that the start is accepted.
    const char* code;
  };
  json other_hash = start("t1");
  other_hash["content"]["hashes"] = {"sha512"};
  // The offer is the plain text "decimal" where a list is usual, and it is still accepted.
  json text_offer = start("t1", "decimal");
  const Case cases[] = {
      {"emoji only", start("t1", {"emoji"}), "m.unknown_method"},
      {"other hash", other_hash, "m.unknown_method"},
      {"decimal as a text", text_offer, nullptr},
      {"key before the start", sas_event("key", {{"transaction_id", "t1"}, {"key", "AAAA"}}),
       "m.unexpected_message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = taken_up;
    EXPECT_EQ(feed_one(c.event), c.code ? e2::SasOutcome::Stop : e2::SasOutcome::Continue);
    const auto& last = driver.sent.back();
    if (!c.code) {
      EXPECT_EQ(last.event_type, "m.key.verification.accept");
      continue;
    }
    EXPECT_EQ(last.event_type, "m.key.verification.cancel");
    EXPECT_EQ(last.content["code"], c.code);
    EXPECT_EQ(last.content["transaction_id"], "t1");
  }
  // Events of another transaction are not answered.
  state = taken_up;
  // The send count shows that nothing went out, which the Continue outcome alone doesn't tell.
  const auto before = driver.sent.size();
  EXPECT_EQ(feed_one(start("t2")), e2::SasOutcome::Continue);
  EXPECT_EQ(driver.sent.size(), before);
}

TEST_F(E2eeSas, BadPeerKeysAreCancelled) {
  // In turn: not base64, a text that decodes to 450 bytes, an empty text, a number, and a key of
  // the right length but all zero, for which X25519 gives the all-zero secret. All of them end in
  // the same cancel.
  for (const json& key : {json("!!"), json(std::string(600, 'A')), json(""), json(5),
                          json(e2::unpadded_base64_encode(std::string(32, '\0')))}) {
    SCOPED_TRACE(key.dump().substr(0, 40));
    state = {};
    driver.keys_answer = keys_answer(peer_device);
    ASSERT_EQ(feed({request("t1"), start("t1")}), e2::SasOutcome::Continue);
    EXPECT_EQ(feed_one(sas_event("key", {{"transaction_id", "t1"}, {"key", key}})),
              e2::SasOutcome::Stop);
    EXPECT_EQ(last_content()["code"], "m.invalid_message");
    EXPECT_EQ(last_content()["reason"], "Invalid SAS public key");
  }
}

TEST_F(E2eeSas, OwnKeyAndMacEvents) {
  run_to_mac();
  // The MAC is sent last and our key just before it. The reference is used only until the next
  // feed, since a growing vector may move its elements.
  const auto& key = driver.sent[driver.sent.size() - 2];
  EXPECT_EQ(key.event_type, "m.key.verification.key");
  EXPECT_EQ(key.content, json({{"transaction_id", "t1"}, {"key", state.start->own_public}}));
  const json mac = last_content();
  const std::string id = std::string("ed25519:") + kOurDevice;
  ASSERT_EQ(mac["mac"].size(), 1u);
  e2::SasStart peer = peer_view();
  // Recomputed from the peer's half of the exchange, so it matches only if both sides reached the
  // same shared secret.
  EXPECT_EQ(mac["mac"][id], *e2::sas_mac(peer, own_account.ed25519_b64(), id, {kUser, kOurDevice},
                                         {kUser, kPeerDevice}));
  EXPECT_EQ(mac["keys"],
            *e2::sas_mac(peer, id, "KEY_IDS", {kUser, kOurDevice}, {kUser, kPeerDevice}));
  // The order is fixed: the peer, which sent the start, comes first with its public key, then our
  // side with ours, then the transaction id. Swapping the halves would give other numbers.
  const std::string info =
      fmt::format("MATRIX_KEY_VERIFICATION_SAS|{}|{}|{}|{}|{}|{}|{}", kUser, kPeerDevice,
                  e2::unpadded_base64_encode(e2::x25519_public_key_of(peer_secret)), kUser,
                  kOurDevice, state.start->own_public, "t1");
  // Five bytes are derived without a salt, as many as sas_decimal reads.
  const auto n = e2::sas_decimal(e2::hkdf_sha256(peer.shared.view(), std::nullopt, info, 5).view());
  EXPECT_EQ(sas_code_line(f.sink->messages(log::Level::Info)),
            fmt::format("Matrix E2EE SAS code (compare against your other device): {}-{}-{}", n[0],
                        n[1], n[2]));
  // A second key at step 3.
  EXPECT_EQ(
      feed_one(sas_event("key", {{"transaction_id", "t1"}, {"key", state.start->own_public}})),
      e2::SasOutcome::Stop);
  EXPECT_EQ(last_content()["code"], "m.invalid_message");
  // A record without a shared secret gives no MAC.
  e2::SasStart none;
  EXPECT_FALSE(e2::sas_mac(none, "m", "k", {"u", "d"}, {"u", "d"}));
}

TEST_F(E2eeSas, PeerMacChecks) {
  // Set before the exchange, so the request, the served keys and the MAC ids all name "A", which
  // sorts before the second id "B".
  peer_device = "A";
  // The master key stands in as the second key id.
  const std::string master_id = "ed25519:B";
  const std::string master_key = "master-key-text";
  run_to_mac(json{{master_id, master_key}});
  // Each case starts again from here, since an accepted MAC moves to step 4 and a refused one ends
  // the attempt.
  const e2::SasState at_mac = state;
  const std::string device_id = "ed25519:A";
  const std::string device_mac = peer_mac(peer_account.ed25519_b64(), device_id);

  json eleven = {{device_id, device_mac}};
  // Ten extra members and the device key make eleven.
  for (int i = 0; i < 10; ++i) eleven["ed25519:x" + std::to_string(i)] = "m";
  json wrong_transaction = good_mac_event();
  wrong_transaction["content"]["transaction_id"] = "t2";
  json long_value = peer_mac_event({{device_id, device_mac}});
  long_value["content"]["mac"]["ed25519:B"] = std::string(513, 'm');
  struct Case {
    const char* name;
    json event;
    bool accepted;
  };
  // An event passes only if the device key is among its members, every id is known, every MAC
  // matches and the id list was joined in sorted order. The sorted and unsorted cases carry the
  // same key MACs and differ only in the text under the KEY_IDS MAC. One bad member refuses the
  // whole event, even beside a correct device MAC.
  const Case cases[] = {
      {"device key", good_mac_event(), true},
      {"eleven members", peer_mac_event(eleven), false},
      {"without the device member", peer_mac_event({{master_id, peer_mac(master_key, master_id)}}),
       false},
      {"both keys, ids sorted",
       peer_mac_event({{"ed25519:B", peer_mac(master_key, master_id)}, {device_id, device_mac}},
                      "ed25519:A,ed25519:B"),
       true},
      {"both keys, ids unsorted",
       peer_mac_event({{"ed25519:B", peer_mac(master_key, master_id)}, {device_id, device_mac}},
                      "ed25519:B,ed25519:A"),
       false},
      {"unknown key id", peer_mac_event({{device_id, device_mac}, {"ed25519:C", "m"}}), false},
      {"wrong device MAC", peer_mac_event({{device_id, peer_mac("other", device_id)}}), false},
      {"MAC over another key",
       peer_mac_event({{device_id, device_mac}, {master_id, peer_mac("other", master_id)}}), false},
      {"a MAC too long", long_value, false},
      {"transaction differs", wrong_transaction, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = at_mac;
    // The event of another transaction is skipped by the filter; the check refuses it as well.
    if (std::string(c.name) == "transaction differs") {
      // Called directly, because feeding the event would stop at the filter and never reach this
      // check.
      EXPECT_FALSE(e2::check_sas_mac(*state.start, c.event["content"], state.known_keys));
      continue;
    }
    const auto outcome = feed_one(c.event);
    // An accepted MAC gives Continue, not Verified, because the peer's done hasn't arrived yet.
    EXPECT_EQ(outcome, c.accepted ? e2::SasOutcome::Continue : e2::SasOutcome::Stop);
    const auto& last = driver.sent.back();
    if (c.accepted) {
      EXPECT_EQ(last.event_type, "m.key.verification.done");
      EXPECT_EQ(state.start->step, 4);
    } else {
      EXPECT_EQ(last.event_type, "m.key.verification.cancel");
      EXPECT_EQ(last.content, json({{"transaction_id", "t1"},
                                    {"code", "m.key_mismatch"},
                                    {"reason", "SAS device key MAC did not match"}}));
    }
  }
}

TEST_F(E2eeSas, DoneInEitherOrder) {
  f.store->set("e2ee_device_binding", "bind");
  run_to_mac();
  const e2::SasState at_mac = state;
  // Peer's done first: verified once our done is out.
  EXPECT_EQ(feed_one(sas_event("done", {{"transaction_id", "t1"}})), e2::SasOutcome::Continue);
  // The peer's done alone isn't enough; nothing is stored until its MAC has been checked and our
  // own done sent.
  EXPECT_FALSE(f.store->get("e2ee_verified_binding"));
  EXPECT_EQ(feed_one(good_mac_event()), e2::SasOutcome::Verified);
  EXPECT_EQ(f.store->get("e2ee_verified_binding"), json("bind"));

  // Otherwise the second half could pass on the value left by the first.
  f.store->remove({"e2ee_verified_binding"});
  state = at_mac;
  EXPECT_EQ(feed({good_mac_event(), sas_event("done", {{"transaction_id", "t1"}})}),
            e2::SasOutcome::Verified);
  EXPECT_EQ(f.store->get("e2ee_verified_binding"), json("bind"));

  // Our done failing to go out ends the attempt.
  state = at_mac;
  // Set only now, so the sends that led to at_mac went through. The peer's done in the same batch
  // doesn't rescue the attempt.
  driver.sends_fail = true;
  EXPECT_EQ(feed({good_mac_event(), sas_event("done", {{"transaction_id", "t1"}})}),
            e2::SasOutcome::Stop);
}

TEST_F(E2eeSas, VerifiedNeedsATruthyStoredBinding) {
  // The null entry stands for a missing value and removes the key. The others are stored, but
  // false, empty and zero count as no binding.
  for (const json& binding : {json(nullptr), json(false), json(""), json(0)}) {
    if (binding.is_null())
      f.store->remove({"e2ee_device_binding"});
    else
      f.store->set("e2ee_device_binding", binding);
    EXPECT_EQ(e2::mark_binding_verified(s), e2::SasOutcome::Stop) << binding;
  }
  EXPECT_FALSE(f.store->get("e2ee_verified_binding"));
  f.store->set("e2ee_device_binding", "bind");
  EXPECT_EQ(e2::mark_binding_verified(s), e2::SasOutcome::Verified);
}

TEST_F(E2eeSas, NewerRequestSupersedesAndOthersAreDeclined) {
  driver.keys_answer = keys_answer(peer_device);
  ASSERT_EQ(feed({request("t1"), start("t1")}), e2::SasOutcome::Continue);
  // A count taken here shows that the repeated request causes no message, not even a second ready.
  const auto before = driver.sent.size();
  // The same request again is a repeat.
  EXPECT_EQ(feed_one(request("t1")), e2::SasOutcome::Continue);
  EXPECT_EQ(driver.sent.size(), before);

  // Another device of the user: declined, and the running verification goes on.
  EXPECT_EQ(feed_one(request("o1", 0, kUser, "OTHER")), e2::SasOutcome::Continue);
  const auto& decline = driver.sent.back();
  EXPECT_EQ(decline.device_id, "OTHER");
  EXPECT_EQ(decline.content, json({{"transaction_id", "o1"},
                                   {"code", "m.unexpected_message"},
                                   {"reason", "Another verification is already active"}}));
  // Declining the other device must leave the running transaction and its started exchange as they
  // were.
  EXPECT_EQ(state.transaction_id, "t1");
  EXPECT_TRUE(state.start);

  // A newer request of the running device: the old one is cancelled, the new one taken up.
  EXPECT_EQ(feed_one(request("t2")), e2::SasOutcome::Continue);
  // Fatal, because the next line indexes from the end. The cancel for the old transaction has to
  // go out before the ready for the new one.
  ASSERT_GE(driver.sent.size(), 2u);
  const auto& cancel = driver.sent[driver.sent.size() - 2];
  EXPECT_EQ(cancel.event_type, "m.key.verification.cancel");
  EXPECT_EQ(cancel.content, json({{"transaction_id", "t1"},
                                  {"code", "m.unexpected_message"},
                                  {"reason", "A newer verification request superseded this one"}}));
  EXPECT_EQ(driver.sent.back().event_type, "m.key.verification.ready");
  EXPECT_EQ(last_content()["transaction_id"], "t2");
  EXPECT_EQ(state.transaction_id, "t2");
  EXPECT_FALSE(state.start);
  // One query for t1 and one for t2: neither the repeat nor the declined device caused another.
  EXPECT_EQ(driver.queries.size(), 2u);
}

TEST_F(E2eeSas, CancelReceivedIsWarnedAbout) {
  driver.keys_answer = keys_answer(peer_device);
  ASSERT_EQ(feed_one(request("t1")), e2::SasOutcome::Continue);
  const e2::SasState taken_up = state;
  EXPECT_EQ(feed_one(sas_event("cancel", {{"transaction_id", "t1"}, {"reason", "User declined"}})),
            e2::SasOutcome::Stop);
  // The first cancel ended the attempt, so the second needs the state from before it. It has no
  // reason, which gives the fallback text in the warning.
  state = taken_up;
  EXPECT_EQ(feed_one(sas_event("cancel", {{"transaction_id", "t1"}})), e2::SasOutcome::Stop);
  EXPECT_EQ(
      f.warnings->take(),
      (std::vector<std::string>{"Matrix E2EE SAS verification was cancelled: User declined",
                                "Matrix E2EE SAS verification was cancelled: unspecified reason"}));
  EXPECT_EQ(driver.sent.size(), 1u);  // only the ready; a received cancel is not answered
}

TEST_F(E2eeSas, EventsAfterTheDeadlineAreDropped) {
  driver.keys_answer = keys_answer(peer_device);
  driver.past_deadline = true;
  // The request is still answered although the deadline has passed. The start behind it in the
  // same batch is dropped, with neither an accept nor a cancel.
  EXPECT_EQ(feed({request("t1"), start("t1")}), e2::SasOutcome::Continue);
  EXPECT_EQ(driver.sent_types(), std::vector<std::string>{"m.key.verification.ready"});
}

TEST_F(E2eeSas, CancelWithoutTransactionSendsNothing) {
  // The fixture's state is still fresh and has no transaction, so there is nobody to tell; the
  // outcome is Stop all the same.
  const e2::SasStep step = e2::cancel_sas(state, "m.timeout", "SAS verification timed out");
  EXPECT_TRUE(step.sends.empty());
  EXPECT_EQ(step.outcome, e2::SasOutcome::Stop);
}

TEST(E2eeSasMac, ConstantTimeComparison) {
  EXPECT_TRUE(e2::sas_mac_equal("abc", "abc"));
  EXPECT_TRUE(e2::sas_mac_equal("", ""));
  // Covers a difference in the last byte, then a prefix in either direction. Only the results are
  // checked here, not the timing.
  EXPECT_FALSE(e2::sas_mac_equal("abc", "abd"));
  EXPECT_FALSE(e2::sas_mac_equal("abc", "abcd"));
  EXPECT_FALSE(e2::sas_mac_equal("abcd", "abc"));
}

TEST(E2eeSasRequests, LimitsFromTheDeadline) {
  using namespace std::chrono_literals;
  // An arbitrary point in time, since only the distance from now to the deadline counts.
  const MonoTime now{};
  struct Case {
    const char* name;
    std::optional<Duration> left;
    std::optional<Duration> long_poll;
    bool cancel;
    std::optional<std::pair<Duration, Duration>> limits;  // timeout, retry window
  };
  // The timeouts fit two seconds plus the smallest of two seconds, the time left and the long
  // poll: 2 + 2 = 4 s with ten seconds left, 2 + 1.5 = 3.5 s with the long poll, 2 + 1 = 3 s with
  // one second left. The retry window is the time left, at most 120 s. Once the deadline has
  // passed, only a cancel still gets limits, with a window of zero.
  const Case cases[] = {
      {"ten seconds left", 10s, std::nullopt, false, std::pair<Duration, Duration>{4s, 10s}},
      {"long poll", 10s, 1500ms, false, std::pair<Duration, Duration>{3500ms, 10s}},
      {"one second left", 1s, std::nullopt, false, std::pair<Duration, Duration>{3s, 1s}},
      {"more than the wait", 500s, std::nullopt, false, std::pair<Duration, Duration>{4s, 120s}},
      {"passed", -1s, std::nullopt, false, std::nullopt},
      {"no deadline", std::nullopt, std::nullopt, false, std::nullopt},
      {"passed, a cancel", -1s, std::nullopt, true, std::pair<Duration, Duration>{2s, 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MonoTime> deadline;
    if (c.left) deadline = now + *c.left;
    const auto limits = e2::sas_request_limits(deadline, now, c.long_poll, c.cancel);
    // Fatal, so that the expected limits are read below only when they exist.
    ASSERT_EQ(limits.has_value(), c.limits.has_value());
    if (!limits) continue;
    EXPECT_EQ(limits->timeout, c.limits->first);
    EXPECT_EQ(limits->retry_window, c.limits->second);
    EXPECT_EQ(limits->response_limit, 1'048'576u);
  }
}

TEST(E2eeSasRequests, SendToDeviceBodies) {
  using namespace std::chrono_literals;
  const auto env = system_env();
  e2::SasState state;
  state.deadline = MonoTime{} + 30s;
  const e2::SasSend send{"m.key.verification.ready", kUser, kPeerDevice, json{{"a", 1}}};
  const auto first = e2::sas_send_spec(send, state, *env, MonoTime{});
  // The same send is built twice to show that each gets a transaction id of its own; the paths are
  // compared below.
  const auto second = e2::sas_send_spec(send, state, *env, MonoTime{});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->method, HttpMethod::Put);
  const auto& path = std::get<mx::ClientPath>(first->target).path;
  const std::string prefix = "/sendToDevice/m.key.verification.ready/";
  ASSERT_TRUE(path.starts_with(prefix)) << path;
  const std::string txn = path.substr(prefix.size());
  EXPECT_EQ(txn.size(), 32u);
  EXPECT_EQ(txn.find('-'), std::string::npos);
  EXPECT_NE(path, std::get<mx::ClientPath>(second->target).path);
  EXPECT_EQ(std::get<json>(first->body),
            json({{"messages", {{kUser, {{kPeerDevice, {{"a", 1}}}}}}}}));
  EXPECT_EQ(first->timeout, 4s);

  // The deadline now equals the current time, and having no time left already counts as passed.
  state.deadline = MonoTime{};
  EXPECT_FALSE(e2::sas_send_spec(send, state, *env, MonoTime{}));
  e2::SasSend cancel = send;
  // This flag lets a message go out after the deadline, so that the peer can still be told of a
  // cancel.
  cancel.after_deadline = true;
  EXPECT_TRUE(e2::sas_send_spec(cancel, state, *env, MonoTime{}));
  // Key queries follow the same deadline and have no such exception here.
  const auto query = e2::sas_keys_query_spec({kUser, kPeerDevice, "t"}, state, MonoTime{});
  EXPECT_FALSE(query);
  state.deadline = MonoTime{} + 30s;
  const auto query_now = e2::sas_keys_query_spec({kUser, kPeerDevice, "t"}, state, MonoTime{});
  ASSERT_TRUE(query_now);
  EXPECT_EQ(std::get<mx::ClientPath>(query_now->target).path, "/keys/query");
  EXPECT_EQ(std::get<json>(query_now->body), json({{"device_keys", {{kUser, {kPeerDevice}}}}}));
}

}  // namespace e2ee_sas_test
}  // namespace tidewing::test::matrix
