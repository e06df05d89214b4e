/*
 * Gives the PGP mail tests their surroundings: a fake send context, real gpg runs in temporary
 * homes, and helpers that take a built message apart. Each gpg call becomes a shell command run by
 * sh(), which hands back exit code, output and errors. gpg_keys() fills a key cache on disk under
 * a file lock, then imports the keys into a home owned by the process. A test adds its files and
 * fetches to a ContextFixture first and then passes it to build_with(), which builds the mail and
 * collects the warnings.
 */
#include "email/pgp_peer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/warnings.hpp"
#include "core/url.hpp"

namespace tidewing::test::pgp {

// Members are initialised in the order the class declares them, so env must be declared before
// store, whose initialiser uses it.
ContextFixture::ContextFixture()
    : env(std::make_shared<FakeEnv>()), store(open_store(std::nullopt, "pgp", env)) {
  asset.app_id = "Tidewing";
  env->set_now(std::chrono::system_clock::now());  // after the creation of gpg's keys
}

// Swaps the store opened without a path for one in a new temporary directory. The fixture keeps
// the directory object, and the caller gets the store's own path.
std::string ContextFixture::with_storage() {
  storage = std::make_unique<TempDir>();
  store = open_store(storage->path, "pgp", env);
  return store->path().value().string();
}

// Queues two answers for the same path: a probe that reports the text's length and a read that
// yields the text. Both come from one string, so size and content agree.
void ContextFixture::add_file(const std::string& path, const std::string& text) {
  files.emplace_back(fileop::Probe{path},
                     FileOutcome{fileoutcome::Probe{FileInfo{text.size(), true, false}}});
  files.emplace_back(fileop::Read{path, 0}, FileOutcome{fileoutcome::Bytes{text}});
}

void ContextFixture::add_fetch(const std::string& url, std::uint16_t status,
                               const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.body = body;
  fetches.emplace_back(new_request(HttpMethod::Get, url), std::move(response));
}

SendContext ContextFixture::context(SettingsTrust trust) const {
  return SendContext{asset, store, nullptr, files, fetches, env, nullptr, trust};
}

// A text that fails to parse is recorded as a test failure and yields a default Email, so the
// calling test carries on with an empty value instead of reading a missing result.
services::Email email_of(const std::string& text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url) << text;
  if (!url) return services::Email{};
  auto email = services::parse_mail_url(*url, services::email_details, services::MailFlavor::Email);
  EXPECT_TRUE(email) << (email ? "" : email.error().display());
  return email ? std::move(*email) : services::Email{};
}

// Single quotes stop the shell from expanding anything inside. A quote in the text closes the
// word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text still gives a
// word, ''.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

Exec sh(const std::string& command, const std::string& input) {
  TempDir dir;
  write_file(dir.file("in"), input);
  // The parentheses make the redirections cover the whole command, even when it is a pipeline or a
  // list.
  const std::string full = "(" + command + ") < " + shell_word(dir.file("in")) + " > " +
                           shell_word(dir.file("out")) + " 2> " + shell_word(dir.file("err"));
  const int status = std::system(full.c_str());
  Exec exec;
  // An exit with status 2 gives 2; a shell ended by a signal gives -1, which no normal exit can
  // produce.
  exec.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exec.out = read_file(dir.file("out"));
  exec.err = read_file(dir.file("err"));
  return exec;
}

// The agent reads this setting when it starts, so it has to be written before the first gpg call;
// gpg() depends on it for loopback passphrases. gpg also warns about a home that others can
// access, hence mode 0700.
GpgHome::GpgHome() {
  write_file(dir_.file("gpg-agent.conf"), "allow-loopback-pinentry\n");
  ::chmod(dir_.path.c_str(), 0700);
}

// Stops the daemons gpg started for this home. The destructor body runs before dir_ is destroyed,
// so the home is still there for gpgconf.
GpgHome::~GpgHome() { sh("gpgconf --homedir " + shell_word(dir_.path) + " --kill all"); }

// args goes into the command as raw shell text, so callers must quote their own values with
// shell_word(). An empty passphrase is passed as '', which keeps --passphrase from swallowing the
// next argument.
Exec GpgHome::gpg(const std::string& args, const std::string& input,
                  const std::string& passphrase) const {
  return sh("gpg --batch --no-tty --homedir " + shell_word(dir_.path) +
                " --pinentry-mode loopback --passphrase " + shell_word(passphrase) + " " + args,
            input);
}

std::string GpgHome::make_key(const std::string& uid, const std::string& algo,
                              const std::string& usage, const std::string& passphrase) const {
  const Exec made =
      gpg("--quick-gen-key " + shell_word(uid) + " " + algo + " " + usage + " 0", "", passphrase);
  EXPECT_EQ(made.code, 0) << made.err;
  // The first fpr record in the listing belongs to the primary key. In "fpr:::::::::ABCD:" the
  // search starts after the first colon, skips the empty fields and takes ABCD up to the next
  // colon. The uid should match a single key in this home, as the first match wins.
  const Exec listed = gpg("--with-colons --list-keys " + shell_word(uid));
  const auto at = listed.out.find("\nfpr:");
  if (at == std::string::npos) return {};
  const auto start = listed.out.find_first_not_of(':', at + 5);
  return listed.out.substr(start, listed.out.find(':', start) - start);
}

// Has no passphrase parameter, which is why make_key_files() calls gpg() itself to extend the
// locked key.
void GpgHome::add_subkey(const std::string& fingerprint, const std::string& algo,
                         const std::string& usage) const {
  const Exec added = gpg("--quick-add-key " + fingerprint + " " + algo + " " + usage + " 0");
  EXPECT_EQ(added.code, 0) << added.err;
}

std::string GpgHome::secret_key(const std::string& who, const std::string& passphrase) const {
  const Exec out = gpg("--armor --export-secret-keys " + shell_word(who), "", passphrase);
  EXPECT_EQ(out.code, 0) << out.err;
  return out.out;
}

std::string GpgHome::public_key(const std::string& who) const {
  const Exec out = gpg("--armor --export " + shell_word(who));
  EXPECT_EQ(out.code, 0) << out.err;
  return out.out;
}

// An unknown name makes at() throw instead of returning an empty key.
std::string GpgKeys::secret(const std::string& name) const { return secrets.at(name); }

std::string GpgKeys::public_key(const std::string& name) const { return publics.at(name); }

namespace {

// The keys are made once per build directory (gpg takes seconds for the RSA ones, and every
// test runs in a process of its own), kept as exported files, and imported into a fresh home
// by each process.
std::string key_cache_dir() { return std::string(TIDEWING_BINARY_DIR) + "/tests/pgp-test-keys"; }

bool make_key_files(const std::string& dir) {
  GpgHome maker;
  const auto uid = [](const std::string& name) { return name + " <" + name + "@example.org>"; };
  struct KeyKind {
    const char* name;
    const char* primary;
    const char* subkey;  // none when null
  };
  // Primaries sign and certify, subkeys encrypt, so a kind with a null subkey has no key to
  // encrypt to. gpg_keys() expects exactly 8 names: change its count together with this table.
  const KeyKind kinds[] = {{"ed", "ed25519", "cv25519"},      {"rsa2048", "rsa2048", "rsa2048"},
                           {"rsa4096", "rsa4096", "rsa3072"}, {"rsa1024", "rsa1024", nullptr},
                           {"dsa", "dsa2048", nullptr},       {"signonly", "ed25519", nullptr},
                           {"nist", "ed25519", "nistp256"},   {"locked", "ed25519", "cv25519"}};
  std::string index;
  for (const KeyKind& spec : kinds) {
    // The same passphrase is repeated in gpg_keys() for the import; the two must stay equal.
    const std::string passphrase = std::string(spec.name) == "locked" ? "pw" : "";
    const std::string fingerprint =
        maker.make_key(uid(spec.name), spec.primary, "sign,cert", passphrase);
    if (fingerprint.empty()) return false;
    if (spec.subkey) {
      const Exec added = maker.gpg("--quick-add-key " + fingerprint + " " + spec.subkey + " encr 0",
                                   "", passphrase);
      if (added.code != 0) return false;
    }
    write_file(dir + "/" + spec.name + ".sec", maker.secret_key(fingerprint, passphrase));
    write_file(dir + "/" + spec.name + ".pub", maker.public_key(fingerprint));
    index += std::string(spec.name) + " " + fingerprint + "\n";
  }
  // Written last because its presence marks the cache as complete. A failure earlier returns
  // without it, and the next process makes the keys again.
  write_file(dir + "/index", index);
  return true;
}

}  // namespace

// Does its work once per process and returns null when gpg is absent, the lock file cannot be
// opened, the keys cannot be made or the index does not list 8 names.
const GpgKeys* gpg_keys() {
  static std::once_flag once;
  static std::unique_ptr<GpgKeys> keys;
  std::call_once(once, [] {
    if (!have("gpg")) return;
    const std::string dir = key_cache_dir();
    std::filesystem::create_directories(dir);
    // The lock is held over both the check and the creation, so of several test processes one
    // makes the keys while the others wait and then find the index. O_CLOEXEC matters: a gpg agent
    // that inherited the descriptor would keep the lock after it is closed here.
    const int lock = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return;
    ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(dir + "/index") && !make_key_files(dir)) {
      ::close(lock);
      return;
    }
    auto made = std::make_unique<GpgKeys>();
    std::istringstream index(read_file(dir + "/index"));
    std::string name, fingerprint;
    while (index >> name >> fingerprint) {
      made->fingerprints[name] = fingerprint;
      made->secrets[name] = read_file(dir + "/" + name + ".sec");
      made->publics[name] = read_file(dir + "/" + name + ".pub");
      made->home.gpg("--import " + shell_word(dir + "/" + name + ".sec"), "",
                     name == "locked" ? "pw" : "");
    }
    ::close(lock);
    if (made->fingerprints.size() == 8) keys = std::move(made);
  });
  return keys.get();
}

}  // namespace tidewing::test::pgp

namespace tidewing::test::pgp {

// Splits on the first boundary in the content, so a nested multipart stays whole inside its part.
// With boundary b, "--b", A, "--b", B, "--b--" on CRLF lines gives A and B. The CRLF ahead of a
// delimiter belongs to the delimiter, and a last part with no delimiter after it is dropped.
std::vector<std::string> top_parts(const std::string& content) {
  const auto at = content.find("boundary=\"");
  if (at == std::string::npos) return {};
  const auto start = at + 10;
  const std::string boundary = content.substr(start, content.find('"', start) - start);
  const std::string line = "--" + boundary;
  std::vector<std::string> parts;
  auto pos = content.find(line + "\r\n");
  while (pos != std::string::npos) {
    const auto begin = pos + line.size() + 2;
    const auto end = content.find("\r\n" + line, begin);
    if (end == std::string::npos) break;
    parts.push_back(content.substr(begin, end - begin));
    // Two dashes after the delimiter mean the closing one and end the loop; otherwise end + 2
    // steps over the CRLF onto the next delimiter.
    pos = content.compare(end + 2 + line.size(), 2, "--") == 0 ? std::string::npos : end + 2;
  }
  return parts;
}

// Headers end at the first blank line; a part without one gives an empty body.
std::string part_body(const std::string& part) {
  const auto at = part.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : part.substr(at + 4);
}

BuildRun build_with(const services::Email& email, const ContextFixture& fixture,
                    SettingsTrust trust) {
  auto warnings = std::make_shared<WarningsList>();
  // The scope must be open before the build starts, so that warnings raised on the way land in
  // this list.
  WarningsScope scope(warnings);
  PreparedMessage message;
  message.title = "Disk full";
  message.body = "The disk is full.";
  auto build = services::build_email_message(email, message, fixture.context(trust));
  return BuildRun{std::move(build), warnings->take()};
}

}  // namespace tidewing::test::pgp
