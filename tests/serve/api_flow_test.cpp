// The configuration and login endpoints of a running server through curl, in both storage
// layouts: add, get, logins set by the administrator and changed by the key's user, move and
// delete; the files on disk; refusals with the request log's error field; and the service
// details checked by a Python script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>

#include "server_harness.hpp"
#include "shell.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace tidewing::test {
namespace api_flow_test {

namespace fs = std::filesystem;

// Drives running servers with curl command lines put together as shell text, and compares the
// replies, the stored files and the logged request events. Flow plays one long scenario per
// storage layout, where later steps depend on what earlier ones left: the key "secure" is filled,
// given a login, moved to "moved" and deleted there. The ApiServer tests start servers of their
// own, one for refusals and one for the service listing. Argument fragments such as this one end
// in a space because they are simply joined.
constexpr const char* kAdmin = "-u 'admin:adm1n' ";
constexpr const char* kJson = "-H 'Content-Type: application/json' ";

// The secret key set here is the prefix that the sha224sum commands below put before a
// configuration key, and the user and password must agree with kAdmin.
std::vector<std::string> settings(const std::string& dir, const std::string& mode) {
  return {"--storage-mode", "memory", "--stateful-mode", mode,  "--config-dir", dir,
          "--secret-key",   "pepper", "--auth-required", "yes", "--user",       "admin",
          "--password",     "adm1n",  "--prune-enabled", "no"};
}

// Wraps text for the shell, which then leaves double quotes and backslashes alone. The text itself
// must not contain a single quote, since that would end the quoting early.
std::string quote(const std::string& text) { return "'" + text + "'"; }

class Flow : public ::testing::TestWithParam<std::string> {};

TEST_P(Flow, StoreLoginMoveDelete) {
  const bool hash = GetParam() == "hash";
  TempDir cfg;
  Server s(settings(cfg.path, GetParam()));
  ASSERT_TRUE(s.ok) << read_file(s.log);
  // The URL follows args directly, so args has to end in a space or be empty.
  const auto post = [&](const std::string& args, const std::string& path) {
    return curl("-X POST " + args + s.url(path));
  };
  const std::string yaml = "urls:\n  - json://localhost/y:\n      tag: ops\n";
  // The stored text is what a later get must return. A urls value ends up as one URL per line
  // joined by CRLF, whether it came as a space-separated string or as a list, while config text
  // comes back unchanged, with its plain newlines.
  struct Add {
    std::string args, key, stored;
  } adds[] = {
      {kJson + quote(R"(-d{"urls": "json://localhost/a json://localhost/b"})"), "ops",
       "json://localhost/a\r\njson://localhost/b"},
      {kJson + quote(R"(-d{"urls": ["json://localhost/c", "json://localhost/d"]})"), "list",
       "json://localhost/c\r\njson://localhost/d"},
      {kJson + quote("-d" + nlohmann::json{{"config", yaml}}.dump()), "yml", yaml},
      {"--data-urlencode 'config=json://localhost/f' ", "form", "json://localhost/f"},
  };
  for (const auto& add : adds) {
    const Reply r = post(kAdmin + add.args + " ", "/add/" + add.key);
    EXPECT_EQ(r.status, 200) << add.args << r.body;
    EXPECT_NE(r.headers.find("x-bellcry-timezone: etc/utc"), std::string::npos);
    const Reply got = post(kAdmin, "/get/" + add.key);
    EXPECT_EQ(got.body, add.stored);
  }
  EXPECT_EQ(post(kAdmin, "/get/form").body, "json://localhost/f");
  // The YAML was sent without naming a format, so "yaml" here is the server's own finding.
  EXPECT_EQ(nlohmann::json::parse(
                post(kAdmin + std::string("-H 'Accept: application/json' "), "/cfg/yml").body),
            (nlohmann::json{{"config", yaml}, {"format", "yaml"}}));
  // An administrator asking for an unknown key gets an empty success, not an error.
  const Reply none = post(kAdmin, "/get/none");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");

  // Files: owner-only; in hash layout gzip of the text under the salted SHA-224 of the key.
  const std::string digest = command_line("printf %s peppersecure | sha224sum | cut -d' ' -f1");
  // The expected path is worked out with sha224sum, independently of the server: secret key plus
  // "secure" is hashed to 56 hex digits, the first 2 name the directory and the other 54 the
  // ".text" file. The simple layout uses the key itself, giving "secure.cfg".
  const fs::path stored =
      hash ? fs::path(cfg.path) / digest.substr(0, 2) / (digest.substr(2) + ".text")
           : fs::path(cfg.path) / "secure.cfg";
  ASSERT_EQ(post(kAdmin + std::string("-d 'urls=json://localhost/s' "), "/add/secure").status, 200);
  ASSERT_TRUE(fs::exists(stored)) << stored;
  if (hash) {
    EXPECT_EQ(command_output("zcat " + stored.string()), "json://localhost/s");
  }
  for (const auto& entry : fs::recursive_directory_iterator(cfg.path)) {
    if (!entry.is_regular_file()) continue;
    // Zeroed first, so that a failing stat leaves mode 0 and the check below fails instead of
    // reading garbage.
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    // The mask drops the file type bits and keeps the permissions. The walk also meets the side
    // files whose names begin with a dot.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }

  // The administrator gives "secure" a login; its user changes the password, moves the
  // configuration to a free key and deletes it there.
  const auto auth = [&](const std::string& who, const std::string& body, const std::string& key) {
    return post(who + kJson + "-d " + quote(body) + " ", "/auth/" + key);
  };
  // No access is sent, and the new login ends up with "user".
  EXPECT_EQ(auth(kAdmin, R"({"username": "bob", "password": "pw1"})", "secure").body,
            R"({"auth_state":"user","error":null})");
  EXPECT_EQ(post("-u bob:pw1 ", "/get/secure").body, "json://localhost/s");
  // The old password authenticates the request while the body carries the new one.
  EXPECT_EQ(auth("-u bob:pw1 ",
                 R"({"username": "bob", "password": "pw2", "password_confirm": "pw2"})", "secure")
                .status,
            200);
  // The old password was accepted moments ago, so this also shows that an earlier successful login
  // does not outlive the password change.
  EXPECT_EQ(post("-u bob:pw1 ", "/get/secure").status, 401);
  // The modification time of the ".created" side file, in whole seconds, is noted here because the
  // move must carry it over to the new key.
  const std::string created_before =
      command_line("stat -c %Y " +
                   (stored.parent_path() / ("." + stored.stem().string() + ".created")).string());
  const Reply moved =
      post("-u bob:pw2 " + std::string(kJson) + "-d '{\"to\": \"moved\"}' ", "/move/secure");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(post("-u bob:pw2 ", "/get/moved").body, "json://localhost/s");
  // The login went along with the configuration, so the old key is asked for as the administrator.
  EXPECT_EQ(post(kAdmin, "/get/secure").status, 204);
  EXPECT_EQ(nlohmann::json::parse(curl(kAdmin + s.url("/auth/moved")).body),
            nlohmann::json::parse(R"({"access":"user","mode":"assigned","username":"bob"})"));
  const std::string moved_digest =
      command_line("printf %s peppermoved | sha224sum | cut -d' ' -f1");
  const fs::path moved_dir =
      hash ? fs::path(cfg.path) / moved_digest.substr(0, 2) : fs::path(cfg.path);
  const std::string moved_stem = hash ? moved_digest.substr(2) : "moved";
  EXPECT_EQ(command_line("stat -c %Y " + (moved_dir / ("." + moved_stem + ".created")).string()),
            created_before);
  const fs::path lock = moved_dir / ("." + moved_stem + ".lock");
  // Backdates the login file. Without this, a file written seconds ago would pass the time check
  // below even if the deletion never touched it.
  ASSERT_EQ(::system(("touch -d @946684800 " + lock.string()).c_str()), 0);
  const Reply removed = post("-u bob:pw2 ", "/del/moved");
  EXPECT_EQ(removed.body, "Successfully removed configuration");
  // Deleting the configuration keeps the key's login and renews the file's time, which must now
  // lie within the last 60 seconds.
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_GT(std::stoll(command_line("stat -c %Y " + lock.string())), std::time(nullptr) - 60);
  EXPECT_EQ(post(kAdmin, "/get/moved").status, 204);
}

// The values go to --stateful-mode as they are, and the test compares them with "hash" to choose
// the expected paths.
INSTANTIATE_TEST_SUITE_P(Layouts, Flow, ::testing::Values("simple", "hash"));

TEST(ApiServer, RefusalsAreLogged) {
  TempDir cfg;
  Server s(settings(cfg.path, "hash"));
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::string json = "-H 'Accept: application/json' ";
  // The rows run in order against one server. A JSON content type, even the refused "text/json",
  // brings a JSON answer without an Accept header, while the form post is answered in plain text.
  // In "from=+&to=x" the plus decodes to a blank, and a blank "from" counts as missing.
  struct Row {
    std::string args;
    int status;
    // The log joins field and message, as in "from: This field is required.", where the JSON body
    // keeps them apart. The last row succeeds and expects an empty error, so nothing may carry
    // over from the refusals before it.
    std::string body, error;
  } rows[] = {
      {"-X POST " + std::string(kAdmin) + kJson + "-d '{\"urls\": 5}' " + s.url("/add/k"), 400,
       R"({"error":"The urls field must be a string or list of strings","field":"urls"})",
       "urls: The urls field must be a string or list of strings"},
      {"-X POST " + std::string(kAdmin) + "-d '' " + s.url("/add/k"), 400,
       "Invalid payload structure provided", "Invalid payload structure provided"},
      {"-X POST " + json + s.url("/get/k"), 401, R"({"error":"Access Denied"})", "Access Denied"},
      {"-X POST " + std::string(kAdmin) + "-H 'Content-Type: text/json' -d '{}' " +
           s.url("/auth/k"),
       400, R"({"error":"Content-Type must be application/json"})",
       "Content-Type must be application/json"},
      {"-X POST " + std::string(kAdmin) + json + "-d 'from=+&to=x' " + s.url("/move/k"), 400,
       R"({"error":"This field is required.","field":"from"})", "from: This field is required."},
      {std::string(kAdmin) + s.url("/json/urls"), 400,
       "A configuration ID is required (URL path or X-Bellcry-Config-ID header)",
       "A configuration ID is required (URL path or X-Bellcry-Config-ID header)"},
      {std::string(kAdmin) + s.url("/cfg"), 403,
       "The site has been configured to deny this request",
       "The site has been configured to deny this request"},
      {"-X DELETE " + std::string(kAdmin) + s.url("/auth/k"), 200,
       "Successfully removed authentication", ""},
  };
  for (const auto& row : rows) {
    const Reply r = curl(row.args);
    EXPECT_EQ(r.status, row.status) << row.args;
    EXPECT_EQ(r.body, row.body) << row.args;
    // Requests go out one at a time, so the newest event belongs to this row.
    const auto events = s.requests();
    ASSERT_FALSE(events.empty());
    // An event without an error reads as an empty string, which is what the successful row
    // expects.
    EXPECT_EQ(events.back().value("error", ""), row.error) << row.args;
  }
}

TEST(ApiServer, ServiceDetails) {
  Server s({"--storage-mode", "memory", "--deny-services", "gotify"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  // The plain listing leaves out the denied service; the one with all=yes keeps it and marks it as
  // not enabled, so it is exactly one entry longer.
  const std::string shown = s.dir.file("shown.json"), all = s.dir.file("all.json");
  write_file(shown, curl(s.url("/details")).body);
  write_file(all, curl(s.url("/details?all=yes")).body);
  const std::string script = s.dir.file("check.py");
  // A failed assertion stops the script before it prints "ok". The order check sorts by id first
  // and then, stably, by upper-case service name, so equal names fall back to id order. A schema
  // ending in "s" counts as secure only if the service has more than one: "json" and "jsons" give
  // one plain and one secure protocol, while a lone schema stays plain whatever its last letter.
  write_file(script, R"(import json, sys
shown = json.load(open(sys.argv[1]))
every = json.load(open(sys.argv[2]))
assert shown['version'] == '0.2.5'
def ident(o):
    return o['setup_url'].rsplit('/', 1)[1][:-len('.html')]
for doc in (shown, every):
    objs = doc['schemas']
    by_id = sorted(objs, key=ident)
    assert [ident(o) for o in sorted(by_id, key=lambda o: o['service_name'].upper())] == \
        [ident(o) for o in objs], 'order'
    for o in objs:
        schemas = o['details']['tokens']['schema']['values']
        secure = [x for x in schemas if len(schemas) > 1 and x.endswith('s')]
        assert o['secure_protocols'] == secure, o['service_name']
        assert o['protocols'] == [x for x in schemas if x not in secure], o['service_name']
        assert 'optional' not in o['details']['args'], o['service_name']
assert all('enabled' not in o for o in shown['schemas'])
assert 'gotify' not in [ident(o) for o in shown['schemas']]
assert len(every['schemas']) == len(shown['schemas']) + 1
assert all(o['enabled'] == (ident(o) != 'gotify') for o in every['schemas'])
args = [o for o in shown['schemas'] if ident(o) == 'json'][0]['details']['args']
assert (args['retry']['default'], args['retry']['min'], args['retry']['max']) == (0, 0, 10)
assert args['wait']['default'] == 0.5
assert args['verify']['default'] is True
assert args['password']['private'] is True
assert args['pass'] == {'alias_of': 'password'}
print('ok')
)");
  EXPECT_EQ(command_line(std::string(kPython) + " " + script + " " + shown + " " + all), "ok");
  // The header is checked even though this endpoint also answers without a configuration ID; 129
  // characters are refused.
  const Reply bad =
      curl("-H 'X-Bellcry-Config-ID: " + std::string(129, 'k') + "' " + s.url("/details"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "The X-Bellcry-Config-ID header provided is invalid");
}

}  // namespace api_flow_test
}  // namespace tidewing::test
