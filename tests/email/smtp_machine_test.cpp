// The SMTP machine against scripted servers over the in-memory transport: every dialogue is
// run with each reply in one piece and again one byte per read, with the same commands and
// the same result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.hpp"
#include "http/memory_transport.hpp"
#include "services/email/smtp.hpp"

namespace smtp_machine_test {

namespace tw = tidewing;
using tw::services::SecureMode;
using tw::services::SmtpExchange;
using tw::services::SmtpMessage;

namespace {

// What one run leaves behind. The defaulted comparison lets the bytewise run be checked against
// the whole run in a single EXPECT_EQ, covering both the bytes sent and the error text.
struct Outcome {
  std::string written;
  std::string error;  // display text; empty on success
  bool operator==(const Outcome&) const = default;
};

// Scripts the replies as the transport's reads, runs the exchange to its end and collects the
// result. The exchange is taken by value, so whatever a run changes stays in the copy and the same
// Case can be driven twice.
Outcome drive(SmtpExchange exchange, const std::vector<std::string>& replies, bool bytewise,
              tw::Result<void> tls = {}) {
  tw::test::MemoryTransport transport;
  // This is the outcome the transport gives when the machine asks for the TLS handshake. The
  // default argument is a success value.
  transport.tls_outcome = std::move(tls);
  for (const auto& reply : replies) {
    if (!bytewise) {
      transport.reads.emplace_back(reply);
      continue;
    }
    // "220 hi\r\n" becomes eight reads, so the reply code is split and CR arrives apart from LF.
    // The machine has to put lines together across reads to pass.
    for (char c : reply) transport.reads.emplace_back(std::string(1, c));
  }
  std::vector<char> buffer(tw::kExchangeBufferSize, '\0');
  auto result = tw::run_sync(tw::run_exchange(exchange, transport, buffer, nullptr));
  Outcome out;
  // Joining the writes means that only the order of the bytes is compared, not how the client
  // divides them into writes.
  for (const auto& w : transport.written) out.written += w;
  if (!result) out.error = result.error().display();
  return out;
}

// The default content is 21 bytes long and ends in CRLF. The first case expects that length as
// SIZE=21, so a change to the text must be carried over there and to kBody.
SmtpMessage message(std::string sender, std::vector<std::string> recipients,
                    std::string content = "Subject: x\r\n\r\nhello\r\n") {
  return SmtpMessage{std::move(sender), std::move(recipients), std::move(content)};
}

// Without a user and password the scripts expect no AUTH command at all.
// allow_password_without_tls keeps its default here; the one case that needs it sets it
// afterwards.
SmtpExchange exchange(SecureMode security, std::vector<SmtpMessage> messages,
                      std::optional<std::string> user = std::nullopt,
                      std::optional<std::string> password = std::nullopt) {
  SmtpExchange e;
  e.security = security;
  e.messages = std::move(messages);
  e.user = std::move(user);
  e.password = std::move(password);
  return e;
}

// Adds CRLF to each command. The views may point at strings built within the call, such as "AUTH
// PLAIN " + kPlainCredentials, because those live until the full expression ends and the result is
// a copy.
std::string lines(std::initializer_list<std::string_view> commands) {
  std::string out;
  for (auto c : commands) {
    out += c;
    out += "\r\n";
  }
  return out;
}

std::string b64(std::string_view text) { return tw::base64_encode(text); }

// The length 10 is needed because of the embedded NULs (1 + 4 + 1 + 4 bytes). Without it the
// string would end at the first NUL and be empty.
const std::string kPlainCredentials = b64(std::string("\0user\0pass", 10));
// The default content of message() as it goes out after DATA. It already ends in CRLF, so just the
// closing dot line is added.
const std::string kBody = "Subject: x\r\n\r\nhello\r\n.\r\n";

// The cases fill this by position, so the order of the fields matters. tls comes last with a
// success default, which lets the cases leave it out unless the handshake is to fail.
struct Case {
  std::string name;
  SmtpExchange exchange;
  std::vector<std::string> replies;
  std::string written;
  std::string error;
  tw::Result<void> tls = {};
};

// Builds the table of dialogues. Each entry gives the server's replies in order, every byte the
// client should send in return, and the error text expected at the end.
std::vector<Case> cases() {
  // A lambda rather than a shared vector: each call yields a fresh list that exchange() can move
  // from.
  const auto one = [] { return std::vector<SmtpMessage>{message("a@x.org", {"b@x.org"})}; };
  std::vector<Case> out;
  // SIZE in the EHLO reply is what puts SIZE=21 on MAIL FROM; the cases whose server does not list
  // it expect the bare command. STARTTLS is offered too but not used, as the mode is already Ssl.
  out.push_back(
      {"extensions of a four-line EHLO; PLAIN when CRAM-MD5 is not offered",
       exchange(SecureMode::Ssl, one(), "user", "pass"),
       {"220 mail.test ESMTP\r\n",
        "250-mail.test greets localhost\r\n250-SIZE 1000\r\n250-AUTH PLAIN LOGIN\r\n"
        "250 STARTTLS\r\n",
        "235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"},
       lines({"EHLO localhost", "AUTH PLAIN " + kPlainCredentials, "MAIL FROM:<a@x.org> SIZE=21",
              "RCPT TO:<b@x.org>", "DATA"}) +
           kBody + lines({"QUIT"}),
       ""});
  // The user travels on the AUTH LOGIN line itself, so a single 334 is expected and the next line
  // is the password. A dialogue that waited for a separate user prompt would need one more reply.
  out.push_back(
      {"AUTH=LOGIN names the mechanism; LOGIN sends the user at once",
       exchange(SecureMode::Ssl, one(), "user", "pass"),
       {"220 hi\r\n", "250-hi\r\n250 AUTH=LOGIN\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n",
        "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n", "221 bye\r\n"},
       lines({"EHLO localhost", "AUTH LOGIN " + b64("user"), b64("pass"), "MAIL FROM:<a@x.org>",
              "RCPT TO:<b@x.org>", "DATA"}) +
           kBody + lines({"QUIT"}),
       ""});
  // The keyword "auth" is still recognised in lower case, since the error lists the offered
  // "login" instead of reporting a missing AUTH extension. Only the mechanism name has to match
  // exactly.
  out.push_back({"mechanism names compare exactly: lower case matches none",
                 exchange(SecureMode::Ssl, one(), "user", "pass"),
                 {"220 hi\r\n", "250-hi\r\n250 auth login\r\n"},
                 lines({"EHLO localhost", "QUIT"}),
                 "unsupported: no supported SMTP authentication method (server offers login)"});
  // The server lists the mechanisms in the reverse order, so the order of the attempts is the
  // client's own. The 334 carries the challenge <123> in base64, over which the expected response
  // is computed. Each 535 leads to the next mechanism, and the text of the third one is reported.
  out.push_back(
      {"CRAM-MD5, PLAIN, LOGIN in that order; the last failure is the result",
       exchange(SecureMode::Ssl, one(), "user", "pass"),
       {"220 hi\r\n", "250-hi\r\n250 AUTH LOGIN PLAIN CRAM-MD5\r\n", "334 PDEyMz4=\r\n",
        "535 cram no\r\n", "535 plain no\r\n", "334 UGFzc3dvcmQ6\r\n", "535 login no\r\n"},
       lines({"EHLO localhost", "AUTH CRAM-MD5",
              b64(tw::services::cram_md5_response("user", "pass", "<123>")),
              "AUTH PLAIN " + kPlainCredentials, "AUTH LOGIN " + b64("user"), b64("pass"), "QUIT"}),
       "service error: SMTP authentication failed: 535 login no"});
  // PLAIN has already sent everything it has, so a 334 leaves nothing to answer. The client goes
  // straight on to AUTH LOGIN without a line in between, and the second 334 belongs to that
  // command.
  out.push_back(
      {"a 334 to PLAIN counts as its failure; LOGIN follows",
       exchange(SecureMode::Ssl, one(), "user", "pass"),
       {"220 hi\r\n", "250-hi\r\n250 AUTH PLAIN LOGIN\r\n", "334 \r\n", "334 UGFzc3dvcmQ6\r\n",
        "235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n", "221 bye\r\n"},
       lines({"EHLO localhost", "AUTH PLAIN " + kPlainCredentials, "AUTH LOGIN " + b64("user"),
              b64("pass"), "MAIL FROM:<a@x.org>", "RCPT TO:<b@x.org>", "DATA"}) +
           kBody + lines({"QUIT"}),
       ""});
  // After the 503 the client goes on to MAIL FROM instead of trying again. The 550 there is
  // answered with RSET, and the result names the failed MAIL FROM, not the AUTH step.
  out.push_back({"503 to AUTH counts as done; a refused MAIL FROM still fails",
                 exchange(SecureMode::Ssl, one(), "user", "pass"),
                 {"220 hi\r\n", "250-hi\r\n250 AUTH PLAIN\r\n", "503 already\r\n",
                  "550 no auth\r\n", "250 reset\r\n", "221 bye\r\n"},
                 lines({"EHLO localhost", "AUTH PLAIN " + kPlainCredentials, "MAIL FROM:<a@x.org>",
                        "RSET", "QUIT"}),
                 "service error: SMTP MAIL FROM failed: 550 no auth"});
  // The HELO reply brings no extension list, so STARTTLS counts as not offered. The exchange then
  // stops before MAIL FROM rather than carrying on without TLS.
  out.push_back({"HELO after a refused EHLO; STARTTLS required but not offered",
                 exchange(SecureMode::StartTls, one()),
                 {"220 hi\r\n", "502 what\r\n", "250 hello\r\n"},
                 lines({"EHLO localhost", "HELO localhost", "QUIT"}),
                 "service error: STARTTLS extension not supported by server"});
  // AUTH PLAIN appears only in the second EHLO reply and STARTTLS only in the first. The login
  // therefore shows that the later list is used, and the lack of a second STARTTLS command shows
  // that the upgrade is not repeated.
  out.push_back(
      {"EHLO again after TLS, whose extensions count; STARTTLS once",
       exchange(SecureMode::StartTls, one(), "user", "pass"),
       {"220 hi\r\n", "250-hi\r\n250 STARTTLS\r\n", "220 go ahead\r\n",
        "250-hi again\r\n250 AUTH PLAIN\r\n", "235 ok\r\n", "250 ok\r\n", "250 ok\r\n",
        "354 go\r\n", "250 ok\r\n", "221 bye\r\n"},
       lines({"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN " + kPlainCredentials,
              "MAIL FROM:<a@x.org>", "RCPT TO:<b@x.org>", "DATA"}) +
           kBody + lines({"QUIT"}),
       ""});
  // The server agrees with 220, but the transport reports a failed handshake. No second EHLO and
  // no MAIL FROM follow, just QUIT, and the handshake error becomes the result.
  out.push_back({"a failed TLS handshake ends the exchange",
                 exchange(SecureMode::StartTls, one()),
                 {"220 hi\r\n", "250-hi\r\n250 STARTTLS\r\n", "220 go ahead\r\n"},
                 lines({"EHLO localhost", "STARTTLS", "QUIT"}),
                 "transport error: handshake failed",
                 std::unexpected(tw::NotifyError::transport_unknown("handshake failed"))});
  {
    // The two messages differ in their recipient alone, so the RCPT line in the expected bytes
    // tells which one got through.
    std::vector<SmtpMessage> two = {message("a@x.org", {"b@x.org"}),
                                    message("a@x.org", {"c@x.org"})};
    // One refused message does not end the session: RSET clears it and the second is delivered.
    // The result is still the first message's error, unwrapped because it is the only failure.
    out.push_back({"550 to MAIL FROM, RSET, then the next message is accepted",
                   exchange(SecureMode::Insecure, two),
                   {"220 hi\r\n", "250 hi\r\n", "550 sender refused\r\n", "250 reset\r\n",
                    "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n", "221 bye\r\n"},
                   lines({"EHLO localhost", "MAIL FROM:<a@x.org>", "RSET", "MAIL FROM:<a@x.org>",
                          "RCPT TO:<c@x.org>", "DATA"}) +
                       kBody + lines({"QUIT"}),
                   "service error: SMTP MAIL FROM failed: 550 sender refused"});
  }
  {
    // The middle message has two recipients and succeeds, so it proves that the session recovers
    // from the first failure before the third message fails at a later step.
    std::vector<SmtpMessage> three = {message("a@x.org", {"b@x.org"}),
                                      message("a@x.org", {"c@x.org", "d@x.org"}),
                                      message("a@x.org", {"e@x.org"})};
    // Message one loses its only recipient, so it gets RSET and no DATA. Message two is sent once
    // for both recipients. Message three is refused at DATA, so no body follows. With two failures
    // the result gives the count and quotes the first error.
    out.push_back(
        {"two of three failing: all recipients refused, then DATA refused",
         exchange(SecureMode::Insecure, three),
         {"220 hi\r\n", "250 hi\r\n", "250 ok\r\n", "550 no b\r\n", "250 reset\r\n", "250 ok\r\n",
          "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
          "554 no data\r\n", "250 reset\r\n", "221 bye\r\n"},
         lines({"EHLO localhost", "MAIL FROM:<a@x.org>", "RCPT TO:<b@x.org>", "RSET",
                "MAIL FROM:<a@x.org>", "RCPT TO:<c@x.org>", "RCPT TO:<d@x.org>", "DATA"}) +
             kBody + lines({"MAIL FROM:<a@x.org>", "RCPT TO:<e@x.org>", "DATA", "RSET", "QUIT"}),
         "service error: 2 of 3 messages failed; first: service error: SMTP server refused all 1 "
         "recipient(s)"});
  }
  out.push_back({"some recipients refused: the message counts as failed",
                 exchange(SecureMode::Insecure, {message("a@x.org", {"b@x.org", "c@x.org"})}),
                 {"220 hi\r\n", "250 hi\r\n", "250 ok\r\n", "550 no\r\n", "250 ok\r\n",
                  "354 go\r\n", "250 ok\r\n", "221 bye\r\n"},
                 lines({"EHLO localhost", "MAIL FROM:<a@x.org>", "RCPT TO:<b@x.org>",
                        "RCPT TO:<c@x.org>", "DATA"}) +
                     kBody + lines({"QUIT"}),
                 "service error: SMTP recipients refused: b@x.org (550)"});
  // Two characters cannot hold a three-digit reply code. QUIT is still written after the error,
  // without a reply for it in the script.
  out.push_back({"a reply line of two characters is malformed",
                 exchange(SecureMode::Insecure, one()),
                 {"22\r\n"},
                 lines({"QUIT"}),
                 "transport error: malformed SMTP reply: 22"});
  // The quoted part is "abc " with 4 characters plus 76 of the 100 x's, which makes 80.
  out.push_back({"a reply without a number is malformed, cut to 80 characters",
                 exchange(SecureMode::Insecure, one()),
                 {"abc " + std::string(100, 'x') + "\r\n"},
                 lines({"QUIT"}),
                 "transport error: malformed SMTP reply: abc " + std::string(76, 'x')});
  // ESC and BEL each turn into U+FFFD, the bytes EF BF BD, while the printable characters around
  // them stay. Server text thus cannot send control sequences to a terminal through the error
  // message.
  out.push_back({"a malformed reply is quoted without its control characters",
                 exchange(SecureMode::Insecure, one()),
                 {"abc\x1b]0;owned\x07\r\n"},
                 lines({"QUIT"}),
                 "transport error: malformed SMTP reply: abc\xef\xbf\xbd]0;owned\xef\xbf\xbd"});
  {
    // Two messages are needed here: the stream ends while the first is being reset, and the second
    // is the one that meets the closed connection.
    std::vector<SmtpMessage> two = {message("a@x.org", {"b@x.org"}),
                                    message("a@x.org", {"c@x.org"})};
    // The script runs out after the 550, so RSET gets no reply, yet the second MAIL FROM is still
    // written. The result is the transport error, neither the earlier 550 nor a count of failed
    // messages.
    out.push_back(
        {"end of stream during RSET: the next message starts, then fails alone",
         exchange(SecureMode::Insecure, two),
         {"220 hi\r\n", "250 hi\r\n", "550 no\r\n"},
         lines({"EHLO localhost", "MAIL FROM:<a@x.org>", "RSET", "MAIL FROM:<a@x.org>", "QUIT"}),
         "transport error: connection closed"});
  }
  {
    // The text is 1000 lines of 10 bytes, or 10,000 bytes. That is far below the limit on total
    // size, so these two cases test the line count alone.
    std::string greeting;
    for (int i = 0; i < 1000; ++i) greeting += "220-line\r\n";
    // The closing "220 ready" does not count towards the 1000. With no messages to send, the
    // session is just EHLO and QUIT.
    out.push_back({"1000 continuation lines are one reply",
                   exchange(SecureMode::Insecure, {}),
                   {greeting + "220 ready\r\n", "250 hi\r\n", "221 bye\r\n"},
                   lines({"EHLO localhost", "QUIT"}),
                   ""});
    out.push_back({"1001 continuation lines are too long",
                   exchange(SecureMode::Insecure, {}),
                   {greeting + "220-one more\r\n220 ready\r\n"},
                   lines({"QUIT"}),
                   "transport error: SMTP reply too long"});
  }
  // One unfinished line of 20,000 bytes is past the limit, so the machine gives up without waiting
  // for a CRLF. In the bytewise run the limit is crossed in the middle of the line.
  out.push_back({"a line without an end is refused past 16384 bytes",
                 exchange(SecureMode::Insecure, one()),
                 {std::string(20000, 'a')},
                 lines({"QUIT"}),
                 "transport error: SMTP server sent a line longer than 16384 bytes"});
  {
    // 64 KiB is 65,536 bytes. 65 lines come to 65,390 bytes even with codes and line ends, which
    // is still below; the 66th brings the x's alone to 66,000. Each line is far shorter than
    // 16,384 bytes and 66 lines are far fewer than 1000, so no other limit can trigger.
    std::string greeting;
    for (int i = 0; i < 65; ++i) greeting += "220-" + std::string(1000, 'x') + "\r\n";
    out.push_back({"continuation lines of more than 64 KiB are too long",
                   exchange(SecureMode::Insecure, {}),
                   {greeting + "220-" + std::string(1000, 'x') + "\r\n220 ready\r\n"},
                   lines({"QUIT"}),
                   "transport error: SMTP reply too long"});
  }
  // Without TLS the password leaves only through CRAM-MD5 unless mode=insecure was asked.
  out.push_back({"no TLS: PLAIN and LOGIN are withheld",
                 exchange(SecureMode::Insecure, one(), "user", "pass"),
                 {"220 hi\r\n", "250-hi\r\n250 AUTH PLAIN LOGIN\r\n"},
                 lines({"EHLO localhost", "QUIT"}),
                 "unsupported: " + std::string(tw::services::kSmtpPlaintextRefused)});
  // CRAM-MD5 sends a digest instead of the password, so it may run without TLS. After its 535 the
  // result is the refusal to use PLAIN, not the server's "535 no".
  out.push_back(
      {"no TLS: CRAM-MD5 is still tried, then the refusal",
       exchange(SecureMode::Insecure, one(), "user", "pass"),
       {"220 hi\r\n", "250-hi\r\n250 AUTH PLAIN CRAM-MD5\r\n", "334 PDEyMz4=\r\n", "535 no\r\n"},
       lines({"EHLO localhost", "AUTH CRAM-MD5",
              b64(tw::services::cram_md5_response("user", "pass", "<123>")), "QUIT"}),
       "unsupported: " + std::string(tw::services::kSmtpPlaintextRefused)});
  {
    // The security mode is the same as in the two cases before. This flag alone makes the
    // difference between refusing PLAIN and using it.
    SmtpExchange allowed = exchange(SecureMode::Insecure, one(), "user", "pass");
    allowed.allow_password_without_tls = true;
    out.push_back({"no TLS with mode=insecure given: PLAIN is used",
                   std::move(allowed),
                   {"220 hi\r\n", "250-hi\r\n250 AUTH PLAIN\r\n", "235 ok\r\n", "250 ok\r\n",
                    "250 ok\r\n", "354 go\r\n", "250 ok\r\n", "221 bye\r\n"},
                   lines({"EHLO localhost", "AUTH PLAIN " + kPlainCredentials,
                          "MAIL FROM:<a@x.org>", "RCPT TO:<b@x.org>", "DATA"}) +
                       kBody + lines({"QUIT"}),
                   ""});
  }
  // The password holds a two-byte UTF-8 character. The check comes after the challenge has been
  // received, so AUTH CRAM-MD5 is already written, but no response follows it.
  out.push_back({"CRAM-MD5 needs an ASCII password",
                 exchange(SecureMode::Ssl, one(), "user", "p\xc3\xa4ss"),
                 {"220 hi\r\n", "250-hi\r\n250 AUTH CRAM-MD5\r\n", "334 PDEyMz4=\r\n"},
                 lines({"EHLO localhost", "AUTH CRAM-MD5", "QUIT"}),
                 "invalid message: CRAM-MD5 needs an ASCII password"});
  // Given credentials are not quietly skipped: without an AUTH extension the exchange fails before
  // MAIL FROM.
  out.push_back({"credentials but no AUTH extension",
                 exchange(SecureMode::Ssl, one(), "user", "pass"),
                 {"220 hi\r\n", "250 hi\r\n"},
                 lines({"EHLO localhost", "QUIT"}),
                 "service error: SMTP AUTH extension not supported by server"});
  // The texts of both lines are joined with a space and the code is given once, so "554-busy" and
  // "554 go away" read "554 busy go away". No EHLO is sent.
  out.push_back({"a greeting other than 220",
                 exchange(SecureMode::Insecure, one()),
                 {"554-busy\r\n554 go away\r\n"},
                 lines({"QUIT"}),
                 "service error: SMTP greeting failed: 554 busy go away"});
  return out;
}

}  // namespace

// The whole run is checked against the table, field by field, so that a failure shows which part
// differs.
TEST(SmtpMachine, ScriptedDialoguesWholeAndBytewise) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = drive(c.exchange, c.replies, false, c.tls);
    EXPECT_EQ(whole.written, c.written);
    EXPECT_EQ(whole.error, c.error);
    const Outcome bytewise = drive(c.exchange, c.replies, true, c.tls);
    // This compares with the whole run, not with the table. A failure here alone points to how
    // split reads are put together, not to the dialogue.
    EXPECT_EQ(bytewise, whole);
  }
}

TEST(SmtpMachine, BytesBeforeTheHandshakeAreDropped) {
  // A server (or an attacker on the path) sends a reply ahead of TLS; it must not answer the
  // EHLO that follows the handshake.
  SmtpExchange e = exchange(SecureMode::StartTls, {});
  // The 220 and the early EHLO reply have to arrive in one read, hence bytewise is false. Split
  // into single bytes, the extra reply would be handed out by reads made after the handshake and
  // could not be told from real data.
  const Outcome out = drive(
      std::move(e),
      {"220 hi\r\n", "250-hi\r\n250 STARTTLS\r\n",
       "220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n", "250 hi after tls\r\n", "221 bye\r\n"},
      false);
  EXPECT_EQ(out.written, lines({"EHLO localhost", "STARTTLS", "EHLO localhost", "QUIT"}));
  EXPECT_EQ(out.error, "");
}

// The greeting is accepted and the second read fails, so the error hits while the reply to EHLO is
// awaited. The transport is set up by hand because drive() can script text but not an IoError.
TEST(SmtpMachine, ReadAndWriteFailuresEndTheExchange) {
  tw::test::MemoryTransport transport;
  transport.reads.emplace_back(std::string("220 hi\r\n"));
  transport.reads.emplace_back(tw::IoError{tw::IoErrorKind::ConnectionReset, "reset by peer"});
  SmtpExchange e = exchange(SecureMode::Insecure, {message("a@x.org", {"b@x.org"})});
  std::vector<char> buffer(tw::kExchangeBufferSize, '\0');
  auto result = tw::run_sync(tw::run_exchange(e, transport, buffer, nullptr));
  ASSERT_FALSE(result);
  // The display text keeps the message of the IoError behind the "transport error" prefix.
  EXPECT_EQ(result.error().display(), "transport error: reset by peer");
}

TEST(SmtpData, DotStuffingAndTerminator) {
  // Each row pairs the content with the bytes sent after DATA. A dot is doubled at the start of a
  // line, including the very first one, but not inside a line as in "a.b". CRLF is added before
  // the closing dot only if the content does not end in one, so "abc" gains it and "ends\r\n" does
  // not.
  const std::pair<std::string, std::string> rows[] = {
      {"a\r\n.b\r\n..c", "a\r\n..b\r\n...c\r\n.\r\n"},
      {"abc", "abc\r\n.\r\n"},
      {".first\r\n", "..first\r\n.\r\n"},
      {"ends\r\n", "ends\r\n.\r\n"},
      {"a.b\r\nc", "a.b\r\nc\r\n.\r\n"},
  };
  for (const auto& [content, data] : rows) {
    std::string out;
    tw::services::append_smtp_data(content, out);
    EXPECT_EQ(out, data) << content;
  }
}

TEST(SmtpAuth, PublishedVectors) {
  // RFC 2195 section 2.
  EXPECT_EQ(tw::base64_encode(tw::services::cram_md5_response(
                "tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>")),
            "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
  // RFC 2202 section 2.
  struct Row {
    std::string key, data, digest;
  };
  std::string key4;
  // The key is the 25 bytes from 1 to 25.
  for (int i = 1; i <= 25; ++i) key4.push_back(char(i));
  // The 80-byte keys are longer than MD5's 64-byte block, so HMAC must hash them first. The last
  // row also has data longer than one block.
  const Row rows[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(tw::hex_lower(tw::services::hmac_md5(row.key, row.data)), row.digest) << row.data;
}

}  // namespace smtp_machine_test
