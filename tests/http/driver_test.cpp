#include "http/machine.hpp"

#include <gtest/gtest.h>

#include "base/overloaded.hpp"
#include "memory_transport.hpp"

namespace tidewing {
namespace driver_test {

using namespace std::chrono_literals;

// Plays a fixed list of actions and records every event it is handed, as text.
struct ScriptedMachine {
  std::deque<MachineAction<>> script;
  std::vector<std::string> events;

  MachineAction<> next_action() {
    if (script.empty()) return action::Done<void>{std::unexpected(NotifyError::service("ran out"))};
    auto a = std::move(script.front());
    script.pop_front();
    return a;
  }
  void handle(MachineEvent e) {
    events.push_back(std::visit(
        overloaded{
            [](event::Data& d) {
              return d.bytes.empty() ? std::string("eof") : "data:" + std::string(d.bytes);
            },
            [](event::ReadFailed& f) { return "read-failed:" + f.error.text(); },
            [](event::TlsResult& t) {
              return t.outcome ? std::string("tls:ok") : "tls:" + t.outcome.error().display();
            },
            [](event::ChannelBinding& c) { return std::string(c.data ? "cb:some" : "cb:none"); },
            [](event::WriteFailed& f) { return "write-failed:" + f.error.text(); },
        },
        e));
  }
};

MachineAction<> done_ok() { return action::Done<void>{Result<void>{}}; }

// A platform that only sleeps, recording how long.
struct SleepingPlatform : Platform {
  std::vector<Duration> slept;
  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest&) override {
    co_return std::unexpected(NotifyError::service("-"));
  }
  Task<Result<TransportBox>> connect_transport(const ConnectRequest&) override {
    co_return std::unexpected(NotifyError::service("-"));
  }
  Task<Result<void>> send_datagram(const DatagramRequest&) override {
    co_return std::unexpected(NotifyError::service("-"));
  }
  Task<Result<CommandOutput>> run_command(const CommandRequest&) override {
    co_return std::unexpected(NotifyError::service("-"));
  }
  Task<Result<void>> os_call(const OsCallRequest&) override {
    co_return std::unexpected(NotifyError::service("-"));
  }
  Task<Result<FileOutcome>> file_operation(const FileOp&) override {
    co_return std::unexpected(NotifyError::service("-"));
  }
  Task<void> sleep(Duration d) override {
    slept.push_back(d);
    co_return;
  }
  EnvHandle env_handle() override { return system_env(); }
};

Result<void> run(ScriptedMachine& m, test::MemoryTransport& t, Platform* p = nullptr) {
  std::vector<char> buffer(kExchangeBufferSize, '\0');
  return run_sync(run_exchange(m, t, buffer, p));
}

TEST(ProtocolDriver, WritesThenReadsGiveOneEventPerRead) {
  ScriptedMachine m;
  m.script = {action::Write{"HELLO\r\n"},
              action::Write{"NICK x\r\n"},
              action::Read{},
              action::Read{},
              action::Read{},
              done_ok()};
  test::MemoryTransport t;
  t.reads = {std::string("first"), IoError{IoErrorKind::Interrupted, ""}, std::string("second")};
  EXPECT_TRUE(run(m, t).has_value());
  EXPECT_EQ(t.written, (std::vector<std::string>{"HELLO\r\n", "NICK x\r\n"}));
  EXPECT_EQ(t.flushes, 2);
  // The interrupted read produces no event: the machine is asked again and reads again.
  EXPECT_EQ(m.events, (std::vector<std::string>{"data:first", "data:second"}));
  EXPECT_EQ(t.reads_done, 3);
}

TEST(ProtocolDriver, WriteAndFlushFailuresReachTheMachine) {
  ScriptedMachine m;
  m.script = {action::Write{"a"}, action::Write{"b"}, done_ok()};
  test::MemoryTransport t;
  t.write_failures = {IoError{IoErrorKind::BrokenPipe, "broken pipe"}};
  t.flush_failures = {IoError{IoErrorKind::Other, "flush refused"}};
  EXPECT_TRUE(run(m, t).has_value());
  // The first write fails (no flush follows); the second is written and its flush fails.
  EXPECT_EQ(m.events,
            (std::vector<std::string>{"write-failed:broken pipe", "write-failed:flush refused"}));
  EXPECT_EQ(t.written, (std::vector<std::string>{"b"}));
  EXPECT_EQ(t.flushes, 1);
}

TEST(ProtocolDriver, EndOfStreamAndReadFailures) {
  ScriptedMachine m;
  m.script = {action::Read{}, action::Read{}, action::Read{}, done_ok()};
  test::MemoryTransport t;
  t.reads = {IoError{IoErrorKind::ConnectionReset, "reset"}};
  EXPECT_TRUE(run(m, t).has_value());
  // After the end of stream, asking again gets the same event again.
  EXPECT_EQ(m.events, (std::vector<std::string>{"read-failed:reset", "eof", "eof"}));
}

TEST(ProtocolDriver, BigReadsAreBoundedByTheBuffer) {
  ScriptedMachine m;
  m.script = {action::Read{}, action::Read{}, done_ok()};
  test::MemoryTransport t;
  t.reads = {std::string(kExchangeBufferSize + 10, 'x')};
  EXPECT_TRUE(run(m, t).has_value());
  ASSERT_EQ(m.events.size(), 2u);
  EXPECT_EQ(m.events[0].size(), 5 + kExchangeBufferSize);
  EXPECT_EQ(m.events[1], "data:" + std::string(10, 'x'));
}

TEST(ProtocolDriver, SleepNeedsAPlatform) {
  ScriptedMachine m;
  m.script = {action::Write{"x"}, action::Sleep{250ms}, done_ok()};
  test::MemoryTransport t;
  auto refused = run(m, t);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "unsupported: waiting inside this exchange");
  EXPECT_EQ(m.script.size(), 1u);  // ended at once, Done never asked for

  ScriptedMachine n;
  n.script = {action::Sleep{250ms}, action::Write{"after"}, done_ok()};
  test::MemoryTransport u;
  SleepingPlatform platform;
  EXPECT_TRUE(run_sync(run_socket_exchange(n, u, platform)).has_value());
  EXPECT_EQ(platform.slept, (std::vector<Duration>{250ms}));
  EXPECT_EQ(u.written, (std::vector<std::string>{"after"}));
  EXPECT_TRUE(n.events.empty());
}

TEST(ProtocolDriver, TlsUpgradeRefusalAndChannelBinding) {
  ScriptedMachine m;
  m.script = {action::StartTls{}, action::ChannelBinding{ChannelBindingKind::TlsServerEndPoint},
              action::Done<void>{std::unexpected(NotifyError::service("machine error"))}};
  test::MemoryTransport t;
  t.tls_outcome = std::unexpected(NotifyError::unsupported("STARTTLS on an HTTP connection"));
  auto r = run(m, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), NotifyError::service("machine error").display());
  EXPECT_EQ(m.events, (std::vector<std::string>{"tls:unsupported: STARTTLS on an HTTP connection",
                                                "cb:none"}));
  EXPECT_EQ(t.tls_starts, 1);
}

TEST(ProtocolDriver, ParseRadixInt) {
  struct Case {
    std::string text;
    unsigned radix;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"1a", 16, 26},
      {"1A", 16, 26},
      {"+1a", 16, std::nullopt},
      {"-1", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"007", 10, 7},
      {"10000000000000000", 16, std::nullopt},
      {"ffffffffffffffff", 16, UINT64_MAX},
      {"18446744073709551615", 10, UINT64_MAX},
      {"18446744073709551616", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1a", 10, std::nullopt},
      {"z", 36, 35},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_radix_int(c.text, c.radix), c.value) << c.text;
}

}  // namespace driver_test
}  // namespace tidewing
