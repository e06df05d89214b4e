// The local outputs: blink(1) commands and pause, File lines, Logger lines, and the MacOSX and
// Windows kinds that cannot deliver here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/url.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "local_check.hpp"
#include "services/local/blink1.hpp"
#include "services/local/file.hpp"
#include "services/local/macosx.hpp"
#include "services/local/windows.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"

namespace outputs_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> argv_of(const tw::CommandRequest& c) {
  std::vector<std::string> out{c.program};
  out.insert(out.end(), c.args.begin(), c.args.end());
  return out;
}

TEST(Blink1, UrlChecks) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"blink1://?duration=300001", "blink(1) duration must be between 0 and 300000 ms"},
      {"blink1://?duration=abc", "blink(1) duration must be an integer"},
      {"blink1://?fade=-1", "blink(1) fade must be between 0 and 10000 ms"},
      {"blink1://?fade=", "blink(1) fade must be an integer"},
  };
  for (const auto& [url, text] : refused) EXPECT_EQ(tw::test::url_error(url), text) << url;
  auto b = sv::parse_blink1_url(tw::parse_url("blink1://_/?ledn=3").value());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->serial, std::nullopt);
  EXPECT_EQ(b->ledn, 0);
  EXPECT_EQ(b->duration_ms, 5000);
}

TEST(Blink1, CommandsAndPause) {
  tw::test::NotifyHarness h;
  auto run = tw::test::run_local(h, "blink1://ABCD1234/?fade=1234&duration=100&ledn=2",
                                 tw::test::typed(tw::NotifyType::Success, "done"));
  ASSERT_TRUE(run.delivered()) << ::testing::PrintToString(run.errors());
  ASSERT_EQ(h.platform->commands.size(), 2u);
  EXPECT_EQ(argv_of(h.platform->commands[0]),
            (std::vector<std::string>{"blink1-tool", "--id", "ABCD1234", "--led", "2", "-m", "1230",
                                      "--rgb", "58,163,55"}));
  EXPECT_EQ(argv_of(h.platform->commands[1]),
            (std::vector<std::string>{"blink1-tool", "--id", "ABCD1234", "--led", "2", "-m", "0",
                                      "--rgb", "0,0,0"}));
  EXPECT_EQ(h.platform->sleeps, (std::vector<tw::Duration>{std::chrono::milliseconds(1334)}));
}

TEST(Blink1, FailedFirstCommandStopsTheSequence) {
  tw::test::NotifyHarness h;
  h.platform->push_command_result(
      tw::CommandOutput{.out = "", .err = "  no blink(1) found\n", .code = 1});
  auto run = tw::test::run_local(h, "blink1://?retry=0", tw::test::text_notification("x"));
  EXPECT_EQ(run.errors(),
            std::vector<std::string>{"blink1-tool exited with status 1: no blink(1) found"});
  EXPECT_EQ(h.platform->commands.size(), 1u);
  EXPECT_TRUE(h.platform->sleeps.empty());
}

// The commands through the real platform, with a stand-in blink1-tool first on PATH.
TEST(Blink1, RealCommandWithAStandIn) {
  tw::test::TempDir dir;
  tw::test::write_file(dir.file("blink1-tool"),
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + dir.file("args") +
                           "\"\nif [ -f \"" + dir.file("fail") +
                           "\" ]; then echo 'device busy' >&2; exit 3; fi\nexit 0\n");
  ::chmod(dir.file("blink1-tool").c_str(), 0755);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path + ":" + saved).c_str(), 1);
  tw::runtime::Runtime runtime;
  tw::runtime::AsyncPlatform platform{runtime};
  const sv::Blink1 light;
  auto first = runtime.run_blocking(
      platform.run_command(sv::build_blink1_args(light, sv::Rgb{1, 2, 3}, 99)));
  EXPECT_TRUE(sv::run_blink1_tool(std::move(first)).is<tw::plan::Done>());
  EXPECT_EQ(tw::test::read_file(dir.file("args")), "--led\n0\n-m\n90\n--rgb\n1,2,3\n");
  tw::test::write_file(dir.file("fail"), "");
  auto second =
      runtime.run_blocking(platform.run_command(sv::build_blink1_args(light, sv::Rgb{}, 0)));
  auto step = sv::run_blink1_tool(std::move(second));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(step.is<tw::plan::Failed>());
  EXPECT_EQ(tw::test::plain_text(step.as<tw::plan::Failed>()->error),
            "blink1-tool exited with status 3: device busy");
}

TEST(File, UrlPaths) {
  auto path_of = [](std::string_view url) {
    auto f = sv::parse_file_url(tw::parse_url(url).value());
    return f ? f->path : tw::test::plain_text(f.error());
  };
  EXPECT_EQ(path_of("file:///var/log/a%20b.jsonl?:source=x"), "/var/log/a b.jsonl");
  EXPECT_EQ(path_of("file:///C:/logs/alerts.jsonl"), "C:/logs/alerts.jsonl");
  EXPECT_EQ(path_of("file:///var/log/"),
            "a file path is required, e.g. file:///var/log/alerts.jsonl");
  EXPECT_EQ(tw::test::url_error("file://"),
            "a file path is required, e.g. file:///var/log/alerts.jsonl");
}

TEST(File, TwoDeliveriesLeaveTwoJsonLines) {
  tw::test::TempDir dir;
  const std::string path = dir.file("notes/out.jsonl");
  fs::create_directory(dir.file("notes"));
  auto a = tw::test::run_tidewing({"-t", "Hello", "-b", "World", "file://" + path});
  ASSERT_EQ(a.code, 0) << a.out << a.err;
  auto b = tw::test::run_tidewing(
      {"-n", "warning", "-b", "second \"one\"", "file://" + path + "?:title=heading&:source=cli"});
  ASSERT_EQ(b.code, 0) << b.out << b.err;
  const std::string check = dir.file("check.py");
  tw::test::write_file(check,
                       "import json, sys\n"
                       "lines = open(sys.argv[1]).read().split('\\n')\n"
                       "assert lines[-1] == '', lines\n"
                       "a, b = (json.loads(l) for l in lines[:-1])\n"
                       "assert a == {'attachments': [], 'message': 'World', 'title': 'Hello',"
                       " 'type': 'info', 'version': '1.0'}, a\n"
                       "assert b == {'attachments': [], 'message': 'second \"one\"', 'heading': '',"
                       " 'source': 'cli', 'type': 'warning', 'version': '1.0'}, b\n");
  tw::test::run({tw::test::kPython, check, path});
}

TEST(File, AppendFailureIsTheDeliveryFailure) {
  tw::test::TempDir dir;
  auto run = tw::test::run_tidewing({"-b", "x", "file://" + dir.path + "/missing-dir/out.jsonl"});
  EXPECT_NE(run.code, 0);
  EXPECT_FALSE(fs::exists(dir.path + "/missing-dir"));
}

TEST(Logger, LinesUnderItsTarget) {
  tw::test::NotifyHarness h;
  h.add("logger://");
  h.run_text("B", "T");
  h.run_text("body alone");
  std::vector<std::string> lines;
  for (const auto& e : h.sink->events()) {
    if (e.target == "tidewing::logger") {
      EXPECT_EQ(e.level, tw::log::Level::Info);
      lines.push_back(e.message);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"T: B", "body alone"}));
}

TEST(OtherSystems, AcceptedButNotAvailable) {
  EXPECT_EQ(tw::test::url_error("macosx://?version=4"),
            "the terminal-notifier version specified is invalid");
  auto mac =
      sv::parse_macosx_url(tw::parse_url("macosx://?version=3&sound=Glass&image=no").value());
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->version, 3);
  EXPECT_EQ(mac->sound, "Glass");
  EXPECT_FALSE(mac->include_image);
  auto win = sv::parse_windows_url(tw::parse_url("windows://?duration=-5").value());
  ASSERT_TRUE(win);
  EXPECT_EQ(win->duration, 12);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"macosx://", "macOS notifications are only available on macOS"},
      {"windows://", "Windows notifications are only available on Windows"},
  };
  for (const auto& [url, text] : cases) {
    tw::test::NotifyHarness h;
    auto run = tw::test::run_local(h, url, tw::test::text_notification("x"));
    EXPECT_EQ(run.errors(), std::vector<std::string>{text}) << url;
  }
  // The terminal-notifier candidates are probed in order.
  tw::test::NotifyHarness h;
  tw::test::run_local(h, "macosx://", tw::test::text_notification("x"));
  std::vector<std::string> probed;
  for (const auto& op : h.platform->file_ops) probed.push_back(tw::test::file_op_path(op));
  EXPECT_EQ(probed, (std::vector<std::string>(sv::kTerminalNotifierPaths.begin(),
                                              sv::kTerminalNotifierPaths.end())));
}

}  // namespace

}  // namespace outputs_test
