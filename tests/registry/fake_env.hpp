// An environment with a fixed variable table, for the code that reads HOME, TMPDIR and
// template variables.
#pragma once

#include <map>
#include <string>

#include "base/env.hpp"

namespace tidewing::test {

class TableEnv : public Env {
 public:
  using Vars = std::map<std::string, std::string>;
  explicit TableEnv(Vars vars) : vars_(std::move(vars)) {}
  std::string debug() const override { return "TableEnv"; }
  SystemTime now() const override { return SystemTime{}; }
  void fill_random(std::span<std::uint8_t> out) const override {
    for (auto& b : out) b = 0;
  }
  std::optional<std::string> env_var(std::string_view name) const override {
    const auto found = vars_.find(std::string(name));
    if (found == vars_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace tidewing::test
