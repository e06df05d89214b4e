// MSG91: one request through a pre-approved MSG91 flow template for all targets, with the
// template's variables per recipient (the URL's ":" pairs add, rename or remove them).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails msg91_details;

inline constexpr std::string_view kMsg91ApiBase = "https://control.msg91.com";

class Msg91 : public NotifyService {
 public:
  Secret template_id;
  Secret authkey;
  bool short_url = false;
  std::vector<std::string> targets;  // digits
  HeaderList mapping;                // keys unique, in order of first appearance

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Msg91> parse_msg91_url(const ParsedUrl& url);

}  // namespace tidewing::services
