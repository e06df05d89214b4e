// What build_plan receives for one prepared piece of a notification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "convert/format.hpp"
#include "core/notify_type.hpp"

namespace tidewing {

struct Attachment;
struct Notification;

struct PreparedMessage {
  std::string title;
  std::string body;
  std::span<const Attachment> attachments;  // the first piece only
  std::size_t piece_index = 0;
  std::size_t piece_count = 1;
  const Notification* notification = nullptr;
  NotifyType notify_type = NotifyType::Info;
  BodyFormat input_format = BodyFormat::Unset;
  BodyFormat body_format = BodyFormat::Text;
  bool input_format_unset = true;
  // This piece of this notification's delivery to this target: the same for every attempt of
  // the piece, different for every piece and every delivery.
  std::uint64_t delivery_id = 0;
};

}  // namespace tidewing
