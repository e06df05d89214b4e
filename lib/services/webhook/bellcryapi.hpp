// Bellcry API: forwards a notification to another server of this system's own HTTP API (the
// notify endpoint of `tidewing serve`), as a form or as JSON, passing on the call-chain id
// and recursion count so that a chain of servers can detect loops.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails bellcryapi_details;

class BellcryApi : public NotifyService {
 public:
  std::string url;  // the full notify URL
  Secret token;
  bool json = false;
  bool v1 = false;
  std::vector<std::string> tags;  // sorted, once each
  HeaderList headers;             // the "+" list
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::optional<BodyFormat> format_override;  // the URL's `format`
  std::string uid;  // the call-chain id used when the delivery carries none

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

// A server's own notify URL ("http(s)://host[:port][/path]/notify/{token}") as a service
// URL of API version 1.
std::optional<std::string> parse_bellcryapi_native_url(std::string_view text);
Result<BellcryApi> parse_bellcryapi_url(const ParsedUrl& url);

}  // namespace tidewing::services
