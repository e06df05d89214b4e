#include "notify.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "sources/load.hpp"
#include "sources/sources.hpp"

namespace tidewing::app {

std::string expand_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      const char replaced = next == 'n'    ? '\n'
                            : next == 'r'  ? '\r'
                            : next == 't'  ? '\t'
                            : next == '\\' ? '\\'
                                           : '\0';
      if (replaced != '\0') {
        out += replaced;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Task<int> run_notify(std::vector<std::string> url_args, const Opts& opts, const Env& env,
                     PlatformHandle platform, Output& out, CustomServices custom) {
  (void)out;
  auto vars = parse_template_vars(opts.template_var);
  if (!vars) {
    write_stderr(vars.error());
    co_return 2;
  }
  auto loaded = co_await load_cli_config(std::move(url_args), opts, env, std::move(platform),
                                         std::move(custom));
  if (!loaded) co_return loaded.error();
  // Nothing is sent when any URL or configuration text was unusable, even if others loaded.
  if (loaded->invalid_count != 0) {
    log::error("tidewing", "{} invalid URL or configuration source; nothing was sent",
               loaded->invalid_count);
    co_return 2;
  }
  const TagFilter filter = loaded->tag_filter.value_or(TagFilter{std::nullopt, true});
  bool any = false;
  for (const auto& t : loaded->targets) any = any || tag_filter_matches(filter, t.target.tags);
  for (const auto& e : loaded->template_entries) any = any || tag_filter_matches(filter, e.tags);
  if (!any) {
    log::error("tidewing", "no URLs matched the given tags");
    co_return 3;
  }
  // The dry-run listing and the delivery need the notifier and its delivery engine.
  write_stderr(opts.dry_run ? "error: the --dry-run listing is not in this build\n"
                            : "error: sending notifications is not in this build\n");
  co_return 1;
}

}  // namespace tidewing::app
