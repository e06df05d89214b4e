// GoAlert: a self-hosted server's generic incoming API; one request per integration key, with
// trigger and close events tied together by a deduplication key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails goalert_details;

enum class GoAlertAction { Map, Trigger, Close };

class GoAlert : public NotifyService {
 public:
  std::string url;
  GoAlertAction action = GoAlertAction::Map;
  std::optional<std::string> dedup;
  HeaderList meta;                   // the "+" list
  std::vector<std::string> targets;  // integration keys, lower case

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<GoAlert> parse_goalert_url(const ParsedUrl& url);
// The integration key (a UUID, lower-cased) of a text, or none.
std::optional<std::string> goalert_key(std::string_view text);

}  // namespace tidewing::services
