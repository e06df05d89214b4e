// Signal API: a self-hosted Signal REST bridge; one /v2/send request per recipient or per
// batch of ten, with the text, attachments in base64 and the sending number.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails signalapi_details;

class SignalApi : public NotifyService {
 public:
  std::string url;  // ".../v2/send"
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string source;                // "+" and digits
  std::vector<std::string> targets;  // "+digits" or "group.{id}"
  bool batch = false;
  bool status = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<std::string> dialect_convert(std::string_view body,
                                             BodyFormat format) const override;
};

Result<SignalApi> parse_signalapi_url(const ParsedUrl& url);

}  // namespace tidewing::services
