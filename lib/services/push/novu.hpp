// Novu: one workflow trigger per batch of up to 100 subscribers, in the US or EU region or on a
// self-hosted API.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing::services {

extern const ServiceDetails novu_details;

inline constexpr std::string_view kNovuUsApiBase = "https://api.novu.co";
inline constexpr std::string_view kNovuEuApiBase = "https://eu.api.novu.co";
inline constexpr std::size_t kNovuBatchSize = 100;

class Novu : public NotifyService {
 public:
  Novu();
  ~Novu() override;
  Secret api_key;
  std::string base;
  std::string workflow;
  std::vector<nlohmann::json> to;
  std::vector<std::string> labels;
  std::optional<std::string> transaction;
  QueryPairs data;
  QueryPairs headers;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Novu> parse_novu_url(const ParsedUrl& url);

}  // namespace tidewing::services
