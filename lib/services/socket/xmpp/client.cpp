/*
 * Decides how to log in to an XMPP server and checks that the server proves it knows the password
 * too. The choice starts from the mechanisms in the stream features: SCRAM with channel binding
 * first, then plain SCRAM from the strongest hash down, then PLAIN if the stream is encrypted.
 * Each call returns an outcome for the caller to carry out, and the step reached decides which
 * answers are accepted next. During SCRAM the state built for the first message is needed again
 * for the proof and the server signature, so the calls must follow the order of the exchange on
 * one object.
 */
#include "services/socket/xmpp/client.hpp"

#include <fmt/format.h>

#include <array>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"

namespace tidewing::services::xmpp {

namespace client {

constexpr std::string_view kLogTarget = "tidewing::services::xmpp::client";
// The server names the iteration count and the client has to compute that many PBKDF2 rounds, so
// this cap bounds the work a single challenge can demand.
constexpr std::uint32_t kMaxIterations = 1'000'000;

NotifyError sasl_error(std::string text) { return NotifyError::service(std::move(text)); }
NotifyError unexpected_answer() { return sasl_error("XMPP: unexpected SASL answer"); }

std::string hmac(ScramHash hash, std::string_view key, std::string_view message) {
  switch (hash) {
    case ScramHash::Sha512:
      return hmac_sha512(key, message);
    case ScramHash::Sha256:
      return hmac_sha256(key, message);
    case ScramHash::Sha1:
      break;
  }
  return hmac_sha1(key, message);
}

std::string digest(ScramHash hash, std::string_view data) {
  switch (hash) {
    case ScramHash::Sha512:
      return sha512_digest(data);
    case ScramHash::Sha256:
      return sha256_digest(data);
    case ScramHash::Sha1:
      break;
  }
  return sha1_digest(data);
}

// Stops at the shorter input. For the SCRAM proof both sides are outputs of the same hash and
// therefore equally long.
std::string xor_bytes(std::string a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

// The default also catches PLAIN, but start_scram is only called with SCRAM codes, so there it
// stands for SHA-1 alone.
ScramHash hash_of(SaslMechanism mechanism) {
  switch (mechanism) {
    case SaslMechanism::ScramSha512:
      return ScramHash::Sha512;
    case SaslMechanism::ScramSha256:
      return ScramHash::Sha256;
    default:
      return ScramHash::Sha1;
  }
}

// A missing mechanisms element gives an empty list, which later ends in the "no supported SASL
// mechanism" error and not in a special case here.
std::vector<std::string> offered_mechanisms(const XmppElement& features) {
  std::vector<std::string> out;
  const XmppElement* list = xmpp_child(features, "mechanisms");
  if (!list) return out;
  for (const auto& child : list->children) {
    if (xmpp_local_name(child) == "mechanism") out.push_back(child.text);
  }
  return out;
}

// The pieces are views into the given text, which must outlive them. Empty pieces are kept, and an
// empty text gives one empty piece.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // For the last piece comma is npos; the count is then far larger than what is left, and substr
    // cuts it at the end of the text.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Decimal digits with one optional leading "+", fitting 32 bits; none otherwise.
std::optional<std::uint32_t> iteration_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit sum. The range check
  // after the loop is still needed: 4294967296 has ten digits but is one too large.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Strongest hash first; choose_sasl_mechanism takes the first entry whose "-PLUS" form the server
// offers.
constexpr std::array<SaslMechanism, 3> kScram = {
    SaslMechanism::ScramSha512, SaslMechanism::ScramSha256, SaslMechanism::ScramSha1};

}  // namespace client

std::string_view sasl_mechanism_name(SaslMechanism mechanism) {
  switch (mechanism) {
    case SaslMechanism::ScramSha512:
      return "SCRAM-SHA-512";
    case SaslMechanism::ScramSha256:
      return "SCRAM-SHA-256";
    case SaslMechanism::ScramSha1:
      return "SCRAM-SHA-1";
    case SaslMechanism::Plain:
      break;
  }
  return "PLAIN";
}

std::string_view channel_binding_name(ChannelBindingKind kind) {
  return kind == ChannelBindingKind::TlsExporter ? "tls-exporter" : "tls-server-end-point";
}

std::string scram_salted_password(ScramHash hash, std::string_view password, std::string_view salt,
                                  std::uint32_t iterations) {
  // The derived key must be exactly one hash output long (64, 32 or 20 bytes), because it then
  // serves as the HMAC key for the client and server keys.
  const HmacHash mac = hash == ScramHash::Sha512   ? HmacHash::Sha512
                       : hash == ScramHash::Sha256 ? HmacHash::Sha256
                                                   : HmacHash::Sha1;
  // Hi of RFC 5802 is PBKDF2 with one block of the hash's size.
  const std::size_t size = hash == ScramHash::Sha512 ? 64 : hash == ScramHash::Sha256 ? 32 : 20;
  return pbkdf2_hmac(mac, password, salt, iterations, size);
}

bool list_contains_ci(std::span<const std::string> offered, std::string_view name) {
  for (const auto& item : offered) {
    if (utf8::iequals(utf8::trim_ascii(item), name)) return true;
  }
  return false;
}

bool offers_sasl_mechanism(std::span<const std::string> offered, SaslMechanism mechanism) {
  return list_contains_ci(offered, sasl_mechanism_name(mechanism));
}

// Comma and equals sign have a meaning in SCRAM attributes, so a raw one in the name would break
// the message apart. One pass over the input never escapes its own output: "a=b,c" becomes
// "a=3Db=2Cc".
std::string escape_scram_username(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '=')
      out += "=3D";
    else if (c == ',')
      out += "=2C";
    else
      out.push_back(c);
  }
  return out;
}

Result<std::string> decode_sasl_data(const XmppElement& element) {
  auto bytes = base64_decode(utf8::trim_ascii(element.text));
  if (!bytes) return std::unexpected(client::sasl_error("XMPP: bad SASL data"));
  std::string out;
  out.reserve(bytes->size());
  // The loop has no increment of its own; decode_next moves pos past each character it reads.
  for (std::size_t pos = 0; pos < bytes->size();) utf8::append(out, utf8::decode_next(*bytes, pos));
  return out;
}

SaslClient::SaslClient(std::string user, Secret password, bool scramplus, std::string client_nonce)
    : user_(std::move(user)),
      password_(std::move(password)),
      scramplus_(scramplus),
      client_nonce_(std::move(client_nonce)) {}

// Keeps the offer and the encryption flag, because on_channel_binding may have to fall back to a
// mechanism without binding later, when the features are no longer at hand.
SaslOutcome SaslClient::choose_sasl_mechanism(const XmppElement& features, bool encrypted) {
  offered_ = client::offered_mechanisms(features);
  encrypted_ = encrypted;
  // Channel binding ties the login to the TLS connection, so without TLS there is nothing to bind
  // to.
  if (scramplus_ && encrypted) {
    for (SaslMechanism code : client::kScram) {
      if (!list_contains_ci(offered_, fmt::format("{}-PLUS", sasl_mechanism_name(code)))) continue;
      std::vector<ChannelBindingKind> kinds;
      if (const XmppElement* listed = xmpp_child(features, "sasl-channel-binding")) {
        // The outer loop runs over the client's own preference, so tls-exporter comes first
        // whatever order the server lists. The inner break keeps a kind listed twice from being
        // added twice.
        for (ChannelBindingKind kind :
             {ChannelBindingKind::TlsExporter, ChannelBindingKind::TlsServerEndPoint}) {
          for (const auto& child : listed->children) {
            if (xmpp_local_name(child) == "channel-binding" &&
                xmpp_attribute(child, "type") == channel_binding_name(kind)) {
              kinds.push_back(kind);
              break;
            }
          }
        }
      } else {
        // The server offers a "-PLUS" mechanism but does not say which binding types it takes, so
        // only tls-exporter is tried.
        kinds.push_back(ChannelBindingKind::TlsExporter);
      }
      // The server listed binding types but none known here. The types hold for the whole stream,
      // so trying a weaker hash would not help, and the choice goes on without binding.
      if (kinds.empty()) break;
      plus_mechanism_ = code;
      asked_ = kinds.front();
      // The first kind is asked for now; the others wait in remaining_ in case the driver has no
      // data for it.
      remaining_.assign(kinds.begin() + 1, kinds.end());
      return sasl::AskBinding{*asked_};
    }
  }
  return choose_plain_or_scram(encrypted);
}

// Tries the mechanisms without channel binding in order of preference and starts the first one
// offered. PLAIN is skipped on an unencrypted stream, since it would send the password readable;
// if it was the only usable offer, the error after the loop tells the user to switch to TLS.
SaslOutcome SaslClient::choose_plain_or_scram(bool encrypted) {
  for (SaslMechanism code : {SaslMechanism::ScramSha512, SaslMechanism::ScramSha256,
                             SaslMechanism::ScramSha1, SaslMechanism::Plain}) {
    if (code == SaslMechanism::Plain && !encrypted) continue;
    if (!offers_sasl_mechanism(offered_, code)) continue;
    if (code != SaslMechanism::Plain) return start_scram(code, std::nullopt, {});
    // PLAIN is three fields separated by zero bytes: an authorization identity, left empty here,
    // then the user and the password.
    std::string message;
    message.push_back('\0');
    message += user_;
    message.push_back('\0');
    message += password_.expose();
    step_ = SaslStep::PlainSent;
    log::debug(client::kLogTarget, "XMPP: authenticating with PLAIN (no channel binding)");
    return sasl::Send{fmt::format("<auth xmlns='{}' mechanism='PLAIN'>{}</auth>", kSaslNamespace,
                                  base64_encode(message))};
  }
  if (offers_sasl_mechanism(offered_, SaslMechanism::Plain)) {
    return client::sasl_error(
        "XMPP: the server only offers PLAIN authentication over an unencrypted stream; use TLS");
  }
  return client::sasl_error("XMPP: no supported SASL mechanism offered");
}

// Data for the kind asked starts the "-PLUS" mechanism chosen earlier. Without data the next kind
// is asked for, and once none remains the login falls back to the mechanisms without binding.
SaslOutcome SaslClient::on_channel_binding(std::optional<std::string> data) {
  if (data && asked_) {
    const ChannelBindingKind kind = *asked_;
    asked_.reset();
    return start_scram(plus_mechanism_, kind, std::move(*data));
  }
  if (!remaining_.empty()) {
    asked_ = remaining_.front();
    remaining_.erase(remaining_.begin());
    return sasl::AskBinding{*asked_};
  }
  asked_.reset();
  return choose_plain_or_scram(encrypted_);
}

// Builds the client's first message and keeps its parts. The header and the bare message are
// stored separately because server_first needs the header for the "c=" attribute and the bare part
// for the signed text.
SaslOutcome SaslClient::start_scram(SaslMechanism mechanism,
                                    std::optional<ChannelBindingKind> binding,
                                    std::string cb_data) {
  ScramState state;
  state.hash = client::hash_of(mechanism);
  state.gs2_header =
      binding ? fmt::format("p={},,", channel_binding_name(*binding)) : std::string("n,,");
  state.cb_data = std::move(cb_data);
  state.client_nonce = client_nonce_;
  state.client_first_bare = fmt::format("n={},r={}", escape_scram_username(user_), client_nonce_);
  const std::string name = binding ? fmt::format("{}-PLUS", sasl_mechanism_name(mechanism))
                                   : std::string(sasl_mechanism_name(mechanism));
  log::debug(client::kLogTarget, "XMPP: authenticating with {} ({})", name,
             binding ? channel_binding_name(*binding) : std::string_view("no channel binding"));
  std::string text = fmt::format("<auth xmlns='{}' mechanism='{}'>{}</auth>", kSaslNamespace, name,
                                 base64_encode(state.gs2_header + state.client_first_bare));
  // The state is stored only after the text was built from it, since the move empties the local
  // copy.
  scram_ = std::move(state);
  step_ = SaslStep::ClientFirstSent;
  return sasl::Send{std::move(text)};
}

SaslOutcome SaslClient::server_first(const XmppElement& element) {
  auto decoded = decode_sasl_data(element);
  if (!decoded) return std::move(decoded.error());
  std::optional<std::string> nonce, salt;
  std::optional<std::uint32_t> count;
  bool count_seen = false;
  // The values are base64 and may end in "=", so each attribute is cut after its two-character key
  // and not at an equals sign. Unknown keys are skipped, and a repeated key replaces the earlier
  // value.
  for (std::string_view attribute : client::split_commas(*decoded)) {
    if (attribute.size() < 2) continue;
    const std::string_view key = attribute.substr(0, 2), value = attribute.substr(2);
    if (key == "r=") {
      nonce = std::string(value);
    } else if (key == "s=") {
      salt = base64_decode(value);
    } else if (key == "i=") {
      count_seen = true;
      count = client::iteration_count(value);
    } else if (key == "m=") {
      // "m=" marks a mandatory extension, which RFC 5802 requires a client to refuse when it does
      // not understand it.
      return client::sasl_error("XMPP: unsupported SCRAM extension");
    }
  }
  if (!nonce || !salt || !count_seen || !count || *count == 0)
    return client::sasl_error("XMPP: malformed SCRAM challenge");
  if (*count > client::kMaxIterations)
    return client::sasl_error("XMPP: SCRAM iteration count too high");
  ScramState& state = *scram_;
  // The server must return the client's nonce with characters of its own appended. An equal nonce
  // is refused as well, because it would show no contribution from the server.
  if (!nonce->starts_with(state.client_nonce) || nonce->size() <= state.client_nonce.size())
    return client::sasl_error("XMPP: SCRAM server nonce mismatch");

  const std::string salted = scram_salted_password(state.hash, password_.expose(), *salt, *count);
  const std::string client_key = client::hmac(state.hash, salted, "Client Key");
  const std::string stored_key = client::digest(state.hash, client_key);
  // Repeats the binding header and data in base64, so the server can compare them with its own
  // view of the connection. Without binding this is "n,," and gives "c=biws".
  const std::string without_proof =
      fmt::format("c={},r={}", base64_encode(state.gs2_header + state.cb_data), *nonce);
  // Both sides sign this exact text, so the server's message goes in as received, including
  // attributes that were skipped above.
  const std::string auth_message =
      fmt::format("{},{},{}", state.client_first_bare, *decoded, without_proof);
  // The proof is the client key masked with a signature made from its hash. A server that stores
  // only the hash can recover the key from it and check it, and the password itself is never sent.
  const std::string proof =
      client::xor_bytes(client_key, client::hmac(state.hash, stored_key, auth_message));
  const std::string server_key = client::hmac(state.hash, salted, "Server Key");
  // Computed now and compared in server_final; its presence also shows there that a proof was
  // sent.
  state.server_signature = client::hmac(state.hash, server_key, auth_message);
  step_ = SaslStep::ClientFinalSent;
  const std::string final_message = fmt::format("{},p={}", without_proof, base64_encode(proof));
  return sasl::Send{fmt::format("<response xmlns='{}'>{}</response>", kSaslNamespace,
                                base64_encode(final_message))};
}

// Checks the server's signature, which arrives either inside the success element or in one more
// challenge. In the second case the client answers with an empty response, and only the success
// that follows ends the login.
SaslOutcome SaslClient::server_final(const XmppElement& element, bool in_success) {
  if (!scram_ || !scram_->server_signature) return client::unexpected_answer();
  auto decoded = decode_sasl_data(element);
  if (!decoded) return std::move(decoded.error());
  if (decoded->starts_with("e="))
    return client::sasl_error(fmt::format("XMPP authentication failed: {}", decoded->substr(2)));
  std::optional<std::string> signature;
  for (std::string_view attribute : client::split_commas(*decoded)) {
    if (attribute.starts_with("v=")) {
      signature = base64_decode(attribute.substr(2));
      // Undecodable base64 becomes an empty signature, which the check below refuses like a
      // missing one.
      if (!signature) signature = std::string();
      break;
    }
  }
  if (!signature || signature->empty() || *signature != *scram_->server_signature)
    return client::sasl_error("XMPP: SCRAM server signature mismatch");
  if (in_success) return sasl::Authenticated{};
  step_ = SaslStep::ServerFinalAccepted;
  return sasl::Send{fmt::format("<response xmlns='{}'/>", kSaslNamespace)};
}

// Accepts only what fits the current step. After PLAIN a bare success is enough; after the SCRAM
// proof it must carry a valid signature, so a server cannot finish the login without showing that
// it knows the keys. A success before the proof was sent is an unexpected answer.
SaslOutcome SaslClient::on_sasl_stanza(const XmppElement& element) {
  const std::string_view name = xmpp_local_name(element);
  if (name == "failure") {
    std::string_view condition = "unknown";
    // The failure condition is the name of the child element; an optional text child is only a
    // description and is passed over.
    for (const auto& child : element.children) {
      if (xmpp_local_name(child) != "text") {
        condition = xmpp_local_name(child);
        break;
      }
    }
    // Looks for both words anywhere in the rendered element, because servers may report a binding
    // problem in the condition or only in the text.
    const std::string rendered = utf8::to_ascii_lower(render_element(element));
    if (rendered.find("channel") != std::string::npos &&
        rendered.find("binding") != std::string::npos) {
      return client::sasl_error(
          scramplus_
              ? "XMPP authentication failed: the server rejected SASL SCRAM-PLUS channel binding. "
                "Add ?scramplus=no to your URL to disable SCRAM-PLUS mechanism negotiation."
              : "XMPP authentication failed: the server rejected channel binding despite "
                "?scramplus=no being set.");
    }
    return client::sasl_error(fmt::format("XMPP authentication failed: {}", condition));
  }
  if (name == "success") {
    if (step_ == SaslStep::PlainSent || step_ == SaslStep::ServerFinalAccepted)
      return sasl::Authenticated{};
    if (step_ == SaslStep::ClientFinalSent) return server_final(element, true);
    return client::unexpected_answer();
  }
  if (name == "challenge") {
    if (step_ == SaslStep::ClientFirstSent && scram_) return server_first(element);
    if (step_ == SaslStep::ClientFinalSent) return server_final(element, false);
  }
  return client::unexpected_answer();
}

}  // namespace tidewing::services::xmpp
