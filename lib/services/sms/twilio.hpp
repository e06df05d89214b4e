// Twilio: an SMS, a WhatsApp message or a spoken call (TwiML of <Say> elements) per target,
// through the Twilio REST API with Basic authorisation (account SID or API key).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails twilio_details;

// The Twilio REST API.
inline constexpr std::string_view kTwilioApiBase = "https://api.twilio.com";

class Twilio : public NotifyService {
 public:
  enum class Method : std::uint8_t { Sms, Call };
  enum class Mode : std::uint8_t { Text, WhatsApp };

  Secret account_sid;
  Secret auth_token;
  std::optional<Secret> apikey;
  Method method = Method::Sms;
  Mode default_mode = Mode::Text;
  std::string source;                                 // "+" and digits, or a short code
  std::vector<std::pair<Mode, std::string>> targets;  // "+" and digits

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
};

// (prefix, number) of a target or sender written as "[prefix:]number"; none when it is blank.
std::optional<std::pair<std::optional<std::string>, std::string>> split_channel_prefix(
    std::string_view text);
// A prefix whose first letter is "w" (whatsapp, WA, w) selects WhatsApp.
bool is_whatsapp_prefix(const std::optional<std::string>& prefix);
// "<Response>" with one <Say> per non-empty text (only &, < and > escaped), "</Response>".
std::string twiml_says(std::span<const std::string_view> texts);

Result<Twilio> parse_twilio_url(const ParsedUrl& url);
MessageLimits twilio_limits_override(const Twilio& twilio);

}  // namespace tidewing::services
