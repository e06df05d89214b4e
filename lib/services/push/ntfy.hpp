// ntfy: one publish per topic to the public ntfy service or a self-hosted server, attachments
// uploaded per topic, and over-long messages sent as a text-file upload.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails ntfy_details;

// The public ntfy host and the prefix of ntfy access tokens.
inline constexpr std::string_view kNtfyCloudHost = "ntfy.sh";
inline constexpr std::string_view kNtfyTokenPrefix = "tk_";

enum class NtfyMode : unsigned char { Cloud = 0, Private = 1 };
enum class NtfyAuth : unsigned char { Basic = 0, Token = 1 };

class Ntfy : public NotifyService {
 public:
  NtfyMode mode = NtfyMode::Private;
  NtfyAuth auth = NtfyAuth::Basic;
  std::string base;
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::optional<Secret> token;
  std::vector<std::string> topics;
  std::optional<std::string> attach;
  std::optional<std::string> filename;
  std::optional<std::string> click;
  std::optional<std::string> delay;
  std::optional<std::string> email;
  std::string priority = "default";
  std::vector<std::string> tags;
  std::optional<std::string> actions;
  bool include_image = true;
  std::optional<std::string> avatar_url;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Ntfy> parse_ntfy_url(const ParsedUrl& url);
std::optional<std::string> parse_ntfy_native_url(std::string_view text);
PlanStep handle_ntfy_response(Result<HttpResponse> sent);

}  // namespace tidewing::services
