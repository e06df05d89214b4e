// Logger: the notification as one info line under the log target tidewing::logger.
#pragma once

#include <memory>
#include <string>

#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails logger_details;

class Logger : public NotifyService {
 public:
  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Logger> parse_logger_url(const ParsedUrl& url);

}  // namespace tidewing::services
