/*
 * Forks and executes the program with its output on pipes, then drains both in one poll loop
 * before collecting the exit status. Reading both together matters: a child blocked on a full
 * stderr pipe would never finish if only stdout were read.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/paths.hpp"

namespace tidewing::test {

ProgramRun run_tidewing(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, StdoutKind stdout_kind) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  if (stdout_kind == StdoutKind::ClosedPipe) {
    ::close(out_pipe[0]);
    // poll skips negative descriptors, and open_count below leaves this one out. With no reader
    // left, the child's writes to stdout fail.
    out_pipe[0] = -1;
  }
  const std::string bin = tidewing_bin();
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s{"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These pointers refer into argv_s and env_s, which must not change until execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  for (auto& e : env_s) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    if (stdout_kind == StdoutKind::DevFull)
      ::dup2(::open("/dev/full", O_WRONLY), 1);
    else
      ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = (out_pipe[0] >= 0) + 1;
  while (open_count > 0) {
    if (::poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable so that remaining data is drained and the closing read of 0 is
      // seen.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, std::size_t(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal follows the shell convention: SIGPIPE, number 13, gives 141.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace tidewing::test
