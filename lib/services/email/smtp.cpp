/*
 * Runs an SMTP session as a state machine that does no input or output itself. The caller asks
 * next_action what to do, does it, and reports back through handle; received bytes become lines in
 * process_lines and whole replies in on_reply, which picks the next command by the current state.
 * Commands collect in output and are written before anything more is read. Messages go out one
 * after another: trouble with one message is added to failures and the session goes on, while fail
 * ends the session with a QUIT. finish turns the collected failures into the result.
 */
#include "services/email/smtp.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/digest.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "http/transport.hpp"

namespace tidewing::services {

namespace common_smtp {

// Listed in order of preference, with the challenge-response method first. The indexes below must
// match these positions, since start_auth walks the array and AuthSent stores the index.
constexpr std::string_view kMechanisms[] = {"CRAM-MD5", "PLAIN", "LOGIN"};
constexpr std::size_t kCram = 0, kPlain = 1, kLogin = 2;
// Continuation lines one reply may carry, and their texts together.
constexpr std::size_t kMaxReplyLines = 1000;
constexpr std::size_t kMaxReplyBytes = 65536;

// True unless the byte is a UTF-8 continuation byte, which has 10 as its top bits: 0xC3 passes,
// 0xA9 does not. process_lines uses it to avoid cutting a reply in the middle of a character.
bool is_char_start(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

NotifyError transport_error(std::string text) {
  return NotifyError::transport_unknown(std::move(text));
}

}  // namespace common_smtp

NotifyError smtp_reply_error(std::string_view context, const SmtpReply& reply) {
  const std::string texts = fmt::to_string(fmt::join(reply.lines, " "));
  return NotifyError::service(
      fmt::format("SMTP {} failed: {} {}", context, reply.code, utf8::prefix(texts, 200)));
}

// HMAC as in RFC 2104 with MD5: a key longer than the 64-byte block is hashed first, and the key
// is then padded with zero bytes to a full block.
std::string hmac_md5(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  std::string k = key.size() > kBlock ? md5_digest(key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = char(k[i] ^ 0x36);
    outer[i] = char(k[i] ^ 0x5c);
  }
  inner.append(message);
  outer += md5_digest(inner);
  return md5_digest(outer);
}

std::string cram_md5_response(std::string_view user, std::string_view password,
                              std::string_view challenge) {
  // The answer is the user name, a space and the digest in lower-case hex; the caller adds the
  // base64 layer.
  return fmt::format("{} {}", user, hex_lower(hmac_md5(password, challenge)));
}

// Appends the message body and the line with a single dot that ends it. A body line that starts
// with a dot gets a second one, or the server would take a lone dot in the text for the end. For
// example, "a", CRLF, ".b" becomes "a", CRLF, "..b", CRLF, ".", CRLF.
void append_smtp_data(std::string_view content, std::string& out) {
  out.reserve(out.size() + content.size() + content.size() / 64 + 8);
  const bool stuff = content.starts_with('.') || content.find("\r\n.") != std::string_view::npos;
  if (stuff) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = content.find("\r\n", start);
      const std::string_view part = content.substr(
          start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (part.starts_with('.')) out.push_back('.');
      out += part;
      if (end == std::string_view::npos) break;
      out += "\r\n";
      start = end + 2;
    }
  } else {
    out += content;
  }
  // The closing dot must stand on a line of its own, so a missing line end is added, but a present
  // one is not doubled.
  if (!content.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
}

MachineAction<void> SmtpExchange::next_action() {
  // Pending output goes first, whatever the state. This is how the QUIT queued by fail still gets
  // written before the session reports that it is done.
  if (!output.empty()) return action::Write{std::exchange(output, {})};
  if (std::holds_alternative<smtp_state::TlsStarting>(state)) return action::StartTls{};
  // After an error the reply to QUIT is not awaited. An unset result counts as success.
  if (std::holds_alternative<smtp_state::QuitAfterError>(state) ||
      std::holds_alternative<smtp_state::Done>(state)) {
    state = smtp_state::Done{};
    Result<void> outcome = result ? std::move(*result) : Result<void>{};
    result.reset();
    return action::Done<void>{std::move(outcome)};
  }
  return action::Read{};
}

void SmtpExchange::handle(MachineEvent event) {
  std::visit(overloaded{
                 [&](event::Data& data) {
                   // An empty read means that the server closed the connection.
                   if (data.bytes.empty()) {
                     handle_error(common_smtp::transport_error("connection closed"));
                     return;
                   }
                   receive_buffer.append(data.bytes);
                   process_lines();
                 },
                 [&](event::ReadFailed& failed) {
                   handle_error(common_smtp::transport_error(failed.error.text()));
                 },
                 [&](event::WriteFailed& failed) {
                   handle_error(common_smtp::transport_error(failed.error.text()));
                 },
                 [&](event::TlsResult& tls) {
                   if (!tls.outcome) {
                     fail(std::move(tls.outcome.error()));
                     return;
                   }
                   receive_buffer.clear();  // nothing sent in the clear may count after TLS
                   tls_now_ = true;
                   // The server has to be greeted again after the handshake, because the
                   // extensions it announced before TLS no longer count.
                   send_hello(true);
                 },
                 [&](event::ChannelBinding&) {},
             },
             event);
}

void SmtpExchange::process_lines() {
  // In these three states no further line may be taken as a reply: a handshake is due, or the
  // outcome is already settled.
  const auto reading = [&] {
    return !std::holds_alternative<smtp_state::TlsStarting>(state) &&
           !std::holds_alternative<smtp_state::QuitAfterError>(state) &&
           !std::holds_alternative<smtp_state::Done>(state);
  };
  while (reading()) {
    auto line = receive_buffer.next();
    if (!line) {
      if (receive_buffer.too_long())
        handle_error(common_smtp::transport_error(
            fmt::format("SMTP server sent a {}", receive_buffer.too_long_text())));
      return;
    }
    const bool digits =
        line->size() >= 3 &&
        std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (line->size() > 3 && !common_smtp::is_char_start((*line)[3]))) {
      handle_error(common_smtp::transport_error(
          fmt::format("malformed SMTP reply: {}",
                      utf8::clean_line(utf8::prefix(*line, 80), std::string_view::npos))));
      // The loop condition decides whether to go on. After most errors the state has become
      // QuitAfterError or Done and the loop ends, but a bad answer to RSET just moves on to the
      // next message.
      continue;
    }
    // Three digits were checked above, so the conversion cannot throw and the value is at most
    // 999.
    const auto code = static_cast<std::uint16_t>(std::stoi(line->substr(0, 3)));
    // A dash after the code announces more lines. "250-SIZE 100" followed by "250 OK" gives one
    // reply with code 250 and the texts "SIZE 100" and "OK"; the code is taken from the last line.
    const bool continuation = line->size() > 3 && (*line)[3] == '-';
    std::string text;
    if (line->size() > 4 && common_smtp::is_char_start((*line)[4])) text = line->substr(4);
    reply_bytes += text.size();
    reply_lines.push_back(std::move(text));
    if (continuation) {
      // Bounds the memory that a server can use up with a reply that does not end. The partial
      // reply is dropped before the error is handled, so nothing of it leaks into a later one.
      if (reply_lines.size() > common_smtp::kMaxReplyLines ||
          reply_bytes > common_smtp::kMaxReplyBytes) {
        reply_lines.clear();
        reply_bytes = 0;
        handle_error(common_smtp::transport_error("SMTP reply too long"));
      }
      continue;
    }
    reply_bytes = 0;
    on_reply(SmtpReply{code, std::exchange(reply_lines, {})});
  }
}

// Queues the command and changes the state together, so the next reply is matched to this command.
// It overwrites state, so callers must first copy or move out whatever they still need from the
// old one.
void SmtpExchange::write_command(std::string_view command, SmtpState next) {
  output += command;
  output += "\r\n";
  state = std::move(next);
}

void SmtpExchange::send_hello(bool tls_active) {
  write_command(fmt::format("EHLO {}", client_name), smtp_state::EhloSent{tls_active});
}

// Keywords are stored in upper case by on_reply, so the argument must be upper case too.
bool SmtpExchange::has_extension(std::string_view keyword) const {
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const auto& e) { return e.first == keyword; });
}

bool SmtpExchange::connection_encrypted() const { return security == SecureMode::Ssl || tls_now_; }

void SmtpExchange::after_hello(bool tls_active) {
  // When STARTTLS was asked for, a server that does not offer it fails the session; there is no
  // fallback to an unencrypted one.
  if (security == SecureMode::StartTls && !tls_active) {
    if (has_extension("STARTTLS"))
      write_command("STARTTLS", smtp_state::StartTlsSent{});
    else
      fail(NotifyError::service("STARTTLS extension not supported by server"));
    return;
  }
  // Login is tried only with both a user and a password that are not empty. Otherwise the first
  // message is sent without one.
  if (user && password && !user->empty() && !password->empty()) {
    const auto auth = std::find_if(extensions.begin(), extensions.end(),
                                   [](const auto& e) { return e.first == "AUTH"; });
    if (auth == extensions.end()) {
      fail(NotifyError::service("SMTP AUTH extension not supported by server"));
      return;
    }
    std::vector<std::string> offered;
    std::size_t pos = 0;
    const std::string& params = auth->second;
    while (pos < params.size()) {
      const std::size_t start = params.find_first_not_of(" \t\r\n\f\v", pos);
      if (start == std::string::npos) break;
      const std::size_t end = std::min(params.find_first_of(" \t\r\n\f\v", start), params.size());
      offered.push_back(params.substr(start, end - start));
      pos = end;
    }
    start_auth(std::move(offered), 0, std::nullopt);
    return;
  }
  send_mail_from(0);
}

// Sends the command for the first usable mechanism from index start on, then returns. If the
// server rejects it, on_reply calls again with the next index and the rejection as last_error, so
// each mechanism is tried at most once.
void SmtpExchange::start_auth(std::vector<std::string> offered, std::size_t start,
                              std::optional<NotifyError> last_error) {
  bool withheld = false;  // a password mechanism skipped because the line is not encrypted
  for (std::size_t index = start; index < std::size(common_smtp::kMechanisms); ++index) {
    if (std::find(offered.begin(), offered.end(), common_smtp::kMechanisms[index]) == offered.end())
      continue;
    // PLAIN and LOGIN send the password merely base64-encoded, so they need an encrypted line or
    // explicit permission. CRAM-MD5 sends a digest and is exempt.
    if (index != common_smtp::kCram && !connection_encrypted() && !allow_password_without_tls) {
      withheld = true;
      continue;
    }
    std::string command;
    if (index == common_smtp::kCram) {
      command = "AUTH CRAM-MD5";
    } else if (index == common_smtp::kPlain) {
      // The leading zero byte leaves the authorization identity empty, so the server derives it
      // from the user name.
      std::string credentials;
      credentials.push_back('\0');
      credentials += *user;
      credentials.push_back('\0');
      credentials += *password;
      command = "AUTH PLAIN " + base64_encode(credentials);
    } else {
      // The user name goes along with the command, which leaves one prompt to answer, the one for
      // the password.
      command = "AUTH LOGIN " + base64_encode(*user);
    }
    write_command(command,
                  smtp_state::AuthSent{std::move(offered), index, std::move(last_error), false});
    return;
  }
  // A withheld mechanism is reported ahead of an earlier rejection, since it points to what the
  // user can change. If CRAM-MD5 was rejected and PLAIN was skipped, the message is the one about
  // plaintext.
  if (withheld) {
    fail(NotifyError::unsupported(std::string(kSmtpPlaintextRefused)));
  } else if (last_error) {
    fail(std::move(*last_error));
  } else {
    fail(NotifyError::unsupported(fmt::format(
        "no supported SMTP authentication method (server offers {})", fmt::join(offered, " "))));
  }
}

// Past the last index, the session says goodbye. An empty message list therefore leads straight to
// QUIT.
void SmtpExchange::send_mail_from(std::size_t message) {
  if (message >= messages.size()) {
    quitting = true;
    write_command("QUIT", smtp_state::QuitSent{});
    return;
  }
  std::string command = fmt::format("MAIL FROM:<{}>", messages[message].sender);
  // The size is that of the content before dots are doubled, which is how the SIZE extension
  // counts it.
  if (has_extension("SIZE")) command += fmt::format(" SIZE={}", messages[message].content.size());
  write_command(command, smtp_state::MailFromSent{message});
}

void SmtpExchange::send_rcpt(std::size_t message, std::size_t recipient,
                             smtp_state::Refused refused) {
  const auto& recipients = messages[message].recipients;
  if (recipient < recipients.size()) {
    write_command(fmt::format("RCPT TO:<{}>", recipients[recipient]),
                  smtp_state::RcptSent{message, recipient, std::move(refused)});
    return;
  }
  // One accepted recipient is enough to send the message. With 3 recipients and 1 refusal DATA
  // follows; with 3 refusals the message is given up. An empty recipient list also ends up there,
  // as 0 is not less than 0.
  if (refused.size() < recipients.size()) {
    write_command("DATA", smtp_state::DataSent{message, std::move(refused)});
    return;
  }
  reset_for_next(message, NotifyError::service(fmt::format(
                              "SMTP server refused all {} recipient(s)", recipients.size())));
}

// RSET clears the sender and recipients the server has noted, so that the next MAIL FROM starts a
// new transaction.
void SmtpExchange::reset_for_next(std::size_t message, NotifyError error) {
  failures.push_back(std::move(error));
  write_command("RSET", smtp_state::RsetSent{message});
}

void SmtpExchange::queue_data(std::size_t message) {
  // The content is taken out of the message, so it is released once its dot-stuffed copy is in
  // output.
  const std::string content = std::exchange(messages[message].content, {});
  append_smtp_data(content, output);
}

void SmtpExchange::fail(NotifyError error) {
  result = Result<void>(std::unexpect, std::move(error));
  // If a QUIT is already under way, no second one is queued.
  if (quitting) {
    state = smtp_state::Done{};
    return;
  }
  quitting = true;
  write_command("QUIT", smtp_state::QuitAfterError{});
}

void SmtpExchange::handle_error(NotifyError error) {
  // The failure behind this RSET is already recorded, so a bad answer to it does not end the
  // session. If the connection is really gone, the next command will show it.
  if (const auto* rset = std::get_if<smtp_state::RsetSent>(&state)) {
    send_mail_from(rset->message + 1);
  } else if (std::holds_alternative<smtp_state::QuitSent>(state)) {
    // The messages have been dealt with by now, so an error while saying goodbye does not change
    // the outcome.
    finish();
  } else if (std::holds_alternative<smtp_state::QuitAfterError>(state)) {
    // The first error is already in result and is kept, for example when writing the QUIT fails as
    // well.
    state = smtp_state::Done{};
  } else {
    fail(std::move(error));
  }
}

void SmtpExchange::finish() {
  // Each message adds at most one failure, so the count can be read as failed messages. A single
  // failure is passed on whole, with its own kind and text.
  if (failures.size() == 1) {
    result = Result<void>(std::unexpect, std::move(failures.front()));
  } else if (failures.size() > 1) {
    result = Result<void>(std::unexpect, NotifyError::service(fmt::format(
                                             "{} of {} messages failed; first: {}", failures.size(),
                                             messages.size(), failures.front().display())));
  } else {
    result = Result<void>{};
  }
  state = smtp_state::Done{};
}

void SmtpExchange::on_reply(SmtpReply reply) {
  namespace s = smtp_state;
  if (std::holds_alternative<s::Greeting>(state)) {
    if (reply.code == 220)
      send_hello(false);
    else
      fail(smtp_reply_error("greeting", reply));
  } else if (auto* ehlo = std::get_if<s::EhloSent>(&state)) {
    const bool tls_active = ehlo->tls_active;
    if (reply.code != 250) {
      // A server that rejects EHLO may still know the older HELO.
      write_command(fmt::format("HELO {}", client_name), s::HeloSent{tls_active});
      return;
    }
    extensions.clear();
    // The first line is the server's own greeting, so the extensions start at the second. Cutting
    // at a space or an equals sign reads both "AUTH PLAIN LOGIN" and the older "AUTH=PLAIN LOGIN"
    // as keyword AUTH with the parameters "PLAIN LOGIN".
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
      const std::string& text = reply.lines[i];
      const std::size_t cut = text.find_first_of(" =");
      std::string keyword = utf8::to_ascii_upper(text.substr(0, cut));
      std::string params = cut == std::string::npos ? std::string() : text.substr(cut + 1);
      extensions.emplace_back(std::move(keyword), std::move(params));
    }
    after_hello(tls_active);
  } else if (auto* helo = std::get_if<s::HeloSent>(&state)) {
    if (reply.code != 250) {
      fail(smtp_reply_error("HELO", reply));
      return;
    }
    // HELO announces no extensions. after_hello will therefore fail if STARTTLS is still due or a
    // login is wanted.
    extensions.clear();
    after_hello(helo->tls_active);
  } else if (std::holds_alternative<s::StartTlsSent>(state)) {
    if (reply.code == 220)
      state = s::TlsStarting{};
    else
      fail(smtp_reply_error("STARTTLS", reply));
  } else if (auto* auth = std::get_if<s::AuthSent>(&state)) {
    // One prompt is answered per mechanism. A second 334, or any 334 to PLAIN, which has already
    // sent everything, counts as a rejection below.
    if (reply.code == 334 && !auth->response_sent && auth->mechanism != common_smtp::kPlain) {
      std::string answer;
      if (auth->mechanism == common_smtp::kCram) {
        const std::string challenge =
            base64_decode(fmt::to_string(fmt::join(reply.lines, " "))).value_or("");
        const bool ascii = std::all_of(password->begin(), password->end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii) {
          fail(NotifyError::invalid_message("CRAM-MD5 needs an ASCII password"));
          return;
        }
        answer = base64_encode(cram_md5_response(*user, *password, challenge));
      } else {
        answer = base64_encode(*password);
      }
      // The state stays AuthSent, so the answer is added to output directly instead of through
      // write_command.
      auth->response_sent = true;
      output += answer;
      output += "\r\n";
      return;
    }
    // 503 is accepted as well, as servers use it to say that the session is already authenticated.
    if (reply.code == 235 || reply.code == 503) {
      send_mail_from(0);
      return;
    }
    s::AuthSent current = std::move(*auth);
    start_auth(std::move(current.offered), current.mechanism + 1,
               smtp_reply_error("authentication", reply));
  } else if (auto* mail = std::get_if<s::MailFromSent>(&state)) {
    const std::size_t message = mail->message;
    if (reply.code == 250)
      send_rcpt(message, 0, {});
    else
      reset_for_next(message, smtp_reply_error("MAIL FROM", reply));
  } else if (auto* rcpt = std::get_if<s::RcptSent>(&state)) {
    s::RcptSent current = std::move(*rcpt);
    // 251 means that the server will forward the mail, so it counts as accepted. Other codes are
    // noted with the address and the next recipient is tried.
    if (reply.code != 250 && reply.code != 251)
      current.refused.emplace_back(messages[current.message].recipients[current.recipient],
                                   reply.code);
    send_rcpt(current.message, current.recipient + 1, std::move(current.refused));
  } else if (auto* data = std::get_if<s::DataSent>(&state)) {
    s::DataSent current = std::move(*data);
    if (reply.code != 354) {
      reset_for_next(current.message, smtp_reply_error("DATA", reply));
      return;
    }
    // The body is queued without a state change, so BodySent is set by hand; it carries the
    // refused recipients until the server has judged the message.
    queue_data(current.message);
    state = s::BodySent{current.message, std::move(current.refused)};
  } else if (auto* body = std::get_if<s::BodySent>(&state)) {
    const std::size_t message = body->message;
    if (reply.code != 250) {
      failures.push_back(smtp_reply_error("message submission", reply));
    } else if (!body->refused.empty()) {
      std::vector<std::string> items;
      for (const auto& [address, code] : body->refused)
        items.push_back(fmt::format("{} ({})", address, code));
      failures.push_back(
          NotifyError::service(fmt::format("SMTP recipients refused: {}", fmt::join(items, ", "))));
    }
    send_mail_from(message + 1);
  } else if (auto* rset = std::get_if<s::RsetSent>(&state)) {
    // The reply code is not looked at; the next message is tried either way.
    send_mail_from(rset->message + 1);
  } else if (std::holds_alternative<s::QuitSent>(state)) {
    finish();
  }
}

}  // namespace tidewing::services
