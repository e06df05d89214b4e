/*
 * Turns a blink1 URL into a plan of three steps: run the tool to show a colour, wait, and run it
 * again with black. Parsing checks both times against their limits, so build_plan uses the fields
 * without testing them again. The message's title and body play no part; its type alone selects
 * the colour. Both runs share one argument builder and one result handler.
 */
#include "services/local/blink1.hpp"

#include <fmt/format.h>

#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/prepared.hpp"

namespace tidewing::services {

namespace blink1 {

constexpr std::string_view kSchemes[] = {"blink1"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://", "{schema}://{serial}/"};
constexpr std::string_view kLeds[] = {"0", "1", "2"};
constexpr std::string_view kTool = "blink1-tool";

constexpr ArgSpec kTokens[] = {
    {.key = "serial", .name = "Serial Number", .type = ArgType::String},
};
// The upper limits appear again as arguments in parse_blink1_url, so change both together. The
// default values are read back from here by milliseconds().
constexpr ArgSpec kParams[] = {
    {.key = "duration",
     .name = "Duration (ms)",
     .type = ArgType::Int,
     .default_value = "5000",
     .min = 0,
     .max = 300000},
    {.key = "fade",
     .name = "Fade Time (ms)",
     .type = ArgType::Int,
     .default_value = "0",
     .min = 0,
     .max = 10000},
    {.key = "ledn",
     .name = "LED Number",
     .type = ArgType::Choice,
     .default_value = "0",
     .values = kLeds},
};

// A value in the URL must be an integer, while a missing key takes its default from kParams. Both
// then pass the same inclusive range check: with max 10000, 10000 is accepted, and 10001 and -1
// are errors.
Result<std::int64_t> milliseconds(const ParsedUrl& url, std::string_view key, std::int64_t max) {
  std::int64_t value = 0;
  if (const auto raw = query_value(url, key)) {
    const auto read = text_to_int(percent_decode(*raw));
    if (!read) {
      return std::unexpected(NotifyError::config(
          blink1_details.name, fmt::format("blink(1) {} must be an integer", key)));
    }
    value = *read;
  } else {
    value = text_to_int(arg_default(blink1_details, key)).value_or(0);
  }
  if (value < 0 || value > max) {
    return std::unexpected(NotifyError::config(
        blink1_details.name, fmt::format("blink(1) {} must be between 0 and {} ms", key, max)));
  }
  return value;
}

}  // namespace blink1

// milliseconds() above already uses this record; that compiles because the header declares it
// extern.
constinit const ServiceDetails blink1_details = {
    .id = "blink1",
    .name = "blink(1)",
    .schemes = blink1::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Blink1, parse_blink1_url>,
    .formats = blink1::kFormats,
    .templates = blink1::kTemplates,
    .tokens = blink1::kTokens,
    .params = blink1::kParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
};

Result<Blink1> parse_blink1_url(const ParsedUrl& url) {
  Blink1 out;
  if (!url.host.empty() && url.host != "_") {
    // The placeholder is tested again after decoding, so a host of "%5F" (an underscore) or "%20"
    // (blank once trimmed) also leaves the serial unset.
    std::string serial(trim_text(percent_decode(url.host)));
    if (!serial.empty() && serial != "_") out.serial = std::move(serial);
  }
  auto duration = blink1::milliseconds(url, "duration", 300000);
  if (!duration) return std::unexpected(std::move(duration.error()));
  auto fade = blink1::milliseconds(url, "fade", 10000);
  if (!fade) return std::unexpected(std::move(fade.error()));
  out.duration_ms = *duration;
  out.fade_ms = *fade;
  const std::string led =
      utf8::to_ascii_lower(percent_decode(query_value(url, "ledn").value_or("")));
  // An unknown LED is not an error: "3", like a missing key, gives 0.
  out.ledn = led == "1" ? 1 : led == "2" ? 2 : 0;
  return out;
}

std::string Blink1::debug() const {
  DebugStruct out("Blink1");
  out.field("serial", serial);
  out.field("duration_ms", duration_ms);
  out.field("fade_ms", fade_ms);
  out.field("ledn", std::int64_t{ledn});
  return out.finish();
}

// The fade is a parameter of its own, apart from blink1.fade_ms, so that the switch-off command
// can pass 0.
CommandRequest build_blink1_args(const Blink1& blink1, Rgb colour, std::int64_t fade_ms) {
  CommandRequest command;
  command.program = std::string(blink1::kTool);
  if (blink1.serial) {
    command.args.push_back("--id");
    command.args.push_back(*blink1.serial);
  }
  command.args.push_back("--led");
  command.args.push_back(std::to_string(blink1.ledn));
  command.args.push_back("-m");
  // Integer division rounds down to a multiple of ten: 255 becomes 250, and 9 becomes 0.
  command.args.push_back(std::to_string(fade_ms / 10 * 10));
  command.args.push_back("--rgb");
  command.args.push_back(fmt::format("{},{},{}", colour.red, colour.green, colour.blue));
  return command;
}

PlanStep run_blink1_tool(Result<CommandOutput> result) {
  if (!result) return PlanStep::failed(std::move(result.error()));
  if (result->code == 0) return PlanStep::done();
  const std::string err = utf8::decode_lossy(result->err);
  // A view into err, which must outlive the formatting below. Trimming comes first, so output of
  // blanks alone counts as empty and gets the message without a colon.
  const std::string_view cut = utf8::prefix(trim_text(err), 200);
  if (cut.empty()) {
    return PlanStep::failed(
        NotifyError::service(fmt::format("{} exited with status {}", blink1::kTool, result->code)));
  }
  return PlanStep::failed(NotifyError::service(
      fmt::format("{} exited with status {}: {}", blink1::kTool, result->code, cut)));
}

PlanStep Blink1::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // The colour is packed as 0xRRGGBB: 0x3AA3E3 splits into 58, 163 and 227.
  const std::uint32_t rgb = asset_color_rgb(context.asset, message.notify_type);
  const Rgb colour{static_cast<std::uint8_t>((rgb >> 16) & 0xFF),
                   static_cast<std::uint8_t>((rgb >> 8) & 0xFF),
                   static_cast<std::uint8_t>(rgb & 0xFF)};
  std::vector<PlanStep> steps;
  steps.push_back(command_step(build_blink1_args(*this, colour, fade_ms), run_blink1_tool));
  // The fade counts towards the wait, so a fade of 500 and a duration of 5000 give 5500 ms before
  // the switch-off.
  steps.push_back(wait_step(std::chrono::milliseconds(fade_ms + duration_ms)));
  steps.push_back(command_step(build_blink1_args(*this, Rgb{}, 0), run_blink1_tool));
  return PlanStep::sequence(std::move(steps));
}

}  // namespace tidewing::services
