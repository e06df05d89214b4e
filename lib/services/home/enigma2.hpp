// Enigma2: the notification body as an on-screen message of a satellite receiver, one GET of
// its web interface's message endpoint, whose JSON reply must confirm the message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails enigma2_details;

class Enigma2 : public NotifyService {
 public:
  std::string url;  // the message endpoint
  std::optional<std::string> user;
  std::optional<Secret> password;
  HeaderList headers;         // the "+" list
  std::int64_t timeout = 13;  // seconds on screen; -1 for no time-out

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Enigma2> parse_enigma2_url(const ParsedUrl& url);
// Success only for a 200 reply whose JSON object has a truthy "result".
PlanStep on_enigma2_reply(Result<HttpResponse> response);

}  // namespace tidewing::services
