// The environment: the one place the library reads the clock, the secure random source and
// environment variables, so that tests can replace all three.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tidewing {

using SystemTime = std::chrono::system_clock::time_point;

class Env {
 public:
  virtual ~Env() = default;
  virtual std::string debug() const = 0;
  virtual SystemTime now() const = 0;
  virtual void fill_random(std::span<std::uint8_t> out) const = 0;
  virtual std::optional<std::string> env_var(std::string_view name) const = 0;

  // Derived from now() and fill_random(); shared by every implementation.
  std::chrono::nanoseconds unix_time() const { return since_epoch(); }
  std::chrono::nanoseconds since_epoch() const;
  unsigned __int128 unix_millis() const;
  double unix_seconds() const;
  std::string random_text(std::size_t bytes) const;
  std::string random_uuid() const;
};

using EnvHandle = std::shared_ptr<const Env>;

class SystemEnv : public Env {
 public:
  std::string debug() const override { return "SystemEnv"; }
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  void fill_random(std::span<std::uint8_t> out) const override;
  std::optional<std::string> env_var(std::string_view name) const override;
};

// The process-wide SystemEnv, created on first use.
EnvHandle system_env();

}  // namespace tidewing
