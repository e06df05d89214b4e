/*
 * Runs a local program as a child process and collects its exit code, standard output and standard
 * error. Input files are first brought up to date on the blocking pool, then pipes are made and
 * the program is spawned. From there one coroutine group feeds, drains and waits for the exit,
 * racing a timer. Child and Pipe own the process and the descriptors, so an early return at any
 * stage kills, reaps and closes what exists by then.
 */
#include "http/runtime/command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file_read.hpp"
#include "http/runtime/bridge.hpp"
#include "http/runtime/files.hpp"

extern char** environ;

namespace tidewing::runtime {

namespace {

using Descriptor = asio::posix::stream_descriptor;
using ec_t = boost::system::error_code;

std::string sys(int err) { return std::strerror(err); }

NotifyError named_error(std::string_view name, std::string_view text) {
  return NotifyError::transient(fmt::format("{}: {}", name, text));
}

// A started child that is killed and reaped unless it was reaped already.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
  // Retries when a signal interrupts the wait, then sets pid to -1 so the destructor neither kills
  // nor waits again. Until this wait the dead child keeps its pid, so a kill sent before it cannot
  // hit another process.
  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
};

// Stops at the first failure; files written before it stay written.
Result<void> prepare_files(const std::vector<CommandFile>& files) {
  for (const auto& f : files) {
    // A file of other contents is rewritten, so no more than the contents is worth reading.
    if (auto now = read_file_bounded(f.path, f.contents.size(), FileLinks::Follow);
        now && now->bytes == f.contents)
      continue;
    const auto parent = std::filesystem::path(f.path).parent_path().string();
    if (auto ok = create_dirs(parent, false); !ok) {
      return std::unexpected(named_error(parent, ok.error()));
    }
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(named_error(f.path, sys(errno)));
    std::string_view rest = f.contents;
    // One write may take only part of the data: if 4096 of 10000 bytes go out, rest shrinks to
    // 5904 and the loop goes on.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO stands in for it.
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        return std::unexpected(named_error(f.path, sys(err)));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing can report a write error that the writes themselves did not.
    if (::close(fd) != 0) return std::unexpected(named_error(f.path, sys(errno)));
  }
  return {};
}

struct PrepareFiles {
  std::vector<CommandFile> files;
  // Turns any exception into an error result, so none leaves the work given to the pool.
  Result<void> operator()() const {
    try {
      return prepare_files(files);
    } catch (...) {
      return std::unexpected(NotifyError::transient("background task failed"));
    }
  }
};

struct Pipe {
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

asio::awaitable<std::string> drain(Descriptor& d) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto [ec, n] =
        co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that arrive along with one are kept.
    out.append(buf, n);
    if (ec) break;  // end of file, or the pipe failed: what came is what we have
  }
  co_return out;
}

// Takes the data by value so that it lives in the coroutine frame for the whole write. Returns the
// error text, empty on success.
asio::awaitable<std::string> feed(Descriptor& d, std::string data) {
  auto [ec, n] =
      co_await asio::async_write(d, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  ec_t ignored;
  // Closing gives the child its end of file; a program that reads its input to the end would
  // otherwise wait until the time-out.
  d.close(ignored);
  co_return ec ? ec.message() : std::string();
}

// A pidfd becomes readable when its process ends. This does not reap the child, so the exit status
// is still there for reap().
asio::awaitable<bool> exited(Descriptor& pidfd) {
  auto [ec] = co_await pidfd.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

asio::awaitable<Result<CommandOutput>> run_command_op(BlockingPool& pool, CommandRequest req) {
  using namespace asio::experimental::awaitable_operators;
  static std::once_flag sigpipe;
  // Writing to a child that has closed its input would otherwise kill this whole process; with the
  // signal ignored, the write fails with an error that feed returns.
  std::call_once(sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto ex = co_await asio::this_coro::executor;

  // Named first: g++ 12 double-frees brace-initialised temporaries inside co_await operands.
  PrepareFiles work{req.files};
  auto prepared = co_await on_pool(pool, std::move(work));
  if (!prepared) co_return Result<CommandOutput>(std::unexpect, std::move(prepared.error()));

  // Both ends are close-on-exec, so the child keeps just the copies that dup2 makes on 0, 1 and 2.
  Pipe in, out, err;
  int fds[2];
  if (req.input) {
    if (::pipe2(fds, O_CLOEXEC) != 0)
      co_return std::unexpected(named_error(req.program, sys(errno)));
    in.read = fds[0];
    in.write = fds[1];
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return std::unexpected(named_error(req.program, sys(errno)));
  out.read = fds[0];
  out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return std::unexpected(named_error(req.program, sys(errno)));
  err.read = fds[0];
  err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (req.input) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    // Without input the child reads an immediate end of file instead of sharing this process's
    // standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  std::vector<char*> argv;
  // The pointers refer to strings inside req, which must stay unchanged until the spawn. Program
  // "tool" with argument "-a" gives {"tool", "-a", nullptr}.
  argv.push_back(req.program.data());
  for (auto& a : req.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  const int rc =
      ::posix_spawnp(&child.pid, req.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn leaves no child, so the destructor must find no pid to kill. The error is in
    // rc, not errno.
    child.pid = -1;
    co_return std::unexpected(named_error(req.program, sys(rc)));
  }
  // The child's ends belong to the child now.
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));
  if (req.input) ::close(std::exchange(in.read, -1));

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (pidfd < 0) co_return std::unexpected(named_error(req.program, sys(errno)));
  Descriptor exit_watch(ex, pidfd);
  // The exchange hands the descriptor over, so that Pipe does not close it a second time.
  Descriptor out_d(ex, std::exchange(out.read, -1));
  Descriptor err_d(ex, std::exchange(err.read, -1));
  std::optional<Descriptor> in_d;
  if (req.input) in_d.emplace(ex, std::exchange(in.write, -1));

  asio::steady_timer timer(ex);
  // The clock starts here, so preparing the files does not count towards the time-out.
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(req.timeout));
  std::string write_error;
  std::string stdout_bytes, stderr_bytes;
  bool timed_out = false;
  if (in_d) {
    // All four run at once: a child blocked on a full output pipe would stop reading its input,
    // and neither side would move. Index 0 means that all of them finished before the timer.
    auto r = co_await ((feed(*in_d, std::move(*req.input)) && drain(out_d) && drain(err_d) &&
                        exited(exit_watch)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      std::tie(write_error, stdout_bytes, stderr_bytes, std::ignore) = std::get<0>(std::move(r));
    } else {
      timed_out = true;
    }
  } else {
    auto r = co_await ((drain(out_d) && drain(err_d) && exited(exit_watch)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      std::tie(stdout_bytes, stderr_bytes, std::ignore) = std::get<0>(std::move(r));
    } else {
      timed_out = true;
    }
  }
  // Abandoned by the caller: the child is killed on the way out.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(NotifyError::transient(fmt::format("{}: abandoned", req.program)));
  }
  if (timed_out) {
    ::kill(child.pid, SIGKILL);
    child.reap();
    co_return std::unexpected(NotifyError::transient(fmt::format("{}: timed out", req.program)));
  }
  const int status = child.reap();
  // A failed write of the input outranks the exit code, and the collected output is dropped.
  if (!write_error.empty()) co_return std::unexpected(NotifyError::transient(write_error));
  CommandOutput output;
  output.out = std::move(stdout_bytes);
  output.err = std::move(stderr_bytes);
  // A child that exits with 3 gives 3; one ended by a signal has no exit code and gives -1.
  output.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  co_return output;
}

}  // namespace tidewing::runtime
