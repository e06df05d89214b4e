// The server as a whole: the listener it binds, the worker loops that serve its connections,
// the periodic clean-up, the signals that stop it, and the stop itself, which lets open
// connections, stream workers and a clean-up pass finish. Each accepted connection's requests
// are served one after another here: its framing is connection.cpp's, the layers of a request
// pipeline.cpp's, a live stream's chunks live_stream.cpp's.
#include "serve/server.hpp"

#include <fmt/format.h>
#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"
#include "http/runtime/bridge.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "http/runtime/runtime_impl.hpp"
#include "logging.hpp"
#include "serve/blocking.hpp"
#include "serve/connection.hpp"
#include "serve/live_stream.hpp"
#include "serve/pipeline.hpp"
#include "serve/prune.hpp"
#include "serve/server_core.hpp"

namespace tidewing::app::serve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One worker: an event loop driven by one thread. A connection, its handlers and what they
// start stay on the loop that took it, so nothing of a connection is touched by two threads.
struct Loop {
  runtime::Runtime* runtime = nullptr;  // the command's own for loop 0
  std::unique_ptr<runtime::Runtime> owned;
  PlatformHandle platform;
  std::atomic<std::size_t> live{0};
  std::set<std::shared_ptr<Conn>> conns;  // touched only on the loop's thread
  // Keeps a worker loop's thread in its event loop while it has nothing to do, until the
  // server has stopped and nothing is left to serve.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

Core::Core(ServerState state, runtime::Runtime& rt)
    : limits(derived_limits(state.attach_size_bytes)),
      requests(state.requests_in_progress),
      budget(limits.budget_permits),
      ex(rt.impl().io.get_executor()),
      settled(std::make_shared<boost::asio::steady_timer>(ex)) {
  streams.max = state.streams_admitted;
  shared.settings = std::move(state);
  const ServerState& s = shared.settings;
  shared.store = std::make_unique<ConfigStore>(
      rt.impl(), StoreLayout{s.config_dir, s.secret_key, s.stateful_mode});
  shared.platform = runtime::new_platform(rt);
  shared.fetch_policy = std::make_shared<ServerFetchPolicy>(s.attach_allow, s.attach_reject);
  std::array<std::uint8_t, 32> secret{};
  system_env()->fill_random(secret);
  shared.server_secret.assign(reinterpret_cast<const char*>(secret.data()), secret.size());
}

Core::~Core() = default;

namespace {

constexpr std::string_view kLog = "tidewing::serve";

// After the process or the system ran out of descriptors (or the kernel of socket memory),
// the waiting connection stays in the backlog and the listener stays ready: accepting again
// at once would spin. Accepting pauses this long instead: short enough that the server takes
// connections again soon after load falls, long enough that a full table costs next to
// nothing (ten tries a second).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool out_of_resources(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Accepts the next connection onto the event loop `on`, which serves it; none after an error
// (and the pause, when resources ran out). `paused` tells whether the last try ran out too.
asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& acceptor,
                                                       asio::any_io_executor on, bool& paused) {
  tcp::socket socket(on);
  auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    paused = false;
    co_return std::move(socket);
  }
  if (!out_of_resources(ec)) {
    log::debug(kLog, "accept: {}", ec.message());
    co_return std::nullopt;
  }
  if (!paused) log::warn(kLog, "accept: {}", ec.message());
  paused = true;
  asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
  (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::nullopt;
}

// "host:port" or "[v6]:port".
std::pair<std::string, std::string> split_bind(const std::string& bind) {
  if (bind.starts_with('[')) {
    const auto close = bind.find(']');
    if (close != std::string::npos && close + 1 < bind.size() && bind[close + 1] == ':')
      return {bind.substr(1, close - 1), bind.substr(close + 2)};
  }
  const auto colon = bind.rfind(':');
  if (colon == std::string::npos) return {bind, ""};
  return {bind.substr(0, colon), bind.substr(colon + 1)};
}

std::string endpoint_text(const tcp::endpoint& e) {
  const auto a = e.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port())
                   : fmt::format("{}:{}", a.to_string(), e.port());
}

// The listener on the first address of `bind` that takes it; the error text otherwise.
std::expected<tcp::acceptor, std::string> bind_listener(asio::io_context& io,
                                                        const std::string& bind) {
  const auto [host, port] = split_bind(bind);
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::acceptor acceptor(io);
  std::string last = "could not resolve to any address";
  for (const auto& r : results) {
    boost::system::error_code e;
    acceptor.open(r.endpoint().protocol(), e);
    if (!e) acceptor.set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor.bind(r.endpoint(), e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) return acceptor;
    last = e.message();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return std::unexpected(last);
}

// The periodic clean-up when it is on, waiting on `timer` between passes; when it is off, one
// sweep of the store's stale temporary files. The stop waits for either.
void start_prune(Core& core, runtime::Runtime& rt, asio::steady_timer& timer) {
  const ServerState& s = core.shared.settings;
  const StoreLayout layout{s.config_dir, s.secret_key, s.stateful_mode};
  auto done = [&core] {
    core.pruning = false;
    core.wake();
  };
  core.pruning = true;
  if (!s.prune) {
    spawn(sweep_once(rt.impl(), layout), std::move(done));
    return;
  }
  PruneWait wait = [&core, &timer](std::chrono::seconds interval) -> Task<bool> {
    if (core.stopping) co_return false;
    timer.expires_after(interval);
    auto [e] = co_await runtime::await_asio(core.ex,
                                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return !e && !core.stopping;
  };
  auto job = std::make_shared<PruneJob>();
  job->schedule = *s.prune;
  job->layout = layout;
  if (s.storage_dir) job->storage_dir = *s.storage_dir;
  spawn(prune_task(rt.impl(), std::move(wait), std::move(job)), std::move(done));
}

// Loop 0 is the command's own; the others each get a thread.
void start_loops(Core& core, runtime::Runtime& rt) {
  const std::size_t workers = static_cast<std::size_t>(core.shared.settings.worker_count);
  for (std::size_t i = 0; i < workers; ++i) {
    auto loop = std::make_unique<Loop>();
    if (i == 0) {
      loop->runtime = &rt;
      loop->platform = core.shared.platform;
    } else {
      loop->owned = std::make_unique<runtime::Runtime>();
      loop->runtime = loop->owned.get();
      loop->platform = runtime::new_platform(*loop->runtime);
    }
    core.loops.push_back(std::move(loop));
  }
  core.streams.worker_done = [&core] { core.wake(); };
  for (std::size_t i = 1; i < workers; ++i) {
    Loop* loop = core.loops[i].get();
    loop->work.emplace(loop->runtime->impl().io.get_executor());
    loop->thread = std::thread([loop] {
      current_loop() = &loop->runtime->impl();
      loop->runtime->impl().io.run();
    });
  }
}

// On loop's thread: the idle connections end (the others finish their request).
void cancel_idle(Loop& loop) {
  boost::system::error_code ignored;
  for (const auto& c : loop.conns) {
    if (!c->idle()) continue;
    if (auto* sock = std::get_if<runtime::TcpSocket>(&c->stream)) sock->cancel(ignored);
  }
}

// The first of SIGINT, SIGTERM and SIGHUP stops the server: no more connections, no more
// clean-up passes, and the idle connections end.
void stop_on_signal(Core& core, asio::signal_set& signals, tcp::acceptor& acceptor,
                    asio::steady_timer& prune_timer) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code e;
    signals.add(sig, e);
    if (e) log::warn(kLog, "signal: {}", e.message());
  }
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (e) return;
    core.stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    prune_timer.cancel();
    for (auto& loop : core.loops)
      asio::post(loop->runtime->impl().io, [l = loop.get()] { cancel_idle(*l); });
  });
}

// Serves the connection's requests one after another until it closes.
Task<void> serve_connection(Core& core, std::shared_ptr<Conn> conn) {
  for (;;) {
    if (core.stopping && conn->buffer.size() == 0) break;
    const auto head = co_await next_head(core, conn);
    if (!head) break;
    Answer answer = co_await serve_request(core, conn, *head);
    const bool close = answer.close || !head->keep_alive || core.stopping;
    if (!co_await write_answer(core, conn, answer.response, head->method == "HEAD", close)) break;
    if (answer.response.stream &&
        !co_await write_stream(core, conn, std::move(answer.response.stream)))
      break;
    if (close) break;
  }
  if (auto* s = std::get_if<runtime::TcpSocket>(&conn->stream)) {
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
  }
}

// Starts a connection on its loop's thread.
void start_connection(Core& core, Loop* loop, tcp::socket socket, std::string remote) {
  auto conn = std::make_shared<Conn>(std::move(socket));
  conn->remote = std::move(remote);
  conn->platform = loop->platform;
  loop->conns.insert(conn);
  spawn(serve_connection(core, conn), [&core, loop, conn] {
    loop->conns.erase(conn);
    --loop->live;
    core.wake();
  });
}

// Hands the connections to the loops in turn until the server stops.
Task<void> accept_loop(Core& core, tcp::acceptor& acceptor) {
  std::size_t next = 0;
  bool paused = false;  // the last accept found no resources left
  while (!core.stopping) {
    Loop* loop = core.loops[next].get();
    auto& loop_io = loop->runtime->impl().io;
    auto socket = co_await runtime::await_asio(
        core.ex, accept_one(acceptor, asio::any_io_executor(loop_io.get_executor()), paused));
    if (!socket) continue;
    next = (next + 1) % core.loops.size();
    boost::system::error_code e;
    const auto peer = socket->remote_endpoint(e);
    std::string remote = e ? std::string() : peer.address().to_string();
    ++loop->live;
    if (loop == core.loops[0].get()) {
      start_connection(core, loop, std::move(*socket), std::move(remote));
      continue;
    }
    asio::post(loop_io,
               [&core, loop, sock = std::move(*socket), remote = std::move(remote)]() mutable {
                 start_connection(core, loop, std::move(sock), std::move(remote));
               });
  }
}

// Open connections finish their request, stream workers and a clean-up pass in progress
// finish too; then a worker loop's thread ends once its loop has wound down.
Task<void> wind_down(Core& core) {
  auto busy = [&core] {
    if (core.pruning || core.streams.workers > 0) return true;
    for (const auto& loop : core.loops)
      if (loop->live > 0) return true;
    return false;
  };
  while (busy()) {
    core.settled->expires_at(asio::steady_timer::time_point::max());
    (void)co_await runtime::await_asio(
        core.ex, core.settled->async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  for (auto& loop : core.loops) {
    loop->work.reset();
    if (loop->thread.joinable()) loop->thread.join();
  }
}

Task<int> serve_task(Core& core, runtime::Runtime& rt, const std::string& bind) {
  auto& io = rt.impl().io;
  auto acceptor = bind_listener(io, bind);
  if (!acceptor) {
    write_stderr(fmt::format("error: bind {}: {}\n", bind, acceptor.error()));
    co_return 1;
  }
  asio::signal_set signals(io);
  asio::steady_timer prune_timer(io);
  stop_on_signal(core, signals, *acceptor, prune_timer);
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    write_stderr(fmt::format("error: {}\n", ec.message()));
    co_return 1;
  }
  write_stdout(fmt::format("listening on http://{}\n", endpoint_text(local)));
  if (!core.shared.settings.auth_required && !local.address().is_loopback())
    log::warn(kLog, "authentication is off and the API is reachable at {}", endpoint_text(local));
  start_prune(core, rt, prune_timer);
  start_loops(core, rt);
  co_await accept_loop(core, *acceptor);
  co_await wind_down(core);
  co_return 0;
}

}  // namespace

int run_server(ServerState state, const std::string& bind, runtime::Runtime& rt) {
  Core core(std::move(state), rt);
  return rt.run_blocking(serve_task(core, rt, bind));
}

}  // namespace tidewing::app::serve
