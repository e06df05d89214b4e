/*
 * Sends one notification from the command line, or lists in a dry run what would be sent.
 * run_notify turns the options and the loaded configuration into a notifier, checks that the tag
 * filter selects something, then either hands over to print_dry_run or collects body, title and
 * attachments, sends, and folds the reports into an exit code. Those checks come first, so a bad
 * command line ends before stdin is read. The notifier's targets and the URL texts are filled in
 * step, because listed_url finds a text by its target's position.
 */
#include "notify.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "sources/load.hpp"
#include "sources/sources.hpp"

namespace tidewing::app {

namespace {

// All of standard input; the error of the first read that fails.
std::expected<std::string, std::error_code> read_all_stdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      // EINTR is the one error that does not end here: the loop reads again and keeps the text
      // gathered so far.
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
  }
}

TemplateVars to_template_vars(const std::vector<TemplateVar>& vars) {
  TemplateVars out;
  for (const auto& v : vars) out.emplace(utf8::to_ascii_lower(v.name), v.value);
  return out;
}

// The URL text a target of the notifier's own list was loaded from, when there is one.
std::string listed_url(const AsyncTidewing& notifier, const std::vector<std::string>& urls,
                       const Target* target) {
  // The position comes from pointer arithmetic, so the target must be an element of
  // notifier.targets. The third element gives 2 and takes urls[2]; with no text at that place the
  // answer falls back to the schema and "://".
  const auto index = static_cast<std::size_t>(target - notifier.targets.data());
  if (index < urls.size() && !urls[index].empty()) return redact_url(urls[index]);
  return redact_url(target->schema + "://");
}

// The environment without its variables, so that only declarations answer.
class NoVarsEnv : public Env {
 public:
  explicit NoVarsEnv(const Env& base) : base_(base) {}
  std::string debug() const override { return "NoVarsEnv"; }
  SystemTime now() const override { return base_.now(); }
  void fill_random(std::span<std::uint8_t> out) const override { base_.fill_random(out); }
  std::optional<std::string> env_var(std::string_view) const override { return std::nullopt; }

 private:
  // Held by reference, so the wrapped environment must outlive this object; has_default uses it as
  // a temporary within one call.
  const Env& base_;
};

// A name the entry can do without (its declaration has a default) resolves with no value
// given; probing one name at a time keeps the other names out of the answer.
bool has_default(const ConfigEntry& entry, const std::string& name, const Env& env) {
  if (!entry.resolve) return false;
  TemplateVars given;
  // With the names host and token, probing token fills in host alone; if the entry still resolves,
  // token can be left out.
  for (const auto& other : entry.template_names)
    if (other != name) given.emplace(other, "x");
  return entry.resolve(given, NoVarsEnv(env)).has_value();
}

}  // namespace

// The result of the read is passed in, so this method touches no descriptor itself; run_notify
// hands it what read_all_stdin returned. Text that is not valid UTF-8 is refused whole rather than
// repaired.
std::expected<std::string, int> read_stdin_body(std::expected<std::string, std::error_code> read) {
  if (!read) {
    log::error("tidewing", "reading stdin: {}", read.error().message());
    return std::unexpected(1);
  }
  if (!utf8::is_valid(*read)) {
    log::error("tidewing", "reading stdin: stream did not contain valid UTF-8");
    return std::unexpected(1);
  }
  return std::move(*read);
}

void print_tags_line(Output& out, const std::vector<TagSpec>& tags) {
  if (tags.empty()) return;
  std::vector<std::string> names;
  for (const auto& t : tags) names.push_back(t.tag);
  std::sort(names.begin(), names.end());
  out.write(fmt::format("{:>10}: {}\n", "tags", fmt::join(names, ", ")));
}

void print_dry_run(Output& out, const AsyncTidewing& notifier, const std::vector<std::string>& urls,
                   const TagFilter& filter, const TemplateVars& vars, const Env& env) {
  const Selection sel = select_targets(notifier, filter, vars);
  // One counter runs through the three groups and ends as the total for the closing sentence: two
  // matched targets, one built and one failed entry are numbered 1 to 4 and give "1 of 4".
  std::size_t number = 0;
  for (const Target* t : sel.matched) {
    out.write(fmt::format("{:4}. {}\n", ++number, listed_url(notifier, urls, t)));
    print_tags_line(out, t->tags);
  }
  // built_urls runs parallel to built. listed_url cannot serve here, because these targets are not
  // elements of the notifier's own list.
  for (std::size_t i = 0; i < sel.built.size(); ++i) {
    out.write(fmt::format("{:4}. {}\n", ++number, redact_url(sel.built_urls[i])));
    print_tags_line(out, sel.built[i].tags);
  }
  for (const auto& [entry, error] : sel.failed) {
    out.write(fmt::format("{:4}. {}\n", ++number, redact_url(match_config_pattern(*entry))));
    out.write(fmt::format("{:>10}: - template; unresolved, would not send -\n", "uid"));
    print_tags_line(out, entry->tags);
    std::vector<std::string> names;
    for (const auto& name : entry->template_names)
      names.push_back(fmt::format("{} ({})", name,
                                  has_default(*entry, name, env) ? "has default" : "required"));
    out.write(fmt::format("{:>10}: {}\n", "template", fmt::join(names, ", ")));
  }
  if (!sel.failed.empty())
    out.write(
        fmt::format("\n{} of {} matched entries could not be resolved and would not be sent.\n",
                    sel.failed.size(), number));
}

std::string expand_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      // The null character marks an unknown escape: the backslash is then copied as it stands and
      // the next character gets its own turn. A backslash at the very end has no next character
      // and is copied too.
      const char replaced = next == 'n'    ? '\n'
                            : next == 'r'  ? '\r'
                            : next == 't'  ? '\t'
                            : next == '\\' ? '\\'
                                           : '\0';
      if (replaced != '\0') {
        out += replaced;
        // Skipping the second character keeps it from starting an escape of its own: two
        // backslashes and an n become a backslash and an n, not a line break.
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The coroutine uses opts, env and out after its suspensions, so the caller must keep them alive
// until the task has finished.
Task<int> run_notify(std::vector<std::string> url_args, const Opts& opts, const Env& env,
                     PlatformHandle platform, Output& out, CustomServices custom) {
  auto parsed_vars = parse_template_vars(opts.template_var);
  if (!parsed_vars) {
    write_stderr(parsed_vars.error());
    co_return 2;
  }
  const TemplateVars vars = to_template_vars(*parsed_vars);
  auto loaded = co_await load_cli_config(std::move(url_args), opts, env, platform, custom);
  if (!loaded) co_return loaded.error();
  // Nothing is sent when any URL or configuration text was unusable, even if others loaded.
  if (loaded->invalid_count != 0) {
    log::error("tidewing", "{} invalid URL or configuration source; nothing was sent",
               loaded->invalid_count);
    co_return 2;
  }

  AsyncTidewing notifier = notifier_new(platform);
  // The command closes the notifier however the run ends; a run dropped before its end has no
  // loop left to run the teardown on, and the command did not forget it either.
  struct MarkClosed {
    // Declared after the notifier and so destroyed before it, which keeps this reference valid
    // when the flag is set.
    AsyncTidewing& notifier;
    ~MarkClosed() { notifier.closed = true; }
  } mark_closed{notifier};
  set_custom_services(notifier, std::move(custom));
  with_asset(notifier, loaded->asset.asset);
  notifier.sequential = opts.disable_async;
  std::vector<std::string> urls;
  for (auto& t : loaded->targets) {
    urls.push_back(std::move(t.url));
    push_target(notifier, std::move(t.target));
  }
  notifier.entries = std::move(loaded->template_entries);

  const TagFilter filter = loaded->tag_filter.value_or(TagFilter{std::nullopt, true});
  {
    const Selection sel = select_targets(notifier, filter, vars);
    // Entries that failed to resolve did match the tags, so a run that has nothing but those goes
    // on instead of ending with 3.
    if (sel.matched.empty() && sel.built.empty() && sel.failed.empty()) {
      log::error("tidewing", "no URLs matched the given tags");
      co_return 3;
    }
  }
  if (opts.dry_run) {
    print_dry_run(out, notifier, urls, filter, vars, env);
    co_return 0;
  }

  std::string body;
  if (opts.body) {
    body = *opts.body;
  } else {
    auto read = read_stdin_body(read_all_stdin());
    if (!read) co_return read.error();
    body = std::move(*read);
  }
  std::string title = opts.title.value_or("");
  if (opts.interpret_escapes) {
    body = expand_escapes(body);
    title = expand_escapes(title);
  }
  Notification notification;
  notification.body = std::move(body);
  notification.title = std::move(title);
  notification.notify_type = opts.notification_type;
  notification.input_format = opts.input_format.value_or(BodyFormat::Unset);

  // Attachments load before anything is sent, with the run's asset: its name is the user
  // agent of a download and its limits apply.
  const Asset& attach_asset = notifier.asset;
  for (const auto& text : opts.attach) {
    auto source = load_attachment(text);
    if (!source) {
      log::error("tidewing", "attachment {}",
                 fmt::format("{}: {}", redact_url(text), source.error()));
      co_return 1;
    }
    auto attachment = co_await load_attachments(*source, *platform, attach_asset);
    if (!attachment) {
      log::error("tidewing", "attachment {}", attachment.error());
      co_return 1;
    }
    notification.attachments.push_back(std::move(*attachment));
  }

  const std::vector<TargetResult> reports =
      co_await run_notify_async(notifier, notification, {}, filter, vars);

  // The teardown outcome of a target is not reported: the delivery already decided.
  co_await close_notifier(notifier);

  std::size_t notified = 0;
  for (const auto& report : reports) {
    if (report.delivered()) ++notified;
    for (const auto& outcome : report.last_outcomes) {
      // Outcomes of delivered targets are walked as well, so a partial failure is logged even
      // where the target counts as notified.
      if (!outcome.error) continue;
      const std::string suffix = outcome.label ? fmt::format(" [{}]", *outcome.label) : "";
      log::error("tidewing", "failed: {}{}: {}", report.label, suffix, *outcome.error);
    }
  }
  log::info("tidewing", "{} of {} services notified", notified, reports.size());
  // With three reports, three delivered give 0, one or two give 4 and none gives 1.
  if (notified == reports.size()) co_return 0;
  co_return notified == 0 ? 1 : 4;
}

}  // namespace tidewing::app
