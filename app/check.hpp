// `tidewing check`: loads the URLs and configurations as sending would and lists each target
// and template entry, sending nothing.
#pragma once

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/task.hpp"
#include "cli/opts.hpp"
#include "core/registry.hpp"
#include "http/platform.hpp"
#include "logging.hpp"

namespace tidewing::app {

// 0 when everything loaded; 1 when some text was unusable; 2 when nothing was given.
Task<int> run_check(std::vector<std::string> url_args, const Opts& opts, const Env& env,
                    PlatformHandle platform, Output& out, CustomServices custom = {});

}  // namespace tidewing::app
