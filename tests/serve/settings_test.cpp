// The settings of `serve` from argv and environment, through the real command-line parser, to
// the resolved ServerState or the exact message; the help of `serve`.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/log.hpp"
#include "cli/grammar.hpp"
#include "serve/settings.hpp"

namespace tidewing::app {
namespace settings_test {

using Env = std::map<std::string, std::string>;

// The lookup reads the map moved into it and not the environment of the test process. An unset
// name gives nullopt, while a variable set to "" gives an empty string; the rows with an empty
// BELLCRY_WORKER_COUNT or BELLCRY_STATEFUL_MODE rely on that difference, since they expect an
// error where an unset variable gives the default.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The ServeArgs as the program entry hands them to the server.
ServeArgs serve_args(std::vector<std::string> argv, Env env = {}) {
  // Only the program name is added here. The caller supplies the word "serve" itself, so that a
  // test can also put options in front of it, as SharedStorageMode does.
  argv.insert(argv.begin(), "tidewing");
  auto outcome = parse_cli(std::move(argv), lookup(std::move(env)));
  auto* parsed = std::get_if<ParsedCli>(&outcome);
  if (!parsed) {
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded and
    // default arguments go back. The test has failed by then, whatever the caller goes on to
    // check.
    ADD_FAILURE() << std::get<CliExit>(outcome).err;
    return {};
  }
  auto* serve = std::get_if<mode::Serve>(&parsed->mode);
  if (!serve) {
    ADD_FAILURE() << "not the serve mode";
    return {};
  }
  // These values are parsed into the options shared by the modes, not into the arguments of serve,
  // and have to be copied before the settings are resolved. Without the copy the row with a uid
  // length of 65 would meet no error. The emoji flag writes only when it is set, so that `--emojis
  // no` keeps its own value.
  serve->args.storage_prune_days = parsed->opts.storage_prune_days;
  serve->args.storage_uid_length = parsed->opts.storage_uid_length;
  if (parsed->opts.interpret_emojis) serve->args.emojis = "yes";
  return serve->args;
}

std::expected<serve::ServerState, std::string> resolve(std::vector<std::string> argv,
                                                       Env env = {}) {
  // Puts the mode in front, and serve_args then puts the program name before that: {"-j"} is
  // parsed as `tidewing serve -j`.
  argv.insert(argv.begin(), "serve");
  return serve::resolve_settings(serve_args(std::move(argv), std::move(env)));
}

TEST(ServeSettings, Defaults) {
  auto s = resolve({});
  // The checks below dereference the result, so a failed resolution has to end the test here.
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->config_dir, "tidewing-config");
  EXPECT_EQ(s->stateful_mode, serve::StatefulMode::Hash);
  EXPECT_EQ(s->secret_key.expose(), serve::kDefaultSecretKey);
  // 512 KiB, and 200 MiB for the attachments on the next line (200 * 1048576).
  EXPECT_EQ(s->config_cap_bytes, 524288u);
  EXPECT_EQ(s->attach_size_bytes, 209715200u);
  EXPECT_EQ(s->max_attachments, 6u);
  // The same number that ValuesAndErrors expects for a worker count of 4.
  EXPECT_EQ(s->requests_in_progress, 512u);
  EXPECT_EQ(s->worker_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s->streams_admitted, 12u);
  EXPECT_FALSE(s->admin_account);
  EXPECT_EQ(s->storage_dir, "tidewing-config/store");
  EXPECT_EQ(s->realm, "Tidewing API");
  ASSERT_TRUE(s->prune);
  EXPECT_EQ(s->prune->timeout, std::chrono::seconds(28800));
  // 30 days, the age being kept in seconds: 2592000.
  EXPECT_EQ(s->prune->storage_age_seconds, 30u * 86400);
  // The denied kinds that this build has; json stays usable.
  EXPECT_FALSE(s->denied_services.contains("json"));
  EXPECT_EQ(s->denied_services,
            serve::details_list("windows,dbus,glib,gnome,macosx,syslog,file,blink1"));
}

// Every row is resolved and boiled down to one string, so that values and error messages share a
// single comparison. Where a row sets both, the command line wins: a worker count of 4 beats the
// unusable "x" in the environment, which is then not reported.
TEST(ServeSettings, ValuesAndErrors) {
  // Numbers and words may have blanks around them: " 8 " workers give 1024 requests, 128 for each
  // worker, and " Simple " is accepted whatever its case. A yes/no setting takes "Yes" and "1" as
  // true, "off" and the empty string as false, and refuses "on". An unknown default format is no
  // error but leaves the format unset.
  struct Row {
    // The limits at the edge of the integer range must saturate and not wrap. The largest signed
    // 64-bit number as attachment size gives the largest unsigned one, and one more is no longer
    // accepted as a whole number. A depth of -9223372036854775808 yields its magnitude, which fits
    // only an unsigned type. A negative attachment size gives 0.
    std::vector<std::string> argv;
    // Some results depend on two settings. A prune timeout of 600 with an interval of 60 comes out
    // as 59, one second below the interval. A prune age of -1 is an error by default but passes
    // when pruning is switched off.
    Env env;
    std::string expect;  // "error: ..." or a field check "name=value"
  } rows[] = {
      {{"--worker-count", "0"}, {}, "error: BELLCRY_WORKER_COUNT must be between 1 and 1048576"},
      {{},
       {{"BELLCRY_WORKER_COUNT", "0"}},
       "error: BELLCRY_WORKER_COUNT must be between 1 and 1048576"},
      {{"--worker-count", " 8 "}, {}, "requests=1024"},
      {{"--worker-count", "8x"}, {}, "error: BELLCRY_WORKER_COUNT must be a whole number"},
      {{}, {{"BELLCRY_WORKER_COUNT", ""}}, "error: BELLCRY_WORKER_COUNT must be a whole number"},
      {{"--worker-count", "4"}, {{"BELLCRY_WORKER_COUNT", "x"}}, "requests=512"},
      {{"--stateful-mode", " Simple "}, {}, "mode=1"},
      {{"--stateful-mode", "sx"},
       {},
       "error: BELLCRY_STATEFUL_MODE must be one of: hash, simple, disabled"},
      {{},
       {{"BELLCRY_STATEFUL_MODE", ""}},
       "error: BELLCRY_STATEFUL_MODE must be one of: hash, simple, disabled"},
      {{"--storage-mode", "MEMORY"}, {}, "storage=none"},
      {{}, {{"BELLCRY_STORAGE_MODE", "memory"}}, "storage=none"},
      {{"--config-lock", "on"}, {}, "error: BELLCRY_CONFIG_LOCK must be yes or no"},
      {{"--auth-required", "On"}, {}, "error: BELLCRY_AUTH_REQUIRED must be yes or no"},
      {{"--config-lock", "Yes"}, {}, "lock=1"},
      {{"--config-lock", "1"}, {}, "lock=1"},
      {{"--config-lock", ""}, {}, "lock=0"},
      {{"--config-lock", "off"}, {}, "lock=0"},
      {{"--allow-services", "json, xml"}, {}, "denied-json=0"},
      {{"--allow-services", "nothing-known"}, {}, "denied-json=1"},
      {{"--deny-services", "json://host/path"}, {}, "denied-json=1"},
      {{"--prune-interval-seconds", "60", "--prune-timeout-seconds", "600"}, {}, "timeout=59"},
      {{"--user", "a:b", "--password", "p"}, {}, "error: BELLCRY_USER cannot contain ':'"},
      {{"--user", " admin ", "--password", "p", "--auth-required", "yes"}, {}, "admin=admin"},
      {{"--attach-size", "-5"}, {}, "attach=0"},
      {{"--config-max-length", "-512"}, {}, "cap=524288"},
      {{"--config-max-length", "4096"}, {}, "cap=3145728"},
      {{"--config-max-length", "-9223372036854775808", "--upload-max-memory-size",
        "-9223372036854775808"},
       {},
       "cap=18446744073709551615"},
      {{"--attach-size", "9223372036854775807"}, {}, "attach=18446744073709551615"},
      {{"--webhook-mapping-max-depth", "-9223372036854775808"}, {}, "depth=9223372036854775808"},
      {{"--attach-size", "9223372036854775808"},
       {},
       "error: BELLCRY_ATTACH_SIZE must be a whole number"},
      {{"--default-format", "HTML"}, {}, "format=1"},
      {{"--default-format", "rtf"}, {}, "format=none"},
      {{}, {{"SECRET_KEY", "salt"}}, "salt=salt"},
      {{"--secret-key="}, {{"SECRET_KEY", "salt"}}, "salt="},
      {{"--basic-auth-realm", "a\nb"},
       {},
       "error: BELLCRY_BASIC_AUTH_REALM cannot contain control characters"},
      {{"--storage-uid-length", "65"},
       {},
       "error: BELLCRY_STORAGE_UID_LENGTH must be between 2 and 64"},
      {{"--storage-prune-days", "-1"},
       {},
       "error: BELLCRY_STORAGE_PRUNE_DAYS must not be negative"},
      {{"--storage-prune-days", "-1", "--prune-enabled", "no"}, {}, "prune=off"},
      {{"--recursion-max", "4294967296"},
       {},
       "error: BELLCRY_RECURSION_MAX must be between 0 and 4294967295"},
      {{"--emojis", "no"}, {}, "emojis=never"},
      {{"-j"}, {}, "emojis=always"},
      {{}, {}, "emojis=url"},
  };
  for (const auto& row : rows) {
    // A fresh resolution for each row, so no row sees the settings of another.
    auto s = resolve(row.argv, row.env);
    std::string got;
    if (!s) {
      got = "error: " + s.error();
    } else {
      // The part before '=' chooses the field to print. If a row expects an error but the
      // resolution succeeds, there is no '=' in its text, so the whole message becomes the key, no
      // branch matches and the comparison fails with "=" appended.
      const std::string key = row.expect.substr(0, row.expect.find('='));
      // Stays empty when no branch knows the key, so a new field name in the table needs a branch
      // of its own below. The "timeout" branch dereferences the prune settings, so its rows must
      // leave pruning on.
      std::string v;
      if (key == "requests")
        v = std::to_string(s->requests_in_progress);
      else if (key == "mode")
        v = std::to_string(int(s->stateful_mode));
      else if (key == "storage")
        v = s->storage_dir.value_or("none");
      else if (key == "lock")
        v = std::to_string(s->config_lock);
      else if (key == "denied-json")
        v = std::to_string(s->denied_services.contains("json"));
      else if (key == "timeout")
        v = std::to_string(s->prune->timeout.count());
      else if (key == "admin")
        v = s->admin_account ? s->admin_account->user : "none";
      else if (key == "attach")
        v = std::to_string(s->attach_size_bytes);
      else if (key == "cap")
        v = std::to_string(s->config_cap_bytes);
      else if (key == "depth")
        v = std::to_string(s->mapping_depth);
      else if (key == "format")
        v = s->default_format ? std::to_string(int(*s->default_format)) : "none";
      else if (key == "salt")
        v = s->secret_key.expose();
      else if (key == "prune")
        v = s->prune ? "on" : "off";
      else if (key == "emojis") {
        // Any value other than Always and Never is shown as "url", which is what a row without
        // arguments expects.
        v = s->emojis == serve::EmojiChoice::Always  ? "always"
            : s->emojis == serve::EmojiChoice::Never ? "never"
                                                     : "url";
      }
      got = key + "=" + v;
    }
    // The message shows only the arguments; rows that differ in their environment alone are told
    // apart by the expected text.
    EXPECT_EQ(got, row.expect) << ::testing::PrintToString(row.argv);
  }
}

// Settings that are doubtful but not fatal: the resolution must succeed and say so in the log. A
// prune interval of 1 falls back to 86400 with a warning, but with pruning off the same value is
// passed over in silence. A line feed in a bad value must appear escaped, so that the warning
// stays on one line.
TEST(ServeSettings, Warnings) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  struct Row {
    std::vector<std::string> argv;
    std::vector<std::string> warnings;
  } rows[] = {
      {{"--prune-interval-seconds", "1"},
       {"BELLCRY_PRUNE_INTERVAL_SECONDS=\"1\" must be a whole number of at least 2; using 86400"}},
      {{"--prune-interval-seconds", "1", "--prune-enabled", "no"}, {}},
      {{"--prune-timeout-seconds", "x\n"},
       {"BELLCRY_PRUNE_TIMEOUT_SECONDS=\"x\\n\" must be a whole number of at least 1; using "
        "28800"}},
      {{"--auth-required", "yes", "--user", "admin"},
       {"BELLCRY_USER was set without BELLCRY_PASSWORD; the administration account is disabled."}},
      {{"--password", "p"},
       {"BELLCRY_PASSWORD was set without BELLCRY_AUTH_REQUIRED; authentication is off."}},
  };
  for (const auto& row : rows) {
    // The sink collects the messages of all rows, so the count taken before the call marks where
    // those of this row begin.
    auto before = sink->messages(log::Level::Warn).size();
    auto s = resolve(row.argv);
    ASSERT_TRUE(s) << s.error();
    auto all = sink->messages(log::Level::Warn);
    std::vector<std::string> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Compares the whole list, so an additional warning fails the row as much as a missing one.
    EXPECT_EQ(got, row.warnings) << ::testing::PrintToString(row.argv);
  }
}

// The resolution reads the settings in its own order, not that of the table: of two bad
// settings the earlier one in that order is reported, after the warnings of the steps before.
TEST(ServeSettings, FirstErrorInResolutionOrder) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  // The order of the arguments must not matter: the realm is given first in the first row, yet the
  // stateful mode is reported. With a prune age of -1 and an interval of 1 the interval is handled
  // first, so its warning is logged before the age ends the resolution with an error.
  struct Row {
    std::vector<std::string> argv;
    std::string error;
    // The empty default lets a row leave the warnings out, which then means that none may be
    // logged.
    std::vector<std::string> warnings{};
  } rows[] = {
      {{"--basic-auth-realm", "a\x01", "--stateful-mode", "x"},
       "BELLCRY_STATEFUL_MODE must be one of: hash, simple, disabled"},
      {{"--config-max-length", "x", "--upload-max-memory-size", "y"},
       "BELLCRY_UPLOAD_MAX_MEMORY_SIZE must be a whole number"},
      {{"--stateless-mode", "on", "--worker-count", "0"},
       "BELLCRY_WORKER_COUNT must be between 1 and 1048576"},
      {{"--stream-queue-size", "-1", "--stream-worker-count", "0"},
       "BELLCRY_STREAM_WORKER_COUNT must be between 1 and 9223372036854775807"},
      {{"--prune-enabled", "on", "--storage-uid-length", "1"},
       "BELLCRY_STORAGE_UID_LENGTH must be between 2 and 64"},
      {{"--auth-prune-seconds", "-1", "--storage-prune-days", "-1"},
       "BELLCRY_STORAGE_PRUNE_DAYS must not be negative"},
      {{"--storage-prune-days", "-1", "--prune-interval-seconds", "1"},
       "BELLCRY_STORAGE_PRUNE_DAYS must not be negative",
       {"BELLCRY_PRUNE_INTERVAL_SECONDS=\"1\" must be a whole number of at least 2; using 86400"}},
      {{"--password", "p", "--basic-auth-realm", "a\x01"},
       "BELLCRY_BASIC_AUTH_REALM cannot contain control characters",
       {"BELLCRY_PASSWORD was set without BELLCRY_AUTH_REQUIRED; authentication is off."}},
      {{"--max-attachments", "-1", "--attach-size", "x"},
       "BELLCRY_ATTACH_SIZE must be a whole number"},
  };
  for (const auto& row : rows) {
    auto before = sink->messages(log::Level::Warn).size();
    auto s = resolve(row.argv);
    // A resolution that succeeds turns into a text that matches no row, so the error is never read
    // from a result that holds a value.
    EXPECT_EQ(s ? std::string("no error") : s.error(), row.error)
        << ::testing::PrintToString(row.argv);
    auto all = sink->messages(log::Level::Warn);
    std::vector<std::string> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(got, row.warnings) << ::testing::PrintToString(row.argv);
  }
}

TEST(ServeSettings, DebugFormsHideSecrets) {
  // Secrets placed both in settings of their own and inside URLs, as a password and as a host
  // part.
  const ServeArgs args = serve_args({"serve", "--secret-key", "S3CRET", "--password", "PW0RD",
                                     "--webhook-url", "http://u:HOOKPW@h/", "--stateless-urls",
                                     "json://TOKEN@h", "--auth-required", "yes"});
  std::ostringstream a;
  a << args;
  const std::string text = a.str();
  for (std::string_view secret : {"S3CRET", "PW0RD", "HOOKPW", "TOKEN"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // Some mask has to be there; without this check, printing nothing at all would pass the search
  // above.
  EXPECT_NE(text.find("***"), std::string::npos);
}

TEST(ServeSettings, SharedStorageMode) {
  // The exit code of the parser, or -1 when it accepts the arguments, so that acceptance cannot be
  // mistaken for an exit with code 0.
  auto exit_of = [](std::vector<std::string> argv, Env env = {}) {
    argv.insert(argv.begin(), "tidewing");
    auto outcome = parse_cli(std::move(argv), lookup(std::move(env)));
    if (auto* e = std::get_if<CliExit>(&outcome)) return e->code;
    return -1;
  };
  // The option counts on either side of the mode word and beats the environment, but giving it on
  // both sides is a usage error with code 2.
  EXPECT_EQ(serve_args({"--storage-mode", "flush", "serve"}).storage_mode, "flush");
  EXPECT_EQ(serve_args({"serve", "--storage-mode", "flush"}).storage_mode, "flush");
  EXPECT_EQ(serve_args({"serve"}, {{"BELLCRY_STORAGE_MODE", "memory"}}).storage_mode, "memory");
  EXPECT_EQ(serve_args({"serve", "--storage-mode", "auto"}, {{"BELLCRY_STORAGE_MODE", "memory"}})
                .storage_mode,
            "auto");
  EXPECT_EQ(exit_of({"--storage-mode", "auto", "serve", "--storage-mode", "flush"}), 2);
  // A bad log format is refused by the parser itself, from the option and from the variable alike,
  // before any settings are resolved.
  EXPECT_EQ(exit_of({"serve", "--log-format", "xml"}), 2);
  EXPECT_EQ(exit_of({"serve"}, {{"LOG_FORMAT", "xml"}}), 2);
  EXPECT_EQ(serve_args({"serve"}, {{"LOG_FORMAT", "json"}}).log_format, "json");
}

TEST(ServeSettings, Help) {
  // The variables hold secrets so that a help text that printed current values would be caught
  // below.
  auto outcome = parse_cli({"tidewing", "serve", "--help"},
                           lookup({{"SECRET_KEY", "S3CRET"},
                                   {"BELLCRY_PASSWORD", "PW0RD"},
                                   {"BELLCRY_WEBHOOK_URL", "http://h00kval/"},
                                   {"BELLCRY_STATELESS_URLS", "json://TOKEN@h"}}));
  auto* exit = std::get_if<CliExit>(&outcome);
  ASSERT_TRUE(exit);
  const std::string& help = exit->out;
  const auto heading = help.find("Server settings:");
  ASSERT_NE(heading, std::string::npos) << help;
  // The position moves forward with each setting, so the help must list them in the order of
  // setting_specs(). Starting at the heading keeps a flag of the same name further up from
  // matching.
  std::size_t at = heading;
  for (const auto& spec : serve::setting_specs()) {
    const auto line = help.find(fmt::format("  --{} {}", spec.flag, spec.value_name), at);
    ASSERT_NE(line, std::string::npos) << spec.flag;
    // On a last line without a line feed the length becomes huge, and substr cuts it at the end of
    // the text.
    const auto eol = help.find('\n', line);
    const std::string text = help.substr(line, eol - line);
    EXPECT_NE(text.find(fmt::format("(Env:{})", spec.env)), std::string::npos) << text;
    if (spec.default_text) {
      EXPECT_NE(text.find(fmt::format("={}", *spec.default_text)), std::string::npos) << text;
    }
    // Searched from the line onwards and not within `text`, so the description may stand below the
    // flag.
    EXPECT_NE(help.find(std::string(spec.help), line), std::string::npos) << spec.flag;
    // One past this match, so the next search cannot find the same line again.
    at = line + 1;
  }
  for (std::string_view secret : {"S3CRET", "PW0RD", "h00kval", "TOKEN"})
    EXPECT_EQ(help.find(secret), std::string::npos) << secret;
  EXPECT_NE(help.find(serve_after_help().substr(0, 40)), std::string::npos);
  // The closing text comes after the last setting. A failed find would also be greater than `at`,
  // which is why the check above has to rule out npos.
  EXPECT_GT(help.find(serve_after_help().substr(0, 40)), at);
}

}  // namespace settings_test
}  // namespace tidewing::app
