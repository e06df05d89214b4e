/*
 * Turns a remote syslog URL into a settings record, and that record into a plan made of a single
 * UDP datagram. Parsing checks the host and port first, then resolves the facility from the path
 * items and the URL, and fills in defaults. Planning reads the stored record without changing it,
 * combines the facility with the severity of the notification type and formats one line of text.
 */
#include "services/socket/rsyslog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/percent.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/checks.hpp"
#include "core/prepared.hpp"
#include "services/socket/syslog.hpp"

namespace tidewing::services {

namespace rsyslog {

constexpr std::string_view kSchemes[] = {"rsyslog"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://{host}", "{schema}://{host}:{port}",
                                           "{schema}://{host}/{facility}",
                                           "{schema}://{host}:{port}/{facility}"};

constexpr ArgSpec kTokens[] = {
    {.key = "facility",
     .name = "Facility",
     .type = ArgType::Choice,
     .default_value = "user",
     .values = kSyslogFacilityNames,
     .required = true},
    {.key = "host", .name = "Hostname", .type = ArgType::String, .required = true},
    {.key = "port",
     .name = "Port",
     .type = ArgType::Int,
     .default_value = "514",
     .min = 1,
     .max = 65535},
};
constexpr ArgSpec kParams[] = {
    {.key = "facility", .name = "Facility", .type = ArgType::String},
    {.key = "logpid", .name = "Log PID", .type = ArgType::Bool, .default_value = "yes"},
};

}  // namespace rsyslog

constinit const ServiceDetails rsyslog_details = {
    .id = "rsyslog",
    .name = "Remote Syslog",
    .schemes = rsyslog::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<RSyslog, parse_rsyslog_url>,
    .formats = rsyslog::kFormats,
    .templates = rsyslog::kTemplates,
    .tokens = rsyslog::kTokens,
    .params = rsyslog::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

Result<RSyslog> parse_rsyslog_url(const ParsedUrl& url) {
  // Without a server the datagram would go nowhere and still count as sent.
  if (auto ok = host_port_check(url, rsyslog_details.name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A URL without a path leaves this list empty; the facility lookup still runs, and its error
  // ends the parse.
  std::vector<std::string> items;
  if (url.fullpath) items = split_items(*url.fullpath);
  auto facility = syslog_facility_of(rsyslog_details, url, std::move(items));
  if (!facility) return std::unexpected(std::move(facility.error()));
  RSyslog out;
  out.facility = *facility;
  out.log_pid = arg_flag(rsyslog_details, url, "logpid");
  out.host = percent_decode(url.host);
  // An absent port and an explicit 0 both become 514.
  out.port = url.port && *url.port != 0 ? *url.port : 514;
  return out;
}

std::string RSyslog::debug() const {
  DebugStruct out("RSyslog");
  out.field("host", host);
  out.field("port", std::int64_t{port});
  out.field("facility", std::int64_t{facility});
  out.field("log_pid", log_pid);
  return out.finish();
}

PlanStep RSyslog::build_plan(const PreparedMessage& message, const SendContext&) const {
  // The facility is held already multiplied by eight, which leaves the low three bits for the
  // severity: the default 8 plus a severity of 6 gives 14, written as <14>. A bare facility number
  // stored here would mix the two.
  const std::uint32_t priority = facility + syslog_severity(message.notify_type);
  const std::string text = syslog_message(message.title, message.body);
  // The process id is read when the plan is built, not when the URL is parsed.
  std::string record = log_pid ? fmt::format("<{}>- {} {}", priority, ::getpid(), text)
                               : fmt::format("<{}>- {}", priority, text);
  return PlanStep::datagram(
      DatagramRequest{.payload = std::move(record), .target = UdpTarget{host, port}});
}

}  // namespace tidewing::services
