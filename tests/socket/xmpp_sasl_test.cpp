// XMPP authentication: published SCRAM vectors, SHA-512 against Python, the mechanism choice,
// and the checks of the server's answers.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "error_text.hpp"
#include "services/socket/xmpp/client.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace xmpp_sasl_test {

namespace x = tidewing::services::xmpp;
using tidewing::ChannelBindingKind;

namespace {

// Parses one stanza as a child of stream:stream. A text that doesn't parse records a non-fatal
// failure showing the XML and gives an empty element, so the rest of the test still runs.
x::XmppElement element(const std::string& xml) {
  auto read = x::read_xmpp_stanza(xml, std::string("stream:stream"));
  EXPECT_TRUE(std::holds_alternative<x::stanza_read::Stanza>(read)) << xml;
  if (auto* s = std::get_if<x::stanza_read::Stanza>(&read)) return s->element;
  return {};
}

// The data is base64-encoded here, so a stanza whose content must be invalid base64, or must be
// empty with no child text, is written out by hand and passed to element() instead.
x::XmppElement sasl(const std::string& name, const std::string& data) {
  return element("<" + name + " xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                 tidewing::base64_encode(data) + "</" + name + ">");
}

// "auth MECH <decoded payload>", "response <decoded payload>", "bind KIND", "ok" or the error.
std::string describe(const x::SaslOutcome& outcome) {
  if (auto* send = std::get_if<x::sasl::Send>(&outcome)) {
    // What the client wants to send is parsed back rather than compared as text, so attribute
    // order and quoting don't matter, while output that is not well-formed fails inside element().
    const auto e = element(send->text);
    std::string out(x::xmpp_local_name(e));
    if (auto m = x::xmpp_attribute(e, "mechanism")) out += " " + std::string(*m);
    // An empty payload adds nothing, which is why an empty answer to a challenge reads as just
    // "response".
    if (!e.text.empty()) out += " " + tidewing::base64_decode(e.text).value_or("(bad base64)");
    return out;
  }
  if (auto* ask = std::get_if<x::sasl::AskBinding>(&outcome))
    return "bind " + std::string(x::channel_binding_name(ask->kind));
  if (std::holds_alternative<x::sasl::Authenticated>(outcome)) return "ok";
  // An error is the one outcome left at this point; std::get throws if the variant holds anything
  // else, so a new outcome kind needs its own branch above.
  return tidewing::test::error_text(std::get<tidewing::NotifyError>(outcome));
}

// Names go in exactly as given, blanks included, and extra lands after the closing mechanisms tag,
// where the channel binding list of the choice tests belongs.
std::string features(const std::vector<std::string>& mechanisms, const std::string& extra = "") {
  std::string out = "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>";
  for (const auto& m : mechanisms) out += "<mechanism>" + m + "</mechanism>";
  return out + "</mechanisms>" + extra + "</stream:features>";
}

// Each vector runs a whole login: choose a mechanism, answer the challenge, check the server's
// signature. The client carries state from one call to the next, so the calls must stay in this
// order on one object.
TEST(Scram, PublishedVectorsGiveTheClientFinalAndServerSignature) {
  const struct {
    const char* mechanism;
    const char* nonce;
    const char* server_first;
    const char* client_final;
    const char* server_final;
  } vectors[] = {
      // RFC 5802 section 5
      {"SCRAM-SHA-1", "fyko+d2lbbFgONRv9qkxdawL",
       "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
       "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
      // RFC 7677 section 3
      {"SCRAM-SHA-256", "rOprNGfwEbeRWgbNEkqO",
       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
       "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.mechanism);
    // The nonce is passed in instead of being generated, because the proof and the server
    // signature both depend on it and could not match published values otherwise.
    x::SaslClient client("user", "pencil", true, v.nonce);
    // "n,," is the header that says no channel binding is used. It comes back in the next message
    // as c=biws, which is "n,," in base64.
    EXPECT_EQ(describe(client.choose_sasl_mechanism(element(features({v.mechanism})), false)),
              std::string("auth ") + v.mechanism + " n,,n=user,r=" + v.nonce);
    EXPECT_EQ(describe(client.on_sasl_stanza(sasl("challenge", v.server_first))),
              std::string("response ") + v.client_final);
    // "ok" needs more than a success stanza: the v= value must equal the signature the client
    // computed, as ServerFinalAnswers shows with wrong values.
    EXPECT_EQ(describe(client.on_sasl_stanza(sasl("success", v.server_final))), "ok");
  }
}

// Python works out both the client's final message and the server's signature, so the expected
// values don't come from the code under test.
TEST(Scram, Sha512MatchesPythonsHashlibAndHmac) {
  NEED_PEER(tidewing::test::kPython);
  const std::string nonce = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdl";
  // The salt and the count are repeated in the script as b'saltsalt' and 4096; change them in both
  // places or the proofs stop matching.
  const std::string server_first = "r=" + nonce + "srv,s=c2FsdHNhbHQ=,i=4096";
  // The signed text is the client's first message without its "n,," header, the server's first
  // message and the final message without its proof, joined by commas. The proof is the client key
  // XORed with the HMAC of that text under the hashed key. The backslashes before xc3 and xa4 are
  // doubled so that Python, not C++, reads the escapes: a raw non-ASCII byte is not allowed in a
  // bytes literal.
  const std::string script =
      "import hashlib, hmac, base64\n"
      "h = hashlib.sha512\n"
      "salted = hashlib.pbkdf2_hmac('sha512', b'p\\xc3\\xa4ss,w=rd', b'saltsalt', 4096)\n"
      "ck = hmac.new(salted, b'Client Key', h).digest()\n"
      "sk = h(ck).digest()\n"
      "cfb = 'n=us=3Der=2Cx,r=" +
      nonce +
      "'\n"
      "wp = 'c=biws,r=" +
      nonce +
      "srv'\n"
      "am = (cfb + ',' + '" +
      server_first +
      "' + ',' + wp).encode()\n"
      "proof = bytes(a ^ b for a, b in zip(ck, hmac.new(sk, am, h).digest()))\n"
      "sig = hmac.new(hmac.new(salted, b'Server Key', h).digest(), am, h).digest()\n"
      "print(wp + ',p=' + base64.b64encode(proof).decode())\n"
      "print('v=' + base64.b64encode(sig).decode())\n";
  const std::string out = tidewing::test::run({tidewing::test::kPython, "-c", script});
  const auto newline = out.find('\n');
  // A script that failed prints no full line; stopping here shows its output instead of a
  // confusing mismatch further down.
  ASSERT_NE(newline, std::string::npos) << out;
  const std::string client_final = out.substr(0, newline);
  // Takes the second line without its line end. For "ab\ncd\n" newline is 2 and the next one is 5,
  // so the length is 5 - 2 - 1 = 2.
  const std::string server_final =
      out.substr(newline + 1, out.find('\n', newline + 1) - newline - 1);

  // The user name and the password both hold "=" and "," but are treated differently: the name is
  // sent escaped, us=3Der=2Cx, while the password goes into the key derivation as its plain UTF-8
  // bytes.
  x::SaslClient client("us=er,x", "p\u00e4ss,w=rd", true, nonce);
  EXPECT_EQ(describe(client.choose_sasl_mechanism(element(features({"SCRAM-SHA-512"})), false)),
            "auth SCRAM-SHA-512 n,,n=us=3Der=2Cx,r=" + nonce);
  EXPECT_EQ(describe(client.on_sasl_stanza(sasl("challenge", server_first))),
            "response " + client_final);
  EXPECT_EQ(describe(client.on_sasl_stanza(sasl("success", server_final))), "ok");
}

TEST(Scram, ServerFirstFaults) {
  const std::string nonce = "cnonce0123456789";
  // The rows fix the limits of the parser. The server's nonce must begin with the client's and add
  // to it, so an equal one is a mismatch. An iteration count of 1000000 is accepted and 1000001 is
  // too high, while 4294967296, one more than 32 bits can hold, is malformed. Of two r= values the
  // later one counts, an unknown q= is ignored, and a leading m= is refused as an extension.
  const struct {
    std::string server_first;
    std::string expected;  // "response..." for an accepted challenge
  } cases[] = {
      {"s=c2FsdA==,i=4096", "XMPP: malformed SCRAM challenge"},
      {"r=" + nonce + "s,i=4096", "XMPP: malformed SCRAM challenge"},
      {"r=" + nonce + "s,s=!!!,i=4096", "XMPP: malformed SCRAM challenge"},
      {"r=" + nonce + "s,s=c2FsdA==", "XMPP: malformed SCRAM challenge"},
      {"r=" + nonce + "s,s=c2FsdA==,i=0", "XMPP: malformed SCRAM challenge"},
      {"r=" + nonce + "s,s=c2FsdA==,i=4k", "XMPP: malformed SCRAM challenge"},
      {"r=" + nonce + "s,s=c2FsdA==,i=4294967296", "XMPP: malformed SCRAM challenge"},
      {"r=" + nonce + "s,s=c2FsdA==,i=1000001", "XMPP: SCRAM iteration count too high"},
      {"r=" + nonce + ",s=c2FsdA==,i=4096", "XMPP: SCRAM server nonce mismatch"},
      {"r=other" + nonce + ",s=c2FsdA==,i=4096", "XMPP: SCRAM server nonce mismatch"},
      {"m=ext,r=" + nonce + "s,s=c2FsdA==,i=4096", "XMPP: unsupported SCRAM extension"},
      {"r=" + nonce + "s,s=c2FsdA==,i=+16", "response"},
      {"r=x,r=" + nonce + "s,s=c2FsdA==,i=16,q=ignored", "response"},
      {"r=" + nonce + "s,s=c2FsdA==,i=1000000", "response"},
  };
  for (const auto& c : cases) {
    // A fresh client for each row, since a challenge moves the exchange on and would affect the
    // next row.
    x::SaslClient client("user", "pencil", true, nonce);
    // The outcome isn't checked here, but the call is needed: it starts the SCRAM exchange that
    // the challenge belongs to.
    client.choose_sasl_mechanism(element(features({"SCRAM-SHA-1"})), false);
    const std::string got = describe(client.on_sasl_stanza(sasl("challenge", c.server_first)));
    // Only the start is compared, because an accepted challenge gives "response" followed by a
    // proof that differs from row to row.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.server_first;
  }
  // Here the base64 around the SCRAM message is broken, not the message itself, and that has its
  // own error text.
  x::SaslClient bad("user", "pencil", true, nonce);
  bad.choose_sasl_mechanism(element(features({"SCRAM-SHA-1"})), false);
  EXPECT_EQ(describe(bad.on_sasl_stanza(
                element("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>@@@</challenge>"))),
            "XMPP: bad SASL data");
}

TEST(Scram, ServerFinalAnswers) {
  // Nonce, challenge and signature are those of the SCRAM-SHA-1 vector above, so they fit only the
  // user "user" with the password "pencil".
  const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL";
  const std::string first = "r=" + nonce + "3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
  const std::string good = "v=rmF9pqV8S7suAoZWja4dJRkFsKQ=";
  // A wrong signature, a missing v= and one that can't be decoded all end in the same mismatch
  // error. An e= value is the server's own reason and is passed on in the message.
  const struct {
    std::string stanza;
    std::string data;
    std::vector<std::string> then;  // further answers after a challenge
    std::string expected;
  } cases[] = {
      {"success", good, {}, "ok"},
      {"success", "v=AAAAAAAAAAAAAAAAAAAAAAAAAAA=", {}, "XMPP: SCRAM server signature mismatch"},
      {"success", "x=1", {}, "XMPP: SCRAM server signature mismatch"},
      {"success", "v=%%%", {}, "XMPP: SCRAM server signature mismatch"},
      {"success", "e=invalid-proof", {}, "XMPP authentication failed: invalid-proof"},
      {"challenge", good, {"success"}, "ok"},
  };
  for (const auto& c : cases) {
    x::SaslClient client("user", "pencil", true, nonce);
    client.choose_sasl_mechanism(element(features({"SCRAM-SHA-1"})), false);
    // Brings the client to the point where it has sent its proof and waits for the server's
    // signature.
    client.on_sasl_stanza(sasl("challenge", first));
    auto outcome = client.on_sasl_stanza(sasl(c.stanza, c.data));
    // A server may send its signature in one more challenge instead of in the success stanza. The
    // client then owes an empty response, and the success that follows carries no data because the
    // signature has already arrived.
    if (c.stanza == "challenge") {
      EXPECT_EQ(describe(outcome), "response");
      outcome =
          client.on_sasl_stanza(element("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"));
    }
    EXPECT_EQ(describe(outcome), c.expected) << c.stanza << " " << c.data;
  }
}

TEST(Sasl, MechanismChoice) {
  // tls-exporter is listed last here and is still the one asked for, so the client's own
  // preference decides and not the server's order.
  const std::string cb_both =
      "<sasl-channel-binding xmlns='urn:xmpp:sasl-cb:0'><channel-binding type='tls-unique'/>"
      "<channel-binding type='tls-server-end-point'/><channel-binding type='tls-exporter'/>"
      "</sasl-channel-binding>";
  const std::string cb_endpoint =
      "<sasl-channel-binding xmlns='urn:xmpp:sasl-cb:0'>"
      "<channel-binding type='tls-server-end-point'/></sasl-channel-binding>";
  // tls-unique is a kind the client doesn't use; with nothing else listed it has to fall back to
  // the mechanism without PLUS.
  const std::string cb_unique =
      "<sasl-channel-binding xmlns='urn:xmpp:sasl-cb:0'><channel-binding type='tls-unique'/>"
      "</sasl-channel-binding>";
  // SCRAM beats PLAIN wherever it stands in the list, and the strongest hash beats the others.
  // PLAIN is taken only on an encrypted stream. A PLUS mechanism needs encryption, the scramplus
  // setting and a usable binding kind; if one is absent, the plain SCRAM variant is chosen.
  // Without a binding list from the server, tls-exporter is tried.
  const struct {
    const char* name;
    std::string features;
    bool encrypted;
    bool scramplus;
    std::string expected;  // the first outcome's description, mechanism only
  } cases[] = {
      {"SCRAM-SHA-1 and PLAIN in the clear", features({"SCRAM-SHA-1", "PLAIN"}), false, true,
       "auth SCRAM-SHA-1"},
      {"SCRAM-SHA-1 and PLAIN over TLS", features({"PLAIN", "SCRAM-SHA-1"}), true, true,
       "auth SCRAM-SHA-1"},
      {"best SCRAM first", features({"SCRAM-SHA-1", "SCRAM-SHA-512", "SCRAM-SHA-256"}), false, true,
       "auth SCRAM-SHA-512"},
      {"case and blanks", features({" scram-sha-256 "}), false, true, "auth SCRAM-SHA-256"},
      {"PLAIN over TLS", features({"PLAIN"}), true, true, "auth PLAIN"},
      {"PLAIN in the clear", features({"PLAIN"}), false, true,
       "XMPP: the server only offers PLAIN authentication over an unencrypted stream; use TLS"},
      {"nothing known", features({"DIGEST-MD5", "X-OAUTH2"}), true, true,
       "XMPP: no supported SASL mechanism offered"},
      {"no mechanisms at all", "<stream:features/>", true, true,
       "XMPP: no supported SASL mechanism offered"},
      {"PLUS without a binding list asks tls-exporter",
       features({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}), true, true, "bind tls-exporter"},
      {"PLUS with both listed", features({"SCRAM-SHA-1-PLUS"}, cb_both), true, true,
       "bind tls-exporter"},
      {"PLUS with only end-point listed", features({"SCRAM-SHA-1-PLUS"}, cb_endpoint), true, true,
       "bind tls-server-end-point"},
      {"PLUS with no usable binding", features({"SCRAM-SHA-1-PLUS", "SCRAM-SHA-1"}, cb_unique),
       true, true, "auth SCRAM-SHA-1"},
      {"PLUS off", features({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}), true, false,
       "auth SCRAM-SHA-256"},
      {"PLUS in the clear", features({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}), false, true,
       "auth SCRAM-SHA-256"},
  };
  for (const auto& c : cases) {
    x::SaslClient client("user", "pencil", c.scramplus, "nonce-nonce-nonce");
    const std::string got =
        describe(client.choose_sasl_mechanism(element(c.features), c.encrypted));
    // The payload after the mechanism name is left out of the comparison; it is covered by the
    // tests with full messages.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST(Sasl, ChannelBindingAnswers) {
  // The data is raw bytes, not text, so its length is given explicitly.
  const std::string data = std::string("\x01\x02\x03", 3);
  {  // data given: SCRAM-SHA-512-PLUS only, with the binding in the header and the proof
    x::SaslClient client("user", "pencil", true, "nonce-nonce");
    EXPECT_EQ(describe(client.choose_sasl_mechanism(
                  element(features({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-512-PLUS"})), true)),
              "bind tls-exporter");
    // The first message goes out only now, after the binding data is known, and names the
    // strongest PLUS mechanism although the weaker one was offered first.
    EXPECT_EQ(describe(client.on_channel_binding(data)),
              "auth SCRAM-SHA-512-PLUS p=tls-exporter,,n=user,r=nonce-nonce");
    // Stops the block when there is no SCRAM state, since the next line dereferences it.
    ASSERT_TRUE(client.scram());
    EXPECT_EQ(client.scram()->cb_data, data);
    const std::string got =
        describe(client.on_sasl_stanza(sasl("challenge", "r=nonce-nonceS,s=c2FsdA==,i=16")));
    // The c= value is the base64 of the header and the raw binding bytes together: 16 characters
    // of "p=tls-exporter,," plus 3 bytes, 19 in all. Encoding the two parts separately would give
    // a different text.
    const std::string expected =
        "response c=" + tidewing::base64_encode("p=tls-exporter,," + data) + ",r=nonce-nonceS,p=";
    EXPECT_EQ(got.substr(0, expected.size()), expected);
  }
  {  // none for the first kind: the next listed kind, then the best plain mechanism
    x::SaslClient client("user", "pencil", true, "n");
    const std::string both =
        "<sasl-channel-binding xmlns='urn:xmpp:sasl-cb:0'><channel-binding type='tls-exporter'/>"
        "<channel-binding type='tls-server-end-point'/></sasl-channel-binding>";
    EXPECT_EQ(describe(client.choose_sasl_mechanism(
                  element(features({"SCRAM-SHA-1-PLUS", "SCRAM-SHA-256"}, both)), true)),
              "bind tls-exporter");
    // Each nullopt means the connection has no data for the kind just asked for. The client moves
    // from tls-exporter to tls-server-end-point, and when that fails too it gives up on PLUS and
    // uses SCRAM-SHA-256 with the "n,," header.
    EXPECT_EQ(describe(client.on_channel_binding(std::nullopt)), "bind tls-server-end-point");
    EXPECT_EQ(describe(client.on_channel_binding(std::nullopt)),
              "auth SCRAM-SHA-256 n,,n=user,r=n");
  }
}

TEST(Sasl, FailuresAndUnexpectedAnswers) {
  // The condition element names the reason, and a failure holding only a text is "unknown". A
  // channel binding refusal is recognised from the text in one row and from the condition in
  // another; the advice then depends on whether scramplus is already off. A bare success right
  // after the first message is an error, because the server has not yet proved that it knows the
  // password.
  const struct {
    std::string stanza;
    bool scramplus;
    std::string expected;
  } cases[] = {
      {"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>", true,
       "XMPP authentication failed: not-authorized"},
      {"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><text>x</text></failure>", true,
       "XMPP authentication failed: unknown"},
      {"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><malformed-request/>"
       "<text>Channel Binding mismatch</text></failure>",
       true,
       "XMPP authentication failed: the server rejected SASL SCRAM-PLUS channel binding. Add "
       "?scramplus=no to your URL to disable SCRAM-PLUS mechanism negotiation."},
      {"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><channel-binding-unsupported/>"
       "</failure>",
       false,
       "XMPP authentication failed: the server rejected channel binding despite ?scramplus=no "
       "being set."},
      {"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", true, "XMPP: unexpected SASL answer"},
      {"<message/>", true, "XMPP: unexpected SASL answer"},
  };
  for (const auto& c : cases) {
    x::SaslClient client("user", "pencil", c.scramplus, "nonce");
    client.choose_sasl_mechanism(element(features({"SCRAM-SHA-1"})), false);
    EXPECT_EQ(describe(client.on_sasl_stanza(element(c.stanza))), c.expected) << c.stanza;
  }
  // PLAIN has no server signature to check, so here an empty success is enough.
  x::SaslClient plain("user", "pencil", true, "nonce");
  // The payload is NUL, user, NUL, password: 1 + 4 + 1 + 6 = 12 bytes. The length must be given,
  // as a string built from the literal alone would end at the leading NUL and be empty.
  EXPECT_EQ(describe(plain.choose_sasl_mechanism(element(features({"PLAIN"})), true)),
            std::string("auth PLAIN ") + std::string("\0user\0pencil", 12));
  EXPECT_EQ(describe(plain.on_sasl_stanza(
                element("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"))),
            "ok");
}

}  // namespace

}  // namespace xmpp_sasl_test
