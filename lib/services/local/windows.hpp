// Windows Notification: accepts its URLs but cannot deliver on this system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails windows_details;

class Windows : public NotifyService {
 public:
  std::int64_t duration = 12;
  bool include_image = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Windows> parse_windows_url(const ParsedUrl& url);

}  // namespace tidewing::services
