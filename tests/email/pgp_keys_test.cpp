// OpenPGP keys: where keys are looked for, the Web Key Directory (URLs checked against
// gpg-wks-client, lookups answered by fetch results and the cache), the generated key pair as
// gpg and sq read it, the Autocrypt header, and the signing key's PKCS #1 form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "email/pgp_peer.hpp"
#include "services/email/pgp/bigint.hpp"
#include "services/email/pgp/encrypt.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/pgp/packets.hpp"
#include "services/email/protect.hpp"

namespace pgp_keys_test {

namespace tw = tidewing;
using namespace tw::services;
using namespace tw::test::pgp;

namespace {

constexpr const char* kWksClient = "/usr/lib/gnupg/gpg-wks-client";

std::vector<std::string> file_names(const std::vector<std::string>& paths,
                                    const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& path : paths)
    out.push_back(path.starts_with(folder + "/") ? path.substr(folder.size() + 1) : "!" + path);
  return out;
}

// The packets of a key text, as (tag, body).
std::vector<std::pair<int, std::string>> packets_of(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto packet = parse_pgp_packet_header(rest);
    if (!packet) break;
    out.emplace_back(packet->tag, std::string(packet->body));
    rest = packet->rest;
  }
  return out;
}

}  // namespace

TEST(PgpKeys, CandidatesInTheirOrder) {
  ContextFixture fixture;
  EXPECT_TRUE(public_key_candidates(email_of("mailto://h/a@example.org?from=me@example.org"),
                                    fixture.context(), "a@example.org")
                  .empty());  // no storage folder
  const std::string folder = fixture.with_storage();
  const auto context = fixture.context();
  const Email email = email_of("mailto://h/Joe.Doe@Example.ORG?from=Me@Example.ORG");
  EXPECT_EQ(file_names(public_key_candidates(email, context, "Joe.Doe@Example.ORG"), folder),
            (std::vector<std::string>{"joe.doe@example.org-pub.asc", "joe.doe-pub.asc",
                                      "pgp-public.asc", "pgp-pub.asc", "public.asc", "pub.asc"}));
  EXPECT_EQ(file_names(private_key_candidates(email, context), folder),
            (std::vector<std::string>{"me@example.org-prv.asc", "me-prv.asc", "pgp-private.asc",
                                      "pgp-prv.asc", "private.asc", "prv.asc"}));
  // A name that would leave the folder is skipped.
  EXPECT_EQ(file_names(public_key_candidates(email, context, "../x/y@example.org"), folder),
            (std::vector<std::string>{"pgp-public.asc", "pgp-pub.asc", "public.asc", "pub.asc"}));
  const Email given = email_of(
      "mailto://h/a@example.org?from=me@example.org&pgppub=/keys/pub.asc&pgpprv=/keys/prv.asc");
  EXPECT_EQ(public_key_candidates(given, context, "a@example.org"),
            std::vector<std::string>{"/keys/pub.asc"});
  EXPECT_EQ(private_key_candidates(given, context), std::vector<std::string>{"/keys/prv.asc"});

  // The first candidate that resolves wins; a file over the limit is not used.
  fixture.add_file(folder + "/joe.doe-pub.asc", "second");
  fixture.add_file(folder + "/joe.doe@example.org-pub.asc", std::string(8001, 'k'));
  fixture.add_file(folder + "/pub.asc", "last");
  EXPECT_EQ(find_public_key_text(email, fixture.context(), "Joe.Doe@Example.ORG"), "second");
}

TEST(PgpKeys, WebKeyDirectoryUrls) {
  EXPECT_EQ(z_base32(std::string(20, '\0')), std::string(32, 'y'));
  const auto urls = wkd_urls("  Joe.Doe@Example.ORG ");
  ASSERT_TRUE(urls);
  const std::string hash = z_base32(tw::sha1_digest("joe.doe"));
  EXPECT_EQ(urls->first, "https://openpgpkey.example.org/.well-known/openpgpkey/example.org/hu/" +
                             hash + "?l=Joe.Doe");
  EXPECT_EQ(urls->second, "https://example.org/.well-known/openpgpkey/hu/" + hash + "?l=Joe.Doe");
  EXPECT_EQ(wkd_urls("JOE.doe@example.org").value().second.substr(0, urls->second.find('?')),
            urls->second.substr(0, urls->second.find('?')));
  EXPECT_NE(wkd_urls("a+b/c@example.org").value().second.find("?l=a%2Bb/c"), std::string::npos);
  EXPECT_EQ(wkd_urls("a@b@example.org"), std::nullopt);  // "b@example.org" is no host name
  for (const char* none : {"nobody", "@example.org", "joe@", "joe@exa mple.org"})
    EXPECT_EQ(wkd_urls(none), std::nullopt) << none;

  NEED_PEER(kWksClient);
  for (const std::string address : {"Joe.Doe@Example.ORG", "Ann+News@mail.example.org"}) {
    const Exec hashed = sh(std::string(kWksClient) + " --print-wkd-hash " + shell_word(address));
    const Exec url = sh(std::string(kWksClient) + " --print-wkd-url " + shell_word(address));
    ASSERT_EQ(url.code, 0) << url.err;
    const auto ours = wkd_urls(address);
    ASSERT_TRUE(ours);
    EXPECT_EQ(hashed.out.substr(0, 32), ours->first.substr(ours->first.rfind('/') + 1, 32));
    // gpg lower-cases the l value and writes "+" as it is; compare it decoded and folded.
    const std::string theirs = tw::utf8::to_ascii_lower(url.out.substr(0, url.out.find('\n')));
    const auto q = ours->first.find("?l=");
    EXPECT_EQ(theirs.substr(0, theirs.find("?l=")),
              tw::utf8::to_ascii_lower(ours->first.substr(0, q)));
    EXPECT_EQ(theirs.substr(theirs.find("?l=") + 3),
              tw::utf8::to_ascii_lower(tw::percent_decode(ours->first.substr(q + 3))));
  }
}

TEST(PgpKeys, RecipientLookupFilesCacheAndFetches) {
  const std::string address = "Joe@Example.org";
  const auto urls = wkd_urls(address).value();
  const Email wkd = email_of("mailto://h/Joe@Example.org?from=me@example.org&wkd=yes");
  ASSERT_TRUE(wkd.use_wkd);
  {
    // The advanced form first; the key found is cached as base64 for a day.
    ContextFixture fixture;
    fixture.add_fetch(urls.first, 200, "advanced key");
    fixture.add_fetch(urls.second, 200, "direct key");
    EXPECT_EQ(email_remote_fetches(wkd, fixture.context()).size(), 2u);
    EXPECT_EQ(recipient_public_key(wkd, fixture.context(), address), "advanced key");
    EXPECT_EQ(fixture.store->get("wkd_joe@example.org"),
              nlohmann::json(tw::base64_encode("advanced key")));
    fixture.fetches.clear();
    EXPECT_EQ(recipient_public_key(wkd, fixture.context(), address), "advanced key");
    EXPECT_TRUE(email_remote_fetches(wkd, fixture.context()).empty());  // cached: no fetch
    fixture.env->advance(std::chrono::seconds(86401));
    EXPECT_EQ(recipient_public_key(wkd, fixture.context(), address), std::nullopt);
  }
  {
    // Empty and oversized bodies are passed over; refused fetches too.
    ContextFixture fixture;
    fixture.add_fetch(urls.first, 200, "");
    fixture.add_fetch(urls.second, 200, std::string(65537, 'k'));
    EXPECT_EQ(recipient_public_key(wkd, fixture.context(), address), std::nullopt);
    fixture.fetches.clear();
    fixture.add_fetch(urls.first, 404, "missing");
    fixture.add_fetch(urls.second, 200, std::string(65536, 'k'));
    EXPECT_EQ(recipient_public_key(wkd, fixture.context(), address), std::string(65536, 'k'));
  }
  {
    // A key file comes before the cache and stops the fetches; without `wkd` nothing is looked
    // up; with `pgppub` the Web Key Directory is not asked.
    ContextFixture fixture;
    const std::string folder = fixture.with_storage();
    fixture.store->set("wkd_joe@example.org", tw::base64_encode("cached"));
    EXPECT_EQ(recipient_public_key(wkd, fixture.context(), address), "cached");
    fixture.add_file(folder + "/joe-pub.asc", "file key");
    EXPECT_EQ(recipient_public_key(wkd, fixture.context(), address), "file key");
    EXPECT_TRUE(email_remote_fetches(wkd, fixture.context()).empty());
    const Email plain = email_of("mailto://h/Ann@Example.org?from=me@example.org&pgp=encrypt");
    EXPECT_EQ(recipient_public_key(plain, fixture.context(), "Ann@Example.org"), std::nullopt);
    EXPECT_TRUE(email_remote_fetches(plain, fixture.context()).empty());
    const auto given = email_remote_fetches(
        email_of("mailto://h/Ann@Example.org?from=me@example.org&wkd=yes&pgpprv=https://"
                 "keys.example.org/prv.asc&pgppub=https://keys.example.org/pub.asc"),
        fixture.context());
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].url, "https://keys.example.org/prv.asc");
    EXPECT_EQ(given[0].body_limit, 32000u);
    EXPECT_EQ(given[1].url, "https://keys.example.org/pub.asc");
    EXPECT_EQ(given[1].body_limit, 8000u);
  }
}

TEST(PgpKeys, LocalResourcesAreListedOnceAndOnlyForPgpModes) {
  ContextFixture fixture;
  const std::string folder = fixture.with_storage();
  const Email none = email_of("mailto://h/a@example.org/b@example.org?from=me@example.org");
  EXPECT_TRUE(email_local_resources(none, fixture.context()).empty());
  EXPECT_TRUE(email_remote_fetches(none, fixture.context()).empty());
  const Email email = email_of(
      "mailto://h/a@example.org/A@example.org/b@example.org?from=me@example.org&pgp=encrypt");
  std::vector<std::string> reads;
  for (const auto& op : email_local_resources(email, fixture.context()))
    if (const auto* read = std::get_if<tw::fileop::Read>(&op)) reads.push_back(read->path);
  EXPECT_EQ(file_names(reads, folder),
            (std::vector<std::string>{
                "me@example.org-prv.asc", "me-prv.asc", "pgp-private.asc", "pgp-prv.asc",
                "private.asc", "prv.asc", "a@example.org-pub.asc", "a-pub.asc", "pgp-public.asc",
                "pgp-pub.asc", "public.asc", "pub.asc", "b@example.org-pub.asc", "b-pub.asc"}));
  // A remotely configured target names no file outside its folder.
  const Email outside = email_of(
      "mailto://h/a@example.org?from=me@example.org&pgp=sign&pgpprv=/etc/tidewing/prv.asc");
  for (const auto& op : email_local_resources(outside, fixture.context(tw::SettingsTrust::Remote)))
    EXPECT_TRUE(std::visit([](const auto& o) { return o.path; }, op).starts_with(folder + "/"));
  fixture.add_file("/etc/tidewing/prv.asc", "operator key");
  EXPECT_EQ(find_private_key_text(outside, fixture.context(tw::SettingsTrust::Remote)),
            std::nullopt);
  EXPECT_EQ(find_private_key_text(outside, fixture.context()), "operator key");
}

TEST(PgpKeys, GeneratedPairAsGpgAndSqReadIt) {
  PGP_NEED_GPG();
  ContextFixture fixture;
  fixture.with_storage();
  const Email email = email_of("mailto://h/me@example.org?from=me@example.org&pgp=encrypt");
  const auto pair = generate_pgp_key(email, fixture.context());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->address, "me@example.org");
  EXPECT_TRUE(pair->public_block.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n"));
  EXPECT_TRUE(pair->private_block.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\r\n"));

  const auto packets = packets_of(read_pgp_armor(pair->public_block).value());
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[1].second, "Tidewing <me@example.org>");
  EXPECT_EQ(pgp_key_flags(packets[2].second), 0x03);
  EXPECT_EQ(pgp_key_flags(packets[4].second), 0x0C);
  EXPECT_EQ(packets[3].second.substr(packets[3].second.size() - 4), "\x03\x01\x08\x07");

  GpgHome home;
  tw::test::write_file(home.file("pub.asc"), pair->public_block);
  ASSERT_EQ(home.gpg("--import " + shell_word(home.file("pub.asc"))).code, 0);
  const Exec checked = home.gpg("--check-sigs --with-colons me@example.org");
  EXPECT_EQ(checked.code, 0) << checked.err;
  std::size_t good = 0;
  for (std::size_t at = checked.out.find("\nsig:!"); at != std::string::npos;
       at = checked.out.find("\nsig:!", at + 1))
    ++good;
  EXPECT_EQ(good, 2u) << checked.out;  // the self-signature and the binding, both good
  if (tw::test::have_peer("sq")) {
    const Exec inspected = sh("sq inspect " + shell_word(home.file("pub.asc")));
    EXPECT_EQ(inspected.code, 0) << inspected.err;
    EXPECT_NE(inspected.out.find("Key flags: certification, signing"), std::string::npos)
        << inspected.out;
    EXPECT_NE(inspected.out.find("Key flags: transport encryption, data-at-rest encryption"),
              std::string::npos)
        << inspected.out;
  }

  // What is encrypted to the pair decrypts with its private block.
  const auto message = encrypt_pgp_data(pair->public_block, "to myself\r\n", *fixture.env);
  ASSERT_TRUE(message) << message.error();
  tw::test::write_file(home.file("prv.asc"), pair->private_block);
  tw::test::write_file(home.file("msg.asc"), *message);
  ASSERT_EQ(home.gpg("--import " + shell_word(home.file("prv.asc"))).code, 0);
  const Exec decrypted = home.gpg("--decrypt " + shell_word(home.file("msg.asc")));
  EXPECT_EQ(decrypted.code, 0) << decrypted.err;
  EXPECT_EQ(decrypted.out, "to myself\r\n");

  // The signer read back from the private block is the primary key.
  const auto signer = read_pgp_signer(pair->private_block);
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ(signer->fingerprint, pgp_fingerprint(packets[0].second));
}

TEST(PgpKeys, AutocryptHeaderOfAGeneratedKey) {
  PGP_NEED_GPG();
  ContextFixture fixture;
  const auto pair = generate_pgp_key(email_of("mailto://h/me@example.org?from=me@example.org"),
                                     fixture.context());
  ASSERT_TRUE(pair);
  const auto value = autocrypt_header_value(pair->private_block, "me@example.org");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->starts_with("addr=me@example.org; prefer-encrypt=mutual; keydata="));
  std::string keydata = value->substr(value->find("keydata=") + 8);
  std::string joined;
  for (std::size_t at = 0; at < keydata.size();) {
    const auto end = keydata.find("\r\n ", at);
    joined += keydata.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos) break;
    EXPECT_EQ(end - at, 76u);
    at = end + 3;
  }
  const auto bytes = tw::base64_decode(joined);
  ASSERT_TRUE(bytes);
  // Public packets only: the secret fields are gone.
  for (const auto& [tag, body] : packets_of(*bytes))
    EXPECT_TRUE(tag == 6 || tag == 13 || tag == 2 || tag == 14) << tag;
  GpgHome home;
  tw::test::write_file(home.file("keydata.gpg"), *bytes);
  const Exec shown = home.gpg("--with-colons --import-options show-only --import " +
                              shell_word(home.file("keydata.gpg")));
  EXPECT_EQ(shown.code, 0) << shown.err;
  const auto count = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (std::size_t at = shown.out.find(prefix); at != std::string::npos;
         at = shown.out.find(prefix, at + 1))
      if (at == 0 || shown.out[at - 1] == '\n') ++n;
    return n;
  };
  EXPECT_EQ(count("pub:"), 1u);
  EXPECT_EQ(count("uid:"), 1u);
  EXPECT_EQ(count("sub:"), 1u);
  EXPECT_EQ(count("sec:"), 0u);
  const auto sub = shown.out.find("\nsub:");
  EXPECT_NE(shown.out.substr(sub, shown.out.find('\n', sub + 1) - sub).find(":e:"),
            std::string::npos);

  // A second user ID, or a revocation, gives no header.
  const std::string secret = read_pgp_armor(pair->private_block).value();
  const auto parts = packets_of(secret);
  std::string two_ids = secret + write_pgp_packet(13, "Other <other@example.org>");
  EXPECT_EQ(autocrypt_header_value(two_ids, "me@example.org"), std::nullopt);
  std::string revocation = parts[2].second;
  revocation[1] = 0x20;
  EXPECT_EQ(autocrypt_header_value(secret + write_pgp_packet(2, revocation), "me@example.org"),
            std::nullopt);
  EXPECT_EQ(autocrypt_header_value("garbage", "me@example.org"), std::nullopt);
}

TEST(PgpKeys, AutocryptLinesOfAnRsa4096KeyAndTheSizeLimit) {
  PGP_NEED_GPG();
  const auto value = autocrypt_header_value(keys->secret("rsa4096"), "rsa4096@example.org");
  ASSERT_TRUE(value);
  std::vector<std::size_t> lengths;
  const std::string keydata = value->substr(value->find("keydata=") + 8);
  for (std::size_t at = 0;;) {
    const auto end = keydata.find("\r\n ", at);
    lengths.push_back((end == std::string::npos ? keydata.size() : end) - at);
    if (end == std::string::npos) break;
    at = end + 3;
  }
  ASSERT_GT(lengths.size(), 2u);
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 76u) << i;
  EXPECT_LE(lengths.back(), 76u);
  // Two 4096-bit keys' worth of signatures pass the header's 10240 bytes.
  std::string big = read_pgp_armor(keys->secret("rsa4096")).value();
  const auto parts = packets_of(big);
  std::string user_id_signature;
  for (const auto& [tag, body] : parts)
    if (tag == 2 && body.size() > 1 && body[1] == 0x13)
      user_id_signature = write_pgp_packet(2, body);
  ASSERT_FALSE(user_id_signature.empty());
  for (int i = 0; i < 12; ++i) big += user_id_signature;
  EXPECT_EQ(autocrypt_header_value(big, "rsa4096@example.org"), std::nullopt);
}

TEST(PgpKeys, RsaPrivateKeyDerOfGpgKeysPassesOpensslCheck) {
  const std::pair<std::string, std::string> decrements[] = {
      {std::string("\x01\x00\x00", 3), std::string("\x00\xFF\xFF", 3)},
      {"\x12\x35", "\x12\x34"},
      {std::string("\x00", 1), std::string("\x00", 1)}};
  for (const auto& [in, out] : decrements) EXPECT_EQ(be_decrement(in), out);
  EXPECT_EQ(der_length(127), "\x7F");
  EXPECT_EQ(der_length(200), "\x81\xC8");
  EXPECT_EQ(der_length(300), "\x82\x01\x2C");
  EXPECT_EQ(der_length(70000), std::string("\x84\x00\x01\x11\x70", 5));

  PGP_NEED_GPG();
  NEED_PEER("openssl");
  for (const std::string name : {"rsa2048", "rsa4096"}) {
    const std::string secret = read_pgp_armor(keys->secret(name)).value();
    const auto packet = parse_pgp_packet_header(secret);
    ASSERT_TRUE(packet);
    std::size_t at = 6;
    std::vector<std::string_view> values;
    for (int i = 0; i < 6; ++i) {
      if (i == 2) ++at;  // the string-to-key octet
      values.push_back(read_pgp_mpi(packet->body, at).value());
    }
    const std::string der =
        rsa_private_key_der(values[0], values[1], values[2], values[3], values[4], values[5]);
    GpgHome scratch;
    tw::test::write_file(scratch.file("key.der"), der);
    const Exec checked = sh("openssl pkey -inform DER -in " + shell_word(scratch.file("key.der")) +
                            " -check -noout");
    EXPECT_EQ(checked.code, 0) << checked.err << checked.out;
    EXPECT_NE(checked.out.find("Key is valid"), std::string::npos) << checked.out;
  }
}

TEST(PgpKeys, CutAndAlteredKeysAreRefusedNotMisread) {
  PGP_NEED_GPG();
  ContextFixture fixture;
  for (const std::string name : {"ed", "rsa2048"}) {
    const std::string secret = read_pgp_armor(keys->secret(name)).value();
    const std::string pub = read_pgp_armor(keys->public_key(name)).value();
    // Every cut of the first packet: the readers refuse it (none of them reads past the end).
    const auto first = parse_pgp_packet_header(secret);
    ASSERT_TRUE(first);
    const std::size_t whole = secret.size() - first->rest.size();
    const auto first_public = parse_pgp_packet_header(pub);
    ASSERT_TRUE(first_public);
    const std::size_t whole_public = pub.size() - first_public->rest.size();
    for (std::size_t cut = 0; cut < whole; ++cut) {
      const std::string part = secret.substr(0, cut);
      EXPECT_FALSE(read_pgp_signer(part)) << cut;
      EXPECT_EQ(autocrypt_header_value(part, "a@example.org"), std::nullopt) << cut;
      if (cut < whole_public) {
        EXPECT_FALSE(encrypt_pgp_data(pub.substr(0, cut), "x", *fixture.env)) << cut;
      }
    }
    // Altered bytes of an Ed25519 key: whatever the readers say, they stay within the input,
    // and a signer that is accepted has a fingerprint.
    for (std::size_t at = 0; name == "ed" && at < whole; ++at) {
      std::string altered = secret;
      altered[at] = static_cast<char>(altered[at] ^ 0x5A);
      const auto signer = read_pgp_signer(altered);
      (void)autocrypt_header_value(altered, "a@example.org");
      std::string altered_pub = pub;
      altered_pub[at % pub.size()] = static_cast<char>(altered_pub[at % pub.size()] ^ 0x5A);
      (void)encrypt_pgp_data(altered_pub, "x", *fixture.env);
      if (signer) {
        EXPECT_EQ(signer->fingerprint.size(), 20u);
      }
    }
  }
}

TEST(PgpKeys, BinaryKeyHoldingAnArmorLineIsReadAsBinary) {
  // An Ed25519 public key whose user ID holds an armor header line: the binary data is the key,
  // not an empty armored block.
  const std::string body = std::string("\x04\x6B\x24\x9B\x66\x16\x09", 7) +
                           std::string(kEd25519Oid) + std::string("\x01\x07\x40", 3) +
                           std::string(32, '\x11');
  const std::string key =
      write_pgp_packet(pgp_tag::kPublicKey, body) +
      write_pgp_packet(pgp_tag::kUserId, "ed\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n");
  EXPECT_EQ(pgp_key_bytes(key), key);
  EXPECT_EQ(pgp_public_key_packets(key), key);
  // Armored, with text around it, the same key reads the same.
  const std::string armored = "junk\n" + armor_pgp_block("PUBLIC KEY BLOCK", key);
  EXPECT_EQ(pgp_key_bytes(armored), key);
  EXPECT_EQ(pgp_public_key_packets(armored), key);
}

}  // namespace pgp_keys_test
