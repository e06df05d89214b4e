// Remote Syslog: a short record "<{priority}>- [{pid} ]{message}" as one UDP datagram to a
// syslog server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails rsyslog_details;

class RSyslog : public NotifyService {
 public:
  std::string host;
  std::uint16_t port = 514;
  std::uint32_t facility = 8;
  bool log_pid = true;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<RSyslog> parse_rsyslog_url(const ParsedUrl& url);

}  // namespace tidewing::services
