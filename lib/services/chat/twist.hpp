// Twist: posts one thread per channel, acting as a user: logs in with the account's e-mail
// address and password, finds channel ids from names through the account's workspace and
// channel lists, renews a rejected session once, and logs out when the run ends. The session
// and the resolved channels live in one state shared by every step of the run.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails twist_details;

inline constexpr std::string_view kTwistHomePage = "https://twist.com/";
inline constexpr std::string_view kTwistApiBase = "https://api.twist.com/api/v3/";

// The run's session and channel state; every access holds `mutex` briefly, never across a
// request or a continuation.
struct TwistState {
  std::mutex mutex;
  nlohmann::json token;              // null, the session token, or false after a failed login
  nlohmann::json default_workspace;  // the login reply's
  std::map<std::string, nlohmann::json, std::less<>> workspaces;  // lower-case name -> id
  // JSON text of a workspace id -> (lower-case channel name -> id)
  std::map<std::string, std::map<std::string, nlohmann::json, std::less<>>, std::less<>>
      channel_cache;
  std::vector<std::string> channels;  // names still to resolve, ascending; taken from the end
  std::set<std::string> channel_ids;  // "workspace:channel" or a channel id alone
  bool failed = false;
  bool aborted = false;
  bool logging_out = false;
};

class Twist : public NotifyService {
 public:
  std::string email;
  Secret password;
  std::shared_ptr<TwistState> state = std::make_shared<TwistState>();

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<PlanStep> teardown_request(const SendContext& context) const override;
};

Result<Twist> parse_twist_url(const ParsedUrl& url);

}  // namespace tidewing::services
