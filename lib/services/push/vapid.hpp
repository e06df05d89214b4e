// Vapid Web Push: one encrypted, VAPID-signed push per user of a subscription file, with the
// signing key read from PEM or generated once into the storage directory, and endpoints that
// the push service reports gone retired for 30 days.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails vapid_details;

class Vapid : public NotifyService {
 public:
  std::string subscriber;
  std::int64_t ttl = 0;
  std::optional<std::string> keyfile;
  std::optional<std::string> subfile;
  std::vector<std::string> targets;
  std::string mode;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
  std::vector<FileOp> local_resources(const SendContext& context) const override;
  std::vector<OutgoingRequest> remote_fetches(const SendContext& context) const override;
};

struct VapidSubscription {
  std::string endpoint;
  std::string audience;
  std::string p256dh;  // 65 bytes, uncompressed
  std::string auth;
};

Result<Vapid> parse_vapid_url(const ParsedUrl& url);
// One subscription object, checked; none when it is invalid.
std::optional<VapidSubscription> parse_vapid_subscriptions(const nlohmann::json& object);
// The subscription file's object in either form, keyed by lower-cased user; none when the file
// fails (an invalid single form, or a fourth invalid member of a map).
std::optional<std::vector<std::pair<std::string, VapidSubscription>>> read_vapid_subscription_file(
    const nlohmann::json& object);

}  // namespace tidewing::services
