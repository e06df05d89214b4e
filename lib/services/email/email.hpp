// E-mail over SMTP: the `email` kind (mailto://, mailtos://) and its Delta Chat flavour
// (deltachat://, deltachats://). The constructor reads the URL, with a table of known
// providers filling in server, port, security and login; the builder writes one complete MIME
// message per recipient; the plan submits them all over one SMTP connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/common/mime.hpp"
#include "services/email/smtp.hpp"

namespace tidewing::services {

extern const ServiceDetails email_details;
extern const ServiceDetails deltachat_details;

enum class MailFlavor : std::uint8_t { Email = 0, DeltaChat = 1 };
enum class PgpMode : std::uint8_t { None = 0, Sign = 1, Encrypt = 2 };

// A display name: none, the application's name, or a given text.
struct FromName {
  enum class Kind : std::uint8_t { None, AppId, Text };
  Kind kind = Kind::None;
  std::string text;

  static FromName none() { return {}; }
  static FromName app_id() { return {Kind::AppId, {}}; }
  static FromName of(std::string text) { return {Kind::Text, std::move(text)}; }
  // The name as written in a header: "" for none, the application's name for AppId.
  std::string_view resolve(std::string_view app_id) const;
  bool operator==(const FromName&) const = default;
};

struct MailTarget {
  std::optional<std::string> name;
  std::string address;
  bool operator==(const MailTarget&) const = default;
};

class Email : public NotifyService {
 public:
  MailFlavor flavor = MailFlavor::Email;
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::string smtp_host;
  std::uint16_t port = 0;
  SecureMode mode = SecureMode::Insecure;
  bool mode_given = false;  // the URL named `mode` itself
  FromName from_name;
  std::string from_addr;
  std::vector<MailTarget> targets;
  std::vector<std::string> cc, bcc, reply_to;
  std::vector<std::pair<std::string, FromName>> names;
  std::vector<std::pair<std::string, std::string>> headers;
  PgpMode pgp = PgpMode::None;
  std::optional<std::string> pgp_prv;
  std::optional<std::string> pgp_pub;
  bool use_wkd = false;
  bool inline_attachments = false;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  std::vector<FileOp> local_resources(const SendContext& context) const override;
  std::vector<OutgoingRequest> remote_fetches(const SendContext& context) const override;

  // The display name noted for an address, none when there is no entry.
  const FromName* name_of(std::string_view address) const;
};

Result<Email> parse_mail_url(const ParsedUrl& url, const ServiceDetails& details,
                             MailFlavor flavor);
Result<Email> parse_email_url(const ParsedUrl& url);
Result<Email> parse_deltachat_url(const ParsedUrl& url);

// The first of "no", "sign", "encrypt" that the lower-cased text begins; none otherwise.
std::optional<PgpMode> parse_pgp_mode(std::string_view text);

// A key pair made while building, for the plan to store next to the target.
struct GeneratedKeys {
  std::string address;
  std::string public_block;
  std::string private_block;
};

struct EmailBuild {
  std::vector<SmtpMessage> messages;
  std::optional<GeneratedKeys> generated_keys;
};

Result<EmailBuild> build_email_message(const Email& email, const PreparedMessage& message,
                                       const SendContext& context);

// The SMTP connection of a plan: TLS from the first byte for Ssl, 15 s time-outs.
ConnectRequest email_connect_request(const Email& email);

}  // namespace tidewing::services
