// Reddit: one submission per subreddit through the OAuth API, signed in with the password grant
// of a "script" application; the access token is kept in the target's store until it expires
// and the requests follow the shared rate-limit state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "core/registry.hpp"
#include "services/common/ratelimit.hpp"

namespace tidewing::services {

extern const ServiceDetails reddit_details;

inline constexpr std::string_view kRedditWebBase = "https://www.reddit.com";
inline constexpr std::string_view kRedditOauthBase = "https://oauth.reddit.com";

struct RedditCreds {
  std::string user;
  Secret password, client_id, client_secret;
  RateLimitHandle rate;
};

class Reddit : public NotifyService {
 public:
  std::shared_ptr<const RedditCreds> creds;
  std::vector<std::string> subreddits;
  std::string kind;  // auto, self or link
  bool nsfw = false, resubmit = false, spoiler = false;
  std::optional<std::string> flair_id, flair_text;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
};

Result<Reddit> parse_reddit_url(const ParsedUrl& url);

}  // namespace tidewing::services
