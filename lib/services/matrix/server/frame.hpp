// The frame of the Matrix client chain. Every client-API call is described by a
// MatrixRequestSpec, planned into an ordinary request and answered through one handler,
// on_matrix_response, which turns the answer into a MatrixResponse (with the HTTP 429 policy:
// one resend after the asked-for wait) and calls the call's continuation with the session.
// The session travels by value from step to step; nothing of a send lives outside it.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/plan.hpp"
#include "core/runner.hpp"
#include "services/matrix/e2ee/olm.hpp"
#include "services/matrix/mod.hpp"

namespace tidewing::services::matrix {

inline constexpr std::string_view kServerLog = "tidewing::services::matrix::server";

// How many one-shot continuations were made, called, dropped uncalled, or called when they
// were no longer armed. Counted in debug builds only (all zero otherwise).
struct OneShotCounts {
  std::uint64_t made = 0;
  std::uint64_t called = 0;
  std::uint64_t dropped = 0;
  std::uint64_t misfired = 0;
};
OneShotCounts one_shot_counts();

namespace detail {
#ifndef NDEBUG
inline constexpr bool kCountOneShots = true;
#else
inline constexpr bool kCountOneShots = false;
#endif
void count_one_shot(int what);  // 0 made, 1 called, 2 dropped, 3 misfired
}  // namespace detail

// A boxed closure that is called exactly once. Debug builds count every one made, called and
// dropped without a call, so that tests can tell a path that forgets or repeats a call.
template <class Signature>
class OneShot;

template <class R, class... Args>
class OneShot<R(Args...)> {
 public:
  OneShot() = default;
  template <class F>
  requires(!std::same_as<std::decay_t<F>, OneShot> && std::invocable<F&, Args...>)
      OneShot(F f)  // NOLINT: implicit from any callable
      : fn_(std::move(f)), armed_(true) {
    if constexpr (detail::kCountOneShots) detail::count_one_shot(0);
  }
  OneShot(OneShot&& other) noexcept
      : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
  OneShot& operator=(OneShot&& other) noexcept {
    if (this != &other) {
      release();
      fn_ = std::move(other.fn_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { release(); }

  explicit operator bool() const { return armed_; }

  // A second call (a fault of the caller) is counted and does nothing.
  R operator()(Args... args) {
    if (!armed_ || !fn_) {
      if constexpr (detail::kCountOneShots) detail::count_one_shot(3);
      return R{};
    }
    if constexpr (detail::kCountOneShots) detail::count_one_shot(1);
    armed_ = false;
    auto fn = std::move(fn_);
    return fn(std::forward<Args>(args)...);
  }

 private:
  void release() {
    if (armed_) {
      if constexpr (detail::kCountOneShots) detail::count_one_shot(2);
    }
    armed_ = false;
  }

  std::move_only_function<R(Args...)> fn_;
  bool armed_ = false;
};

// A room target still to be handled: its text and the JSON value naming the room.
struct RoomTarget {
  std::string text;
  nlohmann::json room;
};

// One finished target: delivered (no error) or failed.
struct TargetOutcome {
  std::string target;
  std::optional<NotifyError> error;
};

using TransactionId = std::variant<std::uint64_t, std::string>;

struct MatrixSession {
  std::deque<RoomTarget> targets;
  std::vector<TargetOutcome> outcomes;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> home_server;
  TransactionId transaction_id = std::uint64_t{0};
  std::optional<std::vector<nlohmann::json>> media_events;
  std::optional<NotifyError> e2ee_failure;
  bool e2ee_ready = false;
  // The device's Olm account, once loaded or made by the encrypted send.
  std::optional<e2ee::OlmAccount> account;
  std::optional<Duration> pending_retry_after;
  ConfigHandle settings;
  const SendContext* context = nullptr;
  // The piece being sent; null outside a send (the logout).
  const PreparedMessage* message = nullptr;
  StoreHandle store;
  EnvHandle env;
  DeliveryMemoryHandle delivered;

  // The state store, as the chain uses it; writes expire after 20 days.
  std::optional<nlohmann::json> read(std::string_view key) const;
  void write(std::string_view key, nlohmann::json value,
             std::int64_t ttl_seconds = kMatrixStoreTtlSeconds);
  // A write without expiry.
  void write_forever(std::string_view key, nlohmann::json value);
  void remove(const std::vector<std::string>& keys);
};

struct ClientPath {
  std::string path;  // starts with "/"
};
struct MediaUpload {};
struct AbsoluteUrl {
  std::string url;
};
struct RawBody {
  SharedBytes bytes;
  std::string content_type;
};

using SpecTarget = std::variant<ClientPath, MediaUpload, AbsoluteUrl>;
using SpecBody = std::variant<std::monostate, nlohmann::json, RawBody>;

struct MatrixRequestSpec {
  std::optional<std::uint64_t> response_limit;
  SpecTarget target = ClientPath{"/"};
  SpecBody body;
  HeaderList query;
  std::optional<Duration> timeout;
  // Time-outs of the call's own for connecting and for reading, each in place of `timeout`.
  std::optional<Duration> connect_timeout;
  std::optional<Duration> read_timeout;
  // The HTTP client's limit on the answer's body, in place of its default.
  std::optional<std::uint64_t> body_limit;
  std::optional<Duration> retry_window;
  std::vector<std::uint16_t> accepted_statuses;
  bool auth = true;
  bool no_redirects = false;
  // The body's Content-Type right after the User-Agent, ahead of Accept and Authorization.
  bool content_type_first = false;
  HttpMethod method = HttpMethod::Get;
};

// The response limit of the sign-in and verification calls.
inline constexpr std::uint64_t kMatrixSmallResponseLimit = 1'048'576;

struct MatrixResponse {
  std::optional<NotifyError> error;  // only when no answer came back
  nlohmann::json body = nlohmann::json::object();
  std::uint16_t status = 500;
  bool ok = false;
};

using MatrixContinuation = OneShot<PlanStep(MatrixSession, MatrixResponse)>;
// Resumes a call that waited for server discovery: true when the base URL is settled.
using PendingCall = OneShot<PlanStep(MatrixSession, bool)>;

MatrixRequestSpec matrix_get(std::string path);
MatrixRequestSpec matrix_post_json(std::string path, nlohmann::json body);
MatrixRequestSpec with_query_pair(MatrixRequestSpec spec, std::string name, std::string value);

// "http(s)://host[:port]" of the settings.
std::string matrix_base_url(const Config& config);
std::string matrix_base_url(const MatrixSession& session);

// The one way a step makes a client-API call.
PlanStep matrix_request(MatrixSession session, MatrixRequestSpec spec, MatrixContinuation next);
// A call boxed to wait for server discovery.
PendingCall matrix_pending_call(MatrixRequestSpec spec, MatrixContinuation next);
PlanStep matrix_api_request(MatrixRequestSpec spec, MatrixContinuation next, MatrixSession session,
                            std::optional<std::string> base_url);
PlanStep plan_matrix_request(MatrixSession session, MatrixRequestSpec spec, std::string url,
                             MatrixContinuation next);

// What travels with one send to its response handler.
struct MatrixCallState {
  MatrixSession session;
  std::string url;
  std::optional<MonoTime> deadline;
  nlohmann::json previous_json = nlohmann::json::object();
  MatrixContinuation next;
  std::shared_ptr<const MatrixRequestSpec> spec;
  std::uint32_t sends_left = 0;
  std::uint16_t previous_status = 500;
};

PlanStep build_matrix_request(MatrixCallState state);
PlanStep on_matrix_response(MatrixCallState state, Result<HttpResponse> sent);
PlanStep resend_after_throttle(MatrixCallState state);

// The 300 s cap of one throttle wait.
inline constexpr Duration kMatrixMaxThrottleWait = std::chrono::seconds(300);

std::optional<Duration> parse_retry_after(const nlohmann::json& body);
NotifyError with_retry_after(NotifyError error, Duration delay);

// A failed call as an error: the transport error when no answer came, else the HTTP status
// error of the answer with `context` as its text.
NotifyError failure_with_context(const MatrixResponse& response, std::string_view context);

// The delivered-key of a target. The delivery memory is shared by every piece of a delivery,
// so the key names the piece too: a split message reaches every target with every piece.
std::string delivered_key(const MatrixSession& session, std::string_view target);
void push_target_outcome(MatrixSession& session, std::string target, NotifyError error);
void push_target_delivered(MatrixSession& session, std::string target);
bool target_already_delivered(MatrixSession& session, const std::string& target);
std::vector<PlanStep> outcomes_to_steps(std::vector<TargetOutcome> outcomes);

std::optional<std::string> json_string_field(const nlohmann::json& value, std::string_view key);
std::optional<std::string> server_name_of(std::string_view id);

// Target-text readers: (local part or name, optional server).
using IdParts = std::pair<std::string, std::optional<std::string>>;
std::optional<IdParts> parse_user_id(std::string_view text);
std::optional<IdParts> parse_room_id(std::string_view text);
std::optional<IdParts> parse_room_alias(std::string_view text);

bool is_https_base_url(std::string_view text);

// The logout after a send (none when the login is the URL's own token, the store keeps a file,
// or there is no token).
std::optional<PlanStep> matrix_teardown_request(const Matrix& service, const SendContext& context);

}  // namespace tidewing::services::matrix
