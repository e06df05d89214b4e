// Mastodon: a status per notification (more when its media need several), with mentions of the
// target users, the target hashtags, direct messages, and uploads of images, video and audio;
// every request follows the instance's rate-limit headers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/registry.hpp"
#include "services/common/ratelimit.hpp"
#include "services/social/social.hpp"

namespace tidewing::services {

extern const ServiceDetails mastodon_details;

struct MastodonConfig {
  std::string api_url;
  Secret token;
  std::string visibility;  // default, direct, private, unlisted or public
  bool batch = true;
  bool sensitive = false;
  std::optional<std::string> spoiler, key, language;
  std::vector<std::string> targets;   // "@user" or "@user@host"
  std::vector<std::string> hashtags;  // "#tag" as written
  std::vector<std::string> ping;      // "@user" or "#tag" items
  RateLimitHandle rate;

  std::optional<std::string> whoami() const { return whoami_.get(); }
  void set_whoami(std::string name) { whoami_.set(std::move(name)); }

 private:
  LearnedValue<std::string> whoami_;
};

class Mastodon : public NotifyService {
 public:
  std::shared_ptr<MastodonConfig> config = std::make_shared<MastodonConfig>();

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
};

Result<Mastodon> parse_mastodon_url(const ParsedUrl& url);

// The mentions ("@user" or "@user@host") and the valid hashtags of a text, in order.
std::vector<std::string> mastodon_mentions(std::string_view text);
std::vector<std::string> mastodon_hashtags(std::string_view text);
bool mastodon_valid_hashtag(std::string_view text);

// The status text: mentions in front, the tag suffix of configured and (in Markdown) found
// items at the end.
std::string mastodon_status_text(const MastodonConfig& config, std::string_view body,
                                 BodyFormat format, const std::vector<std::string>& mentions);

}  // namespace tidewing::services
