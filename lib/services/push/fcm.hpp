// Firebase Cloud Messaging (HTTP v1): a signed service-account assertion exchanged for an
// access token on every delivery, then one message per device token or "#"-topic.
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
#include "http/request.hpp"

namespace tidewing {
struct Asset;
}

namespace tidewing::services {

extern const ServiceDetails fcm_details;

// The Google OAuth 2.0 token endpoint, used when the key file names none.
inline constexpr std::string_view kFcmDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kFcmScope = "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr std::string_view kFcmApiBase = "https://fcm.googleapis.com";

struct FcmColor {
  enum class Kind : std::uint8_t { Off, Asset, Rgb };
  Kind kind = Kind::Off;
  std::string rgb;  // six lower-case hexadecimal digits for Rgb
};

class Fcm : public NotifyService {
 public:
  std::string project;
  std::string keyfile;
  std::vector<std::string> targets;
  HeaderList data;
  bool include_image = false;
  std::optional<std::string> image_src;
  std::optional<std::string_view> priority;
  FcmColor color;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::vector<FileOp> local_resources(const SendContext& context) const override;
};

Result<Fcm> parse_fcm_url(const ParsedUrl& url);
std::vector<FileOp> fcm_local_resources(const Fcm& fcm, const SendContext& context);

// (label, request not yet authorised) of one target.
std::pair<std::string, OutgoingRequest> build_fcm_message(const Fcm& fcm, const std::string& target,
                                                          const PreparedMessage& message,
                                                          const SendContext& context,
                                                          std::string_view send_url);
void json_deep_merge(nlohmann::json& into, const nlohmann::json& from);

// The checked key file and the signed assertion made from it.
struct FcmAssertion {
  std::string token_uri;
  std::string assertion;
};
// Checks the key file text against `project` and signs the assertion for `now` (Unix
// seconds); the error is the service error of the first problem.
Result<FcmAssertion> build_fcm_assertion(std::string_view keyfile_text, std::string_view project,
                                         std::int64_t now);

}  // namespace tidewing::services
