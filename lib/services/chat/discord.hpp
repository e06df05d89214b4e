// Discord: posts to a channel webhook as a plain message or an embed, with mentions, threads,
// text-to-speech, flags, batched attachments and a JSON template of the whole message.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/chat.hpp"
#include "services/common/discord.hpp"

namespace tidewing::services {

extern const ServiceDetails discord_details;

// The webhook base of the vendor's API and its two host names.
inline constexpr std::string_view kDiscordWebhookBase = "https://discord.com/api/webhooks";
inline constexpr std::string_view kDiscordHomePage = "https://discord.com/";

// Attachments of one post with batching on: at most this many, and this many bytes together.
inline constexpr std::size_t kDiscordBatchFiles = 10;
inline constexpr std::uint64_t kDiscordBatchBytes = 26'214'400;

struct DiscordTemplate {
  bool remote = false;
  std::string path;  // a File template's path
};

class Discord : public NotifyService {
 public:
  std::string notify_url = std::string(kDiscordWebhookBase);
  Secret webhook_id;
  Secret webhook_token;
  std::optional<std::string> user;
  DiscordStyleOptions options;
  std::optional<std::string> thread;
  std::optional<std::int64_t> flags;
  std::optional<DiscordTemplate> template_file;
  TemplateTokens tokens;
  bool batch = true;
  bool use_embeds = false;
  bool escape_emojis = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
  std::vector<FileOp> local_resources(const SendContext& context) const override;
};

Result<Discord> parse_discord_url(const ParsedUrl& url);
std::optional<std::string> parse_discord_native_url(std::string_view text);

// The attachment groups of one message: indexes into `sizes`, in order.
std::vector<std::vector<std::size_t>> discord_attachment_groups(
    std::span<const std::uint64_t> sizes, bool batch);
// The filled File template as a JSON object, or the service error naming what is wrong.
Result<nlohmann::json> fill_discord_template(const Discord& discord, const PreparedMessage& message,
                                             const SendContext& context);

}  // namespace tidewing::services
