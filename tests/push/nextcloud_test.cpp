// Nextcloud: target classification, group lookups with the member cache, the v1 and v2 paths,
// and two runs of the program against a local OCS server sharing one storage path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "base/digest.hpp"
#include "support/paths.hpp"
#include "tools.hpp"

namespace nextcloud_test {

namespace tw = tidewing;
using nlohmann::json;

namespace {

json members(std::vector<std::string> names) { return {{"ocs", {{"data", {{"users", names}}}}}}; }

TEST(Nextcloud, GroupsUsersAndPaths) {
  const auto sent =
      push_test::send("ncloud://admin:pw@127.0.0.1/%23staff/@bob/alice",
                      tw::test::text_notification("b", ""), [](tw::test::RecordingPlatform& p) {
                        p.respond_json(200, members({"carol", "bob", "dave"}));
                      });
  ASSERT_EQ(sent.requests.size(), 5u);
  EXPECT_EQ(sent.requests[0].url(), "http://127.0.0.1/ocs/v1.php/cloud/groups/staff?format=json");
  EXPECT_EQ(sent.requests[0].method(), tw::HttpMethod::Get);
  EXPECT_EQ(sent.requests[0].header("OCS-APIREQUEST"), "true");
  EXPECT_EQ(sent.requests[0].header("Authorization"), "Basic " + tw::base64_encode("admin:pw"));
  const std::vector<std::string> urls = {
      // Users in byte order of the target texts ("@bob" sorts before "alice"), then members.
      "http://127.0.0.1/ocs/v2.php/apps/notifications/api/v2/admin_notifications/bob",
      "http://127.0.0.1/ocs/v2.php/apps/notifications/api/v2/admin_notifications/alice",
      "http://127.0.0.1/ocs/v2.php/apps/notifications/api/v2/admin_notifications/carol",
      "http://127.0.0.1/ocs/v2.php/apps/notifications/api/v2/admin_notifications/dave"};
  for (std::size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(sent.requests[i + 1].url(), urls[i]);
  EXPECT_EQ(sent.requests[1].form(),
            (std::vector<std::pair<std::string, std::string>>{
                {"shortMessage", "Tidewing Notifications"}, {"longMessage", "b"}}));
  EXPECT_EQ(sent.labels(), (std::vector<std::string>{"bob", "alice", "carol", "dave"}));

  // "all" in every spelling means one lookup of every user; "#everyone" is a group of that name.
  for (const std::string target : {"all", "everyone", "*", "%23all", "%23*"}) {
    const auto all = push_test::send(
        "ncloud://127.0.0.1/" + target, tw::test::text_notification("b"),
        [](tw::test::RecordingPlatform& p) { p.respond_json(200, members({"x"})); });
    ASSERT_FALSE(all.requests.empty()) << target;
    EXPECT_EQ(all.requests[0].url(), "http://127.0.0.1/ocs/v1.php/cloud/users?format=json")
        << target;
  }
  const auto everyone =
      push_test::send("ncloud://127.0.0.1/%23everyone", tw::test::text_notification("b"),
                      [](tw::test::RecordingPlatform& p) { p.respond_json(200, members({"x"})); });
  EXPECT_EQ(everyone.requests[0].url(),
            "http://127.0.0.1/ocs/v1.php/cloud/groups/everyone?format=json");

  const auto v20 = push_test::send_text("nclouds://127.0.0.1:8443/bob?version=20&url_prefix=/nc/");
  ASSERT_EQ(v20.requests.size(), 1u);
  EXPECT_EQ(
      v20.requests[0].url(),
      "https://127.0.0.1:8443/nc/ocs/v2.php/apps/admin_notifications/api/v1/notifications/bob");
  EXPECT_EQ(push_test::url_error("ncloud://127.0.0.1/bob?version=0"),
            "Nextcloud: an invalid Nextcloud version was specified");
  EXPECT_EQ(push_test::url_error("ncloud://127.0.0.1/bob?version=x"),
            "Nextcloud: an invalid Nextcloud version was specified");

  tw::test::NotifyHarness h;
  h.add("ncloud://127.0.0.1/john.doe/a@b");
  const auto none = h.run_text("b");
  const auto warned = h.warnings_logged();
  EXPECT_EQ(std::count(warned.begin(), warned.end(), "Nextcloud: ignored an invalid user/group"),
            2);
  ASSERT_FALSE(none[0].last_outcomes.empty());
  EXPECT_EQ(none[0].last_outcomes[0].error->display(),
            "service error: there were no Nextcloud targets to notify");

  const auto bad =
      push_test::send("ncloud://127.0.0.1/%23g", tw::test::text_notification("b"),
                      [](tw::test::RecordingPlatform& p) { p.respond_json(200, json::object()); });
  EXPECT_EQ(bad.errors(),
            std::vector<std::string>{"group lookup: service error: unexpected Nextcloud response"});
  const auto odd = push_test::send("ncloud://127.0.0.1/%23g/bob", tw::test::text_notification("b"),
                                   [](tw::test::RecordingPlatform& p) {
                                     p.respond_json(200, {{"ocs", {{"data", {{"users", 5}}}}}});
                                   });
  EXPECT_EQ(odd.requests.size(), 2u);
}

TEST(NextcloudWire, SecondRunUsesTheCachedMembers) {
  push_test::RecordingServer server(
      false, {},
      {{"/ocs/v1.php/cloud/groups/staff", members({"carol", "dave"}).dump()},
       {"/ocs/v1.php/cloud/users", members({}).dump()}});
  if (!server.running()) {
    if (tw::test::under_ci()) FAIL() << "no local server";
    GTEST_SKIP() << "no local server";
  }
  push_test::ScratchDir dir;
  const auto q = push_test::shell_quote;
  const std::string url =
      "ncloud://admin:pw@127.0.0.1:" + std::to_string(server.port()) + "/%23staff/alice/all";
  const std::string run =
      q(tw::test::tidewing_bin()) + " -S " + q(dir.file("storage")) + " -b hello " + q(url);
  EXPECT_EQ(push_test::shell(run).code, 0);
  json got = server.received();
  ASSERT_EQ(got.size(), 5u);  // staff, all, then alice, carol, dave
  EXPECT_EQ(got[0]["path"], "/ocs/v1.php/cloud/groups/staff?format=json");
  EXPECT_EQ(got[1]["path"], "/ocs/v1.php/cloud/users?format=json");
  std::optional<std::string> cache;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("storage")))
    if (e.path().filename() == "cache.json") cache = e.path().string();
  ASSERT_TRUE(cache);
  const auto entry =
      push_test::shell(std::string(tw::test::kPython) +
                       " -c 'import json,sys,time; c=json.load(open(sys.argv[1]));"
                       "print(json.dumps([c[\"staff\"][\"v\"], "
                       "round((c[\"staff\"][\"x\"]-time.time())/3600), \"all\" in c]))' " +
                       q(*cache));
  ASSERT_EQ(entry.code, 0);
  EXPECT_EQ(json::parse(entry.out), (json{{"carol", "dave"}, 24, false}));
  EXPECT_EQ(push_test::shell(run).code, 0);
  got = server.received();
  // The second run looks up only "all" (an empty answer is never stored).
  std::vector<std::string> paths;
  for (std::size_t i = 5; i < got.size(); ++i) paths.push_back(got[i]["path"]);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "/ocs/v1.php/cloud/users?format=json");
  EXPECT_EQ(paths[1], "/ocs/v2.php/apps/notifications/api/v2/admin_notifications/alice");
}

}  // namespace

}  // namespace nextcloud_test
