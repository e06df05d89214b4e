// One SMTP delivery over one connection, as a protocol machine without input or output of its
// own: greeting, EHLO (or HELO), STARTTLS, AUTH (CRAM-MD5, PLAIN, LOGIN), then per message
// MAIL FROM, RCPT TO, DATA with dot-stuffing, and QUIT. A refused message is reset with RSET
// and the next one goes on; a fatal error ends the dialogue with QUIT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "http/machine.hpp"

namespace tidewing::services {

enum class SecureMode : std::uint8_t { Insecure = 0, Ssl = 1, StartTls = 2 };

struct SmtpMessage {
  std::string sender;
  std::vector<std::string> recipients;
  std::string content;  // the whole message with CR LF line ends
};

struct SmtpReply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;
};

namespace smtp_state {
struct Greeting {};
struct EhloSent {
  bool tls_active = false;
};
struct HeloSent {
  bool tls_active = false;
};
struct StartTlsSent {};
struct TlsStarting {};
struct AuthSent {
  std::vector<std::string> offered;
  std::size_t mechanism = 0;
  std::optional<NotifyError> last_error;
  bool response_sent = false;
};
struct MailFromSent {
  std::size_t message = 0;
};
using Refused = std::vector<std::pair<std::string, std::uint16_t>>;
struct RcptSent {
  std::size_t message = 0;
  std::size_t recipient = 0;
  Refused refused;
};
struct DataSent {
  std::size_t message = 0;
  Refused refused;
};
struct BodySent {
  std::size_t message = 0;
  Refused refused;
};
struct RsetSent {
  std::size_t message = 0;
};
struct QuitSent {};
struct QuitAfterError {};
struct Done {};
}  // namespace smtp_state

using SmtpState = std::variant<smtp_state::Greeting, smtp_state::EhloSent, smtp_state::HeloSent,
                               smtp_state::StartTlsSent, smtp_state::TlsStarting,
                               smtp_state::AuthSent, smtp_state::MailFromSent, smtp_state::RcptSent,
                               smtp_state::DataSent, smtp_state::BodySent, smtp_state::RsetSent,
                               smtp_state::QuitSent, smtp_state::QuitAfterError, smtp_state::Done>;

// What the exchange says when a password would cross a connection without TLS.
inline constexpr std::string_view kSmtpPlaintextRefused =
    "refusing to send the SMTP password without TLS; use mailtos://, mode=starttls or mode=ssl, "
    "or allow it with mode=insecure";

class SmtpExchange {
 public:
  // Settings.
  std::string client_name = "localhost";
  std::vector<SmtpMessage> messages;
  std::optional<std::string> user;
  std::optional<std::string> password;
  SecureMode security = SecureMode::StartTls;
  // PLAIN and LOGIN reveal the password; without TLS they are used only when this is set
  // (the URL asked for mode=insecure itself).
  bool allow_password_without_tls = false;

  // Run-time state.
  std::vector<std::pair<std::string, std::string>> extensions;
  LineReader receive_buffer;
  std::vector<std::string> reply_lines;
  std::size_t reply_bytes = 0;  // the texts of reply_lines together
  std::string output;
  std::vector<NotifyError> failures;
  std::optional<Result<void>> result;
  SmtpState state = smtp_state::Greeting{};
  bool quitting = false;

  MachineAction<void> next_action();
  void handle(MachineEvent event);

 private:
  void process_lines();
  void on_reply(SmtpReply reply);
  void write_command(std::string_view command, SmtpState next);
  void send_hello(bool tls_active);
  void after_hello(bool tls_active);
  void start_auth(std::vector<std::string> offered, std::size_t start,
                  std::optional<NotifyError> last_error);
  void send_mail_from(std::size_t message);
  void send_rcpt(std::size_t message, std::size_t recipient, smtp_state::Refused refused);
  void reset_for_next(std::size_t message, NotifyError error);
  void queue_data(std::size_t message);
  void fail(NotifyError error);
  void handle_error(NotifyError error);
  void finish();
  bool has_extension(std::string_view keyword) const;
  bool connection_encrypted() const;
  bool tls_now_ = false;
};

// "SMTP {context} failed: {code} {texts}" (texts joined by blanks, cut to 200 characters).
NotifyError smtp_reply_error(std::string_view context, const SmtpReply& reply);

// HMAC-MD5 (RFC 2104) and the CRAM-MD5 answer (RFC 2195) before base64.
std::string hmac_md5(std::string_view key, std::string_view message);
std::string cram_md5_response(std::string_view user, std::string_view password,
                              std::string_view challenge);

// The DATA section of a message: dot-stuffed, ending in CR LF "." CR LF.
void append_smtp_data(std::string_view content, std::string& out);

}  // namespace tidewing::services
