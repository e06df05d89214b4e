// The OpenPGP protection of messages: encrypted, signed and signed-then-encrypted messages as
// gpg reads them, the key-generation rule, and deliveries through the tidewing program to the
// loopback SMTP server, with the generated pair written before the exchange.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/warnings.hpp"
#include "email/pgp_peer.hpp"
#include "email/smtp_peer.hpp"
#include "services/email/pgp/keys.hpp"
#include "services/email/pgp/packets.hpp"

namespace pgp_protect_test {

namespace tw = tidewing;
using namespace tw::services;
using namespace tw::test::pgp;

namespace {

const std::string kEncryptError =
    "service error: Unable to encrypt email via PGP; supply a public key via pgppub= or place "
    "one in the cache directory";

// The key ID the session-key packet of an armored message names.
std::string session_key_id(const std::string& armored) {
  const auto bytes = read_pgp_armor(armored);
  if (!bytes) return {};
  const auto packet = parse_pgp_packet_header(*bytes);
  // Tag 1 is the public-key encrypted session key packet, which stands before the encrypted data.
  // A text that starts with another packet gives an empty ID.
  if (!packet || packet->tag != 1) return {};
  // Octet 0 of the body is the packet version and the next eight are the recipient's key ID, hence
  // `substr(1, 8)`. The result is raw octets, not hexadecimal.
  return std::string(packet->body.substr(1, 8));
}

// The ID of the first subkey in an armored key, found by walking its packets in order. Public and
// private blocks both work, so a message can be matched against either half of a pair. Empty when
// there is no subkey.
std::string encryption_subkey_id(const std::string& key_text) {
  // `rest` is a view into `bytes`, so the decoded text needs a name of its own; a view of the
  // temporary would dangle. Armor that cannot be read becomes an empty string and the loop does
  // not run.
  const std::string bytes = read_pgp_armor(key_text).value_or("");
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto packet = parse_pgp_packet_header(rest);
    // Tag 14 is a public subkey and tag 7 a secret one; primary key, user ID and signature packets
    // have other tags and are passed over. The body is cut to its public part because a key ID is
    // defined over the public fields, and a secret subkey has its secret material after them.
    if (packet->tag == 14 || packet->tag == 7)
      return pgp_key_id(packet->body.substr(0, pgp_public_part_length(packet->body).value()));
    rest = packet->rest;
  }
  return {};
}

// The armored message of an encrypted mail, checked for its structure on the way.
std::string encrypted_payload(const std::string& content) {
  EXPECT_NE(content.find("Content-Type: multipart/encrypted; "
                         "protocol=\"application/pgp-encrypted\"; boundary="),
            std::string::npos);
  const auto parts = top_parts(content);
  // An `ASSERT_` macro cannot be used in a function that returns a string, so the failure is
  // recorded by hand, and the early return keeps the indexing below in range.
  if (parts.size() != 2) {
    ADD_FAILURE() << "not two parts: " << content.substr(0, 2000);
    return {};
  }
  // The control part is compared as a whole. No line break follows `Version: 1` because the one
  // before the next boundary line belongs to the boundary.
  EXPECT_EQ(parts[0],
            "Content-Type: application/pgp-encrypted; charset=\"us-ascii\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n\r\nVersion: 1");
  EXPECT_TRUE(parts[1].starts_with("Content-Type: application/octet-stream\r\n\r\n"));
  return part_body(parts[1]);
}

// gpg's decryption in `home`; empty when it fails.
std::string decrypted(const GpgHome& home, const std::string& armored) {
  // The file name is the same for each call, so a later decryption in the same home overwrites the
  // earlier input.
  tw::test::write_file(home.file("in.asc"), armored);
  const Exec out = home.gpg("--decrypt " + shell_word(home.file("in.asc")));
  EXPECT_EQ(out.code, 0) << out.err;
  return out.out;
}

// A signed entity verified by gpg in `home`.
void expect_good_signature(const GpgHome& home, const std::string& entity) {
  const auto parts = top_parts(entity);
  ASSERT_EQ(parts.size(), 2u) << entity.substr(0, 500);
  // The detached signature covers the first part octet for octet, its header lines included, so
  // the part is written just as `top_parts` cut it. One line break more or less would make gpg
  // report a bad signature.
  tw::test::write_file(home.file("signed.data"), parts[0]);
  tw::test::write_file(home.file("signed.sig"), part_body(parts[1]));
  const Exec verified = home.gpg("--verify " + shell_word(home.file("signed.sig")) + " " +
                                 shell_word(home.file("signed.data")));
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_NE(verified.err.find("Good signature"), std::string::npos) << verified.err;
}

}  // namespace

TEST(PgpProtection, EncryptedMessageWithProtectedHeadersAndAutocrypt) {
  PGP_NEED_GPG();
  ContextFixture fixture;
  fixture.add_file("/keys/recipient.asc", keys->public_key("rsa2048"));
  fixture.add_file("/keys/sender.asc", keys->secret("ed"));
  const auto run = build_with(
      email_of("mailto://smtp.example.net/Rsa%20<rsa2048@example.org>?from=ed@example.org"
               "&pgp=encrypt&pgppub=/keys/recipient.asc&pgpprv=/keys/sender.asc"),
      fixture);
  ASSERT_TRUE(run.build) << run.build.error().display();
  EXPECT_FALSE(run.build->generated_keys);
  const std::string& content = run.build->messages.at(0).content;
  EXPECT_TRUE(
      content.starts_with("Autocrypt: addr=ed@example.org; prefer-encrypt=mutual; keydata="));
  EXPECT_NE(content.find("\r\nSubject: Disk full\r\n"), std::string::npos);
  const std::string entity = decrypted(keys->home, encrypted_payload(content));
  // The encrypted entity repeats From, To and Subject after its content headers. The To line has
  // the bare address although the target was given with the name "Rsa".
  EXPECT_TRUE(
      entity.starts_with("Content-Type: text/plain; charset=\"utf-8\"\r\n"
                         "Content-Transfer-Encoding: quoted-printable\r\n"
                         "From: ed@example.org\r\nTo: rsa2048@example.org\r\n"
                         "Subject: Disk full\r\n\r\nThe disk is full."))
      << entity;
}

TEST(PgpProtection, SignedThenEncryptedAndTheSignedFallback) {
  PGP_NEED_GPG();
  ContextFixture fixture;
  const std::string folder = fixture.with_storage();
  fixture.add_file(folder + "/ed-prv.asc", keys->secret("ed"));
  fixture.add_file(folder + "/rsa2048-pub.asc", keys->public_key("rsa2048"));
  fixture.add_file(folder + "/signonly-pub.asc", keys->public_key("signonly"));
  const auto run =
      build_with(email_of("mailto://smtp.example.net/rsa2048@example.org/signonly@example.org/"
                          "nokey@example.org?from=ed@example.org&pgp=sign"),
                 fixture);
  ASSERT_TRUE(run.build) << run.build.error().display();
  // Three targets give three messages in URL order, each protected according to its own
  // recipient's key; the indexes below rely on that order.
  ASSERT_EQ(run.build->messages.size(), 3u);
  // A recipient with a key gets the signed entity encrypted.
  const std::string inner =
      decrypted(keys->home, encrypted_payload(run.build->messages[0].content));
  EXPECT_NE(inner.find("Content-Type: multipart/signed; micalg=\"pgp-sha256\""), std::string::npos);
  expect_good_signature(keys->home, inner);
  // One whose key cannot encrypt gets the signed message, and the reason stays in the warnings.
  EXPECT_NE(run.build->messages[1].content.find("Content-Type: multipart/signed;"),
            std::string::npos);
  expect_good_signature(keys->home, run.build->messages[1].content);
  // The comparison is exact, so it also shows that the missing key for `nokey` adds no warning
  // when the mode is `sign`.
  EXPECT_EQ(run.warnings, std::vector<std::string>{"PGP Public Key has no key that may encrypt"});
  EXPECT_NE(run.build->messages[2].content.find("Content-Type: multipart/signed;"),
            std::string::npos);
  EXPECT_TRUE(run.build->messages[2].content.starts_with("Autocrypt: addr=ed@example.org;"));
  EXPECT_FALSE(run.build->generated_keys);
}

TEST(PgpProtection, EncryptionWithoutAKey) {
  ContextFixture fixture;
  auto run = build_with(
      email_of("mailto://smtp.example.net/a@example.org?from=me@example.org&pgp=encrypt"), fixture);
  ASSERT_FALSE(run.build);
  EXPECT_EQ(run.build.error().display(), kEncryptError);
  EXPECT_EQ(run.warnings, std::vector<std::string>{"No PGP public key found"});
  // A path given in `pgppub` but absent from the fixture has a warning of its own, which separates
  // a wrong path from having no key at all.
  run = build_with(email_of("mailto://smtp.example.net/a@example.org?from=me@example.org"
                            "&pgp=encrypt&pgppub=/keys/none.asc"),
                   fixture);
  ASSERT_FALSE(run.build);
  EXPECT_EQ(run.warnings, std::vector<std::string>{"PGP Public Key could not be accessed"});
  // To oneself without a storage folder, or with generation turned off, nothing is generated.
  const Email self =
      email_of("mailto://smtp.example.net/Me@Example.org?from=me@example.org&pgp=encrypt");
  // The order of these two runs matters because they share the fixture: the first needs it before
  // a folder exists, the second after, when `pgp_autogen` is what stops generation.
  run = build_with(self, fixture);
  ASSERT_FALSE(run.build);
  fixture.with_storage();
  fixture.asset.pgp_autogen = false;
  run = build_with(self, fixture);
  ASSERT_FALSE(run.build);
  EXPECT_EQ(run.warnings, std::vector<std::string>{"No PGP public key found"});
}

TEST(PgpProtection, EncryptToOneselfGeneratesOnlyWithoutAPrivateKey) {
  PGP_NEED_GPG();
  const Email self = email_of(
      "mailto://smtp.example.net/Me@Example.org/other@example.org?from=me@example.org"
      "&pgp=encrypt&pgppub=");
  ContextFixture fixture;
  const std::string folder = fixture.with_storage();
  fixture.add_file(folder + "/other-pub.asc", keys->public_key("ed"));
  auto run = build_with(self, fixture);
  ASSERT_TRUE(run.build) << run.build.error().display();
  ASSERT_TRUE(run.build->generated_keys);
  const GeneratedKeys& pair = *run.build->generated_keys;
  EXPECT_EQ(pair.address, "me@example.org");
  // The message to oneself is encrypted to the new pair; both carry its Autocrypt header.
  EXPECT_EQ(session_key_id(encrypted_payload(run.build->messages[0].content)),
            encryption_subkey_id(pair.public_block));
  const std::string autocrypt =
      "Autocrypt: " + autocrypt_header_value(pair.private_block, "me@example.org").value();
  for (const auto& message : run.build->messages)
    EXPECT_TRUE(message.content.starts_with(autocrypt));

  // With the sender's private key stored, the message goes to that key and nothing is made.
  ContextFixture stored;
  const std::string stored_folder = stored.with_storage();
  stored.add_file(stored_folder + "/me-prv.asc", keys->secret("ed"));
  run = build_with(email_of("mailto://smtp.example.net/me@example.org?from=me@example.org"
                            "&pgp=encrypt"),
                   stored);
  ASSERT_TRUE(run.build) << run.build.error().display();
  EXPECT_FALSE(run.build->generated_keys);
  EXPECT_EQ(session_key_id(encrypted_payload(run.build->messages[0].content)),
            encryption_subkey_id(keys->public_key("ed")));
}

TEST(PgpProtection, DeliveriesThroughTheProgram) {
  EMAIL_NEED_AIOSMTPD();
  PGP_NEED_GPG();
  tw::test::SmtpPeer peer("plain");
  ASSERT_TRUE(peer.ready());
  tw::test::TempDir storage;
  const std::string base = "mailto://127.0.0.1:" + std::to_string(peer.port());
  const auto deliver = [&](const std::string& url) {
    const auto run = tw::test::run_cli(
        peer, {"-S", storage.path, "-t", "Disk full", "-b", "The disk is full.", url});
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  };
  // The search is recursive because the program picks the folder below the storage path and the
  // test does not know its name. Empty when no such file exists.
  const auto find_file = [&](const std::string& name) -> std::string {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage.path))
      if (entry.path().filename() == name) return entry.path().string();
    return {};
  };

  // Encrypt to oneself without keys: a pair is made and written, owner-only, before sending.
  const std::string self = base + "/Ops@Example.org?from=Ops@Example.org&pgp=encrypt";
  const std::string first = deliver(self);
  // File names use the lower-cased local part, so `Ops` becomes `ops`, while the message headers
  // checked below keep the case as written.
  const std::string pub = find_file("ops-pub.asc"), prv = find_file("ops-prv.asc");
  ASSERT_FALSE(pub.empty()) << first;
  ASSERT_FALSE(prv.empty());
  for (const auto& path : {pub, prv}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
  const std::string private_block = tw::test::read_file(prv);
  // The generated key is imported into an empty home of its own, so a successful decryption can
  // only come from the private file that the program wrote.
  GpgHome home;
  tw::test::write_file(home.file("prv.asc"), private_block);
  ASSERT_EQ(home.gpg("--import " + shell_word(home.file("prv.asc"))).code, 0);
  ASSERT_EQ(peer.messages().size(), 1u);
  const std::string entity = decrypted(home, encrypted_payload(peer.content(0)));
  EXPECT_NE(
      entity.find("\r\nFrom: Ops@Example.org\r\nTo: Ops@Example.org\r\nSubject: Disk full\r\n"),
      std::string::npos)
      << entity;

  // The second run finds the pair and makes none.
  deliver(self);
  // Unchanged bytes show that the file was not rewritten; decrypting with the key imported earlier
  // shows that the second message went to the same pair.
  EXPECT_EQ(tw::test::read_file(prv), private_block);
  ASSERT_EQ(peer.messages().size(), 2u);
  EXPECT_NE(decrypted(home, encrypted_payload(peer.content(1))).find("The disk is full."),
            std::string::npos);

  // Signed, and signed then encrypted to a recipient whose key is given.
  tw::test::write_file(home.file("ed.asc"), keys->secret("ed"));
  tw::test::write_file(home.file("rsa2048.asc"), keys->public_key("rsa2048"));
  const std::string sign =
      base + "/rsa2048@example.org?from=ed@example.org&pgp=sign&pgpprv=" + home.file("ed.asc");
  // The two URLs differ in `pgppub` alone. The storage folder has no key for `rsa2048`, so the
  // first message is signed and not encrypted, and the second is both.
  deliver(sign);
  deliver(sign + "&pgppub=" + home.file("rsa2048.asc"));
  // The peer keeps the messages of all runs: two to oneself and these two, so the new ones are at
  // indexes 2 and 3.
  ASSERT_EQ(peer.messages().size(), 4u);
  expect_good_signature(keys->home, peer.content(2));
  expect_good_signature(keys->home, decrypted(keys->home, encrypted_payload(peer.content(3))));
}

TEST(PgpProtection, AnExistingKeyFileIsNeverReplaced) {
  EMAIL_NEED_AIOSMTPD();
  tw::test::SmtpPeer peer("plain");
  ASSERT_TRUE(peer.ready());
  tw::test::TempDir storage;
  const std::string base = "mailto://127.0.0.1:" + std::to_string(peer.port());
  const std::string url = base + "/ops@example.org?from=ops@example.org&pgp=encrypt";
  // A first run makes the folder; then a private key file too large to be read takes its place.
  auto run = tw::test::run_cli(peer, {"-S", storage.path, "-t", "T", "-b", "B", url});
  ASSERT_EQ(run.status, 0) << run.output;
  std::string prv;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(storage.path))
    if (entry.path().filename() == "ops-prv.asc") prv = entry.path().string();
  ASSERT_FALSE(prv.empty());
  const std::string folder = std::filesystem::path(prv).parent_path().string();
  // With the public file gone and the private one unreadable, the program finds no usable key and
  // makes a new pair. That brings it to the write that must leave the existing file alone.
  std::filesystem::remove(folder + "/ops-pub.asc");
  const std::string kept(40000, 'k');
  tw::test::write_file(prv, kept);
  run = tw::test::run_cli(peer, {"-v", "-S", storage.path, "-t", "T", "-b", "B", url});
  // The refused write is a warning and not an error: the run succeeds and the message is sent, as
  // the count of two below confirms.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Error writing PGP file " + prv + ": file exists"), std::string::npos)
      << run.output;
  EXPECT_EQ(tw::test::read_file(prv), kept);
  EXPECT_EQ(peer.messages().size(), 2u);
}

TEST(PgpProtection, GeneratedKeysAreWrittenBeforeTheExchangeUnderSafeNames) {
  ContextFixture fixture;
  const std::string folder = fixture.with_storage();
  // Builds the plan without executing it. Sender and single target are both `from`, so the message
  // counts as one to oneself and asks for a new pair.
  const auto plan_for = [&](const std::string& from) {
    auto warnings = std::make_shared<tw::WarningsList>();
    // The scope has to exist before `build_plan` runs, or the warnings raised there would not
    // reach the list.
    tw::WarningsScope scope(warnings);
    tw::PreparedMessage message;
    message.title = "T";
    message.body = "B";
    // The sender is set on the record: the URL reader refuses such an address already.
    Email email =
        email_of("mailto://smtp.example.net/me@example.org?from=me@example.org&pgp=encrypt");
    email.from_addr = from;
    email.targets = {MailTarget{std::nullopt, from}};
    auto step = email.build_plan(message, fixture.context());
    return std::pair{std::move(step), warnings->take()};
  };
  // Key writes (probe, then an owner-only write) come first, the exchange last.
  auto [step, warnings] = plan_for("Ops.Team@Example.org");
  const auto* sequence = step.as<tw::plan::Sequence>();
  ASSERT_NE(sequence, nullptr);
  ASSERT_EQ(sequence->steps.size(), 2u);
  EXPECT_TRUE(sequence->steps[1].is<tw::plan::Exchange>());
  const auto* writes = sequence->steps[0].as<tw::plan::Sequence>();
  ASSERT_NE(writes, nullptr);
  ASSERT_EQ(writes->steps.size(), 2u);
  std::vector<std::string> probed;
  for (const auto& write : writes->steps) {
    const auto* file = write.as<tw::plan::File>();
    ASSERT_NE(file, nullptr);
    // `std::get` throws if the file step does not begin with a probe, so a write without that
    // check fails the test here.
    probed.push_back(std::get<tw::fileop::Probe>(file->operation).path);
  }
  // The public file comes first, then the private one. The dot in the local part is kept and the
  // letters are lower-cased.
  EXPECT_EQ(probed,
            (std::vector<std::string>{folder + "/ops.team-pub.asc", folder + "/ops.team-prv.asc"}));
  EXPECT_TRUE(warnings.empty());
  // A local part that would leave the folder writes nothing and says why.
  auto [unsafe, unsafe_warnings] = plan_for("../x@example.org");
  const auto* only = unsafe.as<tw::plan::Sequence>();
  ASSERT_NE(only, nullptr);
  ASSERT_EQ(only->steps.size(), 1u);
  EXPECT_TRUE(only->steps[0].is<tw::plan::Exchange>());
  // Joined to the folder, `../x` would name a file one level above it. Each half of the pair is
  // refused with its own warning, and the exchange stays in the plan.
  EXPECT_EQ(unsafe_warnings,
            (std::vector<std::string>{
                "Error writing PGP file " + folder + "/../x-pub.asc: unsafe file name",
                "Error writing PGP file " + folder + "/../x-prv.asc: unsafe file name"}));
}

}  // namespace pgp_protect_test
