// The login API in-process: the refusals of each method in their order, the administrator's
// and the key's own user's changes, and what the login file holds afterwards.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "serve/api/auth.hpp"

namespace tidewing::app::serve {
namespace auth_api_test {

namespace fs = std::filesystem;

// Calls api_auth directly and compares its answers with the login files on disk. Authentication is
// on and the key "alice" starts with a login for a user of the same name, so a test acts as the
// administrator through post or as the key's own user through as_alice. stored reads the file
// itself, while shown asks the endpoint, which also has an answer for a missing or unreadable
// record.
struct AuthApi : ApiFixture {
  void SetUp() override {
    // Has to come first: it empties the directory and creates the store from which login takes its
    // path.
    ApiFixture::SetUp();
    shared.settings.auth_required = true;
    login("alice", "user", "alice", "pw");
  }
  Call post(std::string body, Role role = Role::Admin) { return json_call(std::move(body), role); }
  Call as_alice(std::string body) {
    // The request starts as Other with valid credentials, so the endpoint itself has to recognise
    // the key's user.
    Call c = json_call(std::move(body), Role::Other);
    c.basic = "alice:pw";
    return c;
  }
  std::optional<LoginRecord> stored(const std::string& key) {
    // Empty if the file does not parse; the tests call value() on the result, so that case throws
    // and fails the test.
    return parse_login(test::read_file(side(key, "lock").string()));
  }
  nlohmann::json shown(const std::string& key) {
    const ApiResponse r =
        run(api_auth(shared, request(Call{.method = "GET", .role = Role::Admin}), key));
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  }
};

// Rows on "k" meet a key without a login, rows on "alice" one with a login. Where a request has
// more than one fault, the expected message shows which check comes first.
TEST_F(AuthApi, Refusals) {
  // One character over the limit of 255.
  const std::string long_name(256, 'n');
  // In alice's rows, leaving out the user name counts as changing it and gives 403, while " alice
  // " is trimmed and passes on to the empty password. Sending "access" is refused with 403 even
  // when the rest is valid. password_confirm may be left out: the row that repeats "pw" gets as
  // far as the comparison with the current password.
  struct Row {
    Call call;
    std::string key;
    int status;
    // Left empty where the refusal concerns no single field; expect_error then demands an answer
    // without "field".
    std::string message, field = {};
  } rows[] = {
      {Call{.body = "{}", .content_type = "text/json", .role = Role::Admin}, "k", 400,
       "Content-Type must be application/json"},
      {post("{}", Role::Other), "k", 401, "Access Denied"},
      {post(R"({"access": "user"})"), "k", 400, "A password is required for this access mode",
       "password"},
      {post(R"({"username": 5})"), "k", 400, "Valid username and password fields are required"},
      {post(R"({"access": 1})"), "k", 400, "Valid username and password fields are required"},
      {post(R"({"password": null})"), "k", 400, "Valid username and password fields are required"},
      {post(R"({"username": "a:b", "password": "x"})"), "k", 400, "Username cannot contain ':'",
       "username"},
      {post(nlohmann::json{{"username", long_name}, {"password", "x"}}.dump()), "k", 400,
       "Ensure this value has at most 255 characters.", "username"},
      {post(nlohmann::json{{"password", std::string(256, 'p')}}.dump()), "k", 400,
       "Ensure this value has at most 255 characters.", "password"},
      {post(R"({"access": "root", "password": "x"})"), "k", 400,
       "Select a valid choice. root is not one of the available choices.", "access"},
      {post(R"({"username": "bob"})"), "alice", 400, "Set a password when changing the username",
       "username"},
      {as_alice(R"({"access": "user", "username": "alice", "password": "new"})"), "alice", 403,
       "Only an administrator may set configuration access", "access"},
      {as_alice(R"({"username": "alice"})"), "alice", 400,
       "Valid username and password fields are required"},
      {as_alice(R"({"username": "alice", "password": "x", "password_confirm": 1})"), "alice", 400,
       "Valid username and password fields are required"},
      {as_alice(R"({"password": "new"})"), "alice", 403,
       "The username cannot be changed by a configuration user", "username"},
      {as_alice(R"({"username": " alice ", "password": ""})"), "alice", 400,
       "A new password is required", "password"},
      {as_alice(R"({"username": "alice", "password": "new", "password_confirm": "other"})"),
       "alice", 400, "The passwords do not match", "password_confirm"},
      {as_alice(R"({"username": "alice", "password": "pw"})"), "alice", 400,
       "The new password must differ from the current password", "password"},
      {as_alice("[]"), "alice", 400, "The JSON payload must be an object"},
  };
  // Kept byte for byte, to show after the loop that no refusal rewrote the login.
  const std::string before = test::read_file(side("alice", "lock").string());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call.body);
    // Held in a variable because expect_error reads the logged error from its event after the
    // endpoint has run.
    const ApiRequest r = request(row.call);
    expect_error(r, run(api_auth(shared, r, row.key)), row.status, row.message, row.field);
  }
  EXPECT_EQ(test::read_file(side("alice", "lock").string()), before);
  EXPECT_FALSE(fs::exists(side("k", "lock")));

  // The credentials are right for this key, yet removal takes an administrator, hence 403; the
  // request after it carries no credentials and gets 401.
  const ApiRequest removal =
      request(Call{.method = "DELETE", .role = Role::Other, .basic = "alice:pw"});
  expect_error(removal, run(api_auth(shared, removal, "alice")), 403,
               "Global administrator credentials are required to remove authentication");
  const ApiRequest stranger = request(Call{.method = "GET", .role = Role::Other});
  expect_error(stranger, run(api_auth(shared, stranger, "alice")), 401, "Access Denied");

  // The existing login file does not matter once authentication is off: even reading it is
  // refused.
  shared.settings.auth_required = false;
  const ApiRequest off = request(Call{.method = "GET"});
  expect_error(off, run(api_auth(shared, off, "alice")), 403,
               "Authentication mode is disabled (set BELLCRY_AUTH_REQUIRED to enable it)");
  // Authentication is still off here, so both refusals would apply, and the one about storage
  // wins.
  shared.settings.stateful_mode = StatefulMode::Disabled;
  const ApiRequest disabled = request(post("{}"));
  expect_error(disabled, run(api_auth(shared, disabled, "alice")), 403,
               "Persistent configuration storage is disabled");
}

TEST_F(AuthApi, AdministratorSetsAccessWithoutCredentials) {
  // "public" needs no password, unlike "user", which the refusals above reject without one.
  const ApiResponse set = run(api_auth(shared, request(post(R"({"access": "public"})")), "k"));
  EXPECT_EQ(set.body, R"({"auth_state":"public","error":null})");
  // The exact text matters: the unset digest and user name are written as null, and the endpoint
  // then shows the null name as an empty string.
  EXPECT_EQ(test::read_file(side("k", "lock").string()),
            R"({"access":"public","digest":null,"username":null})");
  EXPECT_EQ(shown("k"),
            nlohmann::json::parse(R"({"access":"public","mode":"assigned","username":""})"));
  // A key without a login is answered with status 200 and mode "global", not with an error.
  EXPECT_EQ(shown("none"),
            nlohmann::json::parse(R"({"access":"user","mode":"global","username":""})"));
  // Only the access changes: the user name and digest stay.
  const LoginRecord before = stored("alice").value();
  Call locked = post(R"({"access": "locked"})");
  // The body is JSON, but the Accept header now asks for plain text and decides the form of the
  // answer.
  locked.json = false;
  const ApiResponse text = run(api_auth(shared, request(locked), "alice"));
  EXPECT_EQ(text.body, "Successfully set authentication");
  EXPECT_EQ(stored("alice").value(), (LoginRecord{"locked", before.username, before.digest}));
  EXPECT_EQ(shown("alice"),
            nlohmann::json::parse(R"({"access":"locked","mode":"assigned","username":"alice"})"));
  // An unreadable record shows as locked and assigned.
  put(side("broken", "lock"), "{");
  EXPECT_EQ(shown("broken"),
            nlohmann::json::parse(R"({"access":"locked","mode":"assigned","username":""})"));
  // Removal: a missing login is no error.
  for (const char* key : {"alice", "alice"}) {
    // The second pass finds no file and must give the same answer as the first.
    const ApiResponse removed =
        run(api_auth(shared, request(Call{.method = "DELETE", .role = Role::Admin}), key));
    EXPECT_EQ(removed.body, R"({"auth_state":"admin","error":null})");
  }
  EXPECT_FALSE(fs::exists(side("alice", "lock")));
}

TEST_F(AuthApi, NewCredentials) {
  // The administrator sets a login; blanks around the user name are dropped. With the
  // configuration lock on, "user" shows as locked.
  shared.settings.config_lock = true;
  // Only the user name is trimmed and barred from holding a colon; the password keeps its blank
  // and its colon.
  const ApiResponse set = run(api_auth(
      shared, request(post(R"({"username": "  carol ", "password": "p w:1", "access": "user"})")),
      "k"));
  EXPECT_EQ(set.body, R"({"auth_state":"locked","error":null})");
  const LoginRecord record = stored("k").value();
  // The lock changes what is reported, not what is stored: the file still says "user".
  EXPECT_EQ(record.access, "user");
  EXPECT_EQ(record.username, "carol");
  ASSERT_TRUE(record.digest);
  // The digest names its algorithm and its 1000000 iterations, far more work than the quick
  // digests that the tests plant.
  EXPECT_TRUE(record.digest->starts_with("pbkdf2_sha256$1000000$")) << *record.digest;
  shared.settings.config_lock = false;
  // The key's own user changes the password; the access stays.
  Call change =
      as_alice(R"({"username": "alice", "password": "next", "password_confirm": "next"})");
  change.json = false;
  const ApiRequest r = request(change);
  const ApiResponse changed = run(api_auth(shared, r, "alice"));
  EXPECT_EQ(changed.body, "Successfully set authentication");
  // The role was Other when the request was made; checking the credentials raised it, so it is
  // read from the same request afterwards.
  EXPECT_EQ(request_role(r), Role::KeyUser);
  const LoginRecord after = stored("alice").value();
  EXPECT_EQ(after.access, "user");
  EXPECT_EQ(after.username, "alice");
  ASSERT_TRUE(after.digest);
  // The digest covers user name and password joined by a colon, so the name is part of what is
  // verified.
  EXPECT_TRUE(verify_password("alice:next", *after.digest));
}

}  // namespace auth_api_test
}  // namespace tidewing::app::serve
