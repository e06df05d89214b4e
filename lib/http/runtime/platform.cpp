/*
 * Turns each platform call into a task tied to the runtime's event loop. Datagrams, commands and
 * timers start as coroutines on the loop's executor, while file work is packed into a FileWork and
 * sent to the blocking pool, its result coming back through the same kind of task. HTTP requests
 * share one client, built with the platform from the environment's proxy settings. The platform
 * keeps a reference to the runtime's internals, so the runtime must outlive it.
 */
#include "http/runtime/platform.hpp"

#include "http/runtime/bridge.hpp"
#include "http/runtime/client/client.hpp"
#include "http/runtime/command.hpp"
#include "http/runtime/conn/stream.hpp"
#include "http/runtime/datagram.hpp"
#include "http/runtime/files.hpp"
#include "http/runtime/runtime_impl.hpp"

namespace tidewing::runtime {

namespace {

asio::awaitable<void> sleep_op(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  // With as_tuple a cancelled wait finishes normally instead of throwing; its error is dropped, so
  // the sleep just ends early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Holds its own copy of the operation, since a pool thread may reach it after the caller's
// reference is gone. An exception becomes a transient error and does not leave the call.
struct FileWork {
  FileOp op;
  Result<FileOutcome> operator()() const {
    try {
      return file_operation_blocking(op, *system_env());
    } catch (...) {
      return std::unexpected(NotifyError::transient("background task failed"));
    }
  }
};

Task<Result<FileOutcome>> answered(Result<FileOutcome> outcome) { co_return outcome; }

}  // namespace

AsyncPlatform::AsyncPlatform(Runtime& runtime)
    : rt_(runtime.impl()),
      user_agent_(kUserAgent),
      client_(std::make_unique<HttpClient>(rt_.io.get_executor(), user_agent_,
                                           proxy_from_env(*system_env()))) {}

// Defined here because destroying client_ needs the complete HttpClient, which the header only
// declares.
AsyncPlatform::~AsyncPlatform() = default;

Task<Result<HttpResponse>> AsyncPlatform::send_http_request(const OutgoingRequest& request) {
  return client_->send(request);
}

Task<Result<TransportBox>> AsyncPlatform::connect_transport(const ConnectRequest& request) {
  return connect_stream(rt_.io.get_executor(), request);
}

Task<Result<void>> AsyncPlatform::send_datagram(const DatagramRequest& request) {
  return as_task(rt_.io.get_executor(), send_datagram_op(request));
}

Task<Result<CommandOutput>> AsyncPlatform::run_command(const CommandRequest& request) {
  return as_task(rt_.io.get_executor(), run_command_op(rt_.pool, request));
}

Task<Result<void>> AsyncPlatform::os_call(const OsCallRequest&) {
  co_return std::unexpected(
      NotifyError::unsupported("in-process OS calls are not available with this transport"));
}

Task<Result<FileOutcome>> AsyncPlatform::file_operation(const FileOp& operation) {
  // A probe is one stat of metadata and is answered here: a run whose only file work is
  // probing (a delivery looking for its store's cache file) starts no pool thread for it.
  if (std::holds_alternative<fileop::Probe>(operation)) return answered(FileWork{operation}());
  // Only this path uses the pool; a probe has already run by the time its task is returned.
  return as_task(rt_.io.get_executor(), on_pool(rt_.pool, FileWork{operation}));
}

Task<void> AsyncPlatform::sleep(Duration duration) {
  return as_task(rt_.io.get_executor(), sleep_op(duration));
}

EnvHandle AsyncPlatform::env_handle() { return system_env(); }

PlatformHandle new_platform(Runtime& runtime) { return std::make_shared<AsyncPlatform>(runtime); }

}  // namespace tidewing::runtime
