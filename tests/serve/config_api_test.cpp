// The configuration endpoints in-process: adding and fetching, removal, moves (with a
// destination that appears during the move), the key list and the URL listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "api_fixture.hpp"
#include "serve/api/config.hpp"

namespace tidewing::app::serve {
namespace config_api_test {

namespace fs = std::filesystem;

using ConfigApi = ApiFixture;

void set_mtime(const fs::path& p, std::int64_t seconds_since_epoch) {
  const timeval times[2] = {{seconds_since_epoch, 0}, {seconds_since_epoch, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0) << p;
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtime;
}

std::string header(const ApiResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.extra_headers)
    if (n == name) return v;
  return "";
}

TEST_F(ConfigApi, AddRefusals) {
  shared.settings.config_cap_bytes = 40;
  shared.settings.denied_services = {"gotify"};
  const std::string cap_text(41, '#');
  struct Row {
    Call call;
    int status;
    std::string message, field = {};
  } rows[] = {
      {json_call(R"({"urls": ["json://localhost", 5]})"), 400,
       "The urls field must be a string or list of strings", "urls"},
      {json_call(R"({"urls": null})"), 400, "The urls field must be a string or list of strings",
       "urls"},
      {json_call(R"({"urls": []})"), 400, "No valid URLs defined"},
      {json_call(R"({"urls": "gotify://localhost/AbCdEfGhIjKlMnO nothing://x"})"), 400,
       "No valid URLs defined"},
      {json_call(R"({"config": 5})"), 400, "The config field must be a string", "config"},
      {json_call(R"({"config": "json://a", "format": null})"), 400,
       "The format field must be a string", "format"},
      {json_call("{}"), 400, "Invalid payload structure provided"},
      {json_call(R"({"title": "x"})"), 400, "No configuration provided"},
      {json_call("[1]"), 400, "The JSON payload must be an object"},
      {json_call("{"), 400, "Invalid JSON Payload provided"},
      {json_call(R"({"config": "json://a", "format": "json"})"), 400,
       "Invalid configuration format specified"},
      {json_call(R"({"config": "$$ not a configuration"})"), 400,
       "The configuration format could not be auto-detected"},
      {json_call(R"({"config": "- a\n- b", "format": "yaml"})"), 400,
       "The configuration could not be parsed"},
      {json_call(R"({"config": "just text", "format": "yaml"})"), 400,
       "The configuration could not be parsed"},
      {json_call(R"({"config": "urls: [json://a]\ntemplate: 5"})"), 400,
       "The configuration could not be parsed"},
      {json_call(nlohmann::json{{"config", cap_text}}.dump()), 400,
       "The configuration payload is too large"},
      // The joined URLs are held to the same cap as a configuration text.
      {json_call(R"({"urls": ["json://localhost/aaaaaaaaaa", "json://localhost/bbbbbbbbbb"]})"),
       400, "The configuration payload is too large"},
      {form_call(""), 400, "Invalid payload structure provided"},
      {form_call("urls=&title=x"), 400, "No configuration provided"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call.body);
    const ApiRequest r = request(row.call);
    expect_error(r, run(api_add_config(shared, r, "k")), row.status, row.message, row.field);
  }
  EXPECT_FALSE(fs::exists(dir / "cfg"));  // nothing was written
}

TEST_F(ConfigApi, AddAndGet) {
  shared.settings.denied_services = {"gotify"};
  struct Row {
    Call call;
    std::string stored;
    std::string format;
  } rows[] = {
      {json_call(
           R"({"urls": "json://localhost/a, gotify://localhost/AbCdEfGhIjKlMnO json://localhost/b"})"),
       "json://localhost/a\r\njson://localhost/b", "text"},
      {json_call(R"({"urls": ["json://localhost/a", "json://localhost/b json://localhost/c"],
                     "config": "ignored"})"),
       "json://localhost/a\r\njson://localhost/b\r\njson://localhost/c", "text"},
      {json_call(R"({"config": "urls:\n  - json://localhost\n"})"), "urls:\n  - json://localhost\n",
       "yaml"},
      {json_call(R"({"config": "ops=json://localhost", "format": " Auto "})"),
       "ops=json://localhost", "text"},
      // Detected as the TEXT reader reads it: blanks around "=", a byte order mark first.
      {json_call(R"({"config": "devops, builds = json://localhost"})"),
       "devops, builds = json://localhost", "text"},
      {json_call(R"({"config": "\ufeffops = json://localhost"})"),
       "\xEF\xBB\xBFops = json://localhost", "text"},
      {json_call(R"({"config": "", "format": "YAML"})"), "", "yaml"},
      {json_call(R"({"config": "   "})"), "   ", "text"},
      {json_call(R"({"config": "version: 1\n"})"), "version: 1\n", "yaml"},
      {form_call("urls=&config=json%3A%2F%2Flocalhost"), "json://localhost", "text"},
      {form_call("urls=json%3A%2F%2Flocalhost%2Fu&config=garbage"), "json://localhost/u", "text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call.body);
    const ApiRequest add = request(row.call);
    const ApiResponse saved = run(api_add_config(shared, add, "k"));
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"error":null})");
    EXPECT_EQ(header(saved, "X-Bellcry-Timezone"), "Etc/UTC");
    const ApiRequest get = request(Call{});
    const ApiResponse got = run(api_get_config(shared, get, "k"));
    EXPECT_EQ(nlohmann::json::parse(got.body),
              (nlohmann::json{{"config", row.stored}, {"format", row.format}}));
  }
  // The text answer carries the format in its content type.
  const ApiResponse text = run(api_get_config(shared, request(Call{.json = false}), "k"));
  EXPECT_EQ(text.body, "json://localhost/u");
  EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
  ASSERT_EQ(
      run(api_add_config(shared, request(json_call(R"({"config": "urls: [json://a]"})")), "k"))
          .status,
      200);
  EXPECT_EQ(run(api_get_config(shared, request(Call{.json = false}), "k")).content_type,
            "text/yaml; charset=utf-8");
  // Nothing stored: 204 for JSON and text callers alike.
  for (bool json : {true, false}) {
    const ApiResponse none = run(api_get_config(shared, request(Call{.json = json}), "other"));
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(none.content_type, "");
  }
}

TEST_F(ConfigApi, SavesReportCreationAndModificationTimes) {
  const ApiResponse first =
      run(api_add_config(shared, request(json_call(R"({"urls": "json://localhost"})")), "k"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(header(first, "X-Bellcry-Config-Created"), header(first, "X-Bellcry-Config-MTime"));
  EXPECT_EQ(first.extra_headers.size(), 3u);
  set_mtime(side("k", "created"), 946684800);
  Call form = form_call("config=json%3A%2F%2Fhost");
  form.json = false;
  const ApiResponse second = run(api_add_config(shared, request(form), "k"));
  EXPECT_EQ(second.body, "Successfully saved configuration");
  EXPECT_EQ(header(second, "X-Bellcry-Config-Created"), "2000-01-01T00:00:00");
  EXPECT_EQ(header(second, "X-Bellcry-Config-MTime"),
            format_timestamp(std::chrono::system_clock::from_time_t(mtime_of(file("k")))));
}

TEST(ConfigApiParts, FormatTimestamp) {
  using std::chrono::system_clock;
  EXPECT_EQ(format_timestamp(system_clock::from_time_t(1709802300)), "2024-03-07T09:05:00");
  EXPECT_EQ(
      format_timestamp(system_clock::from_time_t(1709802300) + std::chrono::milliseconds(999)),
      "2024-03-07T09:05:00");
  EXPECT_EQ(format_timestamp(system_clock::from_time_t(-5)), "1970-01-01T00:00:00");
}

TEST(ConfigApiParts, YamlConfigIsBroken) {
  struct Row {
    std::string text;
    bool broken;
  } rows[] = {
      {"", false},
      {"# only a comment\n", false},
      {"urls: []\n", false},
      {"template: {host: a}\nurls: []\n", false},
      {"template: 5\n", true},
      {"- a\n", true},
      {"scalar\n", true},
      {"a: [\n", true},
  };
  for (const auto& row : rows) EXPECT_EQ(yaml_config_is_broken(row.text), row.broken) << row.text;
}

TEST_F(ConfigApi, AdmissionRefusals) {
  shared.settings.auth_required = true;
  login("locked", "locked", "alice", "pw");
  struct Row {
    Call call;
    std::string key;
    int status;
    std::string message;
  } rows[] = {
      {Call{.role = Role::Other}, "k", 401, "Access Denied"},
      {Call{.role = Role::Other, .basic = "alice:pw"}, "locked", 403,
       "The site has been configured to deny this request"},
      {Call{.role = Role::Admin, .headers = {{"x-bellcry-config-id", "a.b"}}}, "k", 400,
       "The X-Bellcry-Config-ID header provided is invalid"},
  };
  for (const auto& row : rows) {
    for (auto endpoint : {api_get_config, api_add_config, api_delete_config, api_move_config}) {
      const ApiRequest r = request(row.call);
      expect_error(r, run(endpoint(shared, r, row.key)), row.status, row.message);
    }
  }
  const ApiRequest no_key = request(Call{.role = Role::Admin});
  expect_error(no_key, run(api_get_config(shared, no_key, std::nullopt)), 400,
               "A configuration ID is required (URL path or X-Bellcry-Config-ID header)");
  shared.settings.stateful_mode = StatefulMode::Disabled;
  const ApiRequest disabled = request(Call{.role = Role::Admin});
  expect_error(disabled, run(api_add_config(shared, disabled, "k")), 403,
               "Persistent configuration storage is disabled");
}

TEST_F(ConfigApi, Delete) {
  shared.settings.auth_required = true;
  // Only a creation marker: nothing removed, the marker goes.
  put(side("m", "created"), "");
  EXPECT_EQ(run(api_delete_config(shared, request(Call{.role = Role::Admin}), "m")).status, 204);
  EXPECT_FALSE(fs::exists(side("m", "created")));
  // Nothing stored: the administrator still removes the login.
  login("l", "public");
  EXPECT_EQ(run(api_delete_config(shared, request(Call{.role = Role::Admin}), "l")).status, 204);
  EXPECT_FALSE(fs::exists(side("l", "lock")));
  // The key's own user keeps the login, whose age starts again.
  login("u", "user", "bob", "pw");
  put(file("u"), "json://localhost");
  put(side("u", "created"), "");
  set_mtime(side("u", "lock"), 946684800);
  const ApiResponse removed = run(api_delete_config(
      shared, request(Call{.role = Role::Other, .basic = "bob:pw", .json = false}), "u"));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "Successfully removed configuration");
  EXPECT_FALSE(fs::exists(file("u")));
  EXPECT_FALSE(fs::exists(side("u", "created")));
  ASSERT_TRUE(fs::exists(side("u", "lock")));
  EXPECT_GT(mtime_of(side("u", "lock")), std::time(nullptr) - 60);
}

TEST_F(ConfigApi, MoveRefusals) {
  put(file("src"), "json://localhost");
  put(side("marker", "created"), "");
  put(side("locked-dest", "lock"), R"({"access":"public","digest":null,"username":null})");
  put(side("created-dest", "created"), "");
  struct Row {
    Call call;
    std::string key;
    int status;
    std::string message, field = {};
  } rows[] = {
      {json_call(R"({"to": "src"})"), "src", 400,
       "A valid destination (to), different from the source, is required", "to"},
      {json_call(R"({"to": "a.b"})"), "src", 400,
       "A valid destination (to), different from the source, is required", "to"},
      {json_call(R"({"to": 5})"), "src", 400,
       "A valid destination (to), different from the source, is required", "to"},
      {json_call(R"({})"), "src", 400,
       "A valid destination (to), different from the source, is required", "to"},
      {form_call("from=%20%20&to=x"), "src", 400, "This field is required.", "from"},
      {form_call("from=src"), "src", 400, "This field is required.", "to"},
      {form_call("from=a.b&to=x"), "src", 400, "Enter a valid value.", "from"},
      {form_call("from=src&to=a%2Fb"), "src", 400, "Enter a valid value.", "to"},
      {form_call("from=src+&to=+src"), "src", 400,
       "The destination configuration ID must differ from the source"},
      {json_call(R"({"to": "x"})"), "marker", 404, "There was no configuration to move"},
      {json_call(R"({"to": "x"})"), "nothing", 404, "There was no configuration to move"},
      {json_call(R"({"to": "locked-dest"})"), "src", 409,
       "A configuration already exists at the destination", "to"},
      {json_call(R"({"to": "created-dest"})"), "src", 409,
       "A configuration already exists at the destination", "to"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call.body);
    const ApiRequest r = request(row.call);
    expect_error(r, run(api_move_config(shared, r, row.key)), row.status, row.message, row.field);
  }
  EXPECT_TRUE(fs::exists(file("src")));
  // A directory that cannot be written is found before anything moves, unless the
  // configuration lock is on.
  put(dir / "plain-file", "");
  shared.settings.config_dir = (dir / "plain-file").string();
  const ApiRequest blocked = request(json_call(R"({"to": "x"})"));
  expect_error(blocked, run(api_move_config(shared, blocked, "src")), 424,
               "The configuration store is not currently writable");
  shared.settings.config_lock = true;
  const ApiResponse moved =
      run(api_move_config(shared, request(json_call(R"({"to": "x"})", Role::Admin)), "src"));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(fs::exists(file("x")));
}

TEST_F(ConfigApi, MoveCarriesLoginAndCreationTime) {
  for (StatefulMode mode : {StatefulMode::Simple, StatefulMode::Hash}) {
    layout(mode);
    shared.settings.auth_required = true;
    ASSERT_TRUE(run(
        save_config(*shared.store, "a", "urls: [json://localhost]", config::ConfigFormat::Yaml)));
    set_mtime(side("a", "created"), 946684800);
    login("a", "user", "alice", "pw");
    login("other", "user", "carol", "pw2");
    const std::string lock = test::read_file(side("a", "lock").string());
    // A form may name another key as its source; the caller must be admitted for it too.
    const ApiRequest refused = request({.body = "from=a&to=b",
                                        .content_type = "application/x-www-form-urlencoded",
                                        .role = Role::Other,
                                        .basic = "carol:pw2"});
    expect_error(refused, run(api_move_config(shared, refused, "other")), 401, "Access Denied");
    EXPECT_TRUE(fs::exists(file("a", true)));
    const ApiRequest move = request(Call{.body = "from=a&to=b",
                                         .content_type = "application/x-www-form-urlencoded",
                                         .role = Role::Other,
                                         .basic = "alice:pw",
                                         .json = false});
    const ApiResponse moved = run(api_move_config(shared, move, "a"));
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.body, "Successfully moved configuration");
    for (const fs::path& gone : {file("a", true), side("a", "lock"), side("a", "created")})
      EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(test::read_file(side("b", "lock").string()), lock);
    EXPECT_EQ(mtime_of(side("b", "created")), 946684800);
    EXPECT_EQ(run(config_created_time(*shared.store, "b")).value(),
              std::chrono::system_clock::from_time_t(946684800));
    const ApiResponse got = run(api_get_config(shared, request(Call{.role = Role::Admin}), "b"));
    EXPECT_EQ(nlohmann::json::parse(got.body)["config"], "urls: [json://localhost]");
    fs::remove_all(dir / "cfg");
  }
}

TEST_F(ConfigApi, MoveUndoesWhenALinkFails) {
  const fs::path d = dir / "move";
  fs::create_directories(d);
  test::write_file((d / "a.cfg").string(), "config");
  test::write_file((d / ".a.lock").string(), "login");
  // The destination of the second pair appeared after the check.
  test::write_file((d / ".b.lock").string(), "raced");
  const MovePair pairs[] = {{d / "a.cfg", d / "b.cfg"}, {d / ".a.lock", d / ".b.lock"}};
  EXPECT_EQ(move_stored_files(pairs), MoveOutcome::Occupied);
  EXPECT_EQ(test::read_file((d / "a.cfg").string()), "config");
  EXPECT_EQ(test::read_file((d / ".a.lock").string()), "login");
  EXPECT_FALSE(fs::exists(d / "b.cfg"));
  EXPECT_EQ(test::read_file((d / ".b.lock").string()), "raced");
  // A link that fails for another reason leaves every destination free: a plain failure.
  fs::remove(d / ".b.lock");
  const MovePair broken[] = {{d / "a.cfg", d / "b.cfg"}, {d / ".gone.lock", d / ".b.lock"}};
  EXPECT_EQ(move_stored_files(broken), MoveOutcome::Failed);
  EXPECT_EQ(test::read_file((d / "a.cfg").string()), "config");
  EXPECT_FALSE(fs::exists(d / "b.cfg"));
}

TEST_F(ConfigApi, KeyList) {
  const fs::path cfg = dir / "cfg";
  for (const char* name : {"ops.cfg", ".ops.created", ".ops.lock", "team.yml", ".old.lock",
                           ".team.yml.3f2a9c0b7d1e.tmp", ".tmp_hc", ".lock", "README"})
    put(cfg / name, name == std::string(".ops.lock")
                        ? R"({"access":"public","digest":null,"username":null})"
                        : "");
  fs::create_directories(cfg / "x");
  const ApiResponse text =
      run(api_list_keys(shared, request(Call{.method = "GET", .json = false})));
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "README\nold\nops\nteam");
  EXPECT_EQ(run(api_list_keys(shared, request(Call{.method = "GET"}))).body,
            R"(["README","old","ops","team"])");
  shared.settings.auth_required = true;
  EXPECT_EQ(
      nlohmann::json::parse(
          run(api_list_keys(shared, request(Call{.method = "GET", .role = Role::Admin}))).body)[2],
      (nlohmann::json{{"access", "public"}, {"key", "ops"}, {"user", nullptr}}));
  // Refused: anyone but the administrator, the administrator's setting off, the hash layout.
  const auto refused = [&](Role role) {
    const ApiRequest r = request(Call{.method = "GET", .role = role});
    expect_error(r, run(api_list_keys(shared, r)), 403,
                 "The site has been configured to deny this request");
  };
  refused(Role::Other);
  shared.settings.admin = false;
  refused(Role::Admin);
  shared.settings.admin = true;
  layout(StatefulMode::Hash);
  refused(Role::Admin);
  // Authentication off: the configuration lock makes nobody the administrator.
  layout(StatefulMode::Simple);
  shared.settings.auth_required = false;
  shared.settings.config_lock = true;
  refused(Role::AuthOff);
  // A missing directory lists nothing.
  shared.settings.config_lock = false;
  shared.settings.config_dir = (dir / "none").string();
  EXPECT_EQ(run(api_list_keys(shared, request(Call{.method = "GET"}))).body, "[]");
}

TEST(ConfigApiParts, TagFilterAnyOf) {
  const TagFilter f = tag_filter_any_of(" alerts\u3000ops,;[ops]ALL ");
  ASSERT_TRUE(f.groups);
  EXPECT_EQ(*f.groups, (std::vector<std::vector<std::string>>{{"alerts"}, {"ops"}, {"ALL"}}));
  EXPECT_TRUE(f.always);
}

TEST_F(ConfigApi, UrlListing) {
  shared.settings.denied_services = {"gotify"};
  put(file("k", true),
      "template: {host: example.net, port: 8080}\n"
      "urls:\n"
      "  - json://user:secret@localhost/a?retry=3&optional=yes:\n"
      "      tag: alerts, 2:ops\n"
      "  - gotify://localhost/AbCdEfGhIjKlMnO?retry=-1:\n"
      "      tag: ops\n"
      "  - json://localhost/c?retry=%2B4:\n"
      "      tag: always\n"
      "  - json://${host}:${port}/t?token=${token}:\n"
      "      tag: team\n");
  auto listing = [&](QueryPairs query) {
    const ApiRequest r = request(Call{.method = "GET", .query = std::move(query)});
    const ApiResponse a = run(api_json_urls(shared, r, "k"));
    EXPECT_EQ(a.status, 200) << a.body;
    return nlohmann::json::parse(a.body);
  };
  const nlohmann::json all = listing({});
  EXPECT_EQ(all["tags"], (nlohmann::json{"alerts", "always", "ops", "team"}));
  ASSERT_EQ(all["urls"].size(), 4u);
  const nlohmann::json& a = all["urls"][0];
  EXPECT_EQ(a["url"], "json://user:secret@localhost/a?retry=3&optional=yes");
  EXPECT_EQ(a["retry"], 3);
  EXPECT_EQ(a["optional"], true);
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["service_name"], "JSON");
  EXPECT_TRUE(a["id"].is_string());
  EXPECT_EQ(a["tags"], (nlohmann::json{"alerts", "ops"}));
  EXPECT_EQ(
      a["tag_details"],
      nlohmann::json::parse(R"([{"exact":"0:alerts","name":"alerts","priority":0,"token":"alerts"},
                                      {"exact":"2:ops","name":"ops","priority":2,"token":"2:ops"}])"));
  EXPECT_EQ(a["template"], nlohmann::json::object());
  EXPECT_EQ(all["urls"][1]["enabled"], false);
  EXPECT_EQ(all["urls"][1]["retry"], 0);
  EXPECT_EQ(all["urls"][2]["retry"], 4);
  const nlohmann::json& t = all["urls"][3];
  EXPECT_EQ(t["url"], "json://${HOST}:${PORT}/t?token=${token}");
  EXPECT_TRUE(t["id"].is_null());
  EXPECT_EQ(t["template"], nlohmann::json::parse(R"({"host":"example.net","port":"8080"})"));

  // Any one tag selects; "always" entries come along.
  const nlohmann::json some = listing({{"tag", "alerts ops"}});
  ASSERT_EQ(some["urls"].size(), 3u);
  EXPECT_EQ(some["tags"], (nlohmann::json{"alerts", "always", "ops"}));
  EXPECT_EQ(listing({{"tag", "team"}})["urls"].size(), 2u);
  EXPECT_EQ(listing({{"tag", "  "}})["urls"].size(), 4u);

  // Privacy masks every URL, template entries included, and shows no template default.
  const nlohmann::json masked = listing({{"privacy", "yes"}});
  for (const auto& u : masked["urls"]) {
    const std::string url = u["url"];
    EXPECT_EQ(url.find("secret"), std::string::npos) << url;
    EXPECT_EQ(url.find("token"), std::string::npos) << url;
  }
  EXPECT_EQ(masked["urls"][3]["template"], nlohmann::json::parse(R"({"host":null,"port":null})"));
  shared.settings.allow_templates = false;
  const nlohmann::json plain = listing({});
  for (const auto& u : plain["urls"]) EXPECT_EQ(u["template"], nlohmann::json::object());
}

TEST_F(ConfigApi, UrlListingAnswers) {
  const auto answer = [&](const std::string& key) {
    return run(api_json_urls(shared, request(Call{.method = "GET"}), key));
  };
  EXPECT_EQ(answer("none").status, 204);
  // A configuration that does not load lists nothing; one that cannot be decoded is an error.
  put(file("broken"), "this is = not :// a configuration");
  EXPECT_EQ(answer("broken").body, R"({"tags":[],"urls":[]})");
  layout(StatefulMode::Hash);
  put(file("gz"), "not gzip");
  const ApiResponse unreadable = answer("gz");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.body, R"({"error":"There was no configuration found","tags":[],"urls":[]})");
  const ApiRequest get = request(Call{});
  expect_error(get, run(api_get_config(shared, get, "gz")), 500,
               "An error occurred accessing configuration");
}

}  // namespace config_api_test
}  // namespace tidewing::app::serve
