// XMPP authentication: the SASL mechanism choice from the stream features, SCRAM-SHA-1,
// -256 and -512 with and without channel binding ("-PLUS"), PLAIN only over TLS, and the
// checks of the server's answers. The client says what to do next; the exchange writes,
// asks the driver for channel-binding data and restarts the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "http/transport.hpp"
#include "services/socket/xmpp/reader.hpp"

namespace tidewing::services::xmpp {

inline constexpr std::string_view kSaslNamespace = "urn:ietf:params:xml:ns:xmpp-sasl";

enum class ScramHash : std::uint8_t { Sha512 = 0, Sha256 = 1, Sha1 = 2 };

// Mechanism codes in order of preference; 3 is PLAIN.
enum class SaslMechanism : std::uint8_t {
  ScramSha512 = 0,
  ScramSha256 = 1,
  ScramSha1 = 2,
  Plain = 3
};
std::string_view sasl_mechanism_name(SaslMechanism mechanism);
std::string_view channel_binding_name(ChannelBindingKind kind);

// The waiting points of one authentication.
enum class SaslStep : std::uint8_t {
  PlainSent = 0,
  ClientFirstSent = 1,
  ClientFinalSent = 2,
  ServerFinalAccepted = 3,
};

struct ScramState {
  std::string gs2_header;
  std::string cb_data;
  std::string client_first_bare;
  std::string client_nonce;
  std::optional<std::string> server_signature;
  ScramHash hash = ScramHash::Sha256;
};

namespace sasl {
struct Send {  // write this element and wait for the server's answer
  std::string text;
};
struct AskBinding {  // ask the driver for this kind of channel-binding data
  ChannelBindingKind kind;
};
struct Authenticated {};
}  // namespace sasl

using SaslOutcome = std::variant<sasl::Send, sasl::AskBinding, sasl::Authenticated, NotifyError>;

// PBKDF2 with HMAC over the hash (RFC 5802's Hi), as long as the hash output.
std::string scram_salted_password(ScramHash hash, std::string_view password, std::string_view salt,
                                  std::uint32_t iterations);

// Whether the offered names (each trimmed) hold `name`, ASCII case-insensitively.
bool list_contains_ci(std::span<const std::string> offered, std::string_view name);
bool offers_sasl_mechanism(std::span<const std::string> offered, SaslMechanism mechanism);
// "=" becomes "=3D", then "," becomes "=2C".
std::string escape_scram_username(std::string_view name);
// The element's text, trimmed and base64-decoded, read as UTF-8 (invalid sequences replaced).
Result<std::string> decode_sasl_data(const XmppElement& element);

class SaslClient {
 public:
  // `client_nonce`: the SCRAM nonce text (base64 of 24 random bytes).
  SaslClient(std::string user, Secret password, bool scramplus, std::string client_nonce);

  SaslOutcome choose_sasl_mechanism(const XmppElement& features, bool encrypted);
  SaslOutcome on_channel_binding(std::optional<std::string> data);
  SaslOutcome on_sasl_stanza(const XmppElement& element);

  const std::optional<ScramState>& scram() const { return scram_; }
  std::optional<SaslStep> step() const { return step_; }

 private:
  SaslOutcome choose_plain_or_scram(bool encrypted);
  SaslOutcome start_scram(SaslMechanism mechanism, std::optional<ChannelBindingKind> binding,
                          std::string cb_data);
  SaslOutcome server_first(const XmppElement& element);
  SaslOutcome server_final(const XmppElement& element, bool in_success);

  std::string user_;
  Secret password_;
  bool scramplus_;
  std::string client_nonce_;
  std::vector<std::string> offered_;
  bool encrypted_ = false;
  // While asking for channel-binding data: the SCRAM code and the kinds not yet asked.
  SaslMechanism plus_mechanism_ = SaslMechanism::ScramSha512;
  std::optional<ChannelBindingKind> asked_;
  std::vector<ChannelBindingKind> remaining_;
  std::optional<ScramState> scram_;
  std::optional<SaslStep> step_;
};

}  // namespace tidewing::services::xmpp
