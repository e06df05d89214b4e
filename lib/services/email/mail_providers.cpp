// The provider data: domains and SMTP servers as the providers publish them. Kept in this one
// file so that a change of a provider is reviewed in one place.
#include "services/email/mail_providers.hpp"

namespace tidewing::services {

namespace common_mail_providers {

// Rows with the same login form share these arrays. They have static storage, so a view of them
// held in the table stays valid for the whole run.
constexpr LoginForm kFullAddress[] = {LoginForm::FullAddress};
constexpr LoginForm kLocalId[] = {LoginForm::LocalId};

#define TIDEWING_ADDRESS_AT(domains) \
  R"(^((?P<label>[^+]+)\+)?(?P<id>[^@]+)@(?P<domain>)" domains R"()$)"

// One long alternation for a single table row. These are ordinary literals, not raw ones, so each
// backslash is doubled. Every line but the last has to end with "|": without it the last domain of
// one line and the first of the next would fuse, as in "4email\.net50mail\.com", and neither would
// match any more.
#define TIDEWING_FASTMAIL_ALIASES                                                            \
  "123mail\\.org|150mail\\.com|150ml\\.com|16mail\\.com|2-mail\\.com|4email\\.net|"          \
  "50mail\\.com|airpost\\.net|allmail\\.net|bestmail\\.us|cluemail\\.com|elitemail\\.org|"   \
  "emailcorner\\.net|emailengine\\.net|emailengine\\.org|emailgroups\\.net|emailplus\\.org|" \
  "emailuser\\.net|eml\\.cc|f-m\\.fm|fast-email\\.com|fast-mail\\.org|fastem\\.com|"         \
  "fastemail\\.us|fastemailer\\.com|fastest\\.cc|fastimap\\.com|fastmailbox\\.net|"          \
  "fastmessaging\\.com|fea\\.st|fmail\\.co\\.uk|fmailbox\\.com|fmgirl\\.com|fmguy\\.com|"    \
  "ftml\\.net|h-mail\\.us|hailmail\\.net|imap-mail\\.com|imap\\.cc|imapmail\\.org|"          \
  "inoutbox\\.com|internet-e-mail\\.com|internet-mail\\.org|internetemails\\.net|"           \
  "internetmailing\\.net|jetemail\\.net|justemail\\.net|letterboxes\\.org|"                  \
  "mail-central\\.com|mail-page\\.com|mailas\\.com|mailbolt\\.com|mailc\\.net|"              \
  "mailcan\\.com|mailforce\\.net|mailftp\\.com|mailhaven\\.com|mailingaddress\\.org|"        \
  "mailite\\.com|mailmight\\.com|mailnew\\.com|mailsent\\.net|mailservice\\.ms|"             \
  "mailup\\.net|mailworks\\.org|ml1\\.net|mm\\.st|myfastmail\\.com|mymacmail\\.com|"         \
  "nospammail\\.net|ownmail\\.net|petml\\.com|postinbox\\.com|postpro\\.net|"                \
  "proinbox\\.com|promessage\\.com|realemail\\.net|reallyfast\\.biz|reallyfast\\.info|"      \
  "rushpost\\.com|sent\\.as|sent\\.at|sent\\.com|speedpost\\.net|speedymail\\.org|"          \
  "ssl-mail\\.com|swift-mail\\.com|the-fastest\\.net|the-quickest\\.com|"                    \
  "theinternetemail\\.com|veryfast\\.biz|veryspeedy\\.net|warpmail\\.net|xsmail\\.com|"      \
  "yepmail\\.net|your-mail\\.com"

}  // namespace common_mail_providers

// The number of rows has to agree with kEmailProviderCount, and a row's position also identifies
// its compiled pattern. The last row accepts any domain, so it matches addresses of the named
// providers as well; a search from the top meets the specific rows first only while it stays at
// the end. Not every pattern has the same groups: the Office 365 row captures only the domain, and
// the localhost row also matches a bare "localhost" with no address part. An empty server or an
// unset port or security mode means the row has no value to offer.
const std::array<EmailProvider, kEmailProviderCount> EMAIL_PROVIDER_TABLE = {{
    {"Google Mail", TIDEWING_ADDRESS_AT(R"(gmail\.com)"), common_mail_providers::kFullAddress,
     "smtp.gmail.com", std::nullopt, 587, SecureMode::StartTls},
    {"Yandex", TIDEWING_ADDRESS_AT(R"(yandex\.(com|ru|ua|by|kz|uz|com\.tr|net))"),
     common_mail_providers::kLocalId, "smtp.yandex.ru", std::nullopt, 465, SecureMode::Ssl},
    {"Microsoft Hotmail", TIDEWING_ADDRESS_AT(R"((hotmail|live)\.com(\.au)?)"),
     common_mail_providers::kFullAddress, "smtp-mail.outlook.com", std::nullopt, 587,
     SecureMode::StartTls},
    {"Microsoft Outlook", TIDEWING_ADDRESS_AT(R"((smtp\.)?outlook\.com(\.au)?)"),
     common_mail_providers::kFullAddress, "smtp.outlook.com", std::nullopt, 587,
     SecureMode::StartTls},
    {"Microsoft Office 365",
     R"(^[^@]+@(?P<domain>(smtp\.)?office365\.com)$)",
     {},
     "smtp.office365.com",
     std::nullopt,
     587,
     SecureMode::StartTls},
    {"Yahoo", TIDEWING_ADDRESS_AT(R"(yahoo\.(ca|com))"), common_mail_providers::kFullAddress,
     "smtp.mail.yahoo.com", std::nullopt, 465, SecureMode::Ssl},
    {"GMX", TIDEWING_ADDRESS_AT(R"(gmx\.(com|de|net|at|ch|fr))"),
     common_mail_providers::kFullAddress, "mail.gmx.com", std::nullopt, 587, SecureMode::StartTls},
    {"Fastmail",
     TIDEWING_ADDRESS_AT(
         R"(fastmail\.(com|cn|co\.uk|com\.au|de|es|fm|fr|im|in|jp|mx|net|nl|org|se|to|tw|uk|us))"),
     common_mail_providers::kFullAddress, "smtp.fastmail.com", std::nullopt, 465, SecureMode::Ssl},
    {"Fastmail Extended Addresses", TIDEWING_ADDRESS_AT(TIDEWING_FASTMAIL_ALIASES),
     common_mail_providers::kFullAddress, "smtp.fastmail.com", std::nullopt, 465, SecureMode::Ssl},
    {"Zoho Mail", TIDEWING_ADDRESS_AT(R"(zoho(mail)?\.com)"), common_mail_providers::kFullAddress,
     "smtp.zoho.com", std::nullopt, 587, SecureMode::StartTls},
    {"SendGrid", TIDEWING_ADDRESS_AT(R"((\.smtp)?sendgrid\.(com|net))"),
     common_mail_providers::kLocalId, "smtp.sendgrid.net", std::nullopt, 465, SecureMode::Ssl},
    {"163.com", TIDEWING_ADDRESS_AT(R"(163\.com)"), common_mail_providers::kFullAddress,
     "smtp.163.com", std::nullopt, 465, SecureMode::Ssl},
    {"Foxmail.com", TIDEWING_ADDRESS_AT(R"((qq|foxmail)\.com)"),
     common_mail_providers::kFullAddress, "smtp.qq.com", std::nullopt, 587, SecureMode::StartTls},
    {"Comcast.net", TIDEWING_ADDRESS_AT(R"(comcast\.net)"), common_mail_providers::kFullAddress,
     "smtp.comcast.net", std::nullopt, 465, SecureMode::Ssl},
    {"Local Mail Server",
     R"(^(((?P<label>[^+]+)\+)?(?P<id>[^@]+)@)?(?P<domain>localhost(\.localdomain)?)$)",
     {},
     "",
     "root",
     std::nullopt,
     std::nullopt},
    {"Custom",
     R"(^((?P<label>[^+]+)\+)?(?P<id>[^@]+)@(?P<domain>.+)$)",
     {},
     "",
     std::nullopt,
     std::nullopt,
     std::nullopt},
}};

#undef TIDEWING_ADDRESS_AT
#undef TIDEWING_FASTMAIL_ALIASES

// Entry n belongs to row n of EMAIL_PROVIDER_TABLE, so one index serves both. The reference stays
// valid until the program's static objects are destroyed.
const std::vector<std::optional<Regex>>& email_provider_patterns() {
  // The patterns are compiled once, on the first call. The language makes this initialisation safe
  // when several threads arrive together, and later calls only return the finished list.
  static const std::vector<std::optional<Regex>> patterns = [] {
    std::vector<std::optional<Regex>> out;
    for (std::size_t row = 0; row < EMAIL_PROVIDER_TABLE.size(); ++row) {
      auto compiled = Regex::compile(EMAIL_PROVIDER_TABLE[row].pattern);
      // A pattern that does not compile leaves an empty slot. Skipping it would shift the later
      // entries and pair them with the wrong providers, so callers have to test the slot before
      // using it.
      out.push_back(compiled ? std::optional<Regex>(std::move(*compiled)) : std::nullopt);
    }
    // The trailing parentheses run the lambda at once, so the static holds its result and can be
    // const.
    return out;
  }();
  return patterns;
}

}  // namespace tidewing::services
