/*
 * Turns the clock and random bytes of an Env into the forms callers use, and implements the source
 * backed by the system. The time helpers go through since_epoch and the random ones through the
 * virtual fill_random, so replacing now and fill_random in a subclass also settles what they
 * return.
 */
#include "base/env.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace tidewing {

std::chrono::nanoseconds Env::since_epoch() const {
  const auto d = now().time_since_epoch();
  // A clock set before 1970 reads as zero, so the helpers below never split a negative count.
  if (d.count() < 0) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

unsigned __int128 Env::unix_millis() const {
  const auto ns = since_epoch().count();
  const auto secs = static_cast<unsigned __int128>(ns / 1'000'000'000);
  const auto nanos = static_cast<unsigned __int128>(ns % 1'000'000'000);
  // The part below a millisecond is dropped: 1,234,567,890 ns gives 1 * 1000 + 234 = 1234.
  return secs * 1000 + nanos / 1'000'000;
}

double Env::unix_seconds() const {
  const auto ns = since_epoch().count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::string Env::random_text(std::size_t bytes) const {
  std::string raw(bytes, '\0');
  fill_random({reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()});
  return hex_lower(raw);
}

std::string Env::random_uuid() const {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  return uuid_v4_text(bytes);
}

void SystemEnv::fill_random(std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill less than asked, so the loop continues from `done`.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // Only an interrupted call is tried again; the void result cannot report other errors, so
      // they end the process rather than leave `out` unfilled.
      if (errno == EINTR) continue;
      std::fputs("system RNG available\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> SystemEnv::env_var(std::string_view name) const {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 looks the same to the caller as an unset variable.
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

EnvHandle system_env() {
  static const EnvHandle env = std::make_shared<const SystemEnv>();
  return env;
}

}  // namespace tidewing
