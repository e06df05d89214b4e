// Knock: one workflow trigger per batch of up to 1,000 recipients.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing::services {

extern const ServiceDetails knock_details;

inline constexpr std::string_view kKnockApiBase = "https://api.knock.app";
inline constexpr std::size_t kKnockBatchSize = 1000;

class Knock : public NotifyService {
 public:
  // Defined in the source file, because the vector of nlohmann::json needs the complete type there
  // and this header only forward-declares it.
  Knock();
  ~Knock() override;
  Secret api_key;
  std::string base;
  std::string workflow;
  // `recipients[i]` is the JSON for `labels[i]`. Batches are cut from the labels and index into
  // this list, so change both together.
  std::vector<nlohmann::json> recipients;
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, std::string>> extra;  // JSON key, text
  QueryPairs data;
  QueryPairs headers;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Knock> parse_knock_url(const ParsedUrl& url);

}  // namespace tidewing::services
