// Feishu: a text message posted to a Feishu bot webhook.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails feishu_details;

inline constexpr std::string_view kFeishuApiHost = "open.feishu.cn";

class Feishu : public NotifyService {
 public:
  Secret token;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Feishu> parse_feishu_url(const ParsedUrl& url);

}  // namespace tidewing::services
