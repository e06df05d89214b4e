// What the OpenPGP checks share: a send context with pre-loaded key files and fetch results,
// shell commands with their exit code, and a GnuPG home with keys made by gpg once per program.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/store.hpp"
#include "services/email/email.hpp"
#include "support/peers.hpp"
#include "support/recording_platform.hpp"

namespace tidewing::test::pgp {

// A send context whose files and fetches the test fills in.
struct ContextFixture {
  ContextFixture();
  Asset asset;
  std::shared_ptr<FakeEnv> env;
  StoreHandle store;  // memory store unless `with_storage` gave it a folder
  std::vector<LoadedFile> files;
  std::vector<FetchedResource> fetches;
  std::unique_ptr<TempDir> storage;

  // Gives the store a folder (a fresh temporary directory) and returns the folder's path.
  std::string with_storage();
  void add_file(const std::string& path, const std::string& text);
  void add_fetch(const std::string& url, std::uint16_t status, const std::string& body);
  SendContext context(SettingsTrust trust = SettingsTrust::Local) const;
};

services::Email email_of(const std::string& url);

struct Exec {
  int code = -1;
  std::string out, err;
};
// /bin/sh -c `command` with `input` on standard input.
Exec sh(const std::string& command, const std::string& input = "");
std::string shell_word(const std::string& text);  // single-quoted for the shell

class GpgHome {
 public:
  GpgHome();
  ~GpgHome();  // stops the agent gpg started for this home
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;
  const std::string& path() const { return dir_.path; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // gpg in this home, batch mode, loopback pinentry with `passphrase`.
  Exec gpg(const std::string& args, const std::string& input = "",
           const std::string& passphrase = "") const;
  // A primary key (and its fingerprint, upper-case hexadecimal).
  std::string make_key(const std::string& uid, const std::string& algo, const std::string& usage,
                       const std::string& passphrase = "") const;
  void add_subkey(const std::string& fingerprint, const std::string& algo,
                  const std::string& usage) const;
  std::string secret_key(const std::string& who, const std::string& passphrase = "") const;
  std::string public_key(const std::string& who) const;

 private:
  TempDir dir_;
};

// Keys made once: "ed" (Ed25519 with a cv25519 subkey), "rsa2048" (with an RSA-2048 subkey),
// "rsa4096" (with an RSA-3072 subkey), "rsa1024", "dsa", "signonly" (Ed25519 alone), "nist"
// (Ed25519 with a nistp256 subkey) and "locked" (Ed25519 and cv25519, passphrase "pw"); each
// user ID is "{name} <{name}@example.org>".
struct GpgKeys {
  GpgHome home;  // holds all of them
  std::map<std::string, std::string> fingerprints, secrets, publics;
  std::string secret(const std::string& name) const;
  std::string public_key(const std::string& name) const;
};
// Null without gpg.
const GpgKeys* gpg_keys();

}  // namespace tidewing::test::pgp

#define PGP_NEED_GPG()                                  \
  NEED_PEER("gpg");                                     \
  const auto* keys = ::tidewing::test::pgp::gpg_keys(); \
  ASSERT_NE(keys, nullptr)

namespace tidewing::test::pgp {

// The parts of the outermost multipart of `content`, each exactly as written between its
// boundary lines.
std::vector<std::string> top_parts(const std::string& content);
// The body of a part (after its header block).
std::string part_body(const std::string& part);

// One build of `email` with the fixture's context; the warnings pushed meanwhile are kept.
struct BuildRun {
  Result<services::EmailBuild> build;
  std::vector<std::string> warnings;
};
BuildRun build_with(const services::Email& email, const ContextFixture& fixture,
                    SettingsTrust trust = SettingsTrust::Local);

}  // namespace tidewing::test::pgp
