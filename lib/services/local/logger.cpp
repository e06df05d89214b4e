/*
 * Delivers a notification by writing it to the program's own log. The service holds no settings,
 * so parsing returns a default object and build_plan does all the work.
 */
#include "services/local/logger.hpp"

#include "base/log.hpp"
#include "core/asset.hpp"
#include "core/prepared.hpp"

namespace tidewing::services {

namespace logger {

constexpr std::string_view kSchemes[] = {"logger"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"logger://"};
constexpr std::string_view kLogTarget = "tidewing::logger";

}  // namespace logger

constinit const ServiceDetails logger_details = {
    .id = "logger",
    .name = "Logger",
    .schemes = logger::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Logger, parse_logger_url>,
    .formats = logger::kFormats,
    .templates = logger::kTemplates,
    .title_maxlen = 250,
    .body_maxlen = 32768,
};

// Nothing in the URL is read, so parsing cannot fail here.
Result<Logger> parse_logger_url(const ParsedUrl&) { return Logger{}; }

std::string Logger::debug() const { return DebugStruct("Logger").finish(); }

// The line is logged while the plan is being built, not when a step runs; each call to build_plan
// therefore logs once, and the returned step has nothing left to do.
PlanStep Logger::build_plan(const PreparedMessage& message, const SendContext&) const {
  // Without a title the body stands alone, which avoids a leading ": ".
  if (message.title.empty()) {
    log::info(logger::kLogTarget, "{}", message.body);
  } else {
    log::info(logger::kLogTarget, "{}: {}", message.title, message.body);
  }
  return PlanStep::done();
}

}  // namespace tidewing::services
