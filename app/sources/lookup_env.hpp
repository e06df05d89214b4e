// The system environment with its variables read through an EnvLookup, so that the commands
// see the same variables as the option parser (a test's, or the process's).
#pragma once

#include "base/env.hpp"
#include "cli/grammar.hpp"

namespace tidewing::app {

class LookupEnv : public SystemEnv {
 public:
  explicit LookupEnv(EnvLookup lookup) : lookup_(std::move(lookup)) {}
  std::optional<std::string> env_var(std::string_view name) const override { return lookup_(name); }

 private:
  EnvLookup lookup_;
};

}  // namespace tidewing::app
