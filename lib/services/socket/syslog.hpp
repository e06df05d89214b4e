// Syslog: one BSD-style record with a timestamp and the application name to the local syslog
// socket "/dev/log", optionally echoed on standard error. The facility table and the
// severities are shared with Remote Syslog (rsyslog.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notify_type.hpp"
#include "core/registry.hpp"
#include "core/time.hpp"

namespace tidewing::services {

extern const ServiceDetails syslog_details;

// The 18 facility names, in lookup order.
inline constexpr std::string_view kSyslogFacilityNames[] = {
    "kern", "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",   "uucp",
    "cron", "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};

// The facility code (already shifted) of a name, its exact entry first, then the first
// entry it begins; absent or empty gives user (8). The error text on no match.
std::expected<std::uint32_t, std::string> parse_syslog_facility(std::optional<std::string> text);
// The severity of a notification type.
std::uint32_t syslog_severity(NotifyType type);
// "{title}: {body}", or the body alone without a title.
std::string syslog_message(std::string_view title, std::string_view body);
// The facility from the collected items (the last one) and a `facility` query value,
// as the configuration error of `details`.
Result<std::uint32_t> syslog_facility_of(const ServiceDetails& details, const ParsedUrl& url,
                                         std::vector<std::string> items);

class Syslog : public NotifyService {
 public:
  std::uint32_t facility = 8;
  bool log_pid = true;
  bool log_perror = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

// What the local record needs when its step runs.
struct SyslogRecord {
  std::string ident;
  std::string message;
  EnvHandle env;
  Zone zone = Zone::utc();
  std::uint32_t priority = 0;
  std::int64_t pid = 0;
  bool log_pid = true;
  bool log_perror = false;
};

inline constexpr std::string_view kDevLog = "/dev/log";

Result<Syslog> parse_syslog_url(const ParsedUrl& url);
// "<{priority}>{Mmm dd hh:mm:ss} {ident}[{pid}]: {message}" as one datagram to /dev/log.
PlanStep send_syslog_record(const SyslogRecord& record);

}  // namespace tidewing::services
