/*
 * Turns the process arguments into a ParsedCli, or into a CliExit when the parser ends the run.
 * parse_cli rewrites the legacy words, lets build_tree set up a CLI11 tree whose options write
 * into a Raw record, scans the words with check_dash_values and only then parses. Environment
 * variables fill storage values the command line left open, after which Raw is converted into Opts
 * and one mode. Help, version and usage errors travel as CLI11 exceptions and are caught in
 * parse_cli alone. Raw must outlive the tree, because the options hold references to its fields.
 */
#include "cli/grammar.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "cli/values.hpp"
#include "serve/settings.hpp"
#include "version.hpp"

namespace tidewing::app {

EnvLookup process_env() {
  return [](std::string_view name) { return system_env()->env_var(name); };
}

// Only a whole word matches, so `-tv` is replaced but `-tvA=1` is not. Without the rewrite the
// parser would read `-tv` as `-t` with the attached value `v`.
std::string rewrite_legacy_option(std::string word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLegacy{{
      {"-SPD", "--storage-prune-days"},
      {"-SUL", "--storage-uid-length"},
      {"-Da", "--disable-async"},
      {"-tv", "--template-var"},
      {"-SM", "--storage-mode"},
  }};
  for (const auto& [legacy, long_form] : kLegacy)
    if (word == legacy) return std::string(long_form);
  return word;
}

namespace {

constexpr std::string_view kAbout =
    "A library, command-line program and HTTP server that sends notifications to 150+ "
    "services through a single URL each";

// What the parser writes into; turned into Opts once parsing succeeded.
struct Raw {
  std::string body, title, notification_type, input_format;
  std::vector<std::string> attach, config, tag, template_var;
  // Numbers stay text here: the validators only judge them, and parse_cli converts them with the
  // same readers afterwards.
  std::string recursion_depth, theme, storage_path, storage_prune_days, storage_uid_length,
      storage_mode, bind;
  bool interpret_escapes = false, interpret_emojis = false, dry_run = false, disable_async = false,
       details = false, json = false, healthcheck = false;
  std::int64_t verbose = 0;
  std::vector<std::string> urls, check_urls, send_urls, storage_args;
};

// Handles of the options whose presence parse_cli must ask for with count(), since an empty text
// can be a given value. Flags and lists need none: false or an empty list already means absent.
struct OptionRefs {
  CLI::Option *body, *title, *notification_type, *input_format, *recursion_depth, *theme,
      *storage_path, *storage_prune_days, *storage_uid_length, *storage_mode, *bind;
};

// A key as well as a heading: make_help and check_dash_values recognise the server's settings by
// this group name.
constexpr std::string_view kServerSettings = "Server settings";

// Subcommand help lists the global options too: they are accepted on both sides of the word.
// The help of `serve` lists the global `--storage-mode` among its settings, where it is the
// server's storage mode.
class HelpFormatter : public CLI::Formatter {
 public:
  // Writes the whole page itself so that the parent's options can be added after the command's
  // own. Sub mode is the short form CLI11 uses for a command nested in an expanded listing and
  // gets no global section.
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::stringstream out;
    out << make_description(app) << make_usage(app, name) << make_positionals(app);
    const CLI::App* parent = app->get_parent();
    // Stays null for the top level and for commands other than `serve`, which then take the
    // ordinary make_groups path.
    const CLI::Option* shared = parent && app->get_name() == "serve"
                                    ? parent->get_option_no_throw("--storage-mode")
                                    : nullptr;
    if (shared) {
      auto own = app->get_options([](const CLI::Option* opt) {
        return opt->nonpositional() && opt->get_group() != kServerSettings;
      });
      auto settings = app->get_options(
          [](const CLI::Option* opt) { return opt->get_group() == kServerSettings; });
      // The min keeps the insertion point inside the vector: with no settings registered the
      // shared option goes to position 0 instead of past the end.
      settings.insert(settings.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(serve::kStorageModeSetting, settings.size())),
                      shared);
      out << make_group("Options", false, own);
      // Set only while this one group is written. The two overrides below compare against it, so
      // the same option object shows the server's wording here and its usual wording in other help
      // pages.
      shared_in_settings_ = shared;
      out << make_group(std::string(kServerSettings), false, settings);
      shared_in_settings_ = nullptr;
    } else {
      out << make_groups(app, mode);
    }
    if (parent) {
      // The parent's help and version flags are left out, and so is the shared option, which would
      // otherwise be listed twice on the page of `serve`.
      auto globals = parent->get_options([parent, shared](const CLI::Option* opt) {
        return opt->nonpositional() && opt != parent->get_help_ptr() &&
               opt != parent->get_version_ptr() && opt != shared;
      });
      if (!globals.empty()) out << make_group("Global options", false, globals);
    }
    out << make_subcommands(app, mode) << '\n' << make_footer(app);
    return out.str();
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt == shared_in_settings_)
      return " " + serve::setting_option_text(serve::setting_specs()[serve::kStorageModeSetting]);
    return CLI::Formatter::make_option_opts(opt);
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    if (opt == shared_in_settings_)
      return std::string(serve::setting_specs()[serve::kStorageModeSetting].help);
    return CLI::Formatter::make_option_desc(opt);
  }

 private:
  mutable const CLI::Option* shared_in_settings_ = nullptr;
};

// CLI11 takes an empty result as acceptance and any other text as the reason for refusal. The
// empty description keeps the validator from adding words to the help.
CLI::Validator reason_check(std::function<std::string(const std::string&)> check) {
  return CLI::Validator([check = std::move(check)](std::string& v) { return check(v); }, "");
}

// A value reader turned into a parse-time check.
template <class Reader>
CLI::Validator reader_check(Reader reader) {
  // The value that was read is dropped and only the error passes on. Because parse_cli later calls
  // the same reader, check and conversion cannot disagree.
  return reason_check([reader](const std::string& v) {
    auto r = reader(v);
    return r ? std::string() : r.error();
  });
}

// A repeated option becomes a usage error instead of one value silently replacing the other.
CLI::Option* single(CLI::Option* opt) {
  return opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// One value per occurrence; the occurrences append in command-line order.
CLI::Option* list(CLI::Option* opt) {
  return opt->expected(1)->allow_extra_args(false)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
}

// The 22 options of Opts, global, in table order.
OptionRefs opts_augment(CLI::App& cmd, Raw& r) {
  OptionRefs o{};
  o.body = single(cmd.add_option("-b,--body", r.body, "Message body [default: read stdin]"))
               ->type_name("TEXT");
  o.title = single(cmd.add_option("-t,--title", r.title, "Message title"))->type_name("TEXT");
  // default_str only feeds the help text. The value used when the option is absent is the
  // initialiser in Opts, so a change of default has to be made in both places.
  o.notification_type = single(cmd.add_option("-n,--notification-type", r.notification_type,
                                              "`info`, `success`, `warning` or `failure`"))
                            ->type_name("TYPE")
                            ->default_str("info")
                            ->check(reason_check([](const std::string& v) {
                              return notify_type_from_text(v)
                                         ? std::string()
                                         : fmt::format("invalid notification type {}", v);
                            }));
  o.input_format = single(cmd.add_option("-i,--input-format", r.input_format,
                                         "Markup of the body: `text`, `html` or `markdown`"))
                       ->type_name("FORMAT")
                       ->check(reason_check([](const std::string& v) {
                         // Unset is also the answer for an unknown name, so refusing it here means
                         // that parse_cli only ever stores a real format.
                         return format_from_name(v) != BodyFormat::Unset
                                    ? std::string()
                                    : fmt::format("invalid input format {}", v);
                       }));
  list(cmd.add_option("-a,--attach", r.attach,
                      "Attach a file: path, `file://`, `http(s)://` or `memory://` (repeatable)"))
      ->type_name("PATH|URL");
  list(cmd.add_option("-c,--config", r.config, "Load a TEXT or YAML configuration (repeatable)"))
      ->type_name("PATH|URL");
  list(cmd.add_option("-g,--tag", r.tag,
                      "Notify services tagged TAG; `a,b` needs both, repeat for either, `all` "
                      "notifies everything"))
      ->type_name("TAG");
  list(cmd.add_option("--template-var", r.template_var,
                      "Value for `${NAME}` in a YAML configuration (`-tv`, repeatable)"))
      ->type_name("NAME=VALUE");
  o.recursion_depth = single(cmd.add_option("-R,--recursion-depth", r.recursion_depth,
                                            "Configuration `include` levels to follow"))
                          ->type_name("N")
                          ->default_str("1")
                          ->check(reader_check(read_recursion_depth));
  single(cmd.add_flag("-e,--interpret-escapes", r.interpret_escapes,
                      "Turn `\\n`, `\\r`, `\\t` and `\\\\` in the title and body into the "
                      "characters"));
  o.theme =
      single(cmd.add_option("-T,--theme", r.theme, "Image theme, the `{THEME}` of image URLs"))
          ->type_name("THEME")
          ->default_str("default");
  single(cmd.add_flag("-j,--interpret-emojis", r.interpret_emojis,
                      "Replace `:shortcode:` emoji in the title and body (a URL's `?emojis=no` "
                      "still wins)"));
  single(cmd.add_flag("-d,--dry-run", r.dry_run, "Show what would be notified; send nothing"));
  single(cmd.add_flag("--disable-async", r.disable_async,
                      "Notify services one after another (`-Da`)"));
  o.storage_path =
      single(cmd.add_option("-S,--storage-path", r.storage_path, "Persistent storage directory"))
          ->type_name("PATH")
          ->option_text(fmt::format("PATH={} (Env:BELLCRY_STORAGE_PATH)", kDefaultStoragePath));
  // option_text replaces the type and default in the help, so the 30 here, like the 8 of the next
  // option, is written by hand and must follow the initialisers in Opts.
  o.storage_prune_days =
      single(cmd.add_option("--storage-prune-days", r.storage_prune_days,
                            "`storage prune` removes files older than N days (`-SPD`)"))
          ->type_name("N")
          ->option_text("N=30 (Env:BELLCRY_STORAGE_PRUNE_DAYS)")
          ->check(reader_check(read_prune_days));
  o.storage_uid_length =
      single(cmd.add_option("--storage-uid-length", r.storage_uid_length,
                            "Characters of the URL ids naming persistent storage, at least 2 "
                            "(`-SUL`)"))
          ->type_name("N")
          ->option_text("N=8 (Env:BELLCRY_STORAGE_UID_LENGTH)")
          ->check(reader_check(read_uid_length));
  // No validator is attached: the text goes on as given, into Opts and, for `serve`, into the
  // server's settings.
  o.storage_mode =
      single(cmd.add_option("--storage-mode", r.storage_mode,
                            "When persistent storage is written: `auto` (after each send), "
                            "`flush` (also before each step) or `memory` (never) (`-SM`)"))
          ->type_name("MODE")
          ->default_str("auto");
  single(cmd.add_flag("-l,--details", r.details, "Same as `tidewing services`"));
  single(cmd.add_flag("--json", r.json, "With `services`: print JSON"));
  o.bind = single(cmd.add_option("--bind", r.bind, "With `serve`: address to listen on"))
               ->type_name("ADDR")
               ->default_str(kDefaultBind);
  // Not wrapped in single(), because repeats count: `-vvv` gives 3.
  cmd.add_flag("-v,--verbose", r.verbose, "More log output on stderr (repeat for more)");
  return o;
}

// The parser adds the final line feed of a footer itself.
std::string footer_text(std::string text) {
  // Removes one line feed at most; the empty test comes first because back() needs a character.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The app owns the commands and options, so the plain pointers and `refs` are valid only as long
// as `app` lives.
struct Tree {
  std::unique_ptr<CLI::App> app;
  CLI::App* services = nullptr;
  CLI::App* check = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* storage = nullptr;
  CLI::App* send = nullptr;
  OptionRefs refs{};
  serve::ServeCapture serve_settings;
};

void add_serve_options(Tree& t, Raw& r) {
  // This flag goes to Raw and not to the captured settings because it selects the mode,
  // Healthcheck instead of Serve, and is no setting of the server.
  t.serve
      ->add_flag("--healthcheck", r.healthcheck,
                 "Check the server at `--bind` instead of starting one: exit 0 when `GET "
                 "/status` answers 200")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  serve::serve_args_augment(*t.serve, t.serve_settings);
  t.serve->footer(footer_text(serve_after_help()));
}

// `named(word)`: whether a word of the command line is that command's name. A command's own
// options, positional words and help flag are only built when its name appears (as the command
// word, or as any other word that reads the same): without it the parser cannot enter the
// command, and neither the top-level help nor another command's help shows them. The server's
// settings above all are many, and most runs name no command at all.
template <class Named>
void build_tree(Tree& t, Raw& r, const Named& named) {
  t.app = std::make_unique<CLI::App>(std::string(kAbout), "tidewing");
  auto& app = *t.app;
  // A command copies the formatter, the fallthrough flag and the command limit from its parent
  // when it is created, so these calls must come before the first add_subcommand.
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(40);
  // Options after the command word belong to the top level; extra words too (and are dropped
  // for the commands that take none).
  app.fallthrough();
  // Zero commands are allowed so that plain URLs work. After one command has been matched, a
  // further command name counts as an ordinary word.
  app.require_subcommand(0, 1);
  // Removes the help flag that CLI11 creates by default; otherwise each command would inherit a
  // copy on creation, even one whose name does not appear. The flags are added again below.
  app.set_help_flag();

  t.services = app.add_subcommand("services", "List the supported services");
  t.check = app.add_subcommand("check", "Validate URLs or configuration; send nothing");
  if (named("check")) t.check->add_option("urls", r.check_urls)->type_name("URL");
  t.serve = app.add_subcommand("serve", "Run the HTTP notification server");
  if (named("serve")) add_serve_options(t, r);
  t.storage = app.add_subcommand(
      "storage", "Show (`list`) or clean (`prune`, `clear`) the persistent storage");
  if (named("storage")) t.storage->add_option("args", r.storage_args)->type_name("ACTION|UID|URL");
  t.send = app.add_subcommand("send", "Same as giving the URLs directly");
  if (named("send")) t.send->add_option("urls", r.send_urls)->type_name("URL");
  // An empty group hides `send` from the help while it still parses.
  t.send->group("");

  app.add_option("urls", r.urls, "Notification URLs")->type_name("URL");
  t.refs = opts_augment(app, r);
  for (CLI::App* sub : {t.services, t.check, t.serve, t.storage, t.send})
    if (named(sub->get_name())) sub->set_help_flag("-h,--help", "Print help");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(version_text()), "Print version");
  // Set after the commands exist, since they would otherwise copy this footer on creation and
  // print it in their own help.
  app.footer(footer_text(top_level_after_help()));
}

// A value-taking option refuses a following word that looks like an option (the parser would
// take it for the value); `--storage-prune-days` and the server settings take a negative
// number that way.
void check_dash_values(const std::vector<std::string>& args, CLI::App& top) {
  // Digits only after the dash: `-5` passes, while a lone `-` and `-1.5` do not.
  auto is_negative_number = [](std::string_view w) {
    return w.size() > 1 && w[0] == '-' &&
           std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Looks in the command first and then in its parents, the same way the parser falls through to
  // the global options.
  auto find = [](CLI::App* cmd, const std::string& name) -> const CLI::Option* {
    for (; cmd; cmd = cmd->get_parent())
      if (const CLI::Option* opt = cmd->get_option_no_throw(name)) return opt;
    return nullptr;
  };
  auto check_next = [&](const CLI::Option* opt, std::size_t next) {
    // A missing value is left for the parser to report.
    if (next >= args.size()) return;
    const std::string& w = args[next];
    // An empty word and a lone `-` are accepted as values; `-x` after `--title` goes on to the
    // refusal below.
    if (w.size() < 2 || w[0] != '-') return;
    // Only the form is let through here; whether a negative count of days is acceptable is for
    // read_prune_days to decide.
    if ((opt->check_lname("storage-prune-days") || opt->get_group() == kServerSettings) &&
        is_negative_number(w))
      return;
    throw CLI::ArgumentMismatch::TypedAtLeast(opt->get_name(), 1, opt->get_type_name());
  };
  // The walk follows the parser's view of the words, with `current` as the command whose options
  // apply. It throws the parser's own exception type, so parse_cli reports the refusal like any
  // other usage error.
  CLI::App* current = &top;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") return;
    if (w.rfind("--", 0) == 0) {
      // An attached value may begin with a dash: `--title=-x` is not checked.
      if (w.find('=') != std::string::npos) continue;
      const CLI::Option* opt = find(current, w);
      if (opt && opt->get_expected_min() > 0) {
        check_next(opt, i + 1);
        // Steps over the value, so that in `--title check` the word `check` is not mistaken for
        // the command.
        ++i;
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      // Walks a cluster of short options. In `-dt` the flag `d` is passed over and `t`, being
      // last, takes the next word; in `-dtHello` the value `Hello` is attached, so no following
      // word is checked.
      for (std::size_t j = 1; j < w.size(); ++j) {
        const CLI::Option* opt = find(current, std::string("-") + w[j]);
        // An unknown letter is left for the parser to refuse.
        if (!opt) break;
        if (opt->get_expected_min() == 0) continue;
        if (j + 1 == w.size()) {
          check_next(opt, i + 1);
          ++i;
        }
        break;
      }
      continue;
    }
    // Only the first command name switches the scope, in line with the limit of one command in
    // build_tree.
    if (current == &top) {
      // The filter that accepts everything is needed: without a filter CLI11 returns only the
      // commands already parsed, and nothing has been parsed yet.
      for (CLI::App* sub : top.get_subcommands([](CLI::App*) { return true; }))
        if (sub->check_name(w)) current = sub;
    }
  }
}

// parse_cli passes the top-level app, so the usage line is that of `tidewing` even when the error
// arose inside a command.
CliExit usage_error(const CLI::App& app, const std::string& what) {
  return CliExit{2,
                 {},
                 fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", what,
                             HelpFormatter().make_usage(&app, app.get_name()))};
}

// `r` must hold a value, as dereferencing an error is undefined. Values from the environment meet
// this too, because env_value runs the same reader before it stores them.
template <class T, class E>
T take(const std::expected<T, E>& r) {
  return *r;  // already checked by the option's validator
}

}  // namespace

ParseOutcome parse_cli(std::vector<std::string> args, const EnvLookup& env) {
  // Done before anything else looks at the words, so the tree, the dash check and the parser see
  // only the long names.
  for (auto& a : args) a = rewrite_legacy_option(std::move(a));
  // Declared before the tree and therefore destroyed after it, as the options refer to these
  // fields.
  Raw r;
  Tree t;
  build_tree(t, r, [&args](std::string_view name) {
    // Skips the program path, so a binary called `serve` does not count as the command; the test
    // for empty keeps the start from passing the end.
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), name) != args.end();
  });
  CLI::App& app = *t.app;
  ServeArgs serve_args;
  try {
    // Must run before the loop below moves the words out of `args`, and inside the try so that its
    // exception becomes a usage error.
    check_dash_values(args, app);
    // The parser reads "--name=" as a name without a value and would take the next word; the
    // value is the empty text.
    std::vector<std::string> words;
    bool separated = false;
    for (auto& a : args) {
      // True when the first `=` is the last character and a name precedes it. `--title=` becomes
      // `--title` and an empty word; `--template-var=A=` has its first `=` earlier and stays
      // whole, as does a word after `--`.
      if (!separated && a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1) {
        words.push_back(a.substr(0, a.size() - 1));
        words.emplace_back();
        continue;
      }
      if (a == "--") separated = true;
      words.push_back(std::move(a));
    }
    // CLI11 expects the words of a vector in reverse order, the first one at the back. That puts
    // the program path last, where pop_back removes it.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    if (!reversed.empty()) reversed.pop_back();  // the program path
    app.parse(reversed);

    // The storage options fall back to their environment variables; the values pass the same
    // checks as on the command line.
    auto env_value = [&](CLI::Option* opt, std::string_view name,
                         const std::function<std::string(const std::string&)>& check,
                         std::string& slot) {
      // The command line wins, even with an empty value. This can only be asked after the parse,
      // which also means that a bad variable does not get in the way of `--help`.
      if (opt->count() != 0) return;
      std::optional<std::string> v = env(name);
      // A variable that is not valid UTF-8 is treated as if it were not set.
      if (!v || !utf8::is_valid(*v)) return;
      // Thrown as a parser error, so a bad variable ends with exit code 2 and a message that names
      // it.
      if (std::string reason = check(*v); !reason.empty())
        throw CLI::ValidationError(opt->get_name(), fmt::format("{} (from {})", reason, name));
      slot = *v;
    };
    env_value(
        t.refs.storage_path, "BELLCRY_STORAGE_PATH",
        [](const std::string&) { return std::string(); }, r.storage_path);
    env_value(
        t.refs.storage_prune_days, "BELLCRY_STORAGE_PRUNE_DAYS",
        [](const std::string& v) {
          auto x = read_prune_days(v);
          return x ? std::string() : x.error();
        },
        r.storage_prune_days);
    env_value(
        t.refs.storage_uid_length, "BELLCRY_STORAGE_UID_LENGTH",
        [](const std::string& v) {
          auto x = read_uid_length(v);
          return x ? std::string() : x.error();
        },
        r.storage_uid_length);
    // BELLCRY_STORAGE_MODE is read for `serve` alone; the other commands keep the option or the
    // default in Opts.
    if (t.serve->parsed()) {
      // The server's storage mode is the shared option, else its variable; the program entry
      // checks the value before the server starts.
      env_value(
          t.refs.storage_mode, "BELLCRY_STORAGE_MODE",
          [](const std::string&) { return std::string(); }, r.storage_mode);
      // An empty mode given as an option is passed on as empty; `auto` stands in when the option
      // is absent and the variable is unset or empty.
      serve_args = serve::serve_args_from_matches(
          t.serve_settings, env,
          t.refs.storage_mode->count() || !r.storage_mode.empty() ? r.storage_mode : "auto",
          /*check_log_format=*/!r.healthcheck);
    }
  } catch (const CLI::CallForHelp&) {
    // help() forwards to the command that was entered, so `tidewing serve --help` prints the page
    // of `serve`. The help and version exceptions derive from ParseError and must be caught before
    // it, or they would end with code 2.
    return CliExit{0, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  }

  Opts o;
  // `-b ""` yields a present but empty body, which differs from no body at all.
  if (t.refs.body->count()) o.body = r.body;
  if (t.refs.title->count()) o.title = r.title;
  // The option's validator has already refused unknown words, so the dereference finds a value.
  if (t.refs.notification_type->count())
    o.notification_type = *notify_type_from_text(r.notification_type);
  if (t.refs.input_format->count()) o.input_format = format_from_name(r.input_format);
  o.attach = std::move(r.attach);
  o.config = std::move(r.config);
  o.tag = std::move(r.tag);
  o.template_var = std::move(r.template_var);
  if (t.refs.recursion_depth->count())
    o.recursion_depth = take(read_recursion_depth(r.recursion_depth));
  o.interpret_escapes = r.interpret_escapes;
  if (t.refs.theme->count()) o.theme = r.theme;
  o.interpret_emojis = r.interpret_emojis;
  o.dry_run = r.dry_run;
  o.disable_async = r.disable_async;
  // Both tests are needed for the storage options. A variable fills the text but leaves count() at
  // 0, so `7` from the environment is caught by the text; `--storage-path=` leaves the text empty
  // and is caught by count().
  if (!r.storage_path.empty() || t.refs.storage_path->count()) o.storage_path = r.storage_path;
  if (!r.storage_prune_days.empty() || t.refs.storage_prune_days->count())
    o.storage_prune_days = take(read_prune_days(r.storage_prune_days));
  if (!r.storage_uid_length.empty() || t.refs.storage_uid_length->count())
    o.storage_uid_length = take(read_uid_length(r.storage_uid_length));
  if (t.refs.storage_mode->count() || !r.storage_mode.empty()) o.storage_mode = r.storage_mode;
  o.details = r.details;
  o.json = r.json;
  if (t.refs.bind->count()) o.bind = r.bind;
  // Clamped before narrowing: 300 repeats give 255, where a bare cast would wrap to 44.
  o.verbose = static_cast<std::uint8_t>(std::clamp<std::int64_t>(r.verbose, 0, 255));

  // Words before the command name land in the top-level list, so `tidewing a check b` yields `a`,
  // `b`. It moves out of r.urls and can be used once per run, which holds because a single branch
  // below is taken.
  auto joined = [&](std::vector<std::string>& own) {
    std::vector<std::string> all = std::move(r.urls);
    all.insert(all.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return all;
  };
  CliMode mode = mode::Notify{};
  // Tested before the commands, so `--details` wins over whichever command was given.
  if (o.details || t.services->parsed()) {
    mode = mode::Services{};
  } else if (t.check->parsed()) {
    mode = mode::Check{joined(r.check_urls)};
  } else if (t.serve->parsed()) {
    if (r.healthcheck)
      mode = mode::Healthcheck{std::move(serve_args)};
    else
      mode = mode::Serve{std::move(serve_args)};
  } else if (t.storage->parsed()) {
    mode = mode::Storage{joined(r.storage_args)};
  } else {
    // Serves both `send` and a run without a command; in the latter case send_urls is empty and
    // the top-level words are the whole list.
    mode = mode::Notify{joined(r.send_urls)};
  }
  return ParsedCli{std::move(mode), std::move(o)};
}

}  // namespace tidewing::app
