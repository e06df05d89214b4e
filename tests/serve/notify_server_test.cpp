// The notify endpoints of a running server through curl, delivering with json:// targets to a
// loopback sink that records every request: stateless and keyed sends, tags and restricted
// keys, the recursion guard, body kinds, answers as JSON, text and HTML, attachments, live
// streams, the result webhook and the notification counts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/digest.hpp"
#include "serve/codec.hpp"
#include "serve/settings.hpp"
#include "serve/store.hpp"
#include "server_harness.hpp"
#include "shell.hpp"
#include "support/http_sink.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace tidewing::test {
namespace notify_server_test {

using Json = nlohmann::json;

// Answers "ok", or as the path asks: /fail with 500, /slow/S after S seconds, /status/N with N,
// /files/NAME with "content of NAME", /redirect with a redirect to /files/x.txt.
class Sink : public HttpSink {
 public:
  Sink()
      : HttpSink(
            {{"concurrent", true},
             {"reply", "ok"},
             {"routes", Json::array({
                            {{"path", "/fail"}, {"status", 500}},
                            {{"path", "/slow/([^/]*)"}, {"delay", "\\1"}},
                            {{"path", "/status/([^/]*)"}, {"status", "\\1"}},
                            {{"path", "/files/(.*)"}, {"reply", "content of \\1"}},
                            {{"path", "/redirect"},
                             {"status", 302},
                             {"headers", {{"Location", "http://localhost:{port}/files/x.txt"}}}},
                        })}}) {}
  bool ok() const { return ready(); }
  std::string url(const std::string& path) const {
    return "json://127.0.0.1:" + std::to_string(port()) + path;
  }
  // The same sink as a plain web address, for attachments to fetch and for the result webhook.
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  // The requests that reached `path`, their bodies parsed when they are JSON.
  std::vector<Json> at(const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : requests())
      if (r["path"] == path) {
        // Parsing without exceptions turns a body that is not JSON into a discarded value, so a
        // request with another kind of body is still returned and counted.
        r["json"] = Json::parse(r["body"].get<std::string>(), nullptr, false);
        out.push_back(r);
      }
    return out;
  }
};

// Writes a stored configuration as the server keeps it.
void store_config(const std::string& config_dir, app::serve::StatefulMode mode,
                  const std::string& key, const std::string& text) {
  // The layout has to match the one the server works out for itself: same directory, same default
  // secret key, same mode. Otherwise the server would look for another file name and answer that
  // no configuration exists.
  const app::serve::StoreLayout layout{config_dir, std::string(app::serve::kDefaultSecretKey),
                                       mode};
  const auto path = app::serve::config_file_name(layout, key, false);
  std::filesystem::create_directories(path.parent_path());
  // Hash mode keeps the text encoded, simple mode keeps it as it is. Writing the plain text in
  // hash mode would give the server a file in the wrong form.
  write_file(path.string(), mode == app::serve::StatefulMode::Hash
                                ? app::serve::encode_stored_config(text)
                                : text);
}

void store_login(const std::string& config_dir, const std::string& key, const std::string& access,
                 const std::string& user, const std::string& password) {
  // Logins are written for hash mode here, so a test that uses them has to run its server in that
  // mode and store its configurations the same way.
  const app::serve::StoreLayout layout{config_dir, std::string(app::serve::kDefaultSecretKey),
                                       app::serve::StatefulMode::Hash};
  const auto path = app::serve::side_file_path(layout, key, "lock");
  std::filesystem::create_directories(path.parent_path());
  // The password is not stored by itself: the hash covers "user:password" as one string, so the
  // same password gives different input for each user name.
  write_file(path.string(), app::serve::login_json(app::serve::LoginRecord{
                                access, user, app::serve::hash_password(user + ":" + password)}));
}

std::string json_post(const std::string& body) {
  // The body goes to the shell in single quotes, so it must not contain one. The trailing space
  // lets callers append more options or the URL directly.
  return "-X POST -H 'Content-Type: application/json' -d '" + body + "' ";
}

std::string error_of(const Reply& r) {
  // An answer that is not JSON, or whose error is null or absent, comes back as its whole body. A
  // failed comparison then prints what the server really said.
  const Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string()
             ? j["error"].get<std::string>()
             : r.body;
}

TEST(NotifyServer, StatelessAndKeyedSends) {
  Sink sink;
  ASSERT_TRUE(sink.ok());
  TempDir cfg;
  // The limit of 3 is what the two recursion rows lean on: a count of 3 still sends, 4 is refused
  // with 406.
  Server s({"--storage-mode", "memory", "--config-dir", cfg.path, "--recursion-max", "3"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  using app::serve::StatefulMode;
  // One target is tagged and one is not, so the path that was reached shows how the tag was
  // applied: a send without a tag reaches /untagged alone, a send with "ops" reaches /ops alone.
  store_config(cfg.path, StatefulMode::Hash, "hk",
               "ops=" + sink.url("/ops") + "\n" + sink.url("/untagged") + "\n");
  store_config(cfg.path, StatefulMode::Hash, "bad", "ops=" + sink.url("/fail") + "\n");
  // An unclosed bracket makes the configuration unreadable. It exists but does not load, which has
  // to give 424 with nothing sent, unlike the 404 of a key without a file.
  store_config(cfg.path, StatefulMode::Hash, "broken", "version: [\n");
  const std::string ok = sink.url("/ok");
  const std::string file = s.dir.file("report.txt");
  write_file(file, "report body");

  // Each row is one curl call. A valid header key wins over the key in the path, so /notify/zz
  // sends with hk, and it also turns the stateless route into a keyed one. The two 424 texts
  // differ on purpose of the check: keyed sends say "notification", stateless ones
  // "notifications".
  struct Row {
    std::string name;
    std::string args;  // before the URL
    std::string path;
    int status;
    std::string error;             // the answer's error, "" for none
    std::vector<std::string> hit;  // sink paths reached
  } rows[] = {
      {"stateless",
       json_post(R"({"urls":")" + ok + R"(","body":"hello","title":"T"})"),
       "/notify",
       200,
       "",
       {"/ok"}},
      {"stateless list with a bad URL",
       json_post(R"({"urls":["nope://x, )" + ok + R"("],"body":"hi"})"),
       "/notify",
       200,
       "",
       {"/ok"}},
      {"keyed untagged", json_post(R"({"body":"hi"})"), "/notify/hk", 200, "", {"/untagged"}},
      {"keyed by tag", json_post(R"({"body":"hi","tag":"ops"})"), "/notify/hk", 200, "", {"/ops"}},
      {"header key",
       json_post(R"({"body":"hi"})") + "-H 'X-Bellcry-Config-ID: hk' ",
       "/notify/zz",
       200,
       "",
       {"/untagged"}},
      {"header key on the stateless route",
       json_post(R"({"body":"hi"})") + "-H 'X-Bellcry-Config-ID: hk' ",
       "/notify",
       200,
       "",
       {"/untagged"}},
      {"invalid header key",
       json_post(R"({"body":"hi"})") + "-H 'X-Bellcry-Config-ID: a.b' ",
       "/notify/hk",
       400,
       "The X-Bellcry-Config-ID header provided is invalid",
       {}},
      {"no configuration",
       json_post(R"({"body":"hi"})"),
       "/notify/none",
       404,
       "There was no configuration found",
       {}},
      {"keyed failure",
       json_post(R"({"body":"hi","tag":"ops"})"),
       "/notify/bad",
       424,
       "One or more notification could not be sent",
       {"/fail"}},
      {"stateless failure",
       json_post(R"({"urls":")" + sink.url("/fail") + R"(","body":"hi"})"),
       "/notify",
       424,
       "One or more notifications could not be sent",
       {"/fail"}},
      {"configuration that does not load",
       json_post(R"({"body":"hi"})"),
       "/notify/broken",
       424,
       "One or more notification could not be sent",
       {}},
      {"recursion at the limit",
       json_post(R"({"body":"hi"})") + "-H 'X-Bellcry-Recursion-Count: 3' ",
       "/notify/hk",
       200,
       "",
       {"/untagged"}},
      {"recursion past the limit",
       json_post(R"({"body":"hi"})") + "-H 'X-Bellcry-Recursion-Count: 4' ",
       "/notify/hk",
       406,
       "The recursion limit has been reached",
       {}},
      {"form", "-X POST -d 'body=form+body' -d 'urls=" + ok + "' ", "/notify", 200, "", {"/ok"}},
      {"multipart",
       "-F body=parts -F 'urls=" + ok + "' -F 'doc=@" + file + ";type=application/octet-stream' ",
       "/notify",
       200,
       "",
       {"/ok"}},
      {"markdown text",
       "-X POST -H 'Content-Type: text/markdown' -H 'X-Bellcry-Config-ID: hk' -d '# head' ",
       "/notify",
       200,
       "",
       {"/untagged"}},
      {"no URLs",
       json_post(R"({"body":"hi"})"),
       "/notify",
       400,
       "There was no valid URLs provided to notify",
       {}},
      {"bad tags",
       json_post(R"({"body":"hi","tag":"a;b"})"),
       "/notify/hk",
       400,
       "Unsupported characters found in tag definition",
       {}},
  };
  for (const auto& row : rows) {
    // Clearing first ties the recorded requests to this row; leftovers of the row before would
    // count as hits.
    sink.clear();
    const Reply r = curl(row.args + s.url(row.path));
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
    // Rows without an expected error check the status and the hits alone, as error_of would return
    // the whole body of a good answer.
    if (!row.error.empty()) {
      EXPECT_EQ(error_of(r), row.error) << row.name;
    }
    std::vector<std::string> hit;
    for (const auto& q : sink.requests()) hit.push_back(q["path"]);
    // Sorting makes the comparison independent of the order in which targets are reached. A row
    // that expects no hits also proves that a refused request sent nothing.
    std::sort(hit.begin(), hit.end());
    EXPECT_EQ(hit, row.hit) << row.name;
  }

  // What the sink received from the multipart send, and the log of the skipped URL.
  sink.clear();
  // The multipart row is sent again because the loop has cleared the sink since. The status is
  // asserted first, as the checks below index into what arrived.
  ASSERT_EQ(curl("-F body=parts -F 'urls=" + ok + "' -F 'doc=@" + file +
                 ";type=application/octet-stream' " + s.url("/notify"))
                .status,
            200);
  const auto got = sink.at("/ok");
  ASSERT_EQ(got.size(), 1u);
  const Json& body = got[0]["json"];
  EXPECT_EQ(body["message"], "parts");
  ASSERT_EQ(body["attachments"].size(), 1u);
  EXPECT_EQ(body["attachments"][0]["filename"], "report.txt");
  // curl declared the part as application/octet-stream, yet the target receives text/plain for
  // report.txt: the declared type is not simply passed on.
  EXPECT_EQ(body["attachments"][0]["mimetype"], "text/plain");
  EXPECT_EQ(base64_decode(body["attachments"][0]["base64"].get<std::string>()), "report body");
  // The list row above was answered with 200 although one of its URLs was unusable. The trace of
  // that is in the server's request events, and events without a detail count as an empty string.
  bool skipped = false;
  for (const auto& e : s.requests())
    skipped = skipped || e.value("detail", "").starts_with("skipped nope://");
  EXPECT_TRUE(skipped) << read_file(s.log);

  // The answer's forms: JSON with the captured lines, text, and an HTML list.
  const std::string send =
      "-X POST -H 'Content-Type: application/json' -d '{\"urls\":\"" + ok + "\",\"body\":\"b\"}' ";
  // No Accept header is added here, so the JSON content type of the request is what selects the
  // JSON answer.
  const Json j = Json::parse(curl(send + s.url("/notify")).body);
  ASSERT_EQ(j["details"].size(), 1u) << j;
  // A captured line is an array of level, time and message. The time at index 1 differs from run
  // to run and is left out of the comparison.
  EXPECT_EQ(j["details"][0][0], "INFO");
  EXPECT_EQ(j["details"][0][2], "Sent json:// (JSON) notification.");
  EXPECT_TRUE(j["error"].is_null());
  const Reply text = curl(send + "-H 'Accept: text/plain' " + s.url("/notify"));
  EXPECT_NE(text.body.find(" - INFO - Sent json:// (JSON) notification."), std::string::npos)
      << text.body;
  const Reply html = curl(send + "-H 'Accept: text/html' " + s.url("/notify"));
  EXPECT_NE(html.headers.find("content-type: text/html; charset=utf-8"), std::string::npos);
  const std::string page = s.dir.file("page.html");
  write_file(page, html.body);
  // A real HTML parser reads the page, so the check covers the tag structure and the decoded text
  // rather than the bytes. Digits become N to make the time stamp comparable: 2026-01-31 turns
  // into NNNN-NN-NN.
  const std::string parser = s.dir.file("parse_html.py");
  write_file(parser, R"(
import re, sys, html.parser
class P(html.parser.HTMLParser):
    def handle_starttag(self, tag, attrs): print(tag, dict(attrs).get("class"))
    def handle_data(self, data): print("data", re.sub(r"[0-9]", "N", data))
P().feed(open(sys.argv[1]).read())
)");
  EXPECT_EQ(command_output(std::string(kPython) + " " + parser + " " + page),
            "ul logs\nli log_INFO\ndiv log_time\ndata NNNN-NN-NN NN:NN:NN,NNN\ndiv log_level\n"
            "data INFO\ndiv log_msg\ndata Sent json:// (JSON) notification.\n");
}

// The levels of the captured lines of a JSON answer.
std::set<std::string> levels_of(const Reply& r) {
  // A set drops repeats, so a test can compare against exactly INFO however many lines there are.
  // An answer that is not JSON or has no details gives an empty set, which fails both kinds of
  // check used below.
  std::set<std::string> out;
  const Json j = Json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("details"))
    for (const auto& d : j["details"]) out.insert(d[0].get<std::string>());
  return out;
}

TEST(NotifyServer, AuthenticationAndRestrictedKeys) {
  Sink sink;
  ASSERT_TRUE(sink.ok());
  TempDir cfg;
  Server s({"--storage-mode", "memory", "--config-dir", cfg.path, "--auth-required", "yes",
            "--user", "admin", "--password", "pw"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  using app::serve::StatefulMode;
  // The untagged target makes a send without a tag succeed where the access allows it; the tagged
  // one serves the requests that have to name a specific tag.
  const std::string config = "alerts=" + sink.url("/alerts") + "\n" + sink.url("/untagged") + "\n";
  // The three keys share one configuration, so differences between their answers come from the
  // access in their login files: locked, public or user.
  for (const char* key : {"lk", "pk", "uk"})
    store_config(cfg.path, StatefulMode::Hash, key, config);
  store_login(cfg.path, "lk", "locked", "u", "pw");
  store_login(cfg.path, "pk", "public", "u", "pw");
  store_login(cfg.path, "uk", "user", "u", "pw");
  // Both logins use the same password, so the user name is what tells a key's own user from the
  // administrator.
  const std::string user = "-u u:pw ", admin = "-u admin:pw ";
  const std::string specific = "A specific tag other than 'all' is required for this configuration";
  const std::string body = json_post(R"({"body":"hi"})");
  // These bodies bring their own target, which is what makes them stateless sends even when a
  // header names a key.
  const std::string with_urls =
      json_post(R"({"body":"hi","urls":")" + sink.url("/direct") + R"("})");
  // For the locked key, "all" is refused in any case, with a number before it, or as one choice
  // among others: a%20b%7Call decodes to "a b|all". A tag that is malformed or absent gets the
  // same answer. The administrator is not bound by this rule. With a header key, stateless sends
  // pass for the user access and get 403 for the public one.
  struct Row {
    std::string args, path;
    int status;
    std::string error = {};
  } rows[] = {
      {body, "/notify/lk", 401, "Access Denied"},
      {body + user, "/notify/lk?tag=all", 400, specific},
      {body + user, "/notify/lk?tag=ALL", 400, specific},
      {body + user, "/notify/lk?tag=1:all", 400, specific},
      {body + user, "/notify/lk?tag=a%20b%7Call", 400, specific},
      {body + user, "/notify/lk?tag=bad!", 400, specific},
      {body + user, "/notify/lk", 400, specific},
      {body + user, "/notify/lk?tag=alerts", 200},
      {body + admin, "/notify/lk", 200},
      {body, "/notify/pk?tag=alerts", 200},
      {body + user, "/notify/uk", 200},
      {with_urls, "/notify", 401, "Access Denied"},
      {with_urls + "-H 'X-Bellcry-Config-ID: uk' " + user, "/notify", 200},
      {with_urls + "-H 'X-Bellcry-Config-ID: pk' ", "/notify", 403,
       "This configuration does not permit stateless notifications"},
      {with_urls + admin, "/notify", 200},
  };
  for (const auto& row : rows) {
    const Reply r = curl(row.args + s.url(row.path));
    EXPECT_EQ(r.status, row.status) << row.args << row.path << ": " << r.body;
    if (!row.error.empty()) {
      EXPECT_EQ(error_of(r), row.error) << row.path;
    }
  }
  // Lines below INFO of a key: for the key's own login with the access "user", not for a
  // caller that the public access let in.
  const std::string debug = "-H 'X-Bellcry-Log-Level:  debug ' ";
  EXPECT_TRUE(levels_of(curl(body + debug + user + s.url("/notify/uk"))).contains("DEBUG"));
  // The request succeeds but the asked level is not honoured: the answer holds INFO lines and
  // nothing lower. Comparing the whole set also catches an empty answer.
  EXPECT_EQ(levels_of(curl(body + debug + s.url("/notify/pk?tag=alerts"))),
            std::set<std::string>{"INFO"});
  // The administrator sees the DEBUG lines even of the locked key, and without naming a tag.
  EXPECT_TRUE(levels_of(curl(body + debug + admin + s.url("/notify/lk"))).contains("DEBUG"));
}

// A key user's send reads the login and the configuration together: a missing configuration
// shows only to an admitted caller, and a changed password, login or configuration counts
// from the next request on, the remembered credentials notwithstanding.
TEST(NotifyServer, KeyedSendsNoticeChangedFiles) {
  Sink sink;
  ASSERT_TRUE(sink.ok());
  TempDir cfg;
  Server s({"--storage-mode", "memory", "--config-dir", cfg.path, "--auth-required", "yes",
            "--user", "admin", "--password", "pw"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  using app::serve::StatefulMode;
  const std::string body = json_post(R"({"body":"hi"})");
  const std::string url = s.url("/notify/k");
  store_login(cfg.path, "k", "user", "u", "pw1");
  // There is no configuration yet, but a wrong password must learn nothing of that: the answer is
  // 401, not 404.
  EXPECT_EQ(curl(body + "-u u:bad " + url).status, 401);
  // The right password passes the login check, so now the missing file may show.
  const Reply missing = curl(body + "-u u:pw1 " + url);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(error_of(missing), "There was no configuration found");
  // The file appears while the server runs, right after it answered 404 for the key; the next
  // request has to find it.
  store_config(cfg.path, StatefulMode::Hash, "k", sink.url("/first"));
  EXPECT_EQ(curl(body + "-u u:pw1 " + url).status, 200);
  EXPECT_EQ(sink.at("/first").size(), 1u);
  // Within the same second: the same length, so only the times tell the files apart.
  store_config(cfg.path, StatefulMode::Hash, "k", sink.url("/secnd"));
  EXPECT_EQ(curl(body + "-u u:pw1 " + url).status, 200);
  EXPECT_EQ(sink.at("/secnd").size(), 1u);
  // Still one request at the old target: the send after the change used the new file alone, not a
  // remembered copy of the old one.
  EXPECT_EQ(sink.at("/first").size(), 1u);
  store_login(cfg.path, "k", "user", "u", "pw2");
  // pw1 was accepted a moment ago, so a remembered login that is not checked against the file
  // would still let it in.
  EXPECT_EQ(curl(body + "-u u:pw1 " + url).status, 401);
  EXPECT_EQ(curl(body + "-u u:pw2 " + url).status, 200);
  store_login(cfg.path, "k", "disabled", "u", "pw2");
  // The password is right, so the refusal comes from the access in the login file: 403 with its
  // own text, not 401.
  const Reply disabled = curl(body + "-u u:pw2 " + url);
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(error_of(disabled), "This configuration has been disabled by an administrator");
  // One send came before the new password and one with it. The 401 and the 403 in between and
  // after reached no target.
  EXPECT_EQ(sink.at("/secnd").size(), 2u);
}

TEST(NotifyServer, ServerUrlsKeepTheirDetail) {
  Sink sink;
  ASSERT_TRUE(sink.ok());
  // The server gets a target of its own, used when a request names no URLs. Simple mode is set for
  // the stored configuration at the end of the test.
  Server s({"--storage-mode", "memory", "--stateful-mode", "simple", "--stateless-urls",
            sink.url("/own")});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::string debug = json_post(R"({"body":"hi"})") + "-H 'X-Bellcry-Log-Level: debug' ";
  // The server's own URLs are its secrets: no line below INFO for a caller that is not the
  // administrator (here anyone, authentication being off).
  const Reply own = curl(debug + s.url("/notify"));
  EXPECT_EQ(own.status, 200) << own.body;
  // The header asked for debug, so exactly INFO shows that the level was raised rather than the
  // request refused.
  EXPECT_EQ(levels_of(own), std::set<std::string>{"INFO"});
  EXPECT_EQ(sink.at("/own").size(), 1u);
  const Reply given = curl(json_post(R"({"body":"hi","urls":")" + sink.url("/given") + R"("})") +
                           "-H 'X-Bellcry-Log-Level: debug' " + s.url("/notify"));
  // The same header is honoured once the caller supplies the URL: its details are already known to
  // the caller.
  EXPECT_TRUE(levels_of(given).contains("DEBUG")) << given.body;
  // A simple-mode configuration, stored under the key's own name.
  store_config(s.dir.file("tidewing-config"), app::serve::StatefulMode::Simple, "sk",
               sink.url("/simple"));
  // This server was started without a configuration directory, and the file was written after the
  // start. Finding it shows that the default directory below the server's own is read at request
  // time.
  EXPECT_EQ(curl(json_post(R"({"body":"hi"})") + s.url("/notify/sk")).status, 200);
  EXPECT_EQ(sink.at("/simple").size(), 1u);
}

TEST(NotifyServer, Attachments) {
  Sink sink;
  ASSERT_TRUE(sink.ok());
  Server s({"--storage-mode", "memory", "--attach-reject-url", "localhost*", "--max-attachments",
            "2", "--attach-size", "1"});
  // Started with the defaults, this server shows that a loopback address is refused as an
  // attachment source unless the list is changed.
  Server strict({"--storage-mode", "memory"});
  ASSERT_TRUE(s.ok && strict.ok) << read_file(s.log);
  const std::string ok = sink.url("/ok");
  // The content is 1048577 bytes, one more than the 1048576 that a size limit of 1 allows.
  // Encoded, it is about 1.4 million characters, too long for one argument on a Linux command
  // line, so curl reads it from a file.
  const std::string big = s.dir.file("big.json");
  write_file(big, R"({"urls":")" + ok + R"(","attach":[{"base64":")" +
                      base64_encode(std::string(1048577, 'x')) + R"("}]})");
  // The detail is a prefix of the reason in the server's own event. The count row sends two URLs
  // and one file, three against a limit of 2; its file is also over the size limit, and the count
  // is what gets reported. The first row has no body: an attachment alone is enough for a
  // notification.
  struct Row {
    std::string name;
    const Server* server;
    std::string args;
    std::string detail;  // "" for a sent notification
  } rows[] = {
      {"base64 with breaks", &s,
       json_post(
           R"({"urls":")" + ok +
           R"(","attach":[{"base64":"aGVs\nbG8g d29y\r\nbGQ=","filename":"../d/notes.md"}]})"),
       ""},
      {"URL", &s,
       json_post(R"({"urls":")" + ok + R"(","body":"b","attachment":")" +
                 sink.http("/files/x.txt") + R"("})"),
       ""},
      {"default reject list", &strict,
       json_post(R"({"urls":")" + ok + R"(","body":"b","attach":")" + sink.http("/files/x.txt") +
                 R"("})"),
       "bad attachment: Denied attachment 1 (blocked web request)"},
      {"redirect to a refused host", &s,
       json_post(R"({"urls":")" + ok + R"(","body":"b","attach":")" + sink.http("/redirect") +
                 R"("})"),
       "bad attachment: Failed to retrieve attachment 1: "},
      {"not a web URL", &s,
       json_post(R"({"urls":")" + ok + R"(","body":"b","attach":["ftp://h/f"]})"),
       "bad attachment: Failed to load attachment 1 (not web request)"},
      {"count", &s,
       "-F body=b -F 'urls=" + ok + "' -F attach=" + sink.http("/files/a") +
           " -F attach=" + sink.http("/files/b") + " -F 'f=@" + big + "' ",
       "bad attachment: There is a maximum of 2 attachments"},
      {"size", &s, "-X POST -H 'Content-Type: application/json' --data-binary @" + big + " ",
       "bad attachment: Attachment attachment.001's file size is too large"},
      {"filetype", &s, json_post(R"({"urls":")" + ok + R"(","body":"b","attach":[{"name":"x"}]})"),
       "bad attachment: Invalid filetype was provided for attachment 1"},
  };
  for (const auto& row : rows) {
    // Each row starts with an empty sink, so a refused row can show that nothing at all was sent.
    sink.clear();
    const Reply r = curl(row.args + row.server->url("/notify"));
    if (row.detail.empty()) {
      EXPECT_EQ(r.status, 200) << row.name << ": " << r.body;
      EXPECT_EQ(sink.at("/ok").size(), 1u) << row.name;
      continue;
    }
    EXPECT_EQ(r.status, 400) << row.name;
    // The caller gets the same short text for each kind of refusal; the precise reason stands in
    // the server's event and is checked from there.
    EXPECT_EQ(error_of(r), "Bad Attachment") << row.name;
    EXPECT_TRUE(sink.at("/ok").empty()) << row.name;
    const auto events = row.server->requests();
    ASSERT_FALSE(events.empty());
    // The refused request is the newest event of its server, hence the last one. The two servers
    // keep separate logs, so the row's own server must be asked.
    EXPECT_TRUE(events.back().value("detail", "").starts_with(row.detail))
        << row.name << ": " << events.back().dump();
  }
  sink.clear();
  // The first row is sent again, as the later rows cleared what the sink had recorded of it.
  ASSERT_EQ(
      curl(json_post(
               R"({"urls":")" + ok +
               R"(","attach":[{"base64":"aGVs\nbG8g d29y\r\nbGQ=","filename":"../d/notes.md"}]})") +
           s.url("/notify"))
          .status,
      200);
  const auto got = sink.at("/ok");
  ASSERT_EQ(got.size(), 1u);
  const Json& a = got[0]["json"]["attachments"][0];
  // Of "../d/notes.md" only the last part survives, so a caller cannot pass directories on with
  // the name.
  EXPECT_EQ(a["filename"], "notes.md");
  EXPECT_EQ(a["mimetype"], "text/markdown");
  // The encoded text was broken up by a line feed, a space and a carriage return with line feed.
  // Decoding skips all of them and gives the eleven characters back.
  EXPECT_EQ(base64_decode(a["base64"].get<std::string>()), "hello world");
}

// The asctime of every "log" event as T.
std::string without_times(std::string text) {
  const std::string key = "\"asctime\":\"";
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    // The search key ends with the opening quote of the value, so the start is the first digit of
    // the time. The text up to the closing quote is replaced and the quote stays: "2026-01-31
    // 08:05:09,042" becomes "T". The next search begins one character after this match, so the
    // loop moves on.
    const auto start = at + key.size();
    text.replace(start, text.find('"', start) - start, "T");
  }
  return text;
}

TEST(NotifyServer, LiveStreams) {
  Sink sink;
  ASSERT_TRUE(sink.ok());
  // The webhook is set so that each finished run leaves a post, which the test counts to see that
  // a run was completed.
  Server s({"--storage-mode", "memory", "--webhook-url", sink.http("/hook")});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  // curl must not buffer, and its limit of 40 seconds leaves room for the target that holds its
  // answer for 16.
  const std::string stream =
      "curl -s -N --max-time 40 -H 'Accept: text/event-stream' "
      "-H 'Content-Type: application/json' ";
  // The exact bytes, with a heartbeat while the target holds its answer 16 seconds; the run
  // is counted and its result posted to the webhook.
  const std::string bytes = command_output(stream + "-d '{\"urls\":\"" + sink.url("/slow/16") +
                                           "\",\"body\":\"b\"}' " + s.url("/notify"));
  // Exactly one heartbeat is expected, so it must be sent within the 16 seconds but not a second
  // time. The comparison is of the whole body, which also fixes the order: comment, heartbeat, log
  // line, result.
  EXPECT_EQ(without_times(bytes),
            ": connected\n\n: heartbeat\n\nevent: log\ndata: {\"asctime\":\"T\",\"level\":\"INFO\","
            "\"message\":\"Sent json:// (JSON) notification.\",\"service\":\"json\"}\n\n"
            "event: result\ndata: {\"status\":\"SUCCESS\"}\n\n");
  // Lines at the asked level only, and NOMATCH for a run that selects nothing.
  const std::string debug =
      command_output(stream + "-H 'X-Bellcry-Log-Level: debug' -d '{\"urls\":\"" +
                     sink.url("/fail") + "\",\"body\":\"b\"}' " + s.url("/notify?stream=yes"));
  EXPECT_NE(debug.find("\"level\":\"DEBUG\""), std::string::npos) << debug;
  // The HTTP status of a stream is sent before the run ends, so a failed delivery can show only in
  // the final result event.
  EXPECT_TRUE(debug.ends_with("event: result\ndata: {\"status\":\"FAILURE\"}\n\n")) << debug;
  const std::string none = command_output(stream + "-d '{\"urls\":\"" + sink.url("/ok") +
                                          "\",\"body\":\"b\",\"tag\":\"x\"}' " + s.url("/notify"));
  // The URL carries no tag, so asking for "x" selects nothing: no log event, just the result.
  EXPECT_EQ(none, ": connected\n\nevent: result\ndata: {\"status\":\"NOMATCH\"}\n\n");

  // Twelve streams at once; the thirteenth waits for a free place; one that leaves early
  // still has its run counted and posted.
  const std::string script = s.dir.file("streams.py");
  // Twelve streams are held open on a slow target while a thirteenth is tried. After the held ones
  // are read to their end, a new stream must succeed. The last client uses a bare socket so that
  // it can leave as soon as it has seen ": connected", two seconds before its target answers.
  write_file(script, R"(
import http.client, json, socket, sys, time
port, target = int(sys.argv[1]), sys.argv[2]
def open_stream(path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request("POST", "/notify", json.dumps({"urls": target + path, "body": "b"}),
              {"Accept": "text/event-stream", "Content-Type": "application/json"})
    return c, c.getresponse()
held = [open_stream("/slow/3") for _ in range(12)]
print([r.status for c, r in held].count(200))
c, r = open_stream("/ok")
print(r.status, r.getheader("Retry-After"), r.read().decode())
for c, r in held: r.read()
c, r = open_stream("/ok")
print(r.status, r.read().decode().endswith('{"status":"SUCCESS"}\n\n'))
s = socket.create_connection(("127.0.0.1", port))
body = json.dumps({"urls": target + "/slow/2", "body": "left"}).encode()
s.sendall(b"POST /notify HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\nContent-Type: application/json\r\n"
          b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
s.settimeout(10)
seen = b""
while b": connected" not in seen:
    more = s.recv(4096)
    if not more: break
    seen += more
print(b": connected" in seen)
s.close()
)");
  // A stream's completion (count and webhook) follows the end of its body.
  auto wait_hooks = [&](std::size_t n) {
    // The wait lasts up to 150 times 100 milliseconds, 15 seconds plus the time of the calls. It
    // returns the last number seen, so running out of time shows as a wrong count rather than a
    // hang.
    std::size_t hooks = 0;
    for (int i = 0; i < 150 && (hooks = sink.at("/hook").size()) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return hooks;
  };
  // The three streams above are settled before the script begins, which needs all twelve places
  // for its own streams.
  EXPECT_EQ(wait_hooks(3), 3u);
  // The script gets the sink's address without a path and appends /slow/3, /ok or /slow/2 itself.
  // The expected lines are the twelve accepted streams, the refusal with its Retry-After of 15,
  // the later success and the early leaver.
  EXPECT_EQ(command_output(std::string(kPython) + " " + script + " " + std::to_string(s.port) +
                           " " + sink.url("")),
            "12\n503 15 The server is temporarily unable to start a new live notification stream\n"
            "200 True\nTrue\n");
  // The script's twelve runs, the one after them, and the one that left (it ends two
  // seconds later).
  EXPECT_EQ(wait_hooks(17), 17u);
  const auto left = sink.at("/slow/2");
  // The client was gone before the target answered, and the delivery was still made, once.
  EXPECT_EQ(left.size(), 1u);
  const std::string metrics = curl(s.url("/metrics")).body;
  // Of the 17 runs one failed and one matched nothing, which leaves 15 successes. All 17 count as
  // streaming answers; the 503 does not.
  EXPECT_NE(metrics.find("bellcry_notifications_total{status=\"success\"} 15.0"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("bellcry_django_http_responses_streaming_total 17.0"), std::string::npos);
}

// Streams whose clients reset the connection right after ": connected", each with a target
// that answers at once (its log line finds the client gone) and one that holds its answer: a
// stream's admission place and its request permit stay taken until its run is over, so no more
// runs send at once than the places (or the permits) allow, and the rest are refused; once the
// runs are over, a stream is admitted again.
TEST(NotifyServer, LeftStreamsKeepTheirPlaceUntilTheirRunEnds) {
  // Linger on with a time of 0 makes close send a reset instead of an orderly end. Each client
  // first waits for ": connected", so its run has been admitted, and a refusal is read up to the
  // end of its headers. Answers are counted by status and Retry-After. The last word tells whether
  // all clients were done within 8 seconds: the targets hold for 10, so no place can have been
  // freed by a finished run meanwhile.
  const std::string script_text = R"(
import http.client, json, socket, struct, sys, time
port, target, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = json.dumps({"urls": target, "body": "b"}).encode()
request = (b"POST /notify?stream=yes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
seen = {}
start = time.monotonic()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got or (got.startswith(b"HTTP/1.1 200") and b": connected" not in got):
        more = s.recv(4096)
        if not more: break
        got += more
    head = got.split(b"\r\n\r\n")[0].decode()
    status = head.split(" ")[1]
    retry = [l.split(": ")[1] for l in head.split("\r\n") if l.lower().startswith("retry-after:")]
    answer = status + " " + (retry[0] if retry else "-")
    seen[answer] = seen.get(answer, 0) + 1
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
print(" ".join(f"{k}x{v}" for k, v in sorted(seen.items())), time.monotonic() - start < 8)
)";
  // The accepted streams equal the runs: 12 of 30 in the first case, 128 of 140 in the second. The
  // Retry-After tells which limit refused the rest: 15 for the places, 1 for the permits. The
  // second case raises the stream queue to 300 so that the permits run out first.
  struct Case {
    std::vector<std::string> settings;
    int streams;
    std::string answers;  // status and Retry-After of each answer, counted
    std::size_t runs;
  } cases[] = {
      // The places: 4 + 8 by default; a refusal names the stream limit.
      {{}, 30, "200 -x12 503 15x18 True", 12},
      // The permits: 128 for one worker loop, fewer than the places.
      {{"--worker-count", "1", "--stream-queue-size", "300"}, 140, "200 -x128 503 1x12 True", 128},
  };
  for (const auto& c : cases) {
    // Sink and server are new for each case, so neither held places nor recorded requests carry
    // over.
    Sink sink;
    ASSERT_TRUE(sink.ok());
    std::vector<std::string> settings{"--storage-mode", "memory"};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    Server s(settings);
    ASSERT_TRUE(s.ok) << read_file(s.log);
    const std::string script = s.dir.file("leave.py");
    write_file(script, script_text);
    // The two targets go into one "urls" string, separated by a comma, so each run sends to both.
    // The quick one produces a log line after the client has left, the slow one keeps the run
    // alive.
    EXPECT_EQ(command_output(std::string(kPython) + " " + script + " " + std::to_string(s.port) +
                             " " + sink.url("/ok") + "," + sink.url("/slow/10") + " " +
                             std::to_string(c.streams)),
              c.answers + "\n");
    // The runs that started reach the target within a few seconds, and hold it for longer.
    for (int i = 0; i < 50 && sink.at("/slow/10").size() < c.runs; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above stops as soon as the expected number is there. This pause gives surplus runs
    // time to arrive, without which the exact count below could miss them.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(sink.at("/slow/10").size(), c.runs);
    // After the runs: a stream is admitted and runs to its end.
    std::string again;
    // The held runs take up to 10 seconds to end, and until then a new stream is refused. Each
    // refusal is followed by a short pause and another try, at most 150 of them.
    for (int i = 0; i < 150; ++i) {
      again = command_output(
          "curl -s -N --max-time 20 -H 'Accept: text/event-stream' "
          "-H 'Content-Type: application/json' -d '{\"urls\":\"" +
          sink.url("/ok") + "\",\"body\":\"b\"}' " + s.url("/notify"));
      // ": connected" at the start marks an admitted stream; a refusal has an error text instead.
      if (again.starts_with(": connected")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(again.ends_with("event: result\ndata: {\"status\":\"SUCCESS\"}\n\n")) << again;
  }
}

TEST(NotifyServer, ResultWebhookAndCounts) {
  Sink sink;
  ASSERT_TRUE(sink.ok());
  const std::string hook = sink.http("/hook");
  // The scheme is in capitals and the credentials are percent-encoded: us%40r is the user "us@r"
  // and p%3Ass the password "p:ss". The server has to accept the one and decode the other. The
  // lower-case scheme is cut from the sink's address before the new beginning is put on.
  Server s({"--storage-mode", "memory", "--webhook-url",
            "HTTP://us%40r:p%3Ass@" + hook.substr(std::string("http://").size())});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::string ok = sink.url("/ok"), fail = sink.url("/fail");
  // The payloads give one run of each outcome, in this order: success, partial, failure, nomatch.
  // The last asks for a tag its URL does not have. Over HTTP the last three look alike, 424.
  struct Run {
    std::string payload;
    int status;
  } runs[] = {
      {R"({"body":"b","urls":")" + ok + R"("})", 200},
      {R"({"body":"b","urls":[")" + ok + R"(",")" + fail + R"("]})", 424},
      {R"({"body":"b","urls":")" + fail + R"("})", 424},
      {R"({"body":"b","urls":")" + ok + R"(","tag":"x"})", 424},
  };
  for (const auto& run : runs)
    EXPECT_EQ(curl(json_post(run.payload) + s.url("/notify")).status, run.status);
  // Unlike with the streams there is no waiting: the four posts must be there once the answers
  // are. Their order is that of the runs, which the indexes below depend on.
  const auto posts = sink.at("/hook");
  ASSERT_EQ(posts.size(), 4u);
  const Json& first = posts[0];
  EXPECT_EQ(first["method"], "POST");
  // The password contains a colon of its own. Basic authentication splits at the first colon, so
  // this still reads as user "us@r" with password "p:ss".
  EXPECT_EQ(first["headers"]["authorization"], "Basic " + base64_encode("us@r:p:ss"));
  EXPECT_EQ(first["headers"]["user-agent"], "Tidewing/0.2.5");
  EXPECT_EQ(first["headers"]["content-type"], "application/json");
  const Json& result = first["json"];
  EXPECT_EQ(result["source"], "127.0.0.1");
  // 0 stands for a full success. The checks below expect 1 for the partial run and for the one
  // that matched nothing.
  EXPECT_EQ(result["status"], 0);
  ASSERT_EQ(result["output"].size(), 1u) << result;
  EXPECT_EQ(result["output"][0][0], "INFO");
  EXPECT_EQ(result["output"][0][2], "Sent json:// (JSON) notification.");
  EXPECT_EQ(posts[1]["json"]["status"], 1);
  EXPECT_EQ(posts[3]["json"]["status"], 1);
  // A run without deliveries posts an empty array, not null, so a receiver can loop over the
  // output without a special case.
  EXPECT_EQ(posts[3]["json"]["output"], Json::array());

  const std::string metrics = curl(s.url("/metrics")).body;
  // One run per outcome, so each counter must stand at exactly 1.
  for (const char* outcome : {"success", "partial", "failure", "nomatch"})
    EXPECT_NE(
        metrics.find(std::string("bellcry_notifications_total{status=\"") + outcome + "\"} 1.0"),
        std::string::npos)
        << outcome << "\n"
        << metrics;
  const std::string path = s.dir.file("metrics.txt");
  write_file(path, metrics);
  // The Prometheus client library reads the page as a scraper would. It drops the "_total" ending
  // from the family name, which is why the filter uses the shorter one. The full list also shows
  // that no other status is present.
  EXPECT_EQ(command_line(
                std::string(kPython) +
                " -c \"import sys\nfrom prometheus_client.parser import "
                "text_string_to_metric_families as f\n"
                "print(sorted((s.labels['status'], s.value) for m in f(open(sys.argv[1]).read()) "
                "if m.name == 'bellcry_notifications' for s in m.samples))\" " +
                path),
            "[('failure', 1.0), ('nomatch', 1.0), ('partial', 1.0), ('success', 1.0)]");
  // The tool is optional on a developer's machine but required under CI, where its absence fails
  // the test. Its output is merged with the exit code, so a mere warning breaks the comparison
  // too.
  if (have("promtool")) {
    EXPECT_EQ(command_output("promtool check metrics < " + path + " 2>&1; echo rc=$?"), "rc=0\n");
  } else if (under_ci()) {
    ADD_FAILURE() << "missing peer: promtool";
  }

  // Receivers that answer 204 or 500, a URL that is not http, and one nobody listens on.
  struct Hook {
    std::string url, warning;
  } hooks[] = {
      {sink.http("/status/204"), ""},
      {sink.http("/status/500"), "The webhook result URL returned HTTP 500"},
      {"ftp://127.0.0.1/results", "The webhook result URL is not using the HTTP protocol"},
      {"http://127.0.0.1:1/results", "A connection error occurred sending the webhook results: "},
  };
  for (const auto& h : hooks) {
    // The webhook URL is a start setting, so each receiver needs a server of its own.
    Server w({"-v", "--storage-mode", "memory", "--webhook-url", h.url});
    ASSERT_TRUE(w.ok) << read_file(w.log);
    // The notification itself went out, so the caller gets 200 whatever becomes of the webhook.
    EXPECT_EQ(curl(json_post(runs[0].payload) + w.url("/notify")).status, 200);
    const std::string log = read_file(w.log);
    if (h.warning.empty()) {
      EXPECT_EQ(log.find("webhook"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(h.warning), std::string::npos) << h.url << "\n" << log;
    }
  }
}

// A real alert manager with a webhook receiver at /notify/KEY: a firing alert arrives as a
// failure with the group's title, its resolution as a success.
TEST(NotifyServer, AlertManagerWebhook) {
  NEED_PEER("prometheus-alertmanager");
  NEED_PEER("amtool");
  Sink sink;
  ASSERT_TRUE(sink.ok());
  TempDir cfg;
  Server s({"--storage-mode", "memory", "--config-dir", cfg.path});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  // The target has no tag, so the alert manager's posts, which name none, select it.
  store_config(cfg.path, app::serve::StatefulMode::Hash, "KEY", sink.url("/alerts"));
  TempDir am;
  const std::uint16_t port = free_port();
  // Waits of one second keep the test short, while the repeat interval of an hour keeps a repeated
  // alert from adding to the count. Resolved alerts have to be asked for, or the second
  // notification would not come.
  write_file(am.file("am.yml"),
             "route:\n  receiver: tidewing\n  group_by: [alertname]\n"
             "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
             "receivers:\n  - name: tidewing\n    webhook_configs:\n"
             "      - url: http://127.0.0.1:" +
                 std::to_string(s.port) + "/notify/KEY\n        send_resolved: true\n");
  // The empty cluster address turns clustering off, so this instance opens no port for peers.
  Process manager(
      {"prometheus-alertmanager", "--config.file=" + am.file("am.yml"), "--storage.path=" + am.path,
       "--web.listen-address=127.0.0.1:" + std::to_string(port), "--cluster.listen-address="},
      am.file("am.log"));
  ASSERT_TRUE(manager.wait_port(port)) << read_file(am.file("am.log"));
  // Both calls use the same labels, and labels identify an alert: the second call therefore
  // changes the first alert instead of adding one.
  const std::string amtool = "amtool --alertmanager.url=http://127.0.0.1:" + std::to_string(port) +
                             " alert add alertname=DiskFull severity=critical";
  // The notifications that reached the sink, once `count` have.
  auto wait_for = [&](std::size_t count) {
    // Polls for up to 300 times 100 milliseconds, about 30 seconds, then returns what is there, so
    // a missing notification fails the size check of the caller.
    for (int i = 0; i < 300 && sink.at("/alerts").size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sink.at("/alerts");
  };
  EXPECT_EQ(command_output(amtool + " 2>&1; echo rc=$?"), "rc=0\n");
  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u) << read_file(s.log) << read_file(am.file("am.log"));
  EXPECT_EQ(got[0]["json"]["title"], "[FIRING:1] DiskFull (critical)");
  EXPECT_EQ(got[0]["json"]["type"], "failure");
  EXPECT_EQ(got[0]["json"]["message"], "[FIRING] DiskFull");
  // An end time in the past marks the alert as resolved.
  EXPECT_EQ(command_output(amtool + " --end=2020-01-01T00:00:00Z 2>&1; echo rc=$?"), "rc=0\n");
  got = wait_for(2);
  ASSERT_EQ(got.size(), 2u) << read_file(am.file("am.log"));
  // The sink was not cleared, so index 0 is still the firing notification and index 1 the
  // resolution. The resolved title has no count, unlike "[FIRING:1]".
  EXPECT_EQ(got[1]["json"]["title"], "[RESOLVED] DiskFull (critical)");
  EXPECT_EQ(got[1]["json"]["type"], "success");
}

// A real EventSource client (Debian's node-eventsource) reads the events of a stream. It only
// makes GET requests, so a loopback relay turns its request into the POST of the notify route
// and passes the stream's bytes on unchanged.
TEST(NotifyServer, EventSourceClient) {
  NEED_PEER("node");
  // The package is looked up where Debian installs it, the same directory that NODE_PATH names for
  // the client below. Its absence skips the test locally and fails it under CI.
  if (!std::filesystem::exists("/usr/share/nodejs/eventsource")) {
    if (under_ci()) FAIL() << "missing peer: node-eventsource";
    GTEST_SKIP() << "missing peer: node-eventsource";
  }
  Sink sink;
  ASSERT_TRUE(sink.ok());
  Server s({"--storage-mode", "memory"});
  ASSERT_TRUE(s.ok) << read_file(s.log);
  const std::uint16_t relay_port = free_port();
  // The relay is given the server's port, its own port and the target. The client can send no
  // body, so the relay has to supply the target URL.
  Process relay({kPython, source_dir() + "/tests/serve/notify_relay.py", std::to_string(s.port),
                 std::to_string(relay_port), sink.url("/ok")});
  // Without this wait the client could connect too early, and its first error ends it.
  ASSERT_TRUE(relay.wait_port(relay_port));
  // An EventSource connects again when a stream ends, so the client closes it at the result event
  // and exits. An error exits with 1 and 20 seconds without a result with 2; both print a word
  // that cannot match the expected output.
  write_file(s.dir.file("client.js"), R"(
const EventSource = require("eventsource");
const source = new EventSource(process.argv[2]);
const seen = [];
source.addEventListener("log", (e) => {
  const line = JSON.parse(e.data);
  seen.push(`log ${line.level} ${line.message} ${line.service}`);
});
source.addEventListener("result", (e) => {
  seen.push(`result ${JSON.parse(e.data).status}`);
  source.close();
  console.log(seen.join("\n"));
  process.exit(0);
});
source.onerror = (e) => { console.log("error", e && e.status); process.exit(1); };
setTimeout(() => { console.log("timeout"); process.exit(2); }, 20000);
)");
  // The client parses each event's data as JSON and prints its fields, so the comparison covers
  // what a real client sees: the log event first, then the result.
  EXPECT_EQ(command_output("NODE_PATH=/usr/share/nodejs node " + s.dir.file("client.js") +
                           " http://127.0.0.1:" + std::to_string(relay_port) + "/stream"),
            "log INFO Sent json:// (JSON) notification. json\nresult SUCCESS\n");
}
}  // namespace notify_server_test
}  // namespace tidewing::test
