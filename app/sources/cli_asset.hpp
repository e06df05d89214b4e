// The command line's Asset: the library's default with the theme, storage and emoji settings
// of the options. The prune age travels beside it for the storage command.
#pragma once

#include <cstdint>

#include "base/env.hpp"
#include "cli/opts.hpp"
#include "core/asset.hpp"

namespace tidewing::app {

struct CliAsset {
  Asset asset;
  std::int64_t prune_days = 30;
};

CliAsset build_cli_asset(const Opts& opts, const Env& env);

}  // namespace tidewing::app
