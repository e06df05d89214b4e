// Deliveries through the tidewing program to a real SMTP server (aiosmtpd) on loopback: with
// STARTTLS required, with TLS from the first byte, and without TLS.
#include <gtest/gtest.h>

#include "email/smtp_peer.hpp"
#include "support/paths.hpp"

namespace delivery_test {

namespace tw = tidewing;
using tw::test::SmtpPeer;

namespace {

// Builds a mail URL for the peer's port. The path holds the targets, and an empty one leaves the
// default recipient. The query is appended after from=, so it has to start with an ampersand.
std::string url(const char* scheme, const SmtpPeer& peer, const std::string& path,
                const std::string& query) {
  return std::string(scheme) + "://tester:s3cret-pass@127.0.0.1:" + std::to_string(peer.port()) +
         path + "?from=Ops%20<ops@example.org>" + query;
}

}  // namespace

TEST(EmailDelivery, StartTlsWithPlainLoginTwoTargetsOneConnection) {
  EMAIL_NEED_AIOSMTPD();
  SmtpPeer peer("starttls");
  ASSERT_TRUE(peer.ready());
  tw::test::TempDir files;
  const std::string attachment = files.file("data.bin");
  // The explicit length is needed because the data starts with a NUL byte; without it the string
  // would be empty.
  tw::test::write_file(attachment, std::string("\x00\x01.\r\n.x", 6));
  // The body starts with a dot, which SMTP requires the client to double and the server to strip
  // again. A missed doubling would cost one character and upset the SIZE comparison below.
  const auto run =
      tw::test::run_cli(peer, {"-t", "Backup", "-b", ".leading dot\nline two", "-a", attachment,
                               url("mailtos", peer, "/a@example.org/b@example.org",
                                   "&cc=c@example.org&bcc=d@example.org")});
  ASSERT_EQ(run.status, 0) << run.output;
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["mail_from"], "ops@example.org");
  // One message per target: both carry the same cc and bcc recipients after the target's own
  // address.
  EXPECT_EQ(messages[0]["rcpt_tos"],
            nlohmann::json({"a@example.org", "c@example.org", "d@example.org"}));
  EXPECT_EQ(messages[1]["rcpt_tos"],
            nlohmann::json({"b@example.org", "c@example.org", "d@example.org"}));
  EXPECT_EQ(messages[0]["login"], "tester");
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string content = peer.content(i);
    // SIZE counts the message; DATA adds the line end the last boundary lacks.
    ASSERT_TRUE(content.ends_with("--\r\n"));
    EXPECT_EQ(messages[i]["mail_options"],
              nlohmann::json({"SIZE=" + std::to_string(content.size() - 2)}));
    // The bcc address was in the envelope above but must not show in the text that the other
    // recipients get.
    EXPECT_EQ(content.find("\r\nBcc:"), std::string::npos);
    EXPECT_NE(content.find("\r\nSubject: Backup\r\n"), std::string::npos);
  }
  const auto auth = peer.auth_attempts();
  ASSERT_EQ(auth.size(), 1u);  // one connection, one login
  EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
}

TEST(EmailDelivery, ImplicitTlsLoginAndCramMd5) {
  EMAIL_NEED_AIOSMTPD();
  {
    // This peer leads the client to CRAM-MD5, where the first test ended with PLAIN.
    SmtpPeer peer("tls", {"--cram"});
    ASSERT_TRUE(peer.ready());
    const auto run =
        tw::test::run_cli(peer, {"-t", "T", "-b", "B", url("mailtos", peer, "", "&mode=ssl")});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(peer.auth_attempts().size(), 1u);
    EXPECT_EQ(peer.auth_attempts()[0]["mechanism"], "CRAM-MD5");
    EXPECT_EQ(peer.messages().size(), 1u);
  }
  {
    // The peer expects another password than the one in the URL, so each login attempt is refused.
    SmtpPeer peer("tls", {"--password", "other"});
    ASSERT_TRUE(peer.ready());
    const auto run =
        tw::test::run_cli(peer, {"-t", "T", "-b", "B", url("mailtos", peer, "", "&mode=ssl")});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("SMTP authentication failed: 535"), std::string::npos) << run.output;
    const auto auth = peer.auth_attempts();
    ASSERT_EQ(auth.size(), 2u);  // PLAIN refused, then LOGIN (with its initial response)
    EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
    EXPECT_EQ(auth[1]["mechanism"], "LOGIN");
    EXPECT_EQ(auth[1]["login"], "tester");
    // After the failed login the client must stop and not go on to MAIL FROM.
    EXPECT_TRUE(peer.messages().empty());
  }
}

TEST(EmailDelivery, WithoutTlsThePasswordNeedsModeInsecure) {
  EMAIL_NEED_AIOSMTPD();
  SmtpPeer peer("plain");
  ASSERT_TRUE(peer.ready());
  // A mailto URL against a server without TLS. The refusal has to come before AUTH, which is why
  // the peer must have seen no login attempt at all.
  const auto refused = tw::test::run_cli(peer, {"-t", "T", "-b", "B", url("mailto", peer, "", "")});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("refusing to send the SMTP password without TLS"),
            std::string::npos)
      << refused.output;
  // The error output must not repeat the password from the URL.
  EXPECT_EQ(refused.output.find("s3cret-pass"), std::string::npos);
  EXPECT_TRUE(peer.auth_attempts().empty());
  EXPECT_TRUE(peer.messages().empty());

  // The same peer is used again, so the counts of one below also depend on the refused run having
  // left nothing behind.
  const auto allowed =
      tw::test::run_cli(peer, {"-t", "T", "-b", "B", url("mailto", peer, "", "&mode=insecure")});
  ASSERT_EQ(allowed.status, 0) << allowed.output;
  EXPECT_EQ(peer.auth_attempts().size(), 1u);
  EXPECT_EQ(peer.messages().size(), 1u);
}

TEST(EmailDelivery, RefusedSenderAndRecipientGoThroughRset) {
  EMAIL_NEED_AIOSMTPD();
  SmtpPeer peer("starttls", {"--reject-rcpt", "bad@example.org"});
  ASSERT_TRUE(peer.ready());
  // The first target's message has a single recipient, the refused one, so it fails as a whole.
  // The second target is still served, yet the exit status reports the failure.
  const auto run = tw::test::run_cli(
      peer, {"-t", "T", "-b", "B", url("mailtos", peer, "/bad@example.org/good@example.org", "")});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("SMTP server refused all 1 recipient(s)"), std::string::npos)
      << run.output;
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["rcpt_tos"], nlohmann::json({"good@example.org"}));

  // Here MAIL FROM itself is refused, and the server's code and text must reach the user.
  SmtpPeer sender("starttls", {"--reject-mail", "ops@example.org"});
  ASSERT_TRUE(sender.ready());
  const auto refused =
      tw::test::run_cli(sender, {"-t", "T", "-b", "B", url("mailtos", sender, "", "")});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("SMTP MAIL FROM failed: 550 5.1.0 sender refused"),
            std::string::npos)
      << refused.output;
}

}  // namespace delivery_test
