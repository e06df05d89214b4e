// AWS Simple Notification Service: SMS straight to phone numbers (Publish with a PhoneNumber)
// or to topics (CreateTopic for the topic's ARN, then Publish with the TopicArn), every call
// a form POST signed with AWS Signature Version 4.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/aws.hpp"

namespace tidewing::services {

extern const ServiceDetails sns_details;

enum class SnsMode : std::uint8_t { Sms = 0, Topic = 1 };

class Sns : public NotifyService {
 public:
  AwsAccount account;
  std::vector<std::string> phones;  // "+" and the digits
  std::vector<std::string> topics;  // names without "#"
  SnsMode mode = SnsMode::Sms;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::optional<MessageLimits> limits_override(std::string_view title, std::string_view body,
                                               BodyFormat format,
                                               const SendContext& context) const override;
};

Result<Sns> parse_sns_url(const ParsedUrl& url);
MessageLimits sns_limits_override(const Sns& sns);

// The title as a topic subject: blanks for white space, controls and invisible formatting
// characters, words joined by single blanks, at most 99 characters.
std::string sns_subject_text(std::string_view title);

// The TopicArn of a CreateTopic reply; none when the reply is not well-formed XML as the
// reader accepts it (no DOCTYPE, one root, known entities) or names no ARN.
std::optional<std::string> sns_topic_arn(std::string_view body);

}  // namespace tidewing::services
