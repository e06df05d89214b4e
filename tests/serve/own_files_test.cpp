// Files in the server's own directories that the server never writes there: a FIFO, a link to
// /dev/zero and a sparse file of a terabyte, at a key's login file and at its configuration
// file. Each request of such a key is answered at once: a login that cannot be read locks the
// key (401), a configuration that is no file counts as none (204, 404), one too large as
// unreadable (500); the server goes on answering, and it stops on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "serve/codec.hpp"
#include "serve/store.hpp"
#include "shell.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace tidewing::test {
namespace own_files_test {

namespace fs = std::filesystem;

TEST(OwnFiles, OddFilesAreRefusedAtOnce) {
  TempDir work;
  const std::string cfg = work.file("cfg");
  const app::serve::StoreLayout layout{cfg, std::string(app::serve::kDefaultSecretKey),
                                       app::serve::StatefulMode::Hash};
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
  } odd[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"huge",
       [](const fs::path& p) {
         write_file(p.string(), "{");
         fs::resize_file(p, std::uintmax_t{1} << 40);
       }},
  };
  std::string keys;
  for (const auto& o : odd) {
    for (const bool login : {true, false}) {
      const std::string key = (login ? "login-" : "config-") + o.name;
      const fs::path path = login ? app::serve::side_file_path(layout, key, "lock")
                                  : app::serve::config_file_name(layout, key, false);
      fs::create_directories(path.parent_path());
      o.make(path);
      keys += " " + key;
    }
  }
  const std::string script = work.file("odd.py");
  write_file(script, R"(
import base64, json, subprocess, signal, sys, time, urllib.error, urllib.request
bin, d, cfg, keys = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
p = subprocess.Popen([bin, "--bind", "127.0.0.1:0", "serve", "--storage-mode", "memory",
                      "--config-dir", cfg, "--auth-required", "yes", "--user", "admin",
                      "--password", "pw"], cwd=d, stdout=subprocess.PIPE, text=True)
port = int(p.stdout.readline().strip().rsplit(":", 1)[1])
def status(path, body=None, admin=False):
    headers = {"Content-Type": "application/json"}
    if admin: headers["Authorization"] = "Basic " + base64.b64encode(b"admin:pw").decode()
    r = urllib.request.Request(f"http://127.0.0.1:{port}{path}", body, headers)
    try:
        return urllib.request.urlopen(r, timeout=10).status
    except urllib.error.HTTPError as e:
        return e.code
    except Exception as e:
        return type(e).__name__
for key in keys:
    # A login is read for a caller who is not the administrator, a configuration for anyone.
    admin = key.startswith("config-")
    print(key, status(f"/get/{key}", b"", admin), status(f"/notify/{key}", b'{"body":"b"}', admin),
          status(f"/json/urls/{key}", None, admin))
print("status", status("/status", None, True))
p.send_signal(signal.SIGTERM)
try:
    print("stopped", p.wait(20))
except subprocess.TimeoutExpired:
    p.kill()
    print("stopped never")
)");
  EXPECT_EQ(command_output(std::string(kPython) + " " + script + " " + tidewing_bin() + " " +
                           work.path + " " + cfg + keys),
            "login-fifo 401 401 401\nconfig-fifo 204 404 204\n"
            "login-zero 401 401 401\nconfig-zero 204 404 204\n"
            "login-huge 401 401 401\nconfig-huge 500 500 500\n"
            "status 200\nstopped 0\n");
}

}  // namespace own_files_test
}  // namespace tidewing::test
