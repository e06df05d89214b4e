// Dapnet: paging calls through the Dapnet amateur-radio paging network to call signs, through
// the transmitter groups named in the URL; one call sign per call, or up to 50 in batch mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails dapnet_details;

// The network's API speaks plain HTTP on port 8080.
inline constexpr std::string_view kDapnetApiBase = "http://www.hampager.de:8080";

class Dapnet : public NotifyService {
 public:
  std::string user;
  Secret password;
  bool emergency = false;
  std::vector<std::string> txgroups;  // sorted, unique
  bool batch = false;
  std::vector<std::string> targets;  // call signs, upper case, without SSID

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

// The pieces of a text cut at blanks, line breaks, ",", ";", "[" and "]", sorted and unique.
std::vector<std::string> split_target_set(std::string_view text);

Result<Dapnet> parse_dapnet_url(const ParsedUrl& url);

}  // namespace tidewing::services
