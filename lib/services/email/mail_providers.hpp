// The mail providers whose SMTP server, port, security and login form the e-mail service
// fills in from the sender's address, tried in order; the last rows take any local host and
// any other domain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "services/email/smtp.hpp"

namespace tidewing::services {

enum class LoginForm : std::uint8_t { FullAddress = 0, LocalId = 1 };

struct EmailProvider {
  std::string_view name;
  // Over an address text, with the named groups label, id and domain.
  std::string_view pattern;
  std::span<const LoginForm> login_forms;
  std::string_view smtp_host;  // "" for none
  std::optional<std::string_view> default_user;
  std::optional<std::uint16_t> port;
  std::optional<SecureMode> secure_mode;
};

inline constexpr std::size_t kEmailProviderCount = 16;
// Rows whose login rule is not adjusted: Office 365, the local host and any other domain.
inline constexpr std::size_t kOffice365Row = 4, kLocalHostRow = 14, kAnyDomainRow = 15;

extern const std::array<EmailProvider, kEmailProviderCount> EMAIL_PROVIDER_TABLE;

// The patterns of the table compiled once, in table order; a slot is empty when its pattern
// did not compile.
const std::vector<std::optional<Regex>>& email_provider_patterns();

}  // namespace tidewing::services
