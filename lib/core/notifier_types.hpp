// The input of a notification run and the result of one target.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "convert/format.hpp"
#include "core/attachment.hpp"
#include "core/notify_type.hpp"
#include "core/plan.hpp"

namespace tidewing {

struct Notification {
  std::string title;
  std::string body;
  std::vector<Attachment> attachments;
  NotifyType notify_type = NotifyType::Info;
  BodyFormat input_format = BodyFormat::Unset;  // unset: the Asset's default
};

struct TargetResult {
  std::string label;  // "{schema}:// ({display name})"
  std::vector<StepOutcome> last_outcomes;
  std::vector<DeliveryAttempt> attempts;
  std::vector<std::string> warnings;
  std::optional<std::string> storage_id;
  std::string service_id;
  bool settled = false;  // failed, but a later priority level of its group delivered

  // Its last outcomes exist and none carries an error.
  bool delivered() const;
};

}  // namespace tidewing
