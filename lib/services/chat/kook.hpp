// Kook: posts as a bot to channels and by direct message to users, with attachments uploaded
// to the platform's asset store and posted as image or file messages, or through the
// incoming webhook of one channel (text only).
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

extern const ServiceDetails kook_details;

inline constexpr std::string_view kKookHomePage = "https://www.kookapp.cn/";
inline constexpr std::string_view kKookApiBase = "https://www.kookapp.cn/api/v3";
// The host of the vendor's incoming-webhook addresses.
inline constexpr std::string_view kKookWebHost = "www.kookapp.cn";

enum class KookMode : std::uint8_t { Bot = 0, Webhook = 1 };

class Kook : public NotifyService {
 public:
  Secret token;
  KookMode mode = KookMode::Bot;
  std::vector<std::string> channels;
  std::vector<std::string> dm_users;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
};

Result<Kook> parse_kook_url(const ParsedUrl& url);
std::optional<std::string> parse_kook_native_url(std::string_view text);
// Headings become bold lines (outside code fences); only Markdown bodies are converted.
std::optional<std::string> kook_dialect_convert(std::string_view body, BodyFormat format);
// A reply judged: success, "unexpected Kook response" for a body that is no object, or the
// error the reply's `code` names.
Result<void> check_kook_reply(const Result<HttpResponse>& sent);

}  // namespace tidewing::services
