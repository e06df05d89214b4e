/*
 * Turns a mail URL into an Email object and that object into an SMTP exchange, for plain e-mail
 * and for Delta Chat. parse_mail_url reads the arguments, lets a table of known providers fill in
 * server, port, mode and login, then settles the sender, recipients and remaining defaults.
 * build_plan asks build_email_message for one message per target, each with its own headers and
 * PGP protection, and sends them over one connection. Newly generated PGP keys are written to the
 * storage folder before the send. The order inside the parser matters, because the provider step
 * may rewrite the user, host and mode that later steps read.
 */
#include "services/email/email.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "convert/html.hpp"
#include "core/args.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/checks.hpp"
#include "core/email_list.hpp"
#include "core/time.hpp"
#include "services/common/url_parts.hpp"
#include "services/email/mail_providers.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/protect.hpp"

namespace tidewing::services {

namespace email {

constexpr std::string_view kEmailSchemes[] = {"mailto", "mailtos"};
constexpr std::string_view kDeltaChatSchemes[] = {"deltachat", "deltachats"};
constexpr BodyFormat kEmailFormats[] = {BodyFormat::Html, BodyFormat::Text};
constexpr BodyFormat kDeltaChatFormats[] = {BodyFormat::Text};

constexpr std::string_view kTemplates[] = {
    "{schema}://{host}",
    "{schema}://{host}:{port}",
    "{schema}://{host}:{port}/{targets}",
    "{schema}://{host}/{targets}",
    "{schema}://{user}@{host}",
    "{schema}://{user}@{host}/{targets}",
    "{schema}://{user}@{host}:{port}",
    "{schema}://{user}@{host}/{targets}",
    "{schema}://{user}@{host}:{port}/{targets}",
    "{schema}://{user}:{password}@{host}",
    "{schema}://{user}:{password}@{host}/{targets}",
    "{schema}://{user}:{password}@{host}:{port}",
    "{schema}://{user}:{password}@{host}:{port}/{targets}",
};

constexpr std::string_view kTargetGroup[] = {"target_email"};
constexpr ArgSpec kTokens[] = {
    {.key = "host", .name = "Domain", .type = ArgType::String, .required = true},
    {.key = "password", .name = "Password", .type = ArgType::String, .secret = true},
    {.key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535},
    {.key = "target_email", .name = "Target Email", .type = ArgType::String},
    targets_arg(kTargetGroup),
    {.key = "user", .name = "User Name", .type = ArgType::String},
};

constexpr std::string_view kModes[] = {"starttls", "ssl", "insecure"};
// parse_mail_url indexes this list with the numeric value of a PgpMode, so the words must stay in
// the order of that enumeration.
constexpr std::string_view kPgpModes[] = {"no", "sign", "encrypt"};
constexpr std::string_view kKeyNote =
    "path, `file://` or `http(s)://`; default: the storage folder";

// Both flavours take the same parameters and differ just in the note and the inferred flag of
// "pgp". The macro expands to a braced initialiser, so each array stays a compile-time constant;
// it is undefined again after its second use.
#define TIDEWING_MAIL_PARAMS(pgp_inferred, pgp_note)                                               \
  {                                                                                                \
    {.key = "bcc", .name = "Blind Carbon Copy", .type = ArgType::List, .delim = ", "},             \
        {.key = "cc", .name = "Carbon Copy", .type = ArgType::List, .delim = ", "},                \
        {.key = "from", .name = "From Email", .type = ArgType::String},                            \
        {.key = "inline",                                                                          \
         .name = "Inline Attachments",                                                             \
         .type = ArgType::Bool,                                                                    \
         .default_value = "no"},                                                                   \
        {.key = "mode",                                                                            \
         .name = "Secure Mode",                                                                    \
         .type = ArgType::Choice,                                                                  \
         .default_value = "starttls",                                                              \
         .values = kModes,                                                                         \
         .inferred = true},                                                                        \
        {.key = "name", .name = "From Name", .type = ArgType::String},                             \
        {.key = "pgp",                                                                             \
         .name = "PGP Security Mode",                                                              \
         .type = ArgType::Choice,                                                                  \
         .default_value = "no",                                                                    \
         .values = kPgpModes,                                                                      \
         .note = pgp_note,                                                                         \
         .inferred = pgp_inferred},                                                                \
        {.key = "pgpprv",                                                                          \
         .name = "PGP Private Key Path",                                                           \
         .type = ArgType::String,                                                                  \
         .secret = true,                                                                           \
         .note = kKeyNote},                                                                        \
        {.key = "pgppub",                                                                          \
         .name = "PGP Public Key Path",                                                            \
         .type = ArgType::String,                                                                  \
         .secret = true,                                                                           \
         .note = kKeyNote},                                                                        \
        {.key = "reply", .name = "Reply To", .type = ArgType::List, .delim = ", "},                \
        {.key = "smtp", .name = "SMTP Server", .type = ArgType::String},                           \
        {.key = "to", .name = "To Email", .type = ArgType::String},                                \
        {.key = "wkd", .name = "Web Key Directory", .type = ArgType::Bool, .default_value = "no"}, \
        {.key = "headers", .name = "Email Header", .type = ArgType::String, .prefix = "+"},        \
  }

constexpr ArgSpec kEmailParams[] = TIDEWING_MAIL_PARAMS(
    true,
    "`sign`: Ed25519 or RSA (2048 to 8192 bits) private key; `encrypt`: cv25519 or RSA public "
    "key; without the `service-email-pgp` feature a PGP mode fails with `Unsupported`");
constexpr ArgSpec kDeltaChatParams[] = TIDEWING_MAIL_PARAMS(
    false,
    "`sign`: Ed25519 or RSA (2048 to 8192 bits) private key; `encrypt`: cv25519 or RSA public "
    "key; without the `service-deltachat-pgp` feature a PGP mode fails with `Unsupported`");

#undef TIDEWING_MAIL_PARAMS

}  // namespace email

constinit const ServiceDetails email_details = {
    .id = "email",
    .name = "E-Mail",
    .schemes = email::kEmailSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Email, parse_email_url>,
    .formats = email::kEmailFormats,
    .templates = email::kTemplates,
    .tokens = email::kTokens,
    .params = email::kEmailParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

// Shares the Email class with the record above. Text is the one format offered, matching
// message_entity, which writes HTML for the Email flavour alone; mail_subject likewise ignores the
// title for Delta Chat and makes up its own subject.
constinit const ServiceDetails deltachat_details = {
    .id = "deltachat",
    .name = "Delta Chat",
    .schemes = email::kDeltaChatSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Email, parse_deltachat_url>,
    .formats = email::kDeltaChatFormats,
    .templates = email::kTemplates,
    .tokens = email::kTokens,
    .params = email::kDeltaChatParams,
    .title_maxlen = 0,
    .body_maxlen = 32768,
    .attachments = true,
};

std::string_view FromName::resolve(std::string_view app_id) const {
  // The result is a view of either app_id or this object's text, so it must not outlive them.
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::AppId:
      return app_id;
    case Kind::Text:
      return text;
  }
  return {};
}

namespace email {

// ---------------------------------------------------------------------------------------
// URL reading

// The user up to its first whitespace character or "@".
std::string_view address_local_part(std::string_view user) {
  std::size_t end = 0;
  while (end < user.size() && user[end] != '@' && !unicode_space_at(user, end)) {
    std::size_t pos = end;
    utf8::decode_next(user, pos);
    end = pos;
  }
  return user.substr(0, end);
}

// The text after the first "@", up to any further "@".
std::string_view domain_after_at(std::string_view address) {
  // "a@b@c" gives "b"; text without "@" gives an empty view.
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  const std::string_view rest = address.substr(at + 1);
  return rest.substr(0, rest.find('@'));
}

void set_name(std::vector<std::pair<std::string, FromName>>& names, const std::string& address,
              FromName name) {
  // Keeps one entry per address in order of first appearance. The last name set wins, which lets
  // the sender's name, set at the end of parsing, replace one taken from a Cc list.
  for (auto& entry : names) {
    if (entry.first == address) {
      entry.second = std::move(name);
      return;
    }
  }
  names.emplace_back(address, std::move(name));
}

void collect_address_list(std::optional<std::string_view> text, std::vector<std::string>& list,
                          std::vector<std::pair<std::string, FromName>>& names) {
  for (const std::string& item : split_email_list(text)) {
    const auto address = e_mail_parse(item);
    // Items that are not addresses are dropped without an error. A repeated address is listed
    // once, yet its name is still updated: named first and bare later, it ends up without a name.
    if (!address) continue;
    if (std::find(list.begin(), list.end(), address->full_email) == list.end())
      list.push_back(address->full_email);
    set_name(names, address->full_email,
             address->name.empty() ? FromName::none() : FromName::of(address->name));
  }
}

bool has_form(const EmailProvider& row, LoginForm form) {
  return std::find(row.login_forms.begin(), row.login_forms.end(), form) != row.login_forms.end();
}

// Tells parse_mail_url which values the provider row has settled, so that its own defaults for
// server and port leave them alone.
struct ProviderOutcome {
  bool server_from_row = false;
  bool port_from_row = false;
};

// Fills in server, mode, port and login from the first provider row matching the sender.
ProviderOutcome apply_provider(Email& email, std::string& host, bool url_port) {
  ProviderOutcome outcome;
  // Patterns are tested against "local@host", or the bare host when there is no user. Just the
  // local part of the user is taken, so a login given as a full address does not put a second "@"
  // into the text.
  const std::string match_text = (!email.user || email.user->empty())
                                     ? host
                                     : fmt::format("{}@{}", address_local_part(*email.user), host);
  const auto& patterns = email_provider_patterns();
  for (std::size_t row = 0; row < patterns.size(); ++row) {
    if (!patterns[row]) continue;
    const auto match = patterns[row]->match_at(match_text);
    // The match has to reach the end of the text; a pattern that covers just its beginning does
    // not select the row.
    if (!match || match->end() != match_text.size()) continue;
    const EmailProvider& provider = EMAIL_PROVIDER_TABLE[row];
    // Rows before kLocalHostRow bring a server and perhaps a secure mode. From that row on the
    // server stays open, and parse_mail_url later uses the host itself. A mode named in the URL is
    // never overridden.
    if (row < kLocalHostRow) {
      email.smtp_host = std::string(provider.smtp_host);
      outcome.server_from_row = true;
      if (!email.mode_given && provider.secure_mode) email.mode = *provider.secure_mode;
    }
    if (!url_port && provider.port) {
      email.port = *provider.port;
      outcome.port_from_row = true;
    }
    if (row != kOffice365Row && row != kLocalHostRow && row != kAnyDomainRow) {
      const bool user_is_address = email.user && e_mail_parse(*email.user).has_value();
      if (user_is_address) {
        if (has_form(provider, LoginForm::FullAddress))
          host = std::string(domain_after_at(*email.user));
        else
          email.user = std::string(match->named("id").value_or(""));
      } else if (!has_form(provider, LoginForm::LocalId)) {
        email.user = fmt::format("{}@{}", email.user.value_or(""), host);
      }
    }
    // Gives a sender to URLs that name no user, such as root at the host. When there is a user,
    // parse_mail_url replaces it with an address made from that user.
    if (row == kLocalHostRow)
      email.from_addr = fmt::format("{}@{}", provider.default_user.value_or("root"), host);
    break;
  }
  return outcome;
}

}  // namespace email

std::optional<PgpMode> parse_pgp_mode(std::string_view text) {
  const std::string lower = unicode_lower(text);
  constexpr std::pair<std::string_view, PgpMode> kChoices[] = {
      {"no", PgpMode::None}, {"sign", PgpMode::Sign}, {"encrypt", PgpMode::Encrypt}};
  // The given text may be a shortened word: "s" means sign and "enc" means encrypt. Empty text is
  // a prefix of every word and so yields the first one, "no".
  for (const auto& [word, mode] : kChoices)
    if (word.starts_with(lower)) return mode;
  return std::nullopt;
}

Result<Email> parse_mail_url(const ParsedUrl& url, const ServiceDetails& details,
                             MailFlavor flavor) {
  const auto config_error = [&](std::string message) {
    return std::unexpected(NotifyError::config(details.name, std::move(message)));
  };
  Email email;
  email.flavor = flavor;

  // Host: a host name or address stays; an e-mail address becomes the first recipient.
  std::string host = url.host;
  std::vector<std::string> recipient_texts;
  // A host part that is neither a host name nor an IP address is cleared even if it is no address
  // either. The host can still be recovered below from a user that is a full address.
  if (!ip_address_check(url.host) && !hostname_check(url.host)) {
    std::string decoded = percent_decode(url.host);
    if (e_mail_parse(decoded)) recipient_texts.push_back(std::move(decoded));
    host.clear();
  }

  std::optional<std::string> pgp_value = arg_decoded(details, url, "pgp");
  if (pgp_value) {
    // Shortened words are replaced by their full form. An unknown word is kept as written, so that
    // the check near the end can quote it in its error.
    if (const auto mode = parse_pgp_mode(*pgp_value))
      pgp_value = std::string(email::kPgpModes[static_cast<std::size_t>(*mode)]);
  }
  email.use_wkd = arg_flag_or_false(details, url, "wkd");
  // Asking for a key directory implies encryption, unless the URL has its own "pgp" value; an
  // explicit "no" therefore wins over "wkd".
  if (!pgp_value && email.use_wkd) pgp_value = "encrypt";
  email.inline_attachments = arg_flag_or_false(details, url, "inline");

  // Recipients are gathered in a fixed order: an address in the host position, then the path
  // items, then "to". The targets, and so the messages, follow that order.
  if (url.fullpath)
    for (std::string& item : split_items(*url.fullpath)) recipient_texts.push_back(std::move(item));
  if (const auto to = arg_raw(details, url, "to"); to && !to->empty())
    recipient_texts.emplace_back(*to);

  std::string sender_text;
  const auto from = arg_decoded(details, url, "from");
  const auto name = arg_decoded(details, url, "name");
  // A name without an address goes into the same text. It normally fails to parse as an address
  // further down and is then taken as the display name alone.
  if (from)
    sender_text = name ? quote_display_name(*name, *from) : *from;
  else if (name)
    sender_text = *name;

  const std::string smtp = arg_decoded(details, url, "smtp").value_or("");
  std::optional<std::string> mode_text;
  if (const auto mode = arg_decoded(details, url, "mode")) mode_text = unicode_lower(*mode);

  const auto cc_text = arg_raw(details, url, "cc");
  const auto bcc_text = arg_raw(details, url, "bcc");
  const auto reply_text = arg_raw(details, url, "reply");

  for (const auto& [key, value] : url.plus_pairs) email.headers.emplace_back(key, value);

  if (url.user) email.user = percent_decode(*url.user);
  if (url.password) email.password = Secret(percent_decode(*url.password));
  // Decoded before apply_provider runs, because the provider patterns are matched against host and
  // user in plain form.
  host = percent_decode(host);
  const bool url_port = url.port.has_value();
  if (url.port) email.port = *url.port;

  if (mode_text) {
    // Recorded apart from the mode itself: it stops a provider row from changing the mode, and
    // build_plan needs it to tell a chosen insecure mode from a default one.
    email.mode_given = true;
    if (*mode_text == "ssl")
      email.mode = SecureMode::Ssl;
    else if (*mode_text == "insecure")
      email.mode = SecureMode::Insecure;
    else if (*mode_text == "starttls")
      email.mode = SecureMode::StartTls;
    else
      return config_error(fmt::format("the secure mode specified ({}) is invalid", *mode_text));
  } else {
    // Without a "mode" argument the schema decides: "mailtos" and "deltachats" start with
    // STARTTLS, "mailto" and "deltachat" without encryption. A provider row may still replace this
    // default.
    email.mode = url.schema.ends_with('s') ? SecureMode::StartTls : SecureMode::Insecure;
  }

  email::collect_address_list(cc_text, email.cc, email.names);
  email::collect_address_list(bcc_text, email.bcc, email.names);
  email::collect_address_list(reply_text, email.reply_to, email.names);

  email::ProviderOutcome provider;
  // An explicit server switches the provider table off altogether. The call has to follow the
  // reading of user, port and mode, which it uses and may change, and to precede the sender, which
  // is built from its results.
  if (smtp.empty()) provider = email::apply_provider(email, host, url_port);
  // The sender defaults to the login at the host; also with an explicit server, so that a
  // URL naming its server still has a sender.
  if (email.user && !email.user->empty()) {
    const auto user_address = e_mail_parse(*email.user);
    if (host.empty() && user_address) {
      host = user_address->domain;
      email.from_addr = *email.user;
      email.from_name = FromName::app_id();
    } else if (!host.empty()) {
      email.from_addr = fmt::format("{}@{}", email::address_local_part(*email.user), host);
      email.from_name = FromName::app_id();
    }
  }

  if (!sender_text.empty()) {
    // A parsed "from" replaces address and name together, so an address without a name also
    // removes the application id as display name. Text that is no address changes the name and
    // keeps the address derived above.
    if (const auto sender = e_mail_parse(sender_text)) {
      email.from_addr = sender->full_email;
      email.from_name = sender->name.empty() ? FromName::none() : FromName::of(sender->name);
    } else {
      email.from_name = FromName::of(sender_text);
    }
  }
  // Fails for a URL that yields no sender at all, for example one without a user, a "from" address
  // or a provider row that supplies one.
  if (!e_mail_parse(email.from_addr)) return config_error("an invalid ~From~ email was specified");
  // Entered after the Cc, Bcc and Reply-To names, so the sender's own name holds wherever its
  // address appears in those lists.
  email::set_name(email.names, email.from_addr, email.from_name);

  // A URL without recipients mails the sender itself. This tests the gathered texts, not the
  // parsed result: if texts were given but none is an address, targets stays empty and build_plan
  // reports the missing recipients.
  if (recipient_texts.empty()) {
    email.targets.push_back(MailTarget{std::nullopt, email.from_addr});
  } else {
    for (const std::string& text : recipient_texts) {
      for (const std::string& item : split_email_list(text)) {
        const auto address = e_mail_parse(item);
        if (!address) continue;
        // Repeated addresses are not merged here, so each occurrence gets its own message.
        email.targets.push_back(MailTarget{
            address->name.empty() ? std::nullopt : std::optional<std::string>(address->name),
            address->full_email});
      }
    }
  }

  // The server comes from "smtp", else from the provider row, else from the host of the URL.
  if (!smtp.empty())
    email.smtp_host = smtp;
  else if (!provider.server_from_row)
    email.smtp_host = host;
  // Has to follow the provider step, since the port depends on the final mode: 25 without
  // encryption, 465 for TLS from the start, 587 for STARTTLS. A port from the URL or the provider
  // row is kept.
  if (!url_port && !provider.port_from_row) {
    email.port = email.mode == SecureMode::Insecure ? 25
                 : email.mode == SecureMode::Ssl    ? 465
                                                    : 587;
  }

  // "none" needs its own test: parse_pgp_mode accepts shortened words, not longer ones, and "no"
  // does not begin with "none". Empty text and "none" leave email.pgp as it was.
  if (pgp_value && !pgp_value->empty() && unicode_lower(*pgp_value) != "none") {
    const auto mode = parse_pgp_mode(*pgp_value);
    if (!mode)
      return config_error(fmt::format("the Email PGP mode specified ({}) is invalid", *pgp_value));
    email.pgp = *mode;
  }
  email.pgp_prv = arg_decoded(details, url, "pgpprv");
  email.pgp_pub = arg_decoded(details, url, "pgppub");
  return email;
}

Result<Email> parse_email_url(const ParsedUrl& url) {
  return parse_mail_url(url, email_details, MailFlavor::Email);
}

Result<Email> parse_deltachat_url(const ParsedUrl& url) {
  return parse_mail_url(url, deltachat_details, MailFlavor::DeltaChat);
}

const FromName* Email::name_of(std::string_view address) const {
  // Returns a pointer into names, valid until that list changes, or null for an address without an
  // entry. An entry may still hold FromName::none(), which is a known address without a name.
  for (const auto& [entry, name] : names)
    if (entry == address) return &name;
  return nullptr;
}

namespace email {

std::string debug_from_name(const FromName& name) {
  switch (name.kind) {
    case FromName::Kind::None:
      return "None";
    case FromName::Kind::AppId:
      return "AppId";
    case FromName::Kind::Text:
      return "Text(" + debug_quote(name.text) + ")";
  }
  return "None";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_quote(items[i]);
  return out + "]";
}

std::string_view mode_debug_name(SecureMode mode) {
  switch (mode) {
    case SecureMode::Insecure:
      return "Insecure";
    case SecureMode::Ssl:
      return "Ssl";
    case SecureMode::StartTls:
      return "StartTls";
  }
  return "Insecure";
}

std::string optional_secret(const std::optional<std::string>& value) {
  // Shows just whether a key location is set, as the location itself is declared secret in the
  // parameter table.
  return value ? std::string("Some(\"***\")") : std::string("None");
}

}  // namespace email

std::string Email::debug() const {
  std::string target_text = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    target_text += i ? ", (" : "(";
    target_text += targets[i].name ? "Some(" + debug_quote(*targets[i].name) + ")" : "None";
    target_text += ", " + debug_quote(targets[i].address) + ")";
  }
  target_text += "]";
  std::string names_text = "[";
  for (std::size_t i = 0; i < names.size(); ++i)
    names_text += (i ? ", (" : "(") + debug_quote(names[i].first) + ", " +
                  email::debug_from_name(names[i].second) + ")";
  names_text += "]";
  std::string headers_text = "[";
  for (std::size_t i = 0; i < headers.size(); ++i)
    headers_text += (i ? ", (" : "(") + debug_quote(headers[i].first) + ", " +
                    debug_quote(headers[i].second) + ")";
  headers_text += "]";
  // Indexed by the numeric value of pgp, so the names must follow the order of PgpMode.
  constexpr std::string_view kPgpNames[] = {"None", "Sign", "Encrypt"};
  DebugStruct out("Email");
  out.raw("flavor", flavor == MailFlavor::Email ? "Email" : "DeltaChat")
      .field("user", user)
      .raw("password", password ? "Some(\"***\")" : "None")
      .field("smtp_host", smtp_host)
      .field("port", std::int64_t{port})
      .raw("mode", email::mode_debug_name(mode))
      .raw("from_name", email::debug_from_name(from_name))
      .field("from_addr", from_addr)
      .raw("targets", target_text)
      .raw("cc", email::debug_list(cc))
      .raw("bcc", email::debug_list(bcc))
      .raw("reply_to", email::debug_list(reply_to))
      .raw("names", names_text)
      .raw("headers", headers_text)
      .raw("pgp", kPgpNames[static_cast<std::size_t>(pgp)])
      .raw("pgp_prv", email::optional_secret(pgp_prv))
      .raw("pgp_pub", email::optional_secret(pgp_pub))
      .field("use_wkd", use_wkd)
      .field("inline", inline_attachments);
  return out.finish();
}

namespace email {

// ---------------------------------------------------------------------------------------
// The message builder

constexpr std::int64_t kLastCivilDate = 253402207201;  // later Date headers are written in UTC

std::vector<std::string_view> split_words(std::string_view text) {
  // The words are views into text, which the caller has to keep alive. Runs of white space, also
  // at either end, produce no empty words.
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    if (unicode_space_at(text, pos, &len)) {
      pos += len;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && !unicode_space_at(text, pos)) {
      std::size_t next = pos;
      utf8::decode_next(text, next);
      pos = next;
    }
    words.push_back(text.substr(start, pos - start));
  }
  return words;
}

std::string join_words(std::string_view text) {
  // Collapses each run of white space to one blank and trims the ends. Line breaks disappear as
  // well, so a title or body of several lines fits into a single header value.
  std::string out;
  for (const auto word : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::string mail_subject(const Email& email, const PreparedMessage& message) {
  // Plain e-mail takes the title. Delta Chat builds a subject starting with "Chat:", and with PGP
  // it is a fixed text, so nothing of the body shows up in the unencrypted Subject header.
  if (email.flavor == MailFlavor::Email) return join_words(message.title);
  std::string subject;
  if (email.pgp == PgpMode::Sign) {
    subject = "Chat:";
  } else if (email.pgp == PgpMode::Encrypt) {
    subject = "Chat: Encrypted message";
  } else {
    std::string summary = join_words(message.body);
    // Up to 50 characters stay whole; with 51 the first 50 are kept and "..." is added. The count
    // is in characters, not bytes, so a multi-byte character is not cut apart.
    if (utf8::count(summary) >= 51) summary = std::string(utf8::prefix(summary, 50)) + "...";
    subject = summary.empty() ? std::string("Chat:") : "Chat: " + summary;
  }
  return join_words(subject);
}

std::string message_id_domain(const Email& email) {
  // The domain falls back from the server to the sender's domain and then to "localhost", so the
  // Message-ID never has an empty right side.
  if (!email.smtp_host.empty()) return email.smtp_host;
  const std::string_view domain = domain_after_at(email.from_addr);
  return domain.empty() ? std::string("localhost") : std::string(domain);
}

void set_header_pair(MimeHeaders& headers, std::string_view name, std::string value) {
  // Names are compared exactly, including case. A match is overwritten in place and keeps its
  // position; otherwise the pair goes to the end.
  for (auto& [existing, existing_value] : headers) {
    if (existing == name) {
      existing_value = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string clean_header_name(std::string_view name) {
  // Keeps printable ASCII except blanks and the colon, which would end the name early: "X-My Tag:"
  // becomes "X-MyTag". A name with nothing left comes back empty, and the caller drops that
  // header.
  std::string out;
  for (char c : name)
    if (c >= '!' && c <= '~' && c != ':') out.push_back(c);
  return out;
}

std::string attachment_label(const Attachment& attachment, std::size_t index) {
  return attachment_file_name(attachment, index, "dat");
}

bool is_image(const Attachment& attachment) {
  return utf8::to_ascii_lower(attachment.mime).starts_with("image/");
}

std::string spaces_as_percent20(std::string_view text) {
  // Used both for the "cid:" reference added to the HTML and for the identifier passed with the
  // attachment; the two must be written alike for the image to be found.
  std::string out;
  for (char c : text) {
    if (c == ' ')
      out += "%20";
    else
      out.push_back(c);
  }
  return out;
}

const Regex& cid_pattern() {
  // A reference runs up to white space, a quote, ">" or ")", which covers HTML attributes as well
  // as CSS url(...) values. The pattern is built once, on first use.
  static const Regex pattern = Regex::fixed(R"(cid:([^\s"'>)]+))");
  return pattern;
}

std::string mailbox_list(const Email& email, const std::vector<std::string>& addresses,
                         std::string_view app_id) {
  std::vector<std::string> mailboxes;
  mailboxes.reserve(addresses.size());
  for (const std::string& address : addresses) {
    // An address without an entry in names is written with an empty display name; an entry that
    // stands for the application id is resolved only now, against the sending context.
    const FromName* name = email.name_of(address);
    mailboxes.push_back(quote_display_name(name ? name->resolve(app_id) : "", address));
  }
  return fold_address_list(mailboxes);
}

std::string date_header(const SendContext& context) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(context.env->now().time_since_epoch())
          .count();
  // Times from this limit on skip the time zone handling below.
  if (now >= kLastCivilDate) return format_date_text(static_cast<std::uint64_t>(now));
  std::optional<Zone> target_zone;
  if (context.time_zone) target_zone = *context.time_zone;
  std::optional<std::string_view> asset_zone;
  if (context.asset.timezone) asset_zone = *context.asset.timezone;
  return format_mail_date(timestamp_to_civil(now, notification_timezone(target_zone, asset_zone)));
}

// The MIME entity of one message: text, HTML with a text alternative, and attachments as
// mixed or, when some are shown inline, related parts.
MimePart message_entity(const Email& email, const PreparedMessage& message) {
  // Delta Chat stays with plain text even if the prepared message is marked as HTML.
  const bool html_mode =
      email.flavor == MailFlavor::Email && message.body_format == BodyFormat::Html;
  const auto attachments = message.attachments;
  const bool inline_mode = email.inline_attachments && !attachments.empty();

  // One label per attachment, at the same index. It serves as file name, as the name a "cid:"
  // reference is compared with and as the image note in plain text, so all three agree.
  std::vector<std::string> labels;
  labels.reserve(attachments.size());
  for (std::size_t i = 0; i < attachments.size(); ++i)
    labels.push_back(attachment_label(attachments[i], i));
  // Marks the attachments to be sent inline. If all stay false, the parts are grouped as "mixed"
  // instead of "related".
  std::vector<bool> noted(attachments.size(), false);

  std::string body = message.body;
  if (inline_mode && html_mode) {
    for (const auto& match : cid_pattern().find_all(body)) {
      std::string reference(match.group(1));
      // Turns "my%20photo.png" back into "my photo.png" for the comparison with the labels. The
      // search resumes behind the inserted blank.
      for (std::size_t at = reference.find("%20"); at != std::string::npos;
           at = reference.find("%20", at + 1))
        reference.replace(at, 3, " ");
      for (std::size_t i = 0; i < labels.size(); ++i)
        if (!noted[i] && labels[i] == reference) {
          noted[i] = true;
          break;
        }
    }
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      // Images the body does not mention are appended at its end. Other files without a reference
      // stay unmarked and become ordinary attachments.
      if (noted[i] || !is_image(attachments[i])) continue;
      noted[i] = true;
      body += fmt::format("<br/><img src=\"cid:{}\">", spaces_as_percent20(labels[i]));
    }
  } else if (inline_mode) {
    // Plain text cannot display images, so their names are listed below the body. noted is left
    // untouched, and the files travel as ordinary attachments.
    std::string images;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      if (!is_image(attachments[i])) continue;
      if (!images.empty()) images.push_back('\n');
      images += fmt::format("[Image: {}]", labels[i]);
    }
    if (!images.empty()) body += "\n" + images;
  }

  // Has to come before the HTML part, which moves body away. The text version is made from the
  // finished HTML, including image tags added above.
  MimePart body_part = make_text_part("plain", html_mode ? html_to_text(body) : body);
  if (html_mode) {
    MimePart::Multi alternative{"alternative", {}, {}};
    // Plain text goes first because MIME orders alternatives by rising preference: a reader that
    // can show HTML picks the last part.
    alternative.parts.push_back(std::move(body_part));
    alternative.parts.push_back(make_text_part("html", std::move(body)));
    body_part = MimePart{std::move(alternative)};
  }
  if (attachments.empty()) return body_part;

  const bool any_inline = std::find(noted.begin(), noted.end(), true) != noted.end();
  MimePart::Multi multi{any_inline ? "related" : "mixed", {}, {}};
  multi.parts.push_back(std::move(body_part));
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const Attachment& attachment = attachments[i];
    if (noted[i]) {
      multi.parts.push_back(write_mime_attachment(attachment.bytes(), attachment.mime, "inline",
                                                  labels[i], spaces_as_percent20(labels[i])));
    } else {
      multi.parts.push_back(
          write_mime_attachment(attachment.bytes(), attachment.mime, "attachment", labels[i]));
    }
  }
  return MimePart{std::move(multi)};
}

}  // namespace email

Result<EmailBuild> build_email_message(const Email& email, const PreparedMessage& message,
                                       const SendContext& context) {
  const Env& env = *context.env;
  const std::string_view app_id = context.asset.app_id;
  const std::string subject = email::mail_subject(email, message);
  const std::string id_domain = email::message_id_domain(email);

  MimeHeaders base;
  base.emplace_back("X-Application", std::string(app_id));
  // User headers come after X-Application and may replace it. Chat-Version is set last, so a user
  // header of exactly that name cannot change it for Delta Chat.
  for (const auto& [name, value] : email.headers) email::set_header_pair(base, name, value);
  if (email.flavor == MailFlavor::DeltaChat) email::set_header_pair(base, "Chat-Version", "1.0");

  // The base headers, cleaned; an "Autocrypt" pair is dropped from a message that carries its
  // own, and otherwise only the first one stays.
  MimeHeaders cleaned;
  // Runs parallel to cleaned: both grow together after the skips, so index i means the same header
  // in each. The loop over the targets relies on that.
  std::vector<bool> is_autocrypt;
  bool autocrypt_seen = false;
  for (const auto& [name, value] : base) {
    std::string clean = email::clean_header_name(name);
    if (clean.empty()) continue;
    const bool autocrypt_pair = utf8::iequals(clean, "autocrypt");
    if (autocrypt_pair) {
      if (autocrypt_seen) continue;
      autocrypt_seen = true;
    }
    is_autocrypt.push_back(autocrypt_pair);
    cleaned.emplace_back(std::move(clean), fold_header(value));
  }
  // Sender and subject are the same for every target and are therefore formatted once, outside the
  // loop.
  const std::string from_value =
      quote_display_name(email.from_name.resolve(app_id), email.from_addr);
  const std::string subject_value = fold_header(subject);

  EmailBuild build;
  build.messages.reserve(email.targets.size());
  for (const MailTarget& target : email.targets) {
    std::vector<std::string> cc, bcc, reply;
    // Leaves out the target itself and anyone on the Bcc list, who would otherwise be exposed in
    // the Cc header. For target a with Cc a, b, c and Bcc c, the header names b alone, while the
    // message goes to a, b and c.
    for (const std::string& address : email.cc)
      if (address != target.address &&
          std::find(email.bcc.begin(), email.bcc.end(), address) == email.bcc.end())
        cc.push_back(address);
    for (const std::string& address : email.bcc)
      if (address != target.address) bcc.push_back(address);
    for (const std::string& address : email.reply_to)
      if (address != target.address) reply.push_back(address);

    // Runs once per target, since the protection is given the recipient's address. It precedes the
    // headers because its Autocrypt value decides which of the cleaned ones are used.
    auto protected_entity =
        protect_email_entity(email, email::message_entity(email, message), target.address, subject,
                             context, build.generated_keys);
    // One target that cannot be protected ends the whole build, so no message of this notification
    // is sent, not even those already built.
    if (!protected_entity) return std::unexpected(std::move(protected_entity.error()));
    MimePart entity = std::move(protected_entity->entity);
    const std::optional<std::string>& autocrypt = protected_entity->autocrypt;

    MimeHeaders headers;
    if (autocrypt) headers.emplace_back("Autocrypt", *autocrypt);
    for (std::size_t i = 0; i < cleaned.size(); ++i)
      if (!autocrypt || !is_autocrypt[i]) headers.push_back(cleaned[i]);
    headers.emplace_back("Subject", subject_value);
    headers.emplace_back("From", from_value);
    headers.emplace_back("To", quote_display_name(target.name.value_or(""), target.address));
    // A fresh random part for each target keeps the Message-IDs apart although the text is the
    // same.
    headers.emplace_back("Message-ID", fmt::format("<{}@{}>", env.random_text(16), id_domain));
    headers.emplace_back("Date", email::date_header(context));
    if (!cc.empty()) headers.emplace_back("Cc", email::mailbox_list(email, cc, app_id));
    if (!reply.empty()) headers.emplace_back("Reply-To", email::mailbox_list(email, reply, app_id));

    std::string content;
    content.reserve(mime_size_estimate(entity) + 4096);
    for (const auto& [name, value] : headers) {
      content += name;
      content += ": ";
      content += value;
      content += "\r\n";
    }
    // No blank line is written here: the headers of the entity itself still belong to this block.
    content += "MIME-Version: 1.0\r\n";
    write_mime_part(std::move(entity), content, env);

    SmtpMessage smtp_message;
    smtp_message.sender = email.from_addr;
    // The envelope carries the target plus all Cc and Bcc addresses; the Bcc ones appear nowhere
    // in the headers. As this happens for each target, a Cc address receives as many copies as
    // there are targets.
    smtp_message.recipients.push_back(target.address);
    smtp_message.recipients.insert(smtp_message.recipients.end(), cc.begin(), cc.end());
    smtp_message.recipients.insert(smtp_message.recipients.end(), bcc.begin(), bcc.end());
    smtp_message.content = std::move(content);
    build.messages.push_back(std::move(smtp_message));
  }
  return build;
}

ConnectRequest email_connect_request(const Email& email) {
  ConnectRequest connect;
  connect.host = email.smtp_host;
  connect.port = email.port;
  connect.connect_timeout = std::chrono::seconds(15);
  connect.io_timeout = std::chrono::seconds(15);
  // TLS from the first byte is for the Ssl mode alone. STARTTLS begins on a plain connection and
  // is upgraded within the exchange, so it leaves this false.
  connect.tls = email.mode == SecureMode::Ssl;
  return connect;
}

namespace email {

constexpr std::string_view kMailLog = "tidewing::services::_mail::email";

PlanStep key_write_failed(const std::string& path, std::string_view reason) {
  const std::string text = fmt::format("Error writing PGP file {}: {}", path, reason);
  log::warn(kMailLog, "{}", text);
  warning_push(text);
  // Ends as done rather than failed: a key that could not be stored is a warning and does not keep
  // the mail from being sent.
  return PlanStep::done();
}

// One key file of a generated pair, written owner-only; a file already there is an existing
// key and is left as it is. A failure only warns.
PlanStep key_file_step(std::string path, std::string bytes) {
  return file_step(
      fileop::Probe{path}, [path, bytes = std::move(bytes)](Result<FileOutcome> probed) mutable {
        // An existing file stops the write with a warning. A failed probe does not: the write is
        // tried anyway and reports its own error.
        const auto* probe = probed ? std::get_if<fileoutcome::Probe>(&*probed) : nullptr;
        if (probe && probe->info) return key_write_failed(path, "file exists");
        return file_step(fileop::Write{path, std::move(bytes), true},
                         [path](Result<FileOutcome> written) {
                           if (!written) return key_write_failed(path, written.error().display());
                           log::info(kMailLog, "Wrote PGP Key {}", path);
                           return PlanStep::done();
                         });
      });
}

std::vector<PlanStep> key_write_steps(const GeneratedKeys& keys, const SendContext& context) {
  const auto folder = pgp_storage_folder(context);
  // Without a storage folder nothing is written and no warning is given.
  if (!folder) return {};
  const std::string lower = unicode_lower(keys.address.substr(0, keys.address.find('@')));
  std::vector<PlanStep> steps;
  const std::pair<std::string_view, const std::string*> files[] = {
      {"-pub.asc", &keys.public_block}, {"-prv.asc", &keys.private_block}};
  for (const auto& [suffix, bytes] : files) {
    const auto name = pgp_address_file_name(lower, suffix);
    if (!name) {
      // Called for its log line and warning alone; the returned step is discarded, and the loop
      // goes on with the other file.
      key_write_failed(fmt::format("{}/{}{}", *folder, lower, suffix), "unsafe file name");
      continue;
    }
    steps.push_back(key_file_step(fmt::format("{}/{}", *folder, *name), *bytes));
  }
  return steps;
}

}  // namespace email

PlanStep Email::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Reached when the URL did name recipients but none of them was an address; without any named
  // recipient the parser uses the sender.
  if (targets.empty())
    return PlanStep::failed(
        NotifyError::invalid_message("there are no Email recipients to notify"));
  auto build = build_email_message(*this, message, context);
  if (!build) return PlanStep::failed(std::move(build.error()));

  SmtpExchange exchange;
  exchange.client_name = "localhost";
  exchange.messages = std::move(build->messages);
  exchange.user = user;
  if (password) exchange.password = password->expose();
  exchange.security = mode;
  // The password may go over an unencrypted connection just when the URL itself says
  // "mode=insecure". Where the insecure mode comes from the schema or a provider row, this stays
  // false.
  exchange.allow_password_without_tls = mode_given && mode == SecureMode::Insecure;
  ConnectRequest connect = email_connect_request(*this);
  // Beyond the greeting: the login (after STARTTLS), and for each message its sender, each
  // recipient and its content.
  connect.answers = 1;
  // Two per message for sender and content, plus one per recipient. Two messages with one and
  // three recipients give 1 + 3 + 5 = 9.
  for (const auto& sent : exchange.messages) connect.answers += 2 + sent.recipients.size();
  PlanStep send = exchange_step(std::move(connect), std::move(exchange));
  if (!build->generated_keys) return send;
  std::vector<PlanStep> steps;
  // Key files come before the send in the sequence. An empty list adds no step, so the mail is
  // sent on its own.
  if (auto writes = email::key_write_steps(*build->generated_keys, context); !writes.empty())
    steps.push_back(PlanStep::sequence(std::move(writes)));
  steps.push_back(std::move(send));
  return PlanStep::sequence(std::move(steps));
}

std::vector<FileOp> Email::local_resources(const SendContext& context) const {
  return email_local_resources(*this, context);
}

std::vector<OutgoingRequest> Email::remote_fetches(const SendContext& context) const {
  return email_remote_fetches(*this, context);
}

}  // namespace tidewing::services
