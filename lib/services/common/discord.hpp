// What the services that post to Discord-style webhooks share (Discord, Fluxer, and the
// mention pattern for Notifiarr): mentions and the ping line, the escaping of ":name:"
// shortcodes, embed fields from Markdown sections, the layout of the posts of one message, and
// the delivery chain that sends them one after another while honouring the rate-limit headers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/regex.hpp"
#include "core/attachment.hpp"
#include "core/notify_type.hpp"
#include "core/plan.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing {
struct Asset;
struct MarkdownSection;
struct PreparedMessage;
}  // namespace tidewing

namespace tidewing::services {

struct DiscordMention {
  std::string id;     // digits; empty for a named mention
  bool role = false;  // "&" before the digits
  std::string value;  // the name of a named mention (everyone, here ...)
  bool operator==(const DiscordMention&) const = default;
};

std::vector<DiscordMention> iter_discord_mentions(std::string_view text);
// {"allow_mentions": {"parse", "roles", "users"}, "content": ping line}, or {} without any.
nlohmann::json build_discord_mentions(std::span<const std::string> texts);
// The `ping` option: decoded, split at white space, ",", ";", "[" and "]", sorted, unique.
std::vector<std::string> discord_ping_list(const ServiceDetails& details, const ParsedUrl& url);
std::string escape_discord_shortcodes(std::string_view text);
// One "name"/"value" field object per section, in order.
std::vector<nlohmann::json> build_discord_fields(std::span<const MarkdownSection> sections);

// The options every Discord-style webhook kind reads the same way.
struct DiscordStyleOptions {
  bool tts = false;
  bool avatar = true;
  bool footer = false;
  bool footer_logo = true;
  bool include_image = false;
  bool fields = true;
  std::optional<std::string> avatar_url;
  std::optional<std::string> href;  // `href`, or its alias `url`; empty counts as unset
  bool href_given = false;          // either key present, even empty
  std::vector<std::string> ping;
};
DiscordStyleOptions read_discord_style_options(const ServiceDetails& details, const ParsedUrl& url);
// tts, avatar, footer, footer_logo, include_image, fields, avatar_url and href, in that order.
DebugStruct& discord_style_debug_fields(DebugStruct& out, const DiscordStyleOptions& options);
// ["a", "b"]
std::string debug_text_list(std::span<const std::string> items);
// "{schema}://{id}/{token}/{params}" from a match of `pattern` (groups "id", "token" and the
// optional "params") against a vendor's webhook URL; none without a match.
std::optional<std::string> discord_style_native_url(const Regex& pattern, std::string_view schema,
                                                    std::string_view text);
// None for an empty text.
std::optional<std::string> non_empty_text(std::optional<std::string> text);
// "tts", "wait" (not tts), "avatar_url" (the option, else the type's 256x256 image) and
// "username" of the base payload.
nlohmann::json discord_base_payload(const DiscordStyleOptions& options,
                                    const std::optional<std::string>& user, NotifyType type,
                                    const Asset& asset);

// The embed and mention options of the posts of one message.
struct DiscordLayout {
  bool embed = false;
  bool title_always = true;  // the embed carries "title" even when it is empty
  bool fields = false;
  bool footer = false;
  bool footer_logo = false;
  bool include_image = false;
  std::optional<std::string> href;
  std::vector<std::string> ping;
};

// The text posts of one message, built on `base` (a JSON object), and the payload the
// attachment posts start from ("tts" false, "wait" as given, no "embeds" or "allow_mentions").
struct DiscordPosts {
  std::vector<nlohmann::json> text_posts;
  std::shared_ptr<nlohmann::json> attachment_payload;
};
DiscordLayout discord_layout(const DiscordStyleOptions& options, bool embed, bool title_always);
DiscordPosts build_discord_posts(const DiscordLayout& layout, nlohmann::json base,
                                 const PreparedMessage& message, const Asset& asset,
                                 bool attachment_wait);

struct DiscordPost {
  std::optional<std::vector<Attachment>> files;  // none: a JSON post
  std::shared_ptr<const nlohmann::json> payload;
};

struct DiscordWebhook {
  std::string url;
  std::string user_agent;
  std::optional<std::string> thread;
  EnvHandle environment;
};

struct DiscordRateState {
  double remaining = 1.0;
  double reset = 0.0;  // seconds since the Unix epoch
};

// The front post of `queue` as a request, after the pause the rate state asks for; done when
// the queue is empty. `resent` is the text of the 429 answer when this is a resend.
PlanStep build_discord_request(std::shared_ptr<const DiscordWebhook> webhook,
                               std::vector<DiscordPost> queue, unsigned budget,
                               DiscordRateState rate, std::string resent = {});

// The request of one post (JSON, or multipart with "payload_json" and "files[n]").
OutgoingRequest discord_post_request(OutgoingRequest request, const DiscordPost& post,
                                     const Env& env);

}  // namespace tidewing::services
