// PagerTree: one JSON event per notification to an integration; create, acknowledge and resolve
// act on one incident id, and a generated id is kept for the retries of one delivery.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails pagertree_details;

// The integration endpoint host of PagerTree.
inline constexpr std::string_view kPagerTreeApiBase = "https://api.pagertree.com";

enum class PagerTreeAction { Create, Acknowledge, Resolve, Map };

class PagerTree : public NotifyService {
 public:
  Secret integration;
  PagerTreeAction action = PagerTreeAction::Create;
  std::optional<std::string> thirdparty;
  std::optional<std::string> urgency;
  std::vector<std::string> tags;
  HeaderList headers;         // the "+" list
  HeaderList payload_extras;  // the ":" list
  HeaderList meta_extras;     // the "-" list

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<PagerTree> parse_pagertree_url(const ParsedUrl& url);

}  // namespace tidewing::services
