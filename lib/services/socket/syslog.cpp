/*
 * Turns a notification into one syslog line and hands it to the local log socket as a datagram.
 * The URL parser gathers candidate facility names from host and path, lets a query value override
 * them, and stores the resulting code with the two logging flags. Building the plan combines
 * facility and severity into one priority and captures everything the line needs by value;
 * formatting waits until the deferred step runs, so the timestamp is that of the send. The
 * optional echo on standard error happens in that same step, before the datagram is handed back.
 */
#include "services/socket/syslog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/prepared.hpp"
#include "services/common/mime.hpp"

namespace tidewing::services {

namespace syslog {

constexpr std::string_view kSchemes[] = {"syslog"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://", "{schema}://{facility}"};

struct Facility {
  std::string_view name;
  std::uint32_t code;
};
// Codes are multiples of 8, which leaves the low three bits free for the severity: local0 is 16 *
// 8 = 128. Order matters to the prefix search of parse_syslog_facility, where the first match
// wins, so "l" gives lpr and "local" gives local0.
constexpr Facility kFacilities[] = {
    {"kern", 0},     {"user", 8},     {"mail", 16},    {"daemon", 24},  {"auth", 32},
    {"syslog", 40},  {"lpr", 48},     {"news", 56},    {"uucp", 64},    {"cron", 72},
    {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152}, {"local4", 160},
    {"local5", 168}, {"local6", 176}, {"local7", 184},
};

constexpr ArgSpec kTokens[] = {
    {.key = "facility",
     .name = "Facility",
     .type = ArgType::Choice,
     .default_value = "user",
     .values = kSyslogFacilityNames},
};
constexpr ArgSpec kParams[] = {
    {.key = "facility", .name = "Facility", .type = ArgType::String},
    {.key = "logperror", .name = "Log to STDERR", .type = ArgType::Bool, .default_value = "no"},
    {.key = "logpid", .name = "Log PID", .type = ArgType::Bool, .default_value = "yes"},
};

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The one direct write of the syslog services: the echo on standard error.
void echo_to_stderr(std::string_view line) {
  // write may take only part of the line, so the rest is offered again until nothing is left. An
  // error or a zero result ends the echo quietly, and the datagram is still sent.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

Zone send_zone(const SendContext& context) {
  std::optional<Zone> target_zone;
  if (context.time_zone) target_zone = *context.time_zone;
  std::optional<std::string_view> asset_zone;
  if (context.asset.timezone) asset_zone = *context.asset.timezone;
  return notification_timezone(target_zone, asset_zone);
}

}  // namespace syslog

constinit const ServiceDetails syslog_details = {
    .id = "syslog",
    .name = "Syslog",
    .schemes = syslog::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Syslog, parse_syslog_url>,
    .formats = syslog::kFormats,
    .templates = syslog::kTemplates,
    .tokens = syslog::kTokens,
    .params = syslog::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

std::expected<std::uint32_t, std::string> parse_syslog_facility(std::optional<std::string> text) {
  // Absent and empty text must leave here: an empty string is a prefix of every name and would
  // otherwise select kern, the first entry.
  if (!text || text->empty()) return 8;
  const std::string lower = utf8::to_ascii_lower(*text);
  for (const auto& f : syslog::kFacilities) {
    if (f.name == lower) return f.code;
  }
  // Abbreviations are tried only after no exact name was found, so "loc" becomes local0 while
  // "local3" keeps its own code.
  for (const auto& f : syslog::kFacilities) {
    if (f.name.starts_with(lower)) return f.code;
  }
  return std::unexpected(fmt::format("An invalid syslog facility ({}) was specified.", lower));
}

// Syslog severities run from 0, the most urgent, to 7, so a failure (2, critical) ranks above a
// warning (4). All results fit in three bits, which build_plan needs to merge them with a
// facility.
std::uint32_t syslog_severity(NotifyType type) {
  switch (type) {
    case NotifyType::Info:
      return 6;
    case NotifyType::Success:
      return 5;
    case NotifyType::Warning:
      return 4;
    case NotifyType::Failure:
      return 2;
  }
  // Reached only by a value outside the enumeration, which is then logged as informational.
  return 6;
}

std::string syslog_message(std::string_view title, std::string_view body) {
  if (title.empty()) return std::string(body);
  return fmt::format("{}: {}", title, body);
}

Result<std::uint32_t> syslog_facility_of(const ServiceDetails& details, const ParsedUrl& url,
                                         std::vector<std::string> items) {
  std::optional<std::string> text;
  if (!items.empty()) text = utf8::to_ascii_lower(items.back());
  if (auto query = query_value_decoded(url, "facility")) text = utf8::to_ascii_lower(*query);
  auto code = parse_syslog_facility(std::move(text));
  if (!code) return std::unexpected(NotifyError::config(details.name, std::move(code.error())));
  return *code;
}

Result<Syslog> parse_syslog_url(const ParsedUrl& url) {
  std::vector<std::string> items;
  if (!url.host.empty()) {
    std::string host = percent_decode(url.host);
    if (!host.empty()) items.push_back(std::move(host));
  }
  if (url.fullpath) {
    for (auto& item : split_items(*url.fullpath)) items.push_back(std::move(item));
  }
  auto facility = syslog_facility_of(syslog_details, url, std::move(items));
  if (!facility) return std::unexpected(std::move(facility.error()));
  Syslog out;
  out.facility = *facility;
  out.log_pid = arg_flag(syslog_details, url, "logpid");
  out.log_perror = arg_flag(syslog_details, url, "logperror");
  return out;
}

std::string Syslog::debug() const {
  DebugStruct out("Syslog");
  out.field("facility", std::int64_t{facility});
  out.field("log_pid", log_pid);
  out.field("log_perror", log_perror);
  return out.finish();
}

PlanStep Syslog::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The bitwise OR works as an addition because the two values share no bits: user (8) with an
  // Info message (6) gives 14, written as "<14>". The process id is read here, while the clock is
  // read only in send_syslog_record.
  SyslogRecord record{
      .ident = context.asset.app_id,
      .message = syslog_message(message.title, message.body),
      .env = context.env,
      .zone = syslog::send_zone(context),
      .priority = facility | syslog_severity(message.notify_type),
      .pid = static_cast<std::int64_t>(::getpid()),
      .log_pid = log_pid,
      .log_perror = log_perror,
  };
  // The record moves into the closure because the step runs later, when the message and context
  // references may no longer be valid.
  return deferred_step([record = std::move(record)] { return send_syslog_record(record); });
}

PlanStep send_syslog_record(const SyslogRecord& record) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(record.env->now().time_since_epoch()).count();
  const ZonedCivilTime t = timestamp_to_civil(seconds, record.zone);
  // The day is padded with a space and the time with zeros, as BSD syslog expects: "Jan  5
  // 09:07:03". The remainder keeps the month index inside the table.
  const std::string stamp =
      fmt::format("{} {:>2} {:02}:{:02}:{:02}", syslog::kMonths[(t.month - 1) % 12], t.day, t.hour,
                  t.minute, t.second);
  const std::string pid = record.log_pid ? fmt::format("[{}]", record.pid) : std::string();
  std::string text =
      fmt::format("<{}>{} {}{}: {}", record.priority, stamp, record.ident, pid, record.message);
  // The echoed line has no priority or timestamp and ends in a newline, which the datagram does
  // not have.
  if (record.log_perror)
    syslog::echo_to_stderr(fmt::format("{}{}: {}\n", record.ident, pid, record.message));
  return PlanStep::datagram(DatagramRequest{.payload = std::move(text),
                                            .target = UnixDatagramTarget{std::string(kDevLog)}});
}

}  // namespace tidewing::services
