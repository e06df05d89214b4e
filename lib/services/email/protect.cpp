/*
 * Signs or encrypts a mail entity for one recipient, and tells beforehand which key files and key
 * URLs that work may need. protect_email_entity picks the path by PGP mode and then works out the
 * Autocrypt value. The optional generated pair is owned by the caller and passed down by
 * reference, so encryption and the Autocrypt header use the same new key. With PGP mode None the
 * entity passes through unchanged and both resource functions return empty lists.
 */
#include "services/email/protect.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/asset.hpp"
#include "core/request_step.hpp"
#include "core/store.hpp"
#include "core/value_source.hpp"
#include "services/email/pgp/encrypt.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/pgp/packets.hpp"
#include "services/email/pgp/sign.hpp"

namespace tidewing::services {

namespace mail_protect {

constexpr std::string_view kMailLog = "tidewing::services::_mail::email";
constexpr std::string_view kSignError =
    "Unable to sign email via PGP; supply a private key via pgpprv= or place one in the cache "
    "directory";
constexpr std::string_view kCannotSign = "PGP signing failed; key may lack Sign capability";

// The two texts go different ways: the specific reason reaches the log and the warnings, while the
// returned error carries the general one.
NotifyError report(std::string_view reason, std::string_view error) {
  log::warn(kMailLog, "{}", reason);
  warning_push(std::string(reason));
  return NotifyError::service(std::string(error));
}

// The rendering with From, To and Subject repeated inside, after the entity's own headers.
std::string with_protected_headers(std::string rendered, std::string_view from, std::string_view to,
                                   std::string_view subject) {
  // The first blank line ends the entity's own headers. The replacement starts with the CRLF that
  // closes the last of them and ends with a new blank line, so the body stays where it belongs. A
  // rendering without a blank line is returned unchanged.
  const auto end = rendered.find("\r\n\r\n");
  if (end == std::string::npos) return rendered;
  rendered.replace(
      end, 4,
      fmt::format("\r\nFrom: {}\r\nTo: {}\r\nSubject: {}\r\n\r\n", from, to, fold_header(subject)));
  return rendered;
}

// The pointer refers into the caller's optional and is valid as long as that value stays in place.
// A pair already present is reused; a failed generation leaves the optional empty, so a later call
// tries again.
const GeneratedKeys* generated_pair(const Email& email, const SendContext& context,
                                    std::optional<GeneratedKeys>& generated) {
  if (!generated) generated = generate_pgp_key(email, context);
  return generated ? &*generated : nullptr;
}

// A missing private key means no header value, not an error, since the message itself is already
// protected by then.
std::optional<std::string> autocrypt_value(const Email& email, const SendContext& context,
                                           std::optional<GeneratedKeys>& generated) {
  std::optional<std::string> key_text = find_private_key_text(email, context);
  // Generation is the fallback after a stored key. When the recipient's public key was found at
  // once, encryption needed no pair, and this may be the first place that makes one.
  if (!key_text && pgp_key_generation_allowed(email, context))
    if (const GeneratedKeys* pair = generated_pair(email, context, generated))
      key_text = pair->private_block;
  if (!key_text) return std::nullopt;
  return autocrypt_header_value(*key_text, email.from_addr);
}

Result<MimePart> encrypt_entity(const Email& email, const MimePart& entity,
                                std::string_view target_address, std::string_view subject,
                                const SendContext& context,
                                std::optional<GeneratedKeys>& generated) {
  const std::string data = with_protected_headers(render_mime(entity, *context.env),
                                                  email.from_addr, target_address, subject);
  std::optional<std::string> key = recipient_public_key(email, context, target_address);
  // A new pair helps only when the sender writes to itself: any other recipient would lack the
  // private half. Addresses are compared without regard to case.
  if (!key && utf8::iequals(target_address, email.from_addr) &&
      pgp_key_generation_allowed(email, context)) {
    // A stored private key of the sender is encrypted to as it is: a new pair would contradict
    // it, and the sender could not read the message.
    if (const auto private_text = find_private_key_text(email, context))
      key = pgp_public_key_packets(*private_text);
    else if (const GeneratedKeys* pair = generated_pair(email, context, generated))
      key = pair->public_block;
  }
  // The reasons run from specific to general: the configured key URL was refused, a configured key
  // gave nothing, or no key was configured or found.
  if (!key) {
    const auto refused = email.pgp_pub ? pgp_key_url_refused(*email.pgp_pub, false) : std::nullopt;
    return std::unexpected(report(refused         ? *refused
                                  : email.pgp_pub ? "PGP Public Key could not be accessed"
                                                  : "No PGP public key found",
                                  kPgpEncryptError));
  }
  return encrypt_pgp_message(*key, data, context, target_address);
}

Result<MimePart> sign_entity(const Email& email, const MimePart& entity,
                             std::string_view target_address, const SendContext& context) {
  const auto key_text = find_private_key_text(email, context);
  if (!key_text) {
    const auto refused = email.pgp_prv ? pgp_key_url_refused(*email.pgp_prv, true) : std::nullopt;
    return std::unexpected(report(refused         ? *refused
                                  : email.pgp_prv ? "PGP Private Key could not be accessed"
                                                  : "No PGP private key found",
                                  kSignError));
  }
  const auto signer = read_pgp_signer(*key_text);
  if (!signer) return std::unexpected(report(signer.error(), kSignError));
  // One time value serves both the expiry check and the signature's creation time, so the two
  // cannot disagree.
  const std::uint32_t now = pgp_now_seconds(*context.env);
  // A revoked or expired key of our own does not sign, as gpg refuses it.
  const auto own = read_pgp_key_entries(pgp_key_bytes(*key_text), true, now);
  // The state of the first key entry decides. Key data that gives no entries is not stopped here.
  if (own && !own->empty() && own->front().state != PgpKeyState::Usable)
    return std::unexpected(report(
        fmt::format("PGP Private Key of {} {}; not signing with it", email.from_addr,
                    own->front().state == PgpKeyState::Revoked ? "is revoked" : "has expired"),
        kSignError));
  // The signature covers these exact bytes. They are rendered once, signed, and then moved into a
  // Raw part, because rendering the entity a second time could change a byte and invalidate the
  // signature.
  std::string rendered = render_mime(entity, *context.env);
  const auto signature = make_pgp_signature(*signer, pgp_signature::kBinary, {}, rendered, now);
  if (!signature) return std::unexpected(report(kCannotSign, kSignError));

  // The micalg value must name the hash that make_pgp_signature uses, SHA-256. In multipart/signed
  // the content comes first and its signature second, so the order of the two push_back calls
  // matters.
  MimePart::Multi signed_part{
      "signed", "; micalg=\"pgp-sha256\"; protocol=\"application/pgp-signature\"", {}};
  signed_part.parts.push_back(MimePart{MimePart::Raw{std::move(rendered)}});
  signed_part.parts.push_back(
      MimePart{MimePart::Text{{{"Content-Type", "application/pgp-signature"},
                               {"Content-Disposition", "attachment; filename=\"signature.asc\""}},
                              armor_pgp_block("SIGNATURE", *signature),
                              false}});
  MimePart signed_entity{std::move(signed_part)};

  // Sign mode also encrypts when the recipient's key is at hand, with the signed entity as the
  // inner content. Unlike in encrypt_entity, a missing key is no error here: the signed message
  // goes out, with a warning if the key URL was refused.
  if (const auto key = recipient_public_key(email, context, target_address)) {
    // A failed encryption leaves its reason in the warnings and sends the signed message.
    if (auto encrypted = encrypt_pgp_message(*key, render_mime(signed_entity, *context.env),
                                             context, target_address))
      return std::move(*encrypted);
  } else if (const auto refused =
                 email.pgp_pub ? pgp_key_url_refused(*email.pgp_pub, false) : std::nullopt) {
    log::warn(kMailLog, "{}", *refused);
    warning_push(*refused);
  }
  return signed_entity;
}

// Appends unseen items and leaves existing ones in their places, which email_local_resources
// relies on for its private-key index.
void add_unique(std::vector<std::string>& list, std::vector<std::string> items) {
  for (auto& item : items)
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace mail_protect

// A configured public key rules generation out, and without a storage folder there is no place to
// keep a new pair.
bool pgp_key_generation_allowed(const Email& email, const SendContext& context) {
  return !email.pgp_pub && context.asset.pgp_autogen && pgp_storage_folder(context).has_value();
}

Result<ProtectedEntity> protect_email_entity(const Email& email, MimePart entity,
                                             std::string_view target_address,
                                             std::string_view subject, const SendContext& context,
                                             std::optional<GeneratedKeys>& generated) {
  if (email.pgp == PgpMode::None) return ProtectedEntity{std::move(entity), std::nullopt};
  auto protected_entity =
      email.pgp == PgpMode::Encrypt
          ? mail_protect::encrypt_entity(email, entity, target_address, subject, context, generated)
          : mail_protect::sign_entity(email, entity, target_address, context);
  if (!protected_entity) return std::unexpected(std::move(protected_entity.error()));
  // This runs after the protection step so that a pair generated during encryption is the one
  // announced to the recipient.
  return ProtectedEntity{std::move(*protected_entity),
                         mail_protect::autocrypt_value(email, context, generated)};
}

std::vector<FileOp> email_local_resources(const Email& email, const SendContext& context) {
  if (email.pgp == PgpMode::None) return {};
  // The key files (those of the storage folder written by the key generation among them) are
  // read no further than a key may be; a file named for both is read to the larger bound.
  std::vector<std::string> candidates = private_key_candidates(email, context);
  // Marks where the private candidates end. With two private files and three public ones, one of
  // them shared, the list holds four: indexes 0 and 1 get the private limit, 2 and 3 the public
  // one.
  const std::size_t private_keys = candidates.size();
  for (const MailTarget& target : email.targets)
    mail_protect::add_unique(candidates, public_key_candidates(email, context, target.address));
  std::vector<FileOp> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint64_t limit = i < private_keys ? kPgpPrivateKeyLimit : kPgpPublicKeyLimit;
    for (auto& op : value_or_file_text(context, candidates[i], limit)) out.push_back(std::move(op));
  }
  return out;
}

std::vector<OutgoingRequest> email_remote_fetches(const Email& email, const SendContext& context) {
  if (email.pgp == PgpMode::None) return {};
  std::vector<OutgoingRequest> out;
  const auto add_fetch = [&](const std::string& value, std::uint64_t limit) {
    // A value may yield no request at all, in which case nothing is added; each one it does yield
    // gets the size limit of its kind of key.
    for (auto& request : fetch_value_request(context, value)) {
      request.body_limit = limit;
      out.push_back(std::move(request));
    }
  };
  // A key named by an http:// URL is not fetched (pgp_key_url_refused says why).
  if (email.pgp_prv && !pgp_key_url_refused(*email.pgp_prv, true))
    add_fetch(*email.pgp_prv, kPgpPrivateKeyLimit);
  // A configured public key settles the matter for every target: even when its URL is refused, no
  // Web Key Directory lookup takes its place.
  if (email.pgp_pub) {
    if (!pgp_key_url_refused(*email.pgp_pub, false)) add_fetch(*email.pgp_pub, kPgpPublicKeyLimit);
    return out;
  }
  if (!email.use_wkd) return out;
  std::vector<std::string> urls;
  for (const MailTarget& target : email.targets) {
    // Targets with a key text already found need no lookup, nor do those with an entry in the
    // store. Without a store the second test is skipped and the lookup is made.
    if (find_public_key_text(email, context, target.address)) continue;
    if (context.store && context.store->get(wkd_cache_key(target.address))) continue;
    // Both addresses of the pair are requested up front, not the second after the first has
    // failed. A target listed twice adds its URLs once.
    if (const auto pair = wkd_urls(target.address))
      mail_protect::add_unique(urls, {pair->first, pair->second});
  }
  for (const std::string& url : urls)
    out.push_back(new_request_with_agent(context, HttpMethod::Get, url));
  return out;
}

}  // namespace tidewing::services
