// BlueSky: posts through the AT Protocol's XRPC interface. The account's DID and personal data
// server are resolved once and kept in the target's store, so is the session of a sign-in with
// the app password; images are uploaded as blobs and posted one per record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails bluesky_details;

inline constexpr std::string_view kBlueskyAppViewBase = "https://public.api.bsky.app";
inline constexpr std::string_view kBlueskyPlcDirectoryBase = "https://plc.directory";
inline constexpr std::string_view kBlueskyHandleDomain = "bsky.social";

// The rate-limit window the server last reported, shared by every step of the service object.
class BlueskyLimit {
 public:
  struct State {
    std::int64_t remaining = 1;
    double reset = 0;  // Unix seconds
  };
  State get() const;
  void set_remaining(std::int64_t remaining);
  void set_reset(double reset);

 private:
  mutable std::mutex mutex_;
  State state_;
};

class BlueSky : public NotifyService {
 public:
  std::string user;      // the handle's first label, or the whole user text
  std::string host;      // the handle's domain
  std::string raw_user;  // as the URL gave it, percent-decoded
  std::optional<Secret> password;
  std::shared_ptr<BlueskyLimit> rate = std::make_shared<BlueskyLimit>();

  // The full handle used in every lookup.
  std::string actor() const;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
};

Result<BlueSky> parse_bluesky_url(const ParsedUrl& url);

// An https URL whose authority has no user part and a valid host and port, without "#".
bool is_usable_pds_endpoint(std::string_view text);

}  // namespace tidewing::services
