// Message preparation: the notification turned into the pieces one target's service gets
// (emoji shortcodes, conversion into an accepted format, title folding, line and length limits
// by the overflow mode, and the service's own markup dialect).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "convert/format.hpp"
#include "core/prepared.hpp"
#include "core/url.hpp"

namespace tidewing {

struct Notification;
struct ServiceDetails;
struct SendContext;
class NotifyService;

struct PreparedPiece {
  std::string title;
  std::string body;
  bool with_attachments = false;
};

struct PreparedPieces {
  std::vector<PreparedPiece> pieces;  // never empty
  bool first_attachment_only = false;
  BodyFormat body_format = BodyFormat::Text;
  BodyFormat input_format = BodyFormat::Unset;
};

// The URL options of a target that preparation reads.
struct PrepareOptions {
  std::optional<BodyFormat> format;
  OverflowMode overflow = OverflowMode::Upstream;
  std::optional<bool> emojis;
};

Result<PreparedPieces> prepare_pieces(const ServiceDetails& details, const NotifyService& service,
                                      const PrepareOptions& options,
                                      const Notification& notification, const SendContext& context);

// The view build_plan receives for piece `index`.
PreparedMessage prepared_message_view(const PreparedPieces& pieces, std::size_t index,
                                      const Notification& notification);

}  // namespace tidewing
