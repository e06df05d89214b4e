// MacOSX Notification: accepts its URLs (terminal-notifier settings) but cannot deliver on
// this system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails macosx_details;

class MacOSX : public NotifyService {
 public:
  bool include_image = true;
  std::optional<std::string> sound;
  std::optional<std::string> click;
  std::optional<std::string> sender;
  std::optional<std::uint8_t> version;
  std::optional<std::string> detected;  // the terminal-notifier found; never filled here

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::vector<FileOp> local_resources(const SendContext& context) const override;
};

// Where terminal-notifier is looked for, in order.
extern const std::span<const std::string_view> kTerminalNotifierPaths;

Result<MacOSX> parse_macosx_url(const ParsedUrl& url);

}  // namespace tidewing::services
