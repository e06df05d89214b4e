/*
 * Drives run_notify from its argument checks through delivery and compares exit code, log records
 * and listing text. A CapturingSink installed through ScopedSink has to be in place before the
 * command runs, since errors and the unclosed-notifier notice are visible only as log records.
 * Custom services supply test schemes, and recording platforms stand in for the network where
 * something is sent. The stdin and escape helpers are tested directly on values.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "http/runtime/platform.hpp"
#include "http/runtime/runtime.hpp"
#include "notify.hpp"
#include "registry/test_services.hpp"
#include "support/hand_loop.hpp"
#include "support/notify_harness.hpp"

namespace tidewing::app {
namespace notify_test {

// Keeps the machine's own variables out of the tests: a BELLCRY_URLS exported in the shell reads
// as unset, so the case without URLs really has none.
class NoConfigEnv : public SystemEnv {
 public:
  std::optional<std::string> env_var(std::string_view name) const override {
    if (name == "BELLCRY_CONFIG_PATH") return "";
    return std::nullopt;
  }
};

TEST(Notify, ExitCodesBeforeSending) {
  auto kind = make_service_details(
      {.id = "mine", .name = "Mine", .schemes = {"mine"}, .constructor = test::construct_minimal});
  const CustomServices custom = {{kind, nullptr}};
  struct Case {
    std::vector<std::string> urls;
    std::vector<std::string> tags, template_vars;
    int code;
    std::string error;  // the last ERROR line, if any
    bool dry_run = false;
  };
  // Code 2 covers a template variable without "=", two names that differ only in case, no URLs at
  // all, and a bad URL beside a good one. A bad URL alone gives 1, and tags that match nothing
  // give 3.
  const std::vector<Case> cases = {
      {{"mine://a"}, {}, {"x"}, 2, ""},
      {{"mine://a"}, {}, {"x=1", "X=2"}, 2, ""},
      {{},
       {},
       {},
       2,
       "no URLs given (pass them as arguments, use --config, set BELLCRY_URLS, or create "
       "~/.config/bellcry/bellcry.yml)"},
      {{"nope://a"}, {}, {}, 1, "nope://a/...: unsupported URL scheme: nope://"},
      {{"mine://a", "nope://b"},
       {},
       {},
       2,
       "1 invalid URL or configuration source; nothing was sent"},
      {{"mine://a?tag=ops"}, {"dev"}, {}, 3, "no URLs matched the given tags"},
      // Matching targets reach the listing, which ends the command before anything is sent.
      {{"mine://a?tag=ops", "mine://b"}, {"ops"}, {}, 0, "", true},
      {{"mine://a?tag=ops"}, {}, {}, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls.empty() ? "<none>" : c.urls[0]);
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scope(sink);
    Opts opts;
    opts.tag = c.tags;
    opts.template_var = c.template_vars;
    opts.dry_run = c.dry_run;
    StringOutput out;
    runtime::Runtime rt;
    const NoConfigEnv env;
    EXPECT_EQ(
        rt.run_blocking(run_notify(c.urls, opts, env, runtime::new_platform(rt), out, custom)),
        c.code);
    const auto errors = sink->messages(log::Level::Error);
    // The streamed front() is evaluated only when the expectation fails, so it is not called on an
    // empty list. In the other branch only the last ERROR line is compared; earlier ones may
    // precede it.
    if (c.error.empty())
      EXPECT_TRUE(errors.empty()) << errors.front();
    else
      EXPECT_EQ(errors.empty() ? "" : errors.back(), c.error);
  }
}

// Requests that never come back: a run stays suspended on them until it is dropped.
class StalledPlatform : public test::RecordingPlatform {
 public:
  Task<Result<HttpResponse>> send_http_request(const OutgoingRequest&) override {
    // Parks the request in the loop's ready list. No test turns this loop, so the response below
    // is not reached.
    co_await test::Yield{loop};
    co_return test::http_response(200);
  }
  test::Loop loop;
};

// Matches the start of the notice's wording. A changed wording would make the zero counts pass for
// nothing, which is why ClosesItsNotifierOnEveryPath ends with a case that must count one.
std::size_t dropped_unclosed(const log::CapturingSink& sink) {
  std::size_t count = 0;
  for (const auto& line : sink.messages(log::Level::Debug))
    if (line.starts_with("AsyncTidewing dropped without close()")) ++count;
  return count;
}

// The command closes its notifier whether the deliveries succeed, fail or the run is dropped
// part way: only a caller that really forgets to close one is told.
TEST(Notify, ClosesItsNotifierOnEveryPath) {
  const CustomServices custom = {test::make_kind({.id = "jpost", .schema = "jpost"})};
  const std::vector<std::string> urls = {"jpost://127.0.0.1/x"};
  Opts opts;
  opts.body = "b";
  const NoConfigEnv env;
  for (const int status : {200, 400}) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scope(sink);
    auto platform = test::RecordingPlatform::make();
    platform->respond(status);
    StringOutput out;
    EXPECT_EQ(run_sync(run_notify(urls, opts, env, platform, out, custom)), status == 200 ? 0 : 1);
    // Shows that the exit code comes from a delivery that was attempted, not from an earlier
    // argument check.
    EXPECT_FALSE(platform->requests.empty());
    EXPECT_EQ(dropped_unclosed(*sink), 0u) << status;
  }
  {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scope(sink);
    auto platform = std::make_shared<StalledPlatform>();
    StringOutput out;
    {
      auto run = run_notify(urls, opts, env, platform, out, custom);
      // Resumes the run once by hand, up to its first suspension; run_sync would try to drive it
      // to the end.
      resume_with(run.handle(), current_locals());
      ASSERT_FALSE(run.handle().done());
      // One parked request proves that the run is dropped in the middle of a delivery. The drop
      // happens at the end of this block, while the sink is still installed to record a notice.
      ASSERT_EQ(platform->loop.ready.size(), 1u);
    }
    EXPECT_EQ(dropped_unclosed(*sink), 0u);
  }
  // The line itself: a notifier whose target opened its store, dropped unclosed.
  auto sink = std::make_shared<log::CapturingSink>();
  // Declared outside the block below, so the sink is still installed when the notifier is
  // destroyed there.
  log::ScopedSink scope(sink);
  {
    auto platform = test::RecordingPlatform::make();
    AsyncTidewing notifier = notifier_new(platform);
    set_custom_services(notifier, custom);
    ASSERT_TRUE(add_target_url(notifier, urls[0]));
    Notification note;
    note.body = "b";
    EXPECT_EQ(run_sync(run_notify_async(notifier, note)).size(), 1u);
  }
  EXPECT_EQ(dropped_unclosed(*sink), 1u);
}

TEST(Notify, StdinBody) {
  using Read = std::expected<std::string, std::error_code>;
  struct Case {
    Read read;
    std::optional<std::string> body;  // none: exit code 1 with a "reading stdin: " line
  };
  const std::vector<Case> cases = {
      {Read("hello\n"), "hello\n"},
      {Read(""), ""},
      {Read("caf\xc3\xa9"), "caf\xc3\xa9"},
      {Read("\xff\xfe"), std::nullopt},
      {Read(std::unexpected(std::make_error_code(std::errc::io_error))), std::nullopt},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scope(sink);
    // The result of the read is passed in, so no real stdin is needed. A trailing newline is kept
    // and an empty body is valid, while invalid UTF-8 fails the same way as an I/O error, with the
    // exit code as the error value.
    const auto got = read_stdin_body(c.read);
    const auto errors = sink->messages(log::Level::Error);
    if (c.body) {
      EXPECT_EQ(got, *c.body);
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(got, std::unexpected(1));
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("reading stdin: ")) << errors[0];
    }
  }
}

// Entries of a configuration whose URLs hold templates list with their placeholders while a
// value is missing, and with the values filled in once they are given (paths are redacted).
TEST(Notify, DryRunListsTemplateEntries) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time from sharing a file.
  const fs::path file =
      fs::temp_directory_path() / fmt::format("tidewing-dry-run-{}.yml", ::getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a listing reads it.
  std::ofstream(file) << "template:\n  - host\n  - port: 8080\n"
                         "urls:\n"
                         "  - json://${HOST}:${Port}/hook:\n      tag: ops\n"
                         "  - json://alerts.example/${host}/x?to=a:\n      tag: b, a\n"
                         "  - json://fixed.example/y?tag=ops\n";
  const auto listing = [&](std::vector<std::string> vars) {
    Opts opts;
    opts.config = {file.string()};
    // The tag "all" selects every entry, whatever its own tags are.
    opts.tag = {"all"};
    opts.template_var = std::move(vars);
    opts.dry_run = true;
    StringOutput out;
    runtime::Runtime rt;
    const NoConfigEnv env;
    // The URL list is empty, so the entries come from the file alone. Entries that cannot be
    // resolved still give exit code 0 in a dry run.
    EXPECT_EQ(rt.run_blocking(run_notify({}, opts, env, runtime::new_platform(rt), out, {})), 0);
    return out.text();
  };
  // The plain URL is listed first although it stands last in the file. Placeholder names match
  // without regard to case and print in upper case; ${PORT} stays unfilled despite its default
  // because host is missing. Tags written as "b, a" print sorted.
  EXPECT_EQ(listing({}),
            "   1. json://fixed.example/...\n"
            "      tags: ops\n"
            "   2. json://${HOST}:${PORT}/...\n"
            "       uid: - template; unresolved, would not send -\n"
            "      tags: ops\n"
            "  template: host (required), port (has default)\n"
            "   3. json://alerts.example/...\n"
            "       uid: - template; unresolved, would not send -\n"
            "      tags: a, b\n"
            "  template: host (required)\n"
            "\n2 of 3 matched entries could not be resolved and would not be sent.\n");
  EXPECT_EQ(listing({"host=h1"}),
            "   1. json://fixed.example/...\n"
            "      tags: ops\n"
            "   2. json://h1:8080/...\n"
            "      tags: ops\n"
            "   3. json://alerts.example/...\n"
            "      tags: a, b\n");
  fs::remove(file);
}

TEST(Notify, EscapesAreExpandedOnce) {
  // Input is consumed from left to right and results are not expanded again: two backslashes and
  // an n give one backslash and an n, not a newline. Unknown escapes and a lone backslash at the
  // end stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\\nb", "a\nb"},  {"\\r\\t", "\r\t"}, {"\\\\n", "\\n"},     {"\\x", "\\x"},
      {"end\\", "end\\"}, {"", ""},           {"\\\\\\\\", "\\\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expand_escapes(in), want) << in;
}

}  // namespace notify_test
}  // namespace tidewing::app
