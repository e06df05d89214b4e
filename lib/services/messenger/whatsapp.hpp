// WhatsApp: the WhatsApp Cloud API, one text or template message per recipient (a phone
// number or a group id).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails whatsapp_details;

inline constexpr std::string_view kWhatsAppApiBase = "https://graph.facebook.com";
inline constexpr std::string_view kWhatsAppApiVersion = "v26.0";

// One body parameter of a template message: a literal, the body, or the type's name.
struct WhatsAppText {
  std::string text;
};
struct WhatsAppBody {};
struct WhatsAppType {};
using WhatsAppComponent = std::variant<WhatsAppText, WhatsAppBody, WhatsAppType>;

class WhatsApp : public NotifyService {
 public:
  Secret token;
  std::string from_phone_id;
  std::vector<std::string> targets;  // "+digits" or "#group id"
  std::vector<WhatsAppComponent> components;
  std::optional<std::string> template_name;
  std::string language = "en_US";

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<WhatsApp> parse_whatsapp_url(const ParsedUrl& url);
PlanStep on_whatsapp_response(Result<HttpResponse> result);

}  // namespace tidewing::services
