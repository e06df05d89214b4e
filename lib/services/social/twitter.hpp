// Twitter (X): tweets or direct messages through API v2 with OAuth 1.0a user credentials.
// Images are uploaded first; account names are resolved to ids and remembered in the service
// object, which every pending step of every delivery shares.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/registry.hpp"
#include "services/social/social.hpp"

namespace tidewing::services {

extern const ServiceDetails twitter_details;

inline constexpr std::string_view kTwitterApiBase = "https://api.twitter.com";
inline constexpr std::string_view kTwitterUploadBase = "https://upload.twitter.com";

enum class TwitterMode : std::uint8_t { Dm = 0, Tweet = 1 };

// An account name and its numeric id.
using TwitterUser = std::pair<std::string, std::string>;

// (name, id) pairs, one per name, in the order names were first seen.
class TwitterUserList {
 public:
  // Replaces the id of the entry with that name, or appends the pair.
  void merge(TwitterUser user);
  const std::vector<TwitterUser>& items() const { return items_; }

 private:
  std::vector<TwitterUser> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct Twitter {
  Secret ckey, csecret, akey, asecret;
  std::optional<std::vector<std::string>> targets;  // none: targets given, none valid
  TwitterMode mode = TwitterMode::Dm;
  bool batch = true;
  bool cache = true;

  // Each guarded by its own lock, held only for one read or update, never across a request.
  struct RateState {
    std::int64_t remaining = 1;
    double reset = 0;  // Unix seconds
  };
  RateState rate() const;
  void set_rate(std::int64_t remaining, std::optional<double> reset);
  std::optional<TwitterUser> whoami() const { return whoami_.get(); }
  void set_whoami(TwitterUser user) { whoami_.set(std::move(user)); }
  std::vector<TwitterUser> users() const;
  // Per pair: replaces the id of the entry with that name, or appends the pair.
  void remember_users(const std::vector<TwitterUser>& pairs);

 private:
  mutable std::mutex rate_mutex_, users_mutex_;
  RateState rate_;
  LearnedValue<TwitterUser> whoami_;
  TwitterUserList users_;
};

class TwitterService : public NotifyService {
 public:
  explicit TwitterService(std::shared_ptr<Twitter> twitter) : twitter(std::move(twitter)) {}
  std::shared_ptr<Twitter> twitter;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
};

Result<TwitterService> parse_twitter_url(const ParsedUrl& url);

}  // namespace tidewing::services
