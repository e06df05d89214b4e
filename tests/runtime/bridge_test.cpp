// The Asio bridge: results come back through Resumer (the warnings list follows the task),
// and destroying a waiting task cancels what it waits for.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "http/request.hpp"
#include "http/runtime/bridge.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "support/peers.hpp"

namespace bridge_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
using namespace std::chrono_literals;

namespace {

template <class T>
void start(tw::Task<T>& task) {
  tw::resume_with(task.handle(), tw::current_locals());
}

// Runs the loop until it has no work left; returns how long that took.
std::chrono::milliseconds drain(rt::Runtime& runtime) {
  const auto t0 = std::chrono::steady_clock::now();
  runtime.impl().io.restart();
  runtime.impl().io.run_for(5s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0);
}

TEST(Bridge, SleepWaitsAndKeepsTheDeliveryWarnings) {
  rt::Runtime runtime;
  rt::AsyncPlatform platform(runtime);
  auto list = std::make_shared<tw::WarningsList>();
  auto body = [&]() -> tw::Task<int> {
    tw::warning_push("before");
    co_await platform.sleep(30ms);
    tw::warning_push("after");
    co_return 7;
  };
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.run_blocking(tw::with_warnings(list, body())), 7);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_EQ(list->take(), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(tw::current_warnings(), nullptr);
}

TEST(Bridge, ConcurrentSleepsOverlap) {
  rt::Runtime runtime;
  rt::AsyncPlatform platform(runtime);
  auto one = [&](int i) -> tw::Task<int> {
    co_await platform.sleep(100ms);
    co_return i;
  };
  std::vector<tw::Task<int>> sleeps;
  for (int i = 0; i < 20; ++i) sleeps.push_back(one(i));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.run_blocking(tw::when_all(std::move(sleeps))).size(), 20u);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1500ms);
}

TEST(Bridge, DestroyingASleepingTaskCancelsTheTimer) {
  rt::Runtime runtime;
  rt::AsyncPlatform platform(runtime);
  bool resumed = false;
  auto body = [&]() -> tw::Task<void> {
    co_await platform.sleep(30s);
    resumed = true;
  };
  {
    auto task = body();
    start(task);
    runtime.impl().io.run_for(20ms);
    EXPECT_FALSE(task.done());
  }                               // destroyed while the timer is pending
  EXPECT_LT(drain(runtime), 2s);  // the loop is empty again: the timer was cancelled
  EXPECT_FALSE(resumed);
}

TEST(Bridge, DestroyingAWaitingCommandKillsTheChild) {
  tidewing::test::TempDir dir;
  rt::Runtime runtime;
  rt::AsyncPlatform platform(runtime);
  const std::string pidfile = dir.file("pid");
  tw::CommandRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "echo $$ > " + pidfile + "; exec sleep 30"};
  req.timeout = 60s;
  pid_t pid = -1;
  {
    auto task = platform.run_command(req);
    start(task);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      runtime.impl().io.run_for(20ms);
      auto text = tidewing::test::read_file(pidfile);
      if (!text.empty() && text.back() == '\n') {
        pid = std::stoi(text);
        break;
      }
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_LT(drain(runtime), 3s);
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST(Bridge, DestroyingAPendingReadOrRequestCancelsIt) {
  NEED_PEER("socat");
  const auto port = tidewing::test::free_port();
  tidewing::test::Process silent(
      {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
       "EXEC:sleep 30"});
  ASSERT_TRUE(silent.wait_port(port));
  rt::Runtime runtime;
  rt::AsyncPlatform platform(runtime);
  tw::ConnectRequest req;
  req.host = "127.0.0.1";
  req.port = port;
  req.io_timeout = 30s;
  auto stream = runtime.run_blocking(platform.connect_transport(req));
  ASSERT_TRUE(stream) << stream.error().display();
  {
    std::vector<char> buf(16);
    auto read = (*stream)->read(buf);
    start(read);
    runtime.impl().io.run_for(20ms);
    EXPECT_FALSE(read.done());
  }
  EXPECT_LT(drain(runtime), 2s);  // neither the read nor its 30 s time-out is left waiting
  {
    auto http =
        tw::new_request(tw::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(port) + "/");
    auto send = platform.send_http_request(http);
    start(send);
    runtime.impl().io.run_for(50ms);
    EXPECT_FALSE(send.done());
  }
  EXPECT_LT(drain(runtime), 2s);
}

TEST(Bridge, OsCallIsRefused) {
  rt::Runtime runtime;
  rt::AsyncPlatform platform(runtime);
  for (const auto& req : {tw::OsCallRequest{}, tw::OsCallRequest{"open", {"/etc/passwd"}}}) {
    auto r = runtime.run_blocking(platform.os_call(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "unsupported: in-process OS calls are not available with this transport");
  }
  EXPECT_EQ(platform.env_handle().get(), platform.env_handle().get());
  EXPECT_EQ(platform.user_agent(), "Tidewing/0.2.5");
}

}  // namespace

}  // namespace bridge_test
