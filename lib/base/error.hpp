// The library's one error type. Every fallible operation returns std::expected<T, NotifyError>;
// the delivery engine decides retries by the error's class.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/utf8.hpp"

namespace tidewing {

using Duration = std::chrono::nanoseconds;

struct NotifyError;

namespace error {
struct InvalidUrl {
  std::string text;
};
struct UnsupportedScheme {
  std::string text;
};
struct Config {
  std::string message;
  std::string_view service;
};
struct InvalidMessage {
  std::string text;
};
struct TransportTransient {
  std::string text;
};
struct TransportUnknown {
  std::string text;
};
struct HttpStatus {
  std::string text;
  std::uint16_t status;
};
struct HttpRetry {
  std::string text;
  std::optional<Duration> delay;
  std::uint16_t status;
};
struct Service {
  std::string text;
};
struct Unsupported {
  std::string text;
};
struct Context {
  std::string label;
  std::shared_ptr<const NotifyError> inner;
};
}  // namespace error

struct NotifyError {
  static constexpr std::size_t kServiceTextChars = 1000;

  using Kind = std::variant<error::InvalidUrl, error::UnsupportedScheme, error::Config,
                            error::InvalidMessage, error::TransportTransient,
                            error::TransportUnknown, error::HttpStatus, error::HttpRetry,
                            error::Service, error::Unsupported, error::Context>;
  Kind kind;

  static NotifyError invalid_url(std::string text) { return {error::InvalidUrl{std::move(text)}}; }
  static NotifyError unsupported_scheme(std::string schema) {
    return {error::UnsupportedScheme{std::move(schema)}};
  }
  static NotifyError config(std::string_view service, std::string message) {
    return {error::Config{std::move(message), service}};
  }
  static NotifyError invalid_message(std::string text) {
    return {error::InvalidMessage{std::move(text)}};
  }
  static NotifyError transient(std::string text) {
    return {error::TransportTransient{std::move(text)}};
  }
  static NotifyError transport_unknown(std::string text) {
    return {error::TransportUnknown{std::move(text)}};
  }
  // The text of an HTTP error is what a peer answered (a reply's words or one of its
  // members): it is kept as utf8::clean_line makes it, one line of at most 200 characters and
  // "...". A service error quotes a peer within a text of its own ("SMTP DATA failed: 554
  // ..."): one line of at most kServiceTextChars characters and "...".
  static NotifyError http_status(std::uint16_t status, std::string_view text = {}) {
    return {error::HttpStatus{utf8::clean_line(text), status}};
  }
  static NotifyError http_retry(std::uint16_t status, std::optional<Duration> delay,
                                std::string_view text = {}) {
    return {error::HttpRetry{utf8::clean_line(text), delay, status}};
  }
  static NotifyError service(std::string_view text) {
    return {error::Service{utf8::clean_line(text, kServiceTextChars)}};
  }
  static NotifyError unsupported(std::string text) { return {error::Unsupported{std::move(text)}}; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }

  // The display text shown in logs and results.
  std::string display() const;
  // The innermost error below any Context labels.
  const NotifyError& root() const;
};

template <class T>
using Result = std::expected<T, NotifyError>;

// The standard reason text of an HTTP status used when an HTTP error has no text ("" when none).
std::string_view http_reason(std::uint16_t status);

// Wraps `error` under `label`: "label: inner".
NotifyError label_error(NotifyError error, std::string label);

// The retry class of an error.
struct ErrorClass {
  enum class Kind { RateLimited, Transient, Auth, InvalidTarget, Unknown };
  Kind kind;
  std::optional<Duration> delay;  // only for RateLimited

  bool retried() const { return kind == Kind::RateLimited || kind == Kind::Transient; }
  std::string_view text()
      const;  // "rate_limited", "transient", "auth", "invalid_target", "unknown"
  bool operator==(const ErrorClass&) const = default;
};

ErrorClass classify_error(const NotifyError& error);

}  // namespace tidewing

template <>
struct fmt::formatter<tidewing::NotifyError> : fmt::formatter<std::string_view> {
  auto format(const tidewing::NotifyError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
