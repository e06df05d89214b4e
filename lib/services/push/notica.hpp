// Notica: one form-typed post of "d:" and the message to a token, on the public service or a
// self-hosted server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails notica_details;

inline constexpr std::string_view kNoticaOfficialBase = "https://notica.us";

struct NoticaSelfHosted {
  std::string base;
  std::optional<std::string> user;
  std::optional<Secret> password;
  HeaderList headers;
};

class Notica : public NotifyService {
 public:
  Secret token;
  std::optional<NoticaSelfHosted> self_hosted;  // none: the official service

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Notica> parse_notica_url(const ParsedUrl& url);
std::optional<std::string> parse_notica_native_url(std::string_view text);

}  // namespace tidewing::services
