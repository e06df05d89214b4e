/*
 * Loads the targets and prints one `ok` line for each, then one per template entry with its joined
 * template names; when loading fails as a whole, its error becomes the exit code and nothing is
 * listed.
 */
#include "check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "listing.hpp"
#include "sources/load.hpp"

namespace tidewing::app {

Task<int> run_check(std::vector<std::string> url_args, const Opts& opts, const Env& env,
                    PlatformHandle platform, Output& out, CustomServices custom) {
  auto loaded = co_await load_cli_config(std::move(url_args), opts, env, std::move(platform),
                                         std::move(custom));
  if (!loaded) co_return loaded.error();
  // Every loaded target is listed, whatever --tag says; no template is resolved.
  for (const auto& t : loaded->targets)
    out.write(fmt::format("ok   {}\n", target_label(t.target.schema, t.target.details->name)));
  for (const auto& e : loaded->template_entries)
    out.write(fmt::format("ok   {} (template: {})\n", target_label(e.url.schema, e.details->name),
                          fmt::join(e.template_names, ", ")));
  // Unusable entries do not stop the listing, so `ok` lines and exit code 1 can occur together.
  co_return loaded->invalid_count != 0 ? 1 : 0;
}

}  // namespace tidewing::app
