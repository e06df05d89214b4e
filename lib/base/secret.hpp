// A text that must never reach a log or a message: it formats as "***".
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace tidewing {

class Secret {
 public:
  Secret() = default;
  Secret(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Secret(const char* value) : value_(value) {}             // NOLINT

  // The only way to the clear text: call sites that need it are easy to find.
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "***"; }

}  // namespace tidewing

template <>
struct fmt::formatter<tidewing::Secret> : fmt::formatter<std::string_view> {
  auto format(const tidewing::Secret&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("***", ctx);
  }
};
