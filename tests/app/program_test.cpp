/*
 * Runs the tidewing program through run_tidewing with given arguments and environment, then
 * compares the exit code and the exact text on stdout and stderr. In these cases 2 marks a refused
 * command line, 1 a run that failed and 0 success. The health checks point the program at a small
 * local server with a canned reply, and the storage case builds a directory tree of its own. The
 * tests share no state, but within the storage case each run works on what the run before it left
 * on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "loopback_server.hpp"
#include "support/run_program.hpp"

namespace tidewing::test {
namespace program_test {

namespace fs = std::filesystem;

// Each row's stderr is compared in full. For the refused rows stdout must be empty as well, which
// shows that the `services` listing did not start before the option was checked.
TEST(Program, StorageOptionsAreRefusedBeforeAnythingRuns) {
  const std::string uid_msg =
      "error: the --storage-uid-length (-SUL) value can not be lower than two (2).\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;
  };
  // A bad id length gives the same message from the flag and from the environment variable. Mode
  // values are trimmed at both ends but keep inner blanks, so "  x y\t" is reported as "x y". "
  // Flush " passes, so case and outer blanks do not matter, and 2 is accepted as a length. With
  // --help the bad length is not reported at all.
  const std::vector<Case> cases = {
      {{"-SUL", "1", "services"}, {}, 2, uid_msg},
      {{"services"}, {{"BELLCRY_STORAGE_UID_LENGTH", "1"}}, 2, uid_msg},
      {{"--storage-mode", "bogus", "services"},
       {},
       2,
       "error: the --storage-mode (-SM) value of bogus is not supported.\n"},
      {{"-SM", "  x y\t", "services"},
       {},
       2,
       "error: the --storage-mode (-SM) value of x y is not supported.\n"},
      // Both bad: the id length is checked first.
      {{"-SUL", "0", "-SM", "bogus", "services"}, {}, 2, uid_msg},
      {{"-SUL", "2", "-SM", " Flush ", "services"}, {}, 0, ""},
      {{"-SUL", "1", "--help"}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const ProgramRun run = run_tidewing(c.args, c.env);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    // The rows that end with 0 print a listing or the help text, which is not pinned here.
    if (c.code == 2) {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST(Program, ParserEndingsAndServerSettingErrors) {
  const ProgramRun version = run_tidewing({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "tidewing 0.2.5\n");

  // Only the message itself is searched for, so other text around it on stderr does not break the
  // test.
  const ProgramRun usage = run_tidewing({"-n", "urgent", "json://127.0.0.1/"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("invalid notification type urgent"), std::string::npos);

  // A server setting that cannot be resolved ends `serve` before anything is bound.
  const ProgramRun serve = run_tidewing({"serve", "--worker-count", "0"});
  EXPECT_EQ(serve.code, 1);
  EXPECT_EQ(serve.out, "");
  EXPECT_EQ(serve.err, "error: BELLCRY_WORKER_COUNT must be between 1 and 1048576\n");
}

TEST(Program, ASecretWhereAHostBelongsStaysOutOfErrors) {
  // A bot token under a mistyped scheme, and a password with a "/" that ends the authority.
  const std::string token = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
  for (const auto& [url, secret] :
       {std::pair<std::string, std::string>{"telegram://" + token + "/12345", token},
        {"mailtos://alerts:pa/ss@example.com", "alerts:pa"}}) {
    SCOPED_TRACE(url);
    const ProgramRun run = run_tidewing({"check", url});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("://***/..."), std::string::npos) << run.err;
    // Slides a five-character window over the secret, so a partial leak is caught too: "alerts:pa"
    // has nine characters and gives five pieces, "alert" to "ts:pa". Adding 5 to `at` instead of
    // subtracting it from the size keeps the unsigned arithmetic from wrapping on a short secret.
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      const std::string piece = secret.substr(at, 5);
      EXPECT_EQ(run.out.find(piece), std::string::npos) << piece << " in " << run.out;
      EXPECT_EQ(run.err.find(piece), std::string::npos) << piece << " in " << run.err;
    }
  }
}

TEST(Program, HealthcheckFlagProbesTheBindAddress) {
  OneShotServer healthy({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  ASSERT_TRUE(healthy.ok());
  const ProgramRun ok =
      run_tidewing({"serve", "--healthcheck", "--bind", fmt::format("0.0.0.0:{}", healthy.port())});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ok.err, "");
  EXPECT_TRUE(healthy.request().starts_with("GET /status HTTP/1.1\r\n"));

  OneShotServer busy({"HTTP/1.1 503 Service Unavailable\r\n\r\n"});
  ASSERT_TRUE(busy.ok());
  // Global options may come before the command word too.
  const ProgramRun bad =
      run_tidewing({"--bind", fmt::format("127.0.0.1:{}", busy.port()), "serve", "--healthcheck"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, fmt::format("unhealthy: 127.0.0.1:{}: /status answered 503\n", busy.port()));
}

// ClosedPipe and DevFull choose what the program's stdout is connected to, so that its writes fail
// in two different ways.
TEST(Program, FailedWritesToStdout) {
  // The reader went away: the program ends quietly with 0.
  const ProgramRun gone = run_tidewing({"services"}, {}, StdoutKind::ClosedPipe);
  EXPECT_EQ(gone.code, 0);
  EXPECT_EQ(gone.err, "");
  const ProgramRun gone_help = run_tidewing({"--help"}, {}, StdoutKind::ClosedPipe);
  EXPECT_EQ(gone_help.code, 0);
  EXPECT_EQ(gone_help.err, "");
  // Any other failure is reported.
  const ProgramRun full = run_tidewing({"services"}, {}, StdoutKind::DevFull);
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "error: writing to stdout: No space left on device\n");
}

TEST(Program, StorageCommandLogsOnStderrByVerbosity) {
  // The process id keeps test processes that run at the same time apart; whatever an earlier
  // process with the same id left behind is removed first.
  const fs::path root = fs::temp_directory_path() / fmt::format("tidewing-prog-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "ab12/tmp");
  // The two bytes written here are the 2.00B of the listing. The temporary stream closes at the
  // end of the statement, before `touch` sets the age; a later write would make the file fresh
  // again.
  std::ofstream(root / "ab12/cache.json") << "{}";
  ASSERT_EQ(
      std::system(
          fmt::format("touch -d '40 days ago' '{}'", (root / "ab12/cache.json").string()).c_str()),
      0);

  const ProgramRun list = run_tidewing({"storage"}, {{"BELLCRY_STORAGE_PATH", root.string()}});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, fmt::format("   1. {:<52} 2.00B    stale\n", "ab12"));
  EXPECT_EQ(list.err, "");

  // With -d the file is only reported. The next run depends on that, as it needs the file still in
  // place.
  const ProgramRun quiet = run_tidewing({"storage", "prune", "-d", "-S", root.string()});
  EXPECT_EQ(quiet.out, fmt::format("ab12: would remove {}/ab12/cache.json\n", root.string()));
  EXPECT_EQ(quiet.err, "");

  const ProgramRun loud = run_tidewing({"-vv", "storage", "prune", "-S", root.string()});
  EXPECT_EQ(loud.code, 0);
  EXPECT_EQ(loud.out, fmt::format("ab12: removed {}/ab12/cache.json\n", root.string()));
  EXPECT_EQ(loud.err,
            fmt::format("INFO - removed persistent file {}/ab12/cache.json\n", root.string()));
  // With its last file gone and "tmp" empty, the storage directory is removed as well.
  EXPECT_FALSE(fs::exists(root / "ab12"));

  const ProgramRun negative = run_tidewing({"storage", "prune", "-SPD", "-1", "-S", root.string()});
  EXPECT_EQ(negative.code, 2);
  EXPECT_EQ(negative.err,
            "error: the --storage-prune-days (-SPD) value can not be lower than zero (0).\n");
  fs::remove_all(root);
}

}  // namespace program_test
}  // namespace tidewing::test
