// Mattermost: incoming webhooks of a self-hosted server, or its REST API with a bot's access
// token: channel names resolved to ids (kept 20 days in the target's store), attachments
// uploaded one by one, then one post per channel that refers to them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails mattermost_details;

inline constexpr std::string_view kMattermostHomePage = "https://mattermost.com/";

enum class MattermostMode : std::uint8_t { Webhook = 0, Bot = 1 };

struct MattermostTarget {
  enum class Kind : std::uint8_t { Name, Id };
  Kind kind = Kind::Name;
  std::string value;  // a channel name without "#", or a channel id
  bool operator==(const MattermostTarget&) const = default;
};

class Mattermost : public NotifyService {
 public:
  std::string base;
  Secret token;
  std::vector<MattermostTarget> targets;
  std::vector<std::string> id;  // schema, mode, token, host, port, path, team
  std::optional<std::string> user;
  std::optional<std::string> icon_url;
  MattermostMode mode = MattermostMode::Webhook;
  bool include_image = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
};

Result<Mattermost> parse_mattermost_url(const ParsedUrl& url);
// A vendor webhook address (https://mattermost.example.com/hooks/KEY) as an mmost(s):// URL.
std::optional<std::string> parse_mattermost_native_url(std::string_view text);

// The store key of a channel name's id.
std::string mattermost_cache_key(std::string_view channel);

}  // namespace tidewing::services
