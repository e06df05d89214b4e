/*
 * Parses and checks the settings for terminal-notifier, and answers each delivery with an
 * "unsupported" failure. Bad version values are refused at parse time, so a faulty URL is reported
 * before a plan is built. The list of program paths serves both the file probes and the exported
 * span.
 */
#include "services/local/macosx.hpp"

#include "base/parse.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"

namespace tidewing::services {

namespace macosx {

constexpr std::string_view kSchemes[] = {"macosx"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text};
constexpr std::string_view kTemplates[] = {"{schema}://"};
constexpr std::string_view kVersions[] = {"2", "3"};
// The order counts: both local_resources and kTerminalNotifierPaths present the paths as they
// stand here.
constexpr std::string_view kPaths[] = {
    "/opt/homebrew/bin/terminal-notifier", "/usr/local/bin/terminal-notifier",
    "/usr/bin/terminal-notifier",          "/bin/terminal-notifier",
    "/opt/local/bin/terminal-notifier",
};

constexpr ArgSpec kParams[] = {
    {.key = "click", .name = "Open/Click URL", .type = ArgType::String},
    {.key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"},
    {.key = "sender", .name = "Sender", .type = ArgType::String},
    {.key = "sound", .name = "Sound", .type = ArgType::String},
    {.key = "version",
     .name = "Terminal-Notifier Version",
     .type = ArgType::Choice,
     .values = kVersions},
};

}  // namespace macosx

// A view of the array above, not a copy, so the two cannot drift apart.
const std::span<const std::string_view> kTerminalNotifierPaths = macosx::kPaths;

constinit const ServiceDetails macosx_details = {
    .id = "macosx",
    .name = "MacOSX Notification",
    .schemes = macosx::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<MacOSX, parse_macosx_url>,
    .formats = macosx::kFormats,
    .templates = macosx::kTemplates,
    .params = macosx::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .body_max_line_count = 10,
};

// sound, click and sender are taken over without checks; the version is the one setting that can
// make parsing fail.
Result<MacOSX> parse_macosx_url(const ParsedUrl& url) {
  MacOSX out;
  if (const auto version = arg_decoded(macosx_details, url, "version")) {
    const auto number = text_to_int(*version);
    // The number is compared while still wide, before the cast to 8 bits, so 258 is refused
    // instead of wrapping to 2. Text that is no integer takes the same error.
    if (!number || (*number != 2 && *number != 3)) {
      return std::unexpected(NotifyError::config(
          macosx_details.name, "the terminal-notifier version specified is invalid"));
    }
    out.version = static_cast<std::uint8_t>(*number);
  }
  out.include_image = arg_flag_or_false(macosx_details, url, "image");
  out.sound = arg_decoded(macosx_details, url, "sound");
  out.click = arg_decoded(macosx_details, url, "click");
  out.sender = arg_decoded(macosx_details, url, "sender");
  return out;
}

std::string MacOSX::debug() const {
  DebugStruct out("MacOSX");
  out.field("include_image", include_image);
  out.field("sound", sound);
  out.field("click", click);
  out.field("sender", sender);
  // Written as raw text because the Some/None form is assembled here; std::to_string prints the
  // 8-bit value as a number, where a stream would print a character.
  out.raw("version", version ? "Some(" + std::to_string(*version) + ")" : "None");
  out.field("detected", detected);
  return out.finish();
}

// Lists one probe per candidate path. The results are not stored here, and build_plan does not
// depend on them.
std::vector<FileOp> MacOSX::local_resources(const SendContext&) const {
  std::vector<FileOp> out;
  for (const auto path : macosx::kPaths) out.emplace_back(fileop::Probe{std::string(path)});
  return out;
}

// Fails whatever the message or settings, so the parsed fields show up in debug output but do not
// affect delivery.
PlanStep MacOSX::build_plan(const PreparedMessage&, const SendContext&) const {
  return PlanStep::failed(
      NotifyError::unsupported("macOS notifications are only available on macOS"));
}

}  // namespace tidewing::services
