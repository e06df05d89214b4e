/*
 * Checks the command-line grammar without running the program: parse_cli takes a list of words and
 * an environment lookup, and returns either a parsed run or an exit with a code and texts. The
 * large table uses two helpers: parse() hands a case to the parser, and describe() folds the
 * result into one line, so that one string comparison covers mode and options together. Usage
 * errors are matched by a fragment of the error text instead. The other tests cover the verbose
 * counter, the rewriting of legacy option words, and the help and version texts.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "cli/grammar.hpp"

namespace tidewing::app {
namespace grammar_test {

// The mode and every option that differs from its default, as one line.
std::string describe(const ParsedCli& p) {
  const Opts& o = p.opts;
  // A default-constructed Opts is the baseline, so the expected strings need not change when a
  // default does, unless a case happens to use the new value.
  const Opts d;
  // A new mode needs its own branch here; without one the lambda would reach its end with no
  // string to return.
  std::string out = std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, mode::Notify>)
          return fmt::format("Notify[{}]", fmt::join(m.urls, " "));
        if constexpr (std::is_same_v<M, mode::Check>)
          return fmt::format("Check[{}]", fmt::join(m.urls, " "));
        if constexpr (std::is_same_v<M, mode::Storage>)
          return fmt::format("Storage[{}]", fmt::join(m.words, " "));
        if constexpr (std::is_same_v<M, mode::Services>) return "Services";
        if constexpr (std::is_same_v<M, mode::Serve>) return "Serve";
        if constexpr (std::is_same_v<M, mode::Healthcheck>) return "Healthcheck";
      },
      p.mode);
  // Options appear in the order of the calls below, not in that of the arguments: "-dj" is
  // described as " -j -d". Expected strings have to follow this order.
  auto add = [&](std::string_view name, const auto& value) {
    out += fmt::format(" {}={}", name, value);
  };
  auto add_list = [&](std::string_view name, const std::vector<std::string>& v) {
    if (!v.empty()) out += fmt::format(" {}=[{}]", name, fmt::join(v, "|"));
  };
  // Body and title are optionals, so one given as empty is still shown: "--title=" yields "
  // title=", while a title that was not given yields nothing.
  if (o.body) add("body", *o.body);
  if (o.title) add("title", *o.title);
  // Compared with the default, so giving the default value explicitly looks the same as not giving
  // the option.
  if (o.notification_type != d.notification_type)
    add("type", notify_type_name(o.notification_type));
  if (o.input_format) add("format", format_name(*o.input_format));
  add_list("attach", o.attach);
  add_list("config", o.config);
  add_list("tag", o.tag);
  add_list("tv", o.template_var);
  if (o.recursion_depth != d.recursion_depth) add("depth", o.recursion_depth);
  if (o.interpret_escapes) out += " -e";
  if (o.theme != d.theme) add("theme", o.theme);
  if (o.interpret_emojis) out += " -j";
  if (o.dry_run) out += " -d";
  if (o.disable_async) out += " -Da";
  if (o.storage_path != d.storage_path) add("path", o.storage_path);
  if (o.storage_prune_days != d.storage_prune_days) add("days", o.storage_prune_days);
  if (o.storage_uid_length != d.storage_uid_length) add("uid", o.storage_uid_length);
  if (o.storage_mode != d.storage_mode) add("mode", o.storage_mode);
  if (o.details) out += " -l";
  if (o.json) out += " --json";
  if (o.bind != d.bind) add("bind", o.bind);
  if (o.verbose) add("v", int(o.verbose));
  return out;
}

struct Case {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // The description of the parsed run, or "usage: " followed by a text the error must hold.
  std::string expect;
};

// Puts the program name in front, as in a real argv, and answers environment lookups from the case
// alone. Variables of the test machine therefore stay out of the result.
ParseOutcome parse(const Case& c) {
  std::vector<std::string> argv{"tidewing"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  return parse_cli(argv, [&](std::string_view name) -> std::optional<std::string> {
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  });
}

// A case that fails an ASSERT ends the whole table, while a mere difference in the description
// lets the later cases run.
TEST(Grammar, ArgumentsAndEnvironmentResolveToModeAndOptions) {
  // Numbers are tried at their limits. The recursion depth takes 4294967295, which is 2^32 - 1,
  // and refuses one more. Prune days are signed 64-bit: -9223372036854775808 passes,
  // 9223372036854775808 does not. Days may have spaces around them, so " +7 " is 7, but " 12" is
  // refused as a uid length. An empty value counts as not given for days and as an error for the
  // uid length. "--title -Da" fails because an option cannot be the value, yet "--title=-Da" and a
  // lone "-" are accepted.
  const std::vector<Case> cases = {
      {{}, {}, "Notify[]"},
      {{"A", "B"}, {}, "Notify[A B]"},
      {{"send", "A", "B"}, {}, "Notify[A B]"},
      {{"A", "send", "B"}, {}, "Notify[A B]"},
      {{"-t", "Hi", "--body=x y", "-tv", "room=ops", "U"},
       {},
       "Notify[U] body=x y title=Hi tv=[room=ops]"},
      // Legacy words are whole words only; the rest of a short word is the short option's value.
      {{"-SPD", "5", "storage", "prune"}, {}, "Storage[prune] days=5"},
      {{"-SPD=5", "storage", "prune"}, {}, "Storage[prune] path=PD=5"},
      {{"-tvroom=ops", "U"}, {}, "Notify[U] title=vroom=ops"},
      {{"-Da", "-SM", "flush", "-SUL", "3", "U"}, {}, "Notify[U] -Da uid=3 mode=flush"},
      {{"--title", "-Da", "U"}, {}, "usage: --title"},
      {{"--title", "-", "U"}, {}, "Notify[U] title=-"},
      {{"--title=-Da", "U"}, {}, "Notify[U] title=-Da"},
      {{"--title=", "U"}, {}, "Notify[U] title="},
      {{"-t-x", "U"}, {}, "Notify[U] title=-x"},
      // Grouped short flags; a value-taking option ends the group.
      {{"-vvv"}, {}, "Notify[] v=3"},
      {{"-dj", "-v", "U", "-v"}, {}, "Notify[U] -j -d v=2"},
      {{"-djtHi", "U"}, {}, "Notify[U] title=Hi -j -d"},
      {{"-dt", "Hi", "U"}, {}, "Notify[U] title=Hi -d"},
      // Global options on both sides of the command word.
      {{"check", "U", "--json"}, {}, "Check[U] --json"},
      {{"-g", "a", "check", "U", "-g", "b,c"}, {}, "Check[U] tag=[a|b,c]"},
      {{"A", "check", "B"}, {}, "Check[A B]"},
      {{"check", "A", "services"}, {}, "Check[A services]"},
      {{"-l", "check", "U"}, {}, "Services -l"},
      {{"serve", "--details"}, {}, "Services -l"},
      {{"services", "extra"}, {}, "Services"},
      {{"storage"}, {}, "Storage[]"},
      {{"storage", "prune", "3f2a"}, {}, "Storage[prune 3f2a]"},
      {{"serve"}, {}, "Serve"},
      {{"serve", "--healthcheck", "--bind", "127.0.0.1:9000"},
       {},
       "Healthcheck bind=127.0.0.1:9000"},
      {{"--healthcheck"}, {}, "usage: --healthcheck"},
      // Repetition: lists append, everything else (-v apart) is refused.
      {{"-a", "x", "-a", "y", "-c", "c1", "U"}, {}, "Notify[U] attach=[x|y] config=[c1]"},
      {{"-a", "x", "y"}, {}, "Notify[y] attach=[x]"},
      {{"--title", "a", "--title", "b", "U"}, {}, "usage: --title"},
      {{"-t", "a", "check", "-t", "b"}, {}, "usage: --title"},
      {{"-d", "-d"}, {}, "usage: --dry-run"},
      {{"--bogus"}, {}, "usage: --bogus"},
      {{"--title"}, {}, "usage: --title"},
      // Value checks.
      {{"-n", "WARNING", "U"}, {}, "Notify[U] type=warning"},
      {{"-n", " Failure ", "U"}, {}, "Notify[U] type=failure"},
      {{"-n", "urgent", "U"}, {}, "usage: invalid notification type urgent"},
      {{"-i", "md", "U"}, {}, "usage: invalid input format md"},
      {{"-i", "HTML", "U"}, {}, "Notify[U] format=html"},
      {{"--recursion-depth", "4294967296"}, {}, "usage: --recursion-depth"},
      {{"--recursion-depth", "4294967295"}, {}, "Notify[] depth=4294967295"},
      {{"--recursion-depth", "0"}, {}, "Notify[] depth=0"},
      {{"--recursion-depth", "-1"}, {}, "usage: --recursion-depth"},
      {{"--storage-prune-days", "-1", "storage", "prune"}, {}, "Storage[prune] days=-1"},
      {{"--storage-prune-days", " +7 ", "storage"}, {}, "Storage[] days=7"},
      {{"--storage-prune-days=", "storage", "prune"}, {}, "Storage[prune]"},
      {{"--storage-prune-days", "abc", "storage"}, {}, "usage: abc is not a number"},
      {{"--storage-prune-days", "-", "storage"}, {}, "usage: - is not a number"},
      {{"--storage-prune-days", "-9223372036854775808"}, {}, "Notify[] days=-9223372036854775808"},
      {{"--storage-prune-days", "9223372036854775808"}, {}, "usage: is not a number"},
      {{"--storage-uid-length", "-1"}, {}, "usage: --storage-uid-length"},
      {{"--storage-uid-length", "+12"}, {}, "Notify[] uid=12"},
      {{"--storage-uid-length", " 12"}, {}, "usage: --storage-uid-length"},
      {{"-SUL", "1", "U"}, {}, "Notify[U] uid=1"},
      // Environment fallbacks, for the three storage options only.
      {{}, {{"BELLCRY_STORAGE_UID_LENGTH", "12"}}, "Notify[] uid=12"},
      {{"--storage-uid-length", "4"}, {{"BELLCRY_STORAGE_UID_LENGTH", "12"}}, "Notify[] uid=4"},
      {{}, {{"BELLCRY_STORAGE_UID_LENGTH", ""}}, "usage: BELLCRY_STORAGE_UID_LENGTH"},
      {{}, {{"BELLCRY_STORAGE_PRUNE_DAYS", ""}}, "Notify[]"},
      {{}, {{"BELLCRY_STORAGE_PRUNE_DAYS", "-3"}}, "Notify[] days=-3"},
      {{}, {{"BELLCRY_STORAGE_PRUNE_DAYS", "x"}}, "usage: x is not a number"},
      {{}, {{"BELLCRY_STORAGE_PATH", "/srv/s"}}, "Notify[] path=/srv/s"},
      {{"-S", "/a"}, {{"BELLCRY_STORAGE_PATH", "/srv/s"}}, "Notify[] path=/a"},
      {{}, {{"BELLCRY_STORAGE_PATH", "\xff"}}, "Notify[]"},
      {{}, {{"BELLCRY_BIND", "0.0.0.0:1"}, {"BELLCRY_THEME", "x"}}, "Notify[]"},
      // After a separator every word is a URL; legacy words are still rewritten.
      {{"--", "-d", "U"}, {}, "Notify[-d U]"},
  };
  // Precedence also shows in the table: --details selects the services listing even beside check
  // or serve, --healthcheck needs serve, and a command-line value beats the environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {}", fmt::join(c.args, " ")));
    ParseOutcome got = parse(c);
    // The prefix is seven characters long, which is the 7 given to substr below; what remains is
    // the text to look for in the error.
    if (c.expect.rfind("usage: ", 0) == 0) {
      auto* exit = std::get_if<CliExit>(&got);
      // The streamed text is evaluated only when the assertion fails. The variant then holds the
      // other alternative, so std::get does not throw. The same goes for the opposite branch.
      ASSERT_NE(exit, nullptr) << describe(std::get<ParsedCli>(got));
      EXPECT_EQ(exit->code, 2);
      // Usage errors belong on standard error, so output that is piped elsewhere stays empty. The
      // usage line comes along with the specific message.
      EXPECT_TRUE(exit->out.empty());
      EXPECT_NE(exit->err.find(c.expect.substr(7)), std::string::npos) << exit->err;
      EXPECT_NE(exit->err.find("Usage: tidewing"), std::string::npos) << exit->err;
    } else {
      auto* parsed = std::get_if<ParsedCli>(&got);
      ASSERT_NE(parsed, nullptr) << std::get<CliExit>(got).err;
      EXPECT_EQ(describe(*parsed), c.expect);
    }
  }
}

// 300 flags exceed what the counter holds. It has to stop at 255; wrapping round would give 300 -
// 256 = 44 and lower the verbosity.
TEST(Grammar, VerboseCountSaturates) {
  std::vector<std::string> argv{"tidewing"};
  for (int i = 0; i < 300; ++i) argv.push_back("-v");
  // Returns nothing for whatever name is asked, as if no variable were set.
  auto got = parse_cli(argv, [](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(std::holds_alternative<ParsedCli>(got));
  EXPECT_EQ(std::get<ParsedCli>(got).opts.verbose, 255);
}

// A word is replaced only when it equals a legacy option exactly. Another case, a value attached
// to it or a second dash leaves it untouched, and it then goes through normal parsing: "-tvx=1" is
// -t with the value "vx=1".
TEST(Grammar, LegacyRewritingIsExactAndCaseSensitive) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-SPD", "--storage-prune-days"},
      {"-SUL", "--storage-uid-length"},
      {"-Da", "--disable-async"},
      {"-tv", "--template-var"},
      {"-SM", "--storage-mode"},
      {"-spd", "-spd"},
      {"-SPD5", "-SPD5"},
      {"-tvx=1", "-tvx=1"},
      {"--SM", "--SM"},
      {"-da", "-da"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_legacy_option(in), out) << in;
}

// Runs the parser where an exit is expected and returns that exit. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value. If the parser did return a run, the code is
// -1, which no test here expects, so the caller's checks fail and no exception is thrown.
CliExit exit_of(std::vector<std::string> args) {
  args.insert(args.begin(), "tidewing");
  auto got = parse_cli(args, [](std::string_view) { return std::nullopt; });
  EXPECT_TRUE(std::holds_alternative<CliExit>(got));
  return std::holds_alternative<CliExit>(got) ? std::get<CliExit>(got) : CliExit{-1, {}, {}};
}

TEST(Grammar, HelpAndVersionGoToStandardOutput) {
  const CliExit version = exit_of({"--version"});
  EXPECT_EQ(version.code, 0);
  // The version is written out here and for -V below, so a new version number means changing both
  // lines.
  EXPECT_EQ(version.out, "tidewing 0.2.5\n");
  EXPECT_EQ(exit_of({"-V"}).out, "tidewing 0.2.5\n");

  const CliExit help = exit_of({"--help"});
  EXPECT_EQ(help.code, 0);
  // Help that was asked for is a result, not an error: code 0 and nothing on standard error, in
  // contrast to the usage errors above.
  EXPECT_TRUE(help.err.empty());
  EXPECT_EQ(exit_of({"-h"}).out, help.out);
  // Every option help text, exactly as written, and the after-help at the end.
  for (std::string_view text :
       {"Message body [default: read stdin]",
        "Turn `\\n`, `\\r`, `\\t` and `\\\\` in the title and body into the characters",
        "Value for `${NAME}` in a YAML configuration (`-tv`, repeatable)",
        "When persistent storage is written: `auto` (after each send), `flush` (also before "
        "each step) or `memory` (never) (`-SM`)",
        "BELLCRY_STORAGE_UID_LENGTH", "BELLCRY_STORAGE_PRUNE_DAYS", "BELLCRY_STORAGE_PATH",
        "List the supported services", "Validate URLs or configuration; send nothing",
        "Show (`list`) or clean (`prune`, `clear`) the persistent storage"}) {
    // The texts are searched for as unbroken strings, so help that wraps long lines at some width
    // would fail here.
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(help.out.find("Same as giving the URLs directly"), std::string::npos);
  const std::string tail = top_level_after_help();
  // Checked first because the sizes are unsigned: a help text shorter than the tail would make the
  // subtraction wrap round, and substr would throw.
  ASSERT_GE(help.out.size(), tail.size());
  EXPECT_EQ(help.out.substr(help.out.size() - tail.size()), tail);
  // find returns the first occurrence, so these two lines fix the order of the options only while
  // no earlier help text mentions --verbose or --help.
  EXPECT_LT(help.out.find("--body"), help.out.find("--verbose"));
  EXPECT_LT(help.out.find("--verbose"), help.out.find("--help"));

  // A command word's help lists the global options and ends with its own after-help only.
  const CliExit check = exit_of({"check", "--help"});
  EXPECT_EQ(check.code, 0);
  EXPECT_NE(check.out.find("--storage-uid-length"), std::string::npos);
  // "Exit codes:" is a heading of the top-level after-help, so its absence shows that this block
  // is not repeated for a command word.
  EXPECT_EQ(check.out.find("Exit codes:"), std::string::npos);
  const CliExit serve = exit_of({"serve", "-h"});
  // The option is refused without serve, so it has to be found in the help of that word.
  EXPECT_NE(serve.out.find("--healthcheck"), std::string::npos);
  const std::string serve_tail = serve_after_help();
  ASSERT_GE(serve.out.size(), serve_tail.size());
  EXPECT_EQ(serve.out.substr(serve.out.size() - serve_tail.size()), serve_tail);
}

// Layout is part of what is compared, including the padding between columns. A changed column
// width or a new table row therefore needs a change here as well.
TEST(Grammar, AfterHelpTextsFollowTheirTables) {
  const std::string top = top_level_after_help();
  // Everything before the first blank line is the environment section, and it is compared as a
  // whole, so a variable added to or removed from it fails the test.
  EXPECT_EQ(top.substr(0, top.find("\n\n")),
            "Environment:\n"
            "  BELLCRY_URLS               URLs to notify when none are given and there is no -c\n"
            "  BELLCRY_CONFIG_PATH        configuration files instead of the defaults (separated "
            "by ; or newlines)\n"
            "  BELLCRY_TEMPLATE_<NAME>    value for ${NAME} when -tv and the configuration give "
            "none");
  // Only the heading and the row for code 0 are pinned; rows for the other codes may change
  // freely.
  EXPECT_NE(top.find("\n\nExit codes:\n  0  every selected service was notified (or -d, check, "
                     "services, storage succeeded)\n"),
            std::string::npos);
  // The default files must come last, with the one in the home directory before the one in /etc,
  // the order in which the sources are tried.
  EXPECT_TRUE(
      top.ends_with("\n\nDefault configuration files (.yaml instead of .conf for YAML):\n"
                    "  ~/.config/bellcry/bellcry.conf\n  /etc/bellcry/bellcry.conf\n"));

  const std::string serve = serve_after_help();
  EXPECT_TRUE(serve.starts_with(
      "Endpoints:\n  /status, /status/{key}   GET                health check: OK or the "
      "problems found (JSON with Accept: application/json)\n"));
  // The leading line break ties the match to the start of a row, so the same words inside another
  // description do not count.
  EXPECT_NE(serve.find("\n  attach, attachment, attachments   notify         http(s)://"),
            std::string::npos);
  EXPECT_NE(serve.find("\n  X-Bellcry-Recursion-Count  servers this call"), std::string::npos);
  // The end of the text is pinned too, so a section added after the headers would fail here.
  EXPECT_TRUE(serve.ends_with("passed on by bellcry:// targets\n"));
}

}  // namespace grammar_test
}  // namespace tidewing::app
