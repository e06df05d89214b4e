// The default command: gather the URLs, check them and the tag selection, then send.
#pragma once

#include <string>
#include <vector>

#include "cli/opts.hpp"
#include "core/env.hpp"
#include "core/registry.hpp"
#include "core/task.hpp"
#include "http/platform.hpp"
#include "logging.hpp"

namespace tidewing::app {

// Backslash escapes \n, \r, \t and \\ become their characters; any other stays as written.
std::string expand_escapes(std::string_view text);

// The exit code: 2 for a bad --template-var, no URLs or an unusable URL or configuration
// text, 1 when nothing usable loaded, 3 when no target matches the tags.
Task<int> run_notify(std::vector<std::string> url_args, const Opts& opts, const Env& env,
                     PlatformHandle platform, Output& out, CustomServices custom = {});

}  // namespace tidewing::app
