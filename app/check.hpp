// `tidewing check`: loads the URLs and configurations as sending would and lists each target
// and template entry, sending nothing.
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

// 0 when everything loaded; 1 when some text was unusable; 2 when nothing was given.
Task<int> run_check(std::vector<std::string> url_args, const Opts& opts, const Env& env,
                    PlatformHandle platform, Output& out, CustomServices custom = {});

}  // namespace tidewing::app
