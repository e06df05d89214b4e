// The notify command end to end: the built program posting to a loopback HTTP sink.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "support/http_sink.hpp"
#include "support/paths.hpp"
#include "support/run_program.hpp"

namespace tidewing::test {
namespace deliver_test {

namespace fs = std::filesystem;

// The cases pin the exit codes: 0 for sent or a dry run, 1 when nothing was delivered, 2 without
// URLs, 3 when no tag matches and 4 when only some of the targets succeeded.
TEST(Deliver, NotifyCommandAgainstLoopbackSink) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tidewing-deliver-{}", ::getpid());
  fs::create_directories(dir / "home");
  // The file name matters beyond this test's directory: the receiver is expected to see
  // report.txt, without the path.
  const std::string file = (dir / "report.txt").string();
  const std::string content = "line one\nline two \xe2\x9c\x93\n";
  // Binary mode keeps the bytes as they are, so the base64 text expected later can be worked out
  // from content. The temporary stream closes here, before the program reads the file.
  std::ofstream(file, std::ios::binary) << content;

  // Two sinks let the table count posts to the healthy and to the failing target separately.
  HttpSink ok({{"status", 200}}), broken({{"status", 500}});
  ASSERT_GT(ok.port(), 0);
  ASSERT_GT(broken.port(), 0);
  const std::string good = fmt::format("json://127.0.0.1:{}/hook", ok.port());
  const std::string bad = fmt::format("json://127.0.0.1:{}/hook", broken.port());
  // Relies on nothing listening on port 1 of the loopback address, so that the connection fails
  // before any HTTP reply.
  const std::string refused = "json://127.0.0.1:1/hook";

  // An empty out_has or log_has matches any output, because find("") returns 0. The check function
  // is optional and runs only when the healthy sink received exactly one post.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::size_t ok_posts, bad_posts;
    std::string out_has, log_has;
    // Checks on the one object the healthy sink received.
    std::function<void(const nlohmann::json&)> check = {};
  };
  // Some cases pin an order of steps. With a missing attachment next to a good one no post
  // arrives, so attachments are checked before anything is sent. When no tag matches, the code is
  // 3 in spite of the nonexistent attachment, so targets are selected first. The dry run needs no
  // body and prints "..." in place of the URL path. A parameter written "?:source=cli" ends up as
  // a field of the JSON body.
  const std::vector<Case> cases = {
      {"sent",
       {good + "?:source=cli", "-t", "T", "-b", "B"},
       0,
       1,
       0,
       "",
       "",
       [](const nlohmann::json& body) {
         EXPECT_EQ(body["title"], "T");
         EXPECT_EQ(body["message"], "B");
         EXPECT_EQ(body["source"], "cli");
         EXPECT_EQ(body["type"], "info");
         EXPECT_EQ(body["version"], "1.0");
         EXPECT_EQ(body["attachments"], nlohmann::json::array());
       }},
      // With stdin closed the body is empty; the attachment alone makes it a message.
      {"stdin closed: empty body",
       {good, "-t", "T", "--attach", file},
       0,
       1,
       0,
       "",
       "",
       [](const nlohmann::json& body) { EXPECT_EQ(body["message"], ""); }},
      {"empty body and nothing else",
       {good},
       1,
       0,
       0,
       "",
       "failed: json:// (JSON): invalid message: no message body or attachment was specified"},
      {"escapes",
       {good, "-b", "a\\nb", "--interpret-escapes"},
       0,
       1,
       0,
       "",
       "",
       [](const nlohmann::json& body) { EXPECT_EQ(body["message"], "a\nb"); }},
      {"attachment",
       {good, "-b", "see file", "--attach", file},
       0,
       1,
       0,
       "",
       "",
       [&](const nlohmann::json& body) {
         // Stops this lambda only, before the element is indexed; the other cases still run.
         ASSERT_EQ(body["attachments"].size(), 1u);
         EXPECT_EQ(body["attachments"][0]["base64"], base64_encode(content));
         EXPECT_EQ(body["attachments"][0]["filename"], "report.txt");
       }},
      {"bad attachment among good: nothing sent",
       {good, "-b", "x", "--attach", file, "--attach", (dir / "missing.txt").string()},
       1,
       0,
       0,
       "",
       "attachment invalid message: attachment file://"},
      {"dry run",
       {good + "?tag=ops", bad, "--dry-run"},
       0,
       0,
       0,
       fmt::format("   1. json://127.0.0.1:{}/...\n      tags: ops\n   2. ", ok.port()),
       ""},
      {"sink answers 500", {bad, "-b", "x"}, 1, 0, 1, "", "failed: json:// (JSON): HTTP 500"},
      {"nothing listening",
       {refused, "-b", "x"},
       1,
       0,
       0,
       "",
       "failed: json:// (JSON): transport error"},
      {"no URLs", {"-b", "x"}, 2, 0, 0, "", "no URLs given"},
      {"no tag match",
       {good + "?tag=ops", "--tag", "dev", "-b", "x", "--attach", "/nonexistent"},
       3,
       0,
       0,
       "",
       "no URLs matched the given tags"},
      {"one of two failed",
       {good, bad, "-b", "x"},
       4,
       1,
       1,
       "",
       "failed: json:// (JSON): HTTP 500"},
  };
  // Points at an empty directory, which the "no URLs" case needs: a default configuration file
  // found there would supply targets.
  const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                  {"XDG_CONFIG_HOME", (dir / "home").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sinks live through the whole table, so they are emptied before each run to make the
    // counts below belong to one case.
    ok.clear();
    broken.clear();
    const ProgramRun run = run_tidewing(c.args, env);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    // Log lines go where the logging set-up sends them; either stream will do here.
    const std::string logged = run.out + run.err;
    // The "failed" texts name the service and the reason. They are looked for as fragments, so log
    // prefixes and other lines do not matter.
    EXPECT_NE(logged.find(c.log_has), std::string::npos) << logged;
    const auto posts = ok.requests();
    EXPECT_EQ(posts.size(), c.ok_posts);
    EXPECT_EQ(broken.requests().size(), c.bad_posts);
    // The count was compared above; this only guards posts[0] and the call of an empty function.
    // The "one of two failed" case has one post but no check and also leaves here.
    if (posts.size() != 1 || !c.check) continue;
    EXPECT_EQ(posts[0]["method"], "POST");
    EXPECT_EQ(posts[0]["path"], "/hook");
    EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");
    // This sink was made without json_body, so the body is the raw text, and the exact bytes can
    // be compared after parsing.
    const std::string text = posts[0]["body"];
    const auto body = nlohmann::json::parse(text);
    // Compact, with the keys in sorted order: exactly what a sorted compact dump writes.
    EXPECT_EQ(body.dump(), text);
    c.check(body);
  }
  fs::remove_all(dir);
}

// Without --tag a configuration selects its untagged targets and those tagged "always"; an
// explicit --tag selects its own targets, "always" ones still included.
TEST(Deliver, ConfigurationTargetsTaggedAlways) {
  // The directory name differs from those of the other tests here, so none of them removes files
  // another one uses.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tidewing-always-{}", ::getpid());
  fs::create_directories(dir / "home");
  HttpSink sink;
  ASSERT_GT(sink.port(), 0);
  const std::string base = fmt::format("json://127.0.0.1:{}", sink.port());
  const fs::path text = dir / "targets.txt", yaml = dir / "targets.yml";
  // The same four targets are written in both configuration formats, text with "tags = URL" lines
  // and YAML with a tag key. One table of expectations then serves both, and a target added to one
  // file must be added to the other.
  std::ofstream(text) << base << "/plain\n"
                      << "always = " << base << "/always\n"
                      << "ops = " << base << "/ops\n"
                      << "dev, always = " << base << "/dev-always\n";
  std::ofstream(yaml) << "urls:\n"
                      << "  - " << base << "/plain\n"
                      << "  - " << base << "/always:\n      tag: always\n"
                      << "  - " << base << "/ops:\n      tag: ops\n"
                      << "  - " << base << "/dev-always:\n      tag: dev, always\n";
  const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                  {"XDG_CONFIG_HOME", (dir / "home").string()}};
  struct Case {
    std::vector<std::string> tag_args;
    std::vector<std::string> paths;  // the targets notified, in order
    std::string tag_lines;           // the tag lines of the dry-run listing
  };
  // Without --tag only /ops is left out, its single tag being neither absent nor "always". With
  // --tag ops the untagged /plain drops out instead. A tag that matches nothing still leaves the
  // two "always" targets. An untagged target has no tag line, so the first case lists three
  // entries but only two tag texts; "dev, always" is shown sorted, as "always, dev".
  const std::vector<Case> cases = {
      {{}, {"/plain", "/always", "/dev-always"}, "always|always, dev|"},
      {{"--tag", "ops"}, {"/always", "/ops", "/dev-always"}, "always|ops|always, dev|"},
      {{"--tag", "nothing"}, {"/always", "/dev-always"}, "always|always, dev|"},
  };
  for (const fs::path& config : {text, yaml}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(config.filename().string() + " " +
                   fmt::format("{}", fmt::join(c.tag_args, " ")));
      // The position of --dry-run matters: index 2 is overwritten below to turn the same arguments
      // into a real send.
      std::vector<std::string> args = {"--config", config.string(), "--dry-run"};
      args.insert(args.end(), c.tag_args.begin(), c.tag_args.end());
      const ProgramRun listed = run_tidewing(args, env);
      EXPECT_EQ(listed.code, 0) << listed.err;
      std::string tag_lines;
      std::size_t entries = 0;
      std::istringstream lines(listed.out);
      for (std::string line; std::getline(lines, line);) {
        if (line.find(". json://") != std::string::npos) ++entries;
        if (const auto at = line.find("tags: "); at != std::string::npos)
          tag_lines += line.substr(at + 6) + "|";
      }
      EXPECT_EQ(entries, c.paths.size()) << listed.out;
      EXPECT_EQ(tag_lines, c.tag_lines) << listed.out;
      // Empties the sink of what earlier rounds posted, so that the paths read below come from
      // this send.
      sink.clear();
      // Replaces --dry-run by -b and puts its value behind it: "--config F --dry-run --tag ops"
      // becomes "--config F -b x --tag ops".
      args[2] = "-b";
      args.insert(args.begin() + 3, "x");
      const ProgramRun sent = run_tidewing(args, env);
      EXPECT_EQ(sent.code, 0) << sent.err;
      std::vector<std::string> paths;
      for (const auto& request : sink.requests()) paths.push_back(request["path"]);
      // Deliveries run concurrently; the order they reach the sink is not fixed.
      std::sort(paths.begin(), paths.end());
      // A sorted copy, because c.paths is in configuration order and is used again for the second
      // file.
      auto expected = c.paths;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(paths, expected);
    }
  }
  fs::remove_all(dir);
}

// One sink plays both parts: it serves the attachment and receives the notification.
TEST(Deliver, DownloadedAttachmentCarriesTheAppName) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tidewing-fetch-{}", ::getpid());
  fs::create_directories(dir / "home");
  HttpSink sink;
  ASSERT_GT(sink.port(), 0);
  const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                  {"XDG_CONFIG_HOME", (dir / "home").string()}};
  const std::string file_url = fmt::format("http://127.0.0.1:{}/files/report.txt", sink.port());
  const ProgramRun run = run_tidewing(
      {fmt::format("json://127.0.0.1:{}/hook", sink.port()), "-b", "x", "--attach", file_url}, env);
  EXPECT_EQ(run.code, 0) << run.err;
  const auto requests = sink.requests();
  // The order is fixed here, unlike with several targets: the file has to be fetched before the
  // message that carries it can be built. So the GET is entry 0 and the POST entry 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/files/report.txt");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "Tidewing");
  EXPECT_EQ(requests[1]["method"], "POST");
  const auto body = nlohmann::json::parse(requests[1]["body"].get<std::string>());
  ASSERT_EQ(body["attachments"].size(), 1u);
  // The name is taken from the last segment of the download URL.
  EXPECT_EQ(body["attachments"][0]["filename"], "report.txt");
  fs::remove_all(dir);
}

}  // namespace deliver_test
}  // namespace tidewing::test
