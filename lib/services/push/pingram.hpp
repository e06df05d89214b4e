// Pingram: one request per recipient (a user id, an SMS number and an e-mail address grouped
// together), as a stored template with parameters or as a message per delivery channel.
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
#include "core/url.hpp"

namespace tidewing::services {

extern const ServiceDetails pingram_details;

inline constexpr std::string_view kPingramUsBase = "https://api.pingram.io";
inline constexpr std::string_view kPingramCaBase = "https://api.ca.pingram.io";
inline constexpr std::string_view kPingramEuBase = "https://api.eu.pingram.io";

enum class PingramMode : unsigned char { Template = 0, Message = 1 };

struct PingramRecipient {
  std::optional<std::string> id, number, email;
  bool empty() const { return !id && !number && !email; }
};

class Pingram : public NotifyService {
 public:
  Secret apikey;
  std::optional<std::string> message_type;
  PingramMode mode = PingramMode::Message;
  std::string_view base = kPingramUsBase;
  std::vector<std::string> channels;
  std::vector<PingramRecipient> targets;
  std::optional<std::pair<std::string, std::string>> from;  // address as written, display name
  std::vector<std::string> cc, bcc;
  QueryPairs tokens;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Pingram> parse_pingram_url(const ParsedUrl& url);

}  // namespace tidewing::services
