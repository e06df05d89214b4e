/*
 * Renders a NotifyError as text and sorts it into an ErrorClass, both by visiting its variant.
 * Context labels nest: display prints them from the outside in, while classify_error first has
 * root strip them, so labelling an error does not change its class. The class in turn decides what
 * retried() answers, which makes the mapping at the end of the file the place where retry
 * behaviour is set.
 */
#include "base/error.hpp"

#include "base/overloaded.hpp"

namespace tidewing {

std::string_view http_reason(std::uint16_t status) {
  switch (status) {
    case 400:
      return "Bad Request - Unsupported Parameters.";
    case 401:
      return "Verification Failed.";
    case 403:
      return "Forbidden";
    case 404:
      return "Page not found.";
    case 405:
      return "Method not allowed.";
    case 429:
      return "Too many requests.";
    case 500:
      return "Internal server error.";
    case 502:
      return "Bad gateway.";
    case 503:
      return "Servers are overloaded.";
    default:
      return "";
  }
}

namespace {

// The error's own text takes precedence over the reason table: 404 with "gone" reads "HTTP 404:
// gone", and without text "HTTP 404 Page not found."
std::string http_display(const std::string& text, std::uint16_t status) {
  if (!text.empty()) return fmt::format("HTTP {}: {}", status, text);
  return fmt::format("HTTP {} {}", status, http_reason(status));
}

}  // namespace

std::string NotifyError::display() const {
  return std::visit(
      overloaded{
          [](const error::InvalidUrl& e) { return fmt::format("invalid URL: {}", e.text); },
          [](const error::UnsupportedScheme& e) {
            return fmt::format("unsupported URL scheme: {}://", e.text);
          },
          [](const error::Config& e) { return fmt::format("{}: {}", e.service, e.message); },
          [](const error::InvalidMessage& e) { return fmt::format("invalid message: {}", e.text); },
          [](const error::TransportTransient& e) {
            return fmt::format("transport error: {}", e.text);
          },
          [](const error::TransportUnknown& e) {
            return fmt::format("transport error: {}", e.text);
          },
          [](const error::HttpStatus& e) { return http_display(e.text, e.status); },
          [](const error::HttpRetry& e) { return http_display(e.text, e.status); },
          [](const error::Service& e) { return fmt::format("service error: {}", e.text); },
          [](const error::Unsupported& e) { return fmt::format("unsupported: {}", e.text); },
          [](const error::Context& e) {
            // The recursion prints nested labels in order: "a" around "b" around an InvalidUrl of
            // "x" gives "a: b: invalid URL: x".
            return fmt::format("{}: {}", e.label, e.inner ? e.inner->display() : std::string());
          },
      },
      kind);
}

// The reference points at this error or at one owned by its Context chain, so it must not be kept
// longer than this error.
const NotifyError& NotifyError::root() const {
  const NotifyError* e = this;
  while (const auto* c = e->as<error::Context>()) {
    // A Context without an inner error ends the walk and is itself returned as the root.
    if (!c->inner) break;
    e = c->inner.get();
  }
  return *e;
}

NotifyError label_error(NotifyError error, std::string label) {
  // The inner error moves into shared const storage, so copies of the labelled error share it
  // instead of duplicating the chain.
  return {error::Context{std::move(label), std::make_shared<const NotifyError>(std::move(error))}};
}

std::string_view ErrorClass::text() const {
  switch (kind) {
    case Kind::RateLimited:
      return "rate_limited";
    case Kind::Transient:
      return "transient";
    case Kind::Auth:
      return "auth";
    case Kind::InvalidTarget:
      return "invalid_target";
    case Kind::Unknown:
      return "unknown";
  }
  // The switch covers all the enumerators; this return serves a value outside them.
  return "unknown";
}

ErrorClass classify_error(const NotifyError& error) {
  using K = ErrorClass::Kind;
  const NotifyError& e = error.root();
  return std::visit(overloaded{
                        [](const error::TransportTransient&) {
                          return ErrorClass{K::Transient, {}};
                        },
                        [](const error::TransportUnknown&) {
                          return ErrorClass{K::Unknown, {}};
                        },
                        [](const error::Service&) {
                          return ErrorClass{K::Unknown, {}};
                        },
                        [](const error::HttpStatus& s) {
                          const auto st = s.status;
                          // The single statuses have to be tested before the 4xx range, which
                          // would otherwise take them: 401 gives Auth, 408 Transient and 429
                          // RateLimited, while 404 reaches the range and gives InvalidTarget.
                          if (st == 401 || st == 403) return ErrorClass{K::Auth, {}};
                          if (st == 408 || (st >= 500 && st <= 599))
                            return ErrorClass{K::Transient, {}};
                          if (st == 429) return ErrorClass{K::RateLimited, {}};
                          if (st >= 400 && st <= 499) return ErrorClass{K::InvalidTarget, {}};
                          // Statuses outside 400 to 599, such as 302, end up here and are not
                          // retried.
                          return ErrorClass{K::Unknown, {}};
                        },
                        [](const error::HttpRetry& r) {
                          // The presence of a delay decides here, not the status: a delay is
                          // handed on with RateLimited, and without one the error is still
                          // retried, as Transient.
                          if (r.delay) return ErrorClass{K::RateLimited, r.delay};
                          return ErrorClass{K::Transient, {}};
                        },
                        [](const error::Context&) {
                          return ErrorClass{K::Unknown, {}};
                        },  // empty box
                        [](const auto&) {
                          // Takes InvalidUrl, UnsupportedScheme, Config, InvalidMessage and
                          // Unsupported, because an exact lambda is preferred over this generic
                          // one. A new variant alternative without a lambda of its own would also
                          // land here and not be retried.
                          return ErrorClass{K::InvalidTarget, {}};
                        },
                    },
                    e.kind);
}

}  // namespace tidewing
