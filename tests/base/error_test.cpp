#include "base/error.hpp"

#include <gtest/gtest.h>

namespace error_test {

using namespace std::chrono_literals;
using tidewing::ErrorClass;
using tidewing::label_error;
using tidewing::NotifyError;

namespace {

struct DisplayCase {
  NotifyError error;
  std::string shown;
  ErrorClass::Kind klass;
};

TEST(NotifyError, DisplayAndClass) {
  using K = ErrorClass::Kind;
  const std::vector<DisplayCase> cases = {
      {NotifyError::invalid_url("x"), "invalid URL: x", K::InvalidTarget},
      {NotifyError::unsupported_scheme("foo"), "unsupported URL scheme: foo://", K::InvalidTarget},
      {NotifyError::config("Clickatell", "an invalid Clickatell API Token was specified"),
       "Clickatell: an invalid Clickatell API Token was specified", K::InvalidTarget},
      {NotifyError::invalid_message("empty"), "invalid message: empty", K::InvalidTarget},
      {NotifyError::transient("boom"), "transport error: boom", K::Transient},
      {NotifyError::transport_unknown("boom"), "transport error: boom", K::Unknown},
      {NotifyError::http_status(404), "HTTP 404 Page not found.", K::InvalidTarget},
      {NotifyError::http_status(404, "not here"), "HTTP 404: not here", K::InvalidTarget},
      {NotifyError::http_status(418), "HTTP 418 ", K::InvalidTarget},
      {NotifyError::http_status(400), "HTTP 400 Bad Request - Unsupported Parameters.",
       K::InvalidTarget},
      {NotifyError::http_status(401), "HTTP 401 Verification Failed.", K::Auth},
      {NotifyError::http_status(403), "HTTP 403 Forbidden", K::Auth},
      {NotifyError::http_status(405), "HTTP 405 Method not allowed.", K::InvalidTarget},
      {NotifyError::http_status(408), "HTTP 408 ", K::Transient},
      {NotifyError::http_status(429), "HTTP 429 Too many requests.", K::RateLimited},
      {NotifyError::http_status(500), "HTTP 500 Internal server error.", K::Transient},
      {NotifyError::http_status(502), "HTTP 502 Bad gateway.", K::Transient},
      {NotifyError::http_status(503), "HTTP 503 Servers are overloaded.", K::Transient},
      {NotifyError::http_status(302), "HTTP 302 ", K::Unknown},
      {NotifyError::http_retry(429, 30s), "HTTP 429 Too many requests.", K::RateLimited},
      {NotifyError::http_retry(503, std::nullopt, "slow down"), "HTTP 503: slow down",
       K::Transient},
      {NotifyError::service("x"), "service error: x", K::Unknown},
      {NotifyError::unsupported("os call"), "unsupported: os call", K::InvalidTarget},
      {label_error(NotifyError::transient("boom"), "ops"), "ops: transport error: boom",
       K::Transient},
      {label_error(label_error(NotifyError::service("x"), "a"), "b"), "b: a: service error: x",
       K::Unknown},
      {label_error(NotifyError::http_status(401), "to bob"),
       "to bob: HTTP 401 Verification Failed.", K::Auth},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.shown);
    EXPECT_EQ(fmt::format("{}", c.error), c.shown);
    EXPECT_EQ(tidewing::classify_error(c.error).kind, c.klass) << c.shown;
  }
}

// The text of an HTTP error is a peer's and is kept as one cut line; a service error quotes a
// peer within a longer text of its own; the other classes keep their texts as given.
TEST(NotifyError, PeerTextsAreOneBoundedLine) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::string hostile = "one\nERROR - two\x1b[2J";
  const std::string shown = "one ERROR - two" + fffd + "[2J";
  EXPECT_EQ(NotifyError::http_status(500, hostile).display(), "HTTP 500: " + shown);
  EXPECT_EQ(NotifyError::http_retry(429, 1s, hostile).display(), "HTTP 429: " + shown);
  EXPECT_EQ(NotifyError::service(hostile).display(), "service error: " + shown);
  EXPECT_EQ(NotifyError::http_status(500, std::string(201, 'x')).display(),
            "HTTP 500: " + std::string(200, 'x') + "...");
  const std::string long_service = std::string(1000, 's');
  EXPECT_EQ(NotifyError::service(long_service).display(), "service error: " + long_service);
  EXPECT_EQ(NotifyError::service(long_service + "t").display(),
            "service error: " + long_service + "...");
  EXPECT_EQ(NotifyError::transient("a\nb").display(), "transport error: a\nb");
}

TEST(NotifyError, RateLimitedDelayIsKeptButNeverShown) {
  const auto e = NotifyError::http_retry(429, 30s);
  const ErrorClass c = tidewing::classify_error(label_error(e, "x"));
  EXPECT_EQ(c.kind, ErrorClass::Kind::RateLimited);
  EXPECT_EQ(c.delay, std::optional<tidewing::Duration>(30s));
  EXPECT_EQ(c.text(), "rate_limited");
  EXPECT_TRUE(c.retried());
  EXPECT_FALSE((ErrorClass{ErrorClass::Kind::Auth, {}}.retried()));
}

TEST(NotifyError, CopiesShareNothingMutable) {
  NotifyError a = label_error(NotifyError::service("x"), "a");
  NotifyError b = a;
  a = NotifyError::invalid_url("y");
  EXPECT_EQ(b.display(), "a: service error: x");
  EXPECT_EQ(b.root().display(), "service error: x");
}

}  // namespace

}  // namespace error_test
