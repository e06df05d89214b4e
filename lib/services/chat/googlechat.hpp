// Google Chat: one JSON message to a space's incoming webhook, optionally into a thread, with
// the body rendered from Markdown into Google Chat's own markup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails googlechat_details;

inline constexpr std::string_view kGoogleChatHomePage = "https://chat.google.com/";
inline constexpr std::string_view kGoogleChatApiBase = "https://chat.googleapis.com";

class GoogleChat : public NotifyService {
 public:
  Secret workspace;
  Secret key;
  Secret token;
  std::optional<Secret> thread_key;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
};

Result<GoogleChat> parse_googlechat_url(const ParsedUrl& url);
std::optional<std::string> parse_googlechat_native_url(std::string_view text);

}  // namespace tidewing::services
