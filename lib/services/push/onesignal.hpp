// OneSignal: notifications to player ids, e-mail addresses, external user ids and segments,
// one kind per request, up to 2,000 targets of a kind per request in batch mode.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails onesignal_details;

inline constexpr std::string_view kOnesignalApiBase = "https://api.onesignal.com";
inline constexpr std::size_t kOnesignalBatchSize = 2000;

class OneSignal : public NotifyService {
 public:
  OneSignal();
  ~OneSignal() override;
  Secret app;
  Secret apikey;
  std::optional<Secret> template_id;
  std::optional<std::string> subtitle;
  std::string language = "en";
  bool include_image = true;
  std::size_t batch_size = 1;
  bool use_contents = true;
  // Player ids, e-mail addresses, external user ids ("@..."), segments ("#..."), in this order.
  std::array<std::vector<std::string>, 4> targets;
  std::map<std::string, nlohmann::json> custom;
  std::map<std::string, nlohmann::json> postback;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<OneSignal> parse_onesignal_url(const ParsedUrl& url);

}  // namespace tidewing::services
