// Reading mailto:// and deltachat:// URLs: the provider rows, port and mode precedence, the
// sender forms, address lists and the PGP modes.
#include <gtest/gtest.h>

#include <string>

#include "core/url.hpp"
#include "services/email/email.hpp"
#include "services/email/mail_providers.hpp"

namespace url_test {

namespace tw = tidewing;
using namespace tw::services;

namespace {

// Parses a URL into an Email. The scheme prefix picks the service details and the flavor together,
// and these decide the name in error texts, "E-Mail" or "Delta Chat". Text that parse_url rejects
// becomes an invalid_url error.
tw::Result<Email> parse(const std::string& text) {
  auto url = tw::parse_url(text);
  if (!url) return std::unexpected(tw::NotifyError::invalid_url(text));
  const bool delta = text.starts_with("deltachat");
  return parse_mail_url(*url, delta ? deltachat_details : email_details,
                        delta ? MailFlavor::DeltaChat : MailFlavor::Email);
}

std::string targets_text(const Email& e) {
  std::string out;
  for (const auto& t : e.targets)
    out += (out.empty() ? "" : ",") + t.name.value_or("") + "<" + t.address + ">";
  return out;
}

}  // namespace

TEST(EmailUrl, ServerPortModeAndLogin) {
  struct Row {
    std::string url;
    std::string host;
    std::uint16_t port;
    SecureMode mode;
    std::string user;
    std::string from;
  };
  // A known provider sets host, port, mode and whether the login is the full address or just "me".
  // An explicit port wins over the provider's. mode=SSL keeps gmail's 587, while mode=ssl on the
  // unlisted example.net moves the port to 465. Giving smtp= drops the provider's port, mode and
  // login form, but the sender stays at gmail.com. mode= also wins over the mailtos scheme.
  const Row rows[] = {
      {"mailto://me:pw@example.net", "example.net", 25, SecureMode::Insecure, "me",
       "me@example.net"},
      {"mailtos://me:pw@example.net", "example.net", 587, SecureMode::StartTls, "me",
       "me@example.net"},
      {"mailto://me:pw@gmail.com", "smtp.gmail.com", 587, SecureMode::StartTls, "me@gmail.com",
       "me@gmail.com"},
      {"mailto://me:pw@yandex.ru", "smtp.yandex.ru", 465, SecureMode::Ssl, "me", "me@yandex.ru"},
      {"mailto://me:pw@fastmail.com", "smtp.fastmail.com", 465, SecureMode::Ssl, "me@fastmail.com",
       "me@fastmail.com"},
      {"mailto://me:pw@sent.com", "smtp.fastmail.com", 465, SecureMode::Ssl, "me@sent.com",
       "me@sent.com"},
      {"mailto://me:pw@gmail.com:2525", "smtp.gmail.com", 2525, SecureMode::StartTls,
       "me@gmail.com", "me@gmail.com"},
      {"mailto://me:pw@gmail.com?mode=SSL", "smtp.gmail.com", 587, SecureMode::Ssl, "me@gmail.com",
       "me@gmail.com"},
      {"mailto://me:pw@gmail.com?smtp=relay.example.net", "relay.example.net", 25,
       SecureMode::Insecure, "me", "me@gmail.com"},
      {"mailto://me:pw@example.net?mode=ssl", "example.net", 465, SecureMode::Ssl, "me",
       "me@example.net"},
      {"mailtos://me:pw@example.net?mode=insecure", "example.net", 25, SecureMode::Insecure, "me",
       "me@example.net"},
      {"mailto://me:pw@office365.com", "smtp.office365.com", 587, SecureMode::StartTls, "me",
       "me@office365.com"},
      {"mailto://localhost?from=ops@example.org", "localhost", 25, SecureMode::Insecure, "",
       "ops@example.org"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto e = parse(row.url);
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->smtp_host, row.host);
    EXPECT_EQ(e->port, row.port);
    EXPECT_EQ(e->mode, row.mode);
    // A missing user reads as an empty string here, which is what the localhost row expects.
    EXPECT_EQ(e->user.value_or(""), row.user);
    EXPECT_EQ(e->from_addr, row.from);
  }
  // With no recipient in the URL, the mail goes to the sender's own address.
  auto self = parse("mailto://me:pw@example.net");
  ASSERT_TRUE(self);
  EXPECT_EQ(targets_text(*self), "<me@example.net>");
  EXPECT_EQ(self->from_name, FromName::app_id());
  EXPECT_FALSE(self->mode_given);
  // The mode equals the one mailto would have had anyway, so mode_given records that it was asked
  // for, not that it differs. The mixed case of the value is accepted.
  const auto insecure = parse("mailto://me:pw@example.net?mode=Insecure");
  ASSERT_TRUE(insecure) << insecure.error().display();
  EXPECT_TRUE(insecure->mode_given);
}

TEST(EmailUrl, EveryProviderPatternCompiles) {
  const auto& patterns = email_provider_patterns();
  // The size is checked first, since the loop would pass on an empty or shortened list. The index
  // in the message tells which pattern failed.
  ASSERT_EQ(patterns.size(), kEmailProviderCount);
  for (std::size_t i = 0; i < patterns.size(); ++i) EXPECT_TRUE(patterns[i]) << i;
}

TEST(EmailUrl, SenderRecipientsAndLists) {
  // A from= value that is not an address becomes the display name, with %20 decoded, and the
  // address is still built from login and host.
  auto named = parse("mailto://me:pw@example.net?from=Night%20Ops");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->from_addr, "me@example.net");
  EXPECT_EQ(named->from_name, FromName::of("Night Ops"));

  // When from= holds an address, name= supplies the display name, which can also be looked up by
  // that address.
  auto both = parse("mailto://me:pw@example.net?from=ops@example.org&name=Ops%20Team");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->from_addr, "ops@example.org");
  EXPECT_EQ(both->from_name, FromName::of("Ops Team"));
  ASSERT_NE(both->name_of("ops@example.org"), nullptr);
  EXPECT_EQ(*both->name_of("ops@example.org"), FromName::of("Ops Team"));

  auto lists = parse(
      "mailto://me:pw@example.net/a@example.org/b@example.org?to=a@example.org,a@example.org"
      "&cc=c@example.org,Carl%20C%20<c@example.org>&bcc=d@example.org&reply=r@example.org");
  ASSERT_TRUE(lists);
  EXPECT_EQ(targets_text(*lists),
            "<a@example.org>,<b@example.org>,<a@example.org>,<a@example.org>");
  EXPECT_EQ(lists->cc, std::vector<std::string>{"c@example.org"});
  ASSERT_NE(lists->name_of("c@example.org"), nullptr);
  EXPECT_EQ(*lists->name_of("c@example.org"), FromName::of("Carl C"));
  EXPECT_EQ(lists->bcc, std::vector<std::string>{"d@example.org"});
  EXPECT_EQ(lists->reply_to, std::vector<std::string>{"r@example.org"});

  // An entry that is not an address is dropped without an error. The sender is not put in its
  // place, unlike in a URL that names no recipient.
  auto dropped = parse("mailto://me:pw@example.net/not-an-address");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->targets.empty());

  // Parameters with a leading plus become extra mail headers.
  auto headers = parse("mailto://me:pw@example.net?+X-Ticket=42&+Reply-Priority=high");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->headers.size(), 2u);
}

TEST(EmailUrl, PgpModes) {
  // Short forms such as "s" and "ENC" are accepted in either case. wkd=yes alone turns on
  // encryption, but an explicit pgp= wins over it.
  const std::pair<std::string, PgpMode> rows[] = {
      {"", PgpMode::None},
      {"?pgp=s", PgpMode::Sign},
      {"?pgp=ENC", PgpMode::Encrypt},
      {"?pgp=none", PgpMode::None},
      {"?pgp=No", PgpMode::None},
      {"?wkd=yes", PgpMode::Encrypt},
      {"?wkd=yes&pgp=sign", PgpMode::Sign},
  };
  for (const auto& [query, mode] : rows) {
    auto e = parse("mailto://me:pw@example.net" + query);
    ASSERT_TRUE(e) << query;
    EXPECT_EQ(e->pgp, mode) << query;
  }
  EXPECT_EQ(parse_pgp_mode("E"), PgpMode::Encrypt);
  // "signature" goes beyond the word "sign", so it is rejected rather than matched by its
  // beginning.
  EXPECT_EQ(parse_pgp_mode("signature"), std::nullopt);
}

TEST(EmailUrl, ConfigurationErrors) {
  // The bad value is quoted in the message, and the service name in front follows the scheme. The
  // last row has neither a user nor from=, so no sender address can be formed.
  const std::pair<std::string, std::string> rows[] = {
      {"mailto://me:pw@example.net?mode=tls", "E-Mail: the secure mode specified (tls) is invalid"},
      {"mailto://me:pw@example.net?pgp=x", "E-Mail: the Email PGP mode specified (x) is invalid"},
      {"deltachat://me:pw@example.net?pgp=maybe",
       "Delta Chat: the Email PGP mode specified (maybe) is invalid"},
      {"mailto://example.net", "E-Mail: an invalid ~From~ email was specified"},
  };
  for (const auto& [url, error] : rows) {
    auto e = parse(url);
    ASSERT_FALSE(e) << url;
    EXPECT_EQ(e.error().display(), error);
  }
}

}  // namespace url_test
