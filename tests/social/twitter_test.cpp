// Twitter on the recording platform: URL forms, uploads and media groups, tweets and direct
// messages, account lookups and their caches, the rate-limit wait, and two deliveries through
// one service object at once. Every request must carry a signature that oauthlib accepts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/task.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/notifier.hpp"
#include "core/prepared.hpp"
#include "services/social/twitter.hpp"
#include "support/hand_loop.hpp"
#include "support/notify_harness.hpp"
#include "tools.hpp"

namespace twitter_test {

namespace tw = tidewing;
namespace ts = tidewing::services;
namespace tt = tidewing::test;
using nlohmann::json;

namespace {

using social_test::errors_of;

// Consumer key, consumer secret, access key and access secret, in URL order. signed_of() repeats
// the two secrets, so a change here must be made there as well.
constexpr const char* kKeys = "ck/cs/ak/as";

std::string query_of(const std::string& url) {
  const auto q = url.find('?');
  return q == std::string::npos ? std::string() : url.substr(q + 1);
}

// Answers as the Twitter API does for an account whose users are named by the lookups: every
// name "x" has the id "id-x", the own account is "me" (id 7), uploads get m1, m2, ...
tt::RecordingPlatform::Responder twitter_api() {
  // The counter sits behind a shared pointer so that copies of the responder go on with the same
  // numbering, and so that a lambda that is not mutable can raise it.
  auto uploads = std::make_shared<int>(0);
  return [uploads](const tw::OutgoingRequest& r) -> tw::Result<tw::HttpResponse> {
    const std::string path = social_test::path_of(r.url);
    // Uploads are recognized by their base URL before any path is looked at. The remaining checks
    // compare paths only.
    if (r.url.starts_with(ts::kTwitterUploadBase))
      return tt::http_response(200,
                               json{{"data", {{"id", "m" + std::to_string(++*uploads)}}}}.dump());
    if (path == "/2/users/me")
      return tt::http_response(200, R"({"data":{"username":"me","id":"7"}})");
    if (path.starts_with("/2/users/by?usernames=")) {
      json data = json::array();
      // Skips the 10 characters of "usernames=".
      std::string names = query_of(r.url).substr(10);
      for (std::size_t start = 0; start <= names.size();) {
        const auto comma = names.find(',', start);
        // For the last name comma is npos, and the huge count makes substr take the rest of the
        // text. The loop then ends at the break below.
        const std::string name = names.substr(start, comma - start);
        data.push_back({{"username", name}, {"id", "id-" + name}});
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return tt::http_response(200, json{{"data", data}}.dump());
    }
    // Whatever is not an upload or a lookup, such as a tweet or a direct message, is reported as
    // created.
    return tt::http_response(201, R"({"data":{"id":"1"}})");
  };
}

// The secrets are not in the recorded request, so they are filled in here. The result is useful
// only for requests signed with the secrets in kKeys.
std::vector<social_test::Signed> signed_of(const std::vector<tt::RecordedRequest>& requests) {
  std::vector<social_test::Signed> out;
  for (const auto& r : requests)
    out.push_back({std::string(tw::method_text(r.method())), r.url(),
                   r.header("Authorization").value_or(""), "cs", "as"});
  return out;
}

// Every request carries exactly one OAuth header that oauthlib accepts.
void expect_signed(const std::vector<tt::RecordedRequest>& requests) {
  for (const auto& r : requests) {
    std::size_t count = 0;
    // Header names are compared with the library's own function, so a second Authorization header
    // in other letter case would be counted too.
    for (const auto& [name, value] : r.request.headers)
      count += tw::header_name_equals(name, "Authorization");
    EXPECT_EQ(count, 1u) << r.url();
  }
  const auto checked = social_test::oauthlib_check(signed_of(requests));
  // Stops before the loop indexes into the answer if the script gave no usable result.
  ASSERT_EQ(checked.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_TRUE(checked[i]["ok"].get<bool>()) << requests[i].url();
}

// Files are numbered from 1: the first is named f1 and holds DATA1. Tests use these names and
// contents to tell which file ended up where.
tw::Notification with_files(std::string body, const std::vector<std::string>& mimes) {
  tw::Notification n = tt::text_notification(std::move(body));
  for (std::size_t i = 0; i < mimes.size(); ++i)
    n.attachments.push_back(tw::attachment_from_parts("f" + std::to_string(i + 1), mimes[i],
                                                      "DATA" + std::to_string(i + 1)));
  return n;
}

// A notifier with one target on the recording platform. Replies queued with respond() are used
// first, and twitter_api() answers the requests after them, so a test needs to spell out only the
// unusual replies.
struct Harness : tt::NotifyHarness {
  explicit Harness(std::string_view url) {
    platform->set_fallback(twitter_api());
    add(url);
  }
  // Returns copies of the matching requests in the order they were sent. The prefix is compared
  // with path and query together, so "/2/users/by" also matches a lookup with its names.
  std::vector<tt::RecordedRequest> to(std::string_view path_prefix) const {
    std::vector<tt::RecordedRequest> out;
    for (const auto& r : platform->requests)
      if (social_test::path_of(r.url()).starts_with(path_prefix)) out.push_back(r);
    return out;
  }
  // Gives access to the service's caches and rate state. The reference cast throws if the target
  // is not a Twitter service, and at(0) throws if no target was added.
  ts::Twitter& twitter() {
    return *dynamic_cast<ts::TwitterService&>(*notifier.targets.at(0).service).twitter;
  }
};

// Builds the service straight from a URL without a notifier. Null stands for a URL that does not
// parse as well as for one the constructor refuses.
std::unique_ptr<tw::NotifyService> service_of(const std::string& url) {
  auto parsed = tw::parse_url(url);
  if (!parsed) return nullptr;
  auto built = ts::twitter_details.constructor(*parsed);
  return built ? std::move(*built) : nullptr;
}

TEST(Twitter, UrlFormsModesAndKeys) {
  struct Case {
    std::string url;
    std::string expect;  // a piece of the debug text, or the configuration error
  };
  // The mode parameter overrides the scheme and may be shortened in either case, as "t" and "TWE"
  // show, but "tweets" is longer than the word and is refused. Users come from the user part, the
  // path and "to", and end up sorted without duplicates. Some([]) means that no user was named,
  // None that names were given and none was valid.
  const Case cases[] = {
      {std::string("tweet://") + kKeys, "mode: Tweet"},
      {std::string("twitter://") + kKeys, "mode: Dm"},
      {std::string("x://") + kKeys, "mode: Dm"},
      {std::string("twitter://") + kKeys + "?mode=t", "mode: Tweet"},
      {std::string("twitter://") + kKeys + "?mode=TWE", "mode: Tweet"},
      {std::string("tweet://") + kKeys + "?mode=d", "mode: Dm"},
      {std::string("twitter://") + kKeys + "?mode=tweets",
       "Twitter: the Twitter message mode specified is invalid"},
      {"twitter://%20/cs/ak/as", "Twitter: an invalid Twitter Consumer Key was specified"},
      {"twitter://ck/%20%09/ak/as", "Twitter: an invalid Twitter Consumer Secret was specified"},
      {"twitter://ck/cs", "Twitter: an invalid Twitter Access Key was specified"},
      {"twitter://ck/cs/ak", "Twitter: an invalid Twitter Access Secret was specified"},
      {"twitter://%20ck%20/cs/ak/as?batch=no&cache=off",
       "batch: false, ratelimit: (1, 0), cache: false"},
      {std::string("twitter://alice@") + kKeys + "/@bob/bad-name!?to=dave,carol;dave",
       "targets: Some([\"alice\", \"bob\", \"carol\", \"dave\"])"},
      {std::string("twitter://") + kKeys + "/bad-name!", "targets: None"},
      {std::string("twitter://") + kKeys, "targets: Some([])"},
  };
  for (const auto& c : cases) {
    // A new harness per row makes targets.at(0) the service of this very URL.
    tt::NotifyHarness h;
    const auto added = tw::add_target_url(h.notifier, c.url);
    if (!added) {
      // A refused URL must give the whole error text, while an accepted one is only searched for a
      // piece of its debug text.
      EXPECT_EQ(added.error().display(), c.expect) << c.url;
      continue;
    }
    const std::string debug = h.notifier.targets.at(0).service->debug();
    EXPECT_NE(debug.find(c.expect), std::string::npos) << c.url << "\n" << debug;
    EXPECT_EQ(debug.find("\"ck\""), std::string::npos) << debug;  // keys print as "***"
  }

  tw::Asset asset;
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env()};
  // Asks the service for its body limit in the mode that the URL selects: 280 for tweets and 10000
  // for direct messages.
  const auto limit = [&](const std::string& url) {
    return service_of(url)
        ->limits_override("", "", tw::BodyFormat::Text, context)
        .value()
        .body_maxlen;
  };
  EXPECT_EQ(limit(std::string("tweet://") + kKeys), 280u);
  EXPECT_EQ(limit(std::string("twitter://") + kKeys), 10000u);
}

// Adding the URL succeeds even though its only user is invalid. The failure comes at delivery,
// before any request, so that the message is not sent to the own account instead.
TEST(Twitter, DroppedTargetsWarnAndNoneValidFailsThePlan) {
  Harness h(std::string("twitter://") + kKeys + "/bad-name!");
  const auto results = h.run_text("hi");
  EXPECT_TRUE(h.platform->requests.empty());
  EXPECT_EQ(errors_of(results), "invalid message: no valid Twitter targets to notify");
  EXPECT_EQ(h.warnings_logged().at(0), "Twitter: dropped invalid user");
}

TEST(Twitter, TweetsGroupTheirMedia) {
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    std::vector<std::string> mimes;
    std::vector<json> tweets;
  };
  // Builds the expected JSON of a tweet with images. A tweet without images has no "media" key at
  // all, so those rows write out their object.
  const auto tweet = [](std::string text, std::vector<std::string> ids) {
    return json{{"text", text}, {"media", {{"media_ids", ids}}}};
  };
  const std::string png = "image/png";
  // A tweet takes up to four images, and a GIF goes alone, splitting the images around it. Five
  // PNGs give 4 + 1, hence two tweets; PNG, GIF and JPEG give three. The body goes with the first
  // tweet and later ones carry their number, as in "02/02". With an empty body the first one is
  // numbered as well.
  const Case cases[] = {
      {"five PNGs in batches",
       "",
       "B",
       {png, png, png, png, "IMAGE/PNG"},
       {tweet("B", {"m1", "m2", "m3", "m4"}), tweet("02/02", {"m5"})}},
      {"GIF between PNG and JPEG",
       "",
       "B",
       {png, "image/gif", "image/jpeg"},
       {tweet("B", {"m1"}), tweet("02/03", {"m2"}), tweet("03/03", {"m3"})}},
      {"empty body, one image", "", "", {png}, {tweet("01/01", {"m1"})}},
      {"batch off",
       "?batch=no",
       "B",
       {png, "image/jpg"},
       {tweet("B", {"m1"}), tweet("02/02", {"m2"})}},
      {"non-image not uploaded", "", "B", {"application/pdf"}, {json{{"text", "B"}}}},
      {"no attachment", "", "B", {}, {json{{"text", "B"}}}},
  };
  for (const auto& c : cases) {
    Harness h(std::string("tweet://") + kKeys + c.query);
    const auto results = h.run(with_files(c.body, c.mimes));
    EXPECT_TRUE(results.at(0).delivered()) << c.name << ": " << errors_of(results);
    std::size_t images = 0;
    // Counts the images among the files, in both spellings the table uses, because just those
    // should be uploaded.
    for (const auto& m : c.mimes) images += m.starts_with("image/") || m.starts_with("IMAGE/");
    EXPECT_EQ(h.to("/2/media/upload").size(), images) << c.name;
    std::vector<json> sent;
    for (const auto& r : h.to("/2/tweets")) {
      EXPECT_EQ(r.url(), std::string(ts::kTwitterApiBase) + "/2/tweets");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      sent.push_back(r.json());
    }
    // Comparing the whole list checks the number and order of the tweets along with their content.
    EXPECT_EQ(sent, c.tweets) << c.name;
    expect_signed(h.platform->requests);
  }
}

TEST(Twitter, UploadRequestAndItsFailures) {
  Harness h(std::string("tweet://") + kKeys);
  h.run(with_files("B", {"image/png"}));
  // This refers into the platform's request list, so the harness must not run again while it is in
  // use.
  const auto& up = h.platform->requests.at(0);
  EXPECT_EQ(up.url(), std::string(ts::kTwitterUploadBase) + "/2/media/upload");
  EXPECT_EQ(up.method(), tw::HttpMethod::Post);
  EXPECT_EQ(up.header("User-Agent"), h.notifier.asset.app_id);
  const std::string type = up.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // What follows the prefix is the boundary, 16 characters long.
  EXPECT_EQ(type.size() - std::string("multipart/form-data; boundary=").size(), 16u);
  // The file part carries its name but no content type of its own, and the category is a plain
  // field before it.
  EXPECT_EQ(social_test::email_parts(up), (json{{"media_category", nullptr, nullptr, "tweet_image"},
                                                {"media", "f1", nullptr, "DATA1"}}));

  Harness dm(std::string("twitter://") + kKeys);
  dm.run(with_files("B", {"image/png"}));
  // Index 0 is the first part and index 3 its text, so this reads the category, which differs
  // between tweets and direct messages.
  EXPECT_EQ(social_test::email_parts(dm.platform->requests.at(0))[0][3], "dm_image");

  // A failed upload posts nothing; an upload without a media id only drops that image.
  Harness failing(std::string("tweet://") + kKeys);
  failing.platform->respond(500, "upload broke");
  const auto failed = failing.run(with_files("B", {"image/png", "image/png"}));
  // A single request means that the first failure also kept the second image from being uploaded.
  EXPECT_EQ(failing.platform->requests.size(), 1u);
  EXPECT_EQ(errors_of(failed), "HTTP 500: upload broke");

  Harness missing(std::string("tweet://") + kKeys);
  missing.platform->respond(200, R"({"data":{"id":""}})");
  EXPECT_TRUE(missing.run(with_files("B", {"image/png", "image/png"})).at(0).delivered());
  ASSERT_EQ(missing.to("/2/tweets").size(), 1u);
  // The queued reply did not pass through the counter in twitter_api(), so the second image is the
  // first one counted there and gets m1.
  EXPECT_EQ(missing.to("/2/tweets")[0].json(),
            (json{{"text", "B"}, {"media", {{"media_ids", {"m1"}}}}}));
}

// A direct message carries one image, so two images for two users make four messages. The first
// image goes to both users before the second is sent to either, and each user gets the body once.
TEST(Twitter, DirectMessagesGoPerImageThenPerRecipient) {
  Harness h(std::string("twitter://") + kKeys + "/bob/alice");
  const auto results = h.run(with_files("B", {"image/png", "image/jpeg"}));
  EXPECT_TRUE(results.at(0).delivered()) << errors_of(results);
  // Both names are resolved with a single request, sorted, although the URL names bob first.
  ASSERT_EQ(h.to("/2/users/by").size(), 1u);
  EXPECT_EQ(h.to("/2/users/by")[0].url(),
            std::string(ts::kTwitterApiBase) + "/2/users/by?usernames=alice,bob");
  std::vector<std::pair<std::string, json>> sent;
  for (const auto& r : h.to("/2/dm_conversations/"))
    sent.emplace_back(social_test::path_of(r.url()), r.json());
  const auto message = [](std::string text, std::string id) {
    return json{{"text", text}, {"attachments", {{{"media_id", id}}}}};
  };
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, json>>{
                      {"/2/dm_conversations/with/id-alice/messages", message("B", "m1")},
                      {"/2/dm_conversations/with/id-bob/messages", message("B", "m1")},
                      {"/2/dm_conversations/with/id-alice/messages", message("02/02", "m2")},
                      {"/2/dm_conversations/with/id-bob/messages", message("02/02", "m2")},
                  }));
  // Outcomes without a label are passed over. The labels must follow the same order as the
  // messages above.
  std::vector<std::string> labels;
  for (const auto& o : results[0].last_outcomes)
    if (o.label) labels.push_back(*o.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"@alice", "@bob", "@alice", "@bob"}));
  expect_signed(h.platform->requests);
}

TEST(Twitter, LookupsGoInChunksOfAHundred) {
  std::string names, first;
  for (int i = 0; i < 150; ++i) {
    // Padding to three digits makes alphabetical order equal numerical order, so the sorted users
    // split exactly after u099.
    const std::string name = fmt::format("u{:03}", i);
    names += (i ? "," : "") + name;
    if (i < 100) first += (i ? "," : "") + name;
  }
  Harness h(std::string("twitter://") + kKeys + "?to=" + names);
  EXPECT_TRUE(h.run_text("hi").at(0).delivered());
  const auto lookups = h.to("/2/users/by");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(query_of(lookups[0].url()), "usernames=" + first);
  // The second chunk starts one character past the first, skipping the comma between them.
  EXPECT_EQ(query_of(lookups[1].url()), "usernames=" + names.substr(first.size() + 1));
  EXPECT_EQ(h.to("/2/dm_conversations/").size(), 150u);
  // The answers of both lookups must end up in the cache, not just those of the last one.
  EXPECT_EQ(h.twitter().users().size(), 150u);
  expect_signed(lookups);
}

TEST(Twitter, CachesAcrossDeliveriesOfOneServiceObject) {
  struct Case {
    std::string targets, query;
    std::string lookup;
    std::size_t lookups;
  };
  // With the cache on, two deliveries share one lookup; with it off each makes its own. The same
  // holds for the own account and for named users.
  const Case cases[] = {
      {"", "", "/2/users/me", 1},
      {"", "?cache=no", "/2/users/me", 2},
      {"/alice/bob", "", "/2/users/by", 1},
      {"/alice/bob", "?cache=no", "/2/users/by", 2},
  };
  for (const auto& c : cases) {
    Harness h(std::string("twitter://") + kKeys + c.targets + c.query);
    EXPECT_TRUE(h.run_text("one").at(0).delivered());
    EXPECT_TRUE(h.run_text("two").at(0).delivered());
    EXPECT_EQ(h.to(c.lookup).size(), c.lookups) << c.targets << c.query;
    // Without targets the own account is the single recipient, so two deliveries send 2 messages.
    // With alice and bob they send 2 x 2 = 4.
    EXPECT_EQ(h.to("/2/dm_conversations/").size(), c.targets.empty() ? 2u : 4u);
  }
  Harness me(std::string("twitter://") + kKeys);
  me.run_text("hi");
  // With no user named, the message goes to the id that the own-account lookup returned, here 7.
  EXPECT_EQ(me.to("/2/dm_conversations/").at(0).url(),
            std::string(ts::kTwitterApiBase) + "/2/dm_conversations/with/7/messages");
  EXPECT_EQ(me.twitter().whoami(), (ts::TwitterUser{"me", "7"}));
}

TEST(Twitter, NoRecipientResolvedFails) {
  // The three replies are an empty user list, text that is not JSON and a user without an id. None
  // yields a recipient, and the sender sees the same error each time.
  for (const std::string reply :
       {R"({"data":[]})", "not json", R"({"data":[{"username":"alice","id":""}]})"}) {
    Harness h(std::string("twitter://") + kKeys + "/alice");
    h.platform->respond(200, reply);
    const auto results = h.run_text("hi");
    EXPECT_EQ(errors_of(results),
              "service error: failed to acquire user(s) to Direct Message via Twitter")
        << reply;
    // The one request is the lookup, so nothing was sent to an unresolved user.
    EXPECT_EQ(h.platform->requests.size(), 1u);
  }
  // The own-account lookup ends the same way on an HTTP error: the 401 does not appear in the
  // error text.
  Harness h(std::string("twitter://") + kKeys);
  h.platform->respond(401, "nope");
  EXPECT_EQ(errors_of(h.run_text("hi")),
            "service error: failed to acquire user(s) to Direct Message via Twitter");
}

TEST(Twitter, ExhaustedWindowWaitsThenSignsAnew) {
  // Here the reset is an absolute Unix time, so the offset is added to the fake clock's start.
  const auto reset_in = [](std::int64_t seconds) {
    return tw::HeaderList{
        {"x-rate-limit-remaining", "0"},
        {"x-rate-limit-reset", std::to_string(tt::FakeEnv::kStartSeconds + seconds)}};
  };
  {
    Harness h(std::string("tweet://") + kKeys);
    // This answers the upload, so it is the tweet after it that has to wait.
    h.platform->respond(200, R"({"data":{"id":"m1"}})", reset_in(10));
    EXPECT_TRUE(h.run(with_files("B", {"image/png"})).at(0).delivered());
    ASSERT_EQ(h.platform->sleeps.size(), 1u);
    // 10 s up to the reset plus half a second of grace.
    EXPECT_NEAR(std::chrono::duration<double>(h.platform->sleeps[0]).count(), 10.5, 0.01);
    ASSERT_EQ(h.platform->requests.size(), 2u);
    // The tweet is signed after the wait, with the clock as it is then.
    const auto items = social_test::oauth_items(*h.platform->requests[1].header("Authorization"));
    // The clock then stands at 10.5 s after the start, and the timestamp is cut to whole seconds.
    // A header made before the wait would show the start itself.
    EXPECT_EQ(items.at("oauth_timestamp"), std::to_string(tt::FakeEnv::kStartSeconds + 10));
    expect_signed(h.platform->requests);
  }
  {
    // A reset without a remaining count stores nothing; an error reply stores nothing either.
    Harness h(std::string("tweet://") + kKeys);
    // The first two replies answer the uploads and the third the tweet. The first has no count, so
    // its reset is dropped.
    h.platform->respond(200, R"({"data":{"id":"m1"}})", {{"x-rate-limit-reset", "9999999999"}});
    h.platform->respond(200, R"({"data":{"id":"m2"}})", {{"x-rate-limit-remaining", " +3 "}});
    h.platform->respond(500, "", reset_in(10));
    h.run(with_files("B", {"image/png", "image/png"}));
    EXPECT_TRUE(h.platform->sleeps.empty());
    // The count comes from the second upload, whose " +3 " is read despite the spaces and the plus
    // sign. Had the 500 reply been stored, it would be 0.
    EXPECT_EQ(h.twitter().rate().remaining, 3);
    EXPECT_EQ(h.twitter().rate().reset, 0);
  }
  {
    // A reset too far ahead for any wait fails at once as a 429 the engine does not retry.
    Harness h(std::string("tweet://") + kKeys + "?retry=2");
    // This number still fits a signed 64-bit integer, so it is read and stored. The failure comes
    // when the time left is to become a Duration, which counts nanoseconds.
    h.platform->respond(
        200, R"({"data":{"id":"m1"}})",
        {{"x-rate-limit-remaining", "0"}, {"x-rate-limit-reset", "9000000000000000000"}});
    const auto results = h.run(with_files("B", {"image/png"}));
    EXPECT_EQ(h.platform->requests.size(), 1u);
    EXPECT_TRUE(h.platform->sleeps.empty());
    // One attempt despite retry=2. The upload was the only request, so the tweet was not sent.
    ASSERT_EQ(results.at(0).attempts.size(), 1u);
    EXPECT_TRUE(errors_of(results).starts_with("HTTP 429")) << errors_of(results);
  }
}

// Each request waits one turn of a hand-driven loop, so two deliveries on one thread interleave.
class ParkingPlatform : public tt::RecordingPlatform {
 public:
  explicit ParkingPlatform(tt::Loop& loop) : loop_(loop) {}
  // A reference parameter is not copied into the coroutine, so the request must stay alive until
  // the returned task has finished, over the parked turn as well.
  tw::Task<tw::Result<tw::HttpResponse>> send_http_request(
      const tw::OutgoingRequest& request) override {
    tt::Yield park{loop_};
    // The request is recorded after this point, so the other delivery can get its turn before this
    // one appears in the list.
    co_await park;
    co_return co_await RecordingPlatform::send_http_request(request);
  }

 private:
  tt::Loop& loop_;
};

TEST(Twitter, TwoDeliveriesThroughOneServiceObjectAtOnce) {
  // Declared before the platform, which keeps a reference to it.
  tt::Loop loop;
  auto platform = std::make_shared<ParkingPlatform>(loop);
  platform->set_fallback(twitter_api());
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  std::vector<std::string> names;
  std::string path;
  // 120 names exceed one lookup chunk of 100, so each delivery can park between its lookups with
  // the cache half filled. The comma joins both steps into one loop body.
  for (int i = 0; i < 120; ++i)
    names.push_back(fmt::format("n{:03}", i)), path += "/" + names.back();
  ASSERT_TRUE(tw::add_target_url(notifier, std::string("twitter://") + kKeys + path));
  // Both deliveries share this one notification, so it has to outlive them.
  const tw::Notification note = with_files("B", {"image/png"});
  // The lambda is a coroutine that uses its captures after suspending, and they live in the lambda
  // object. It therefore has to be a named variable that outlives the run, not a temporary.
  auto both = [&]() -> tw::Task<std::vector<std::vector<tw::TargetResult>>> {
    std::vector<tw::Task<std::vector<tw::TargetResult>>> runs;
    runs.push_back(tw::run_notify_async(notifier, note));
    runs.push_back(tw::run_notify_async(notifier, note));
    co_return co_await tw::when_all(std::move(runs));
  };
  // Whenever the tasks are parked, the callback turns the loop so that waiting requests go on.
  const auto results = tw::run_sync(both(), [&] { return loop.turn(); });
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_TRUE(r.at(0).delivered()) << errors_of(r);

  auto& twitter = *dynamic_cast<ts::TwitterService&>(*notifier.targets.at(0).service).twitter;
  const auto users = twitter.users();
  std::vector<std::string> remembered;
  for (const auto& [name, id] : users) {
    remembered.push_back(name);
    EXPECT_EQ(id, "id-" + name);
  }
  // The order of the entries is not part of the check. The names were made in ascending order, so
  // sorting is enough to compare them.
  std::sort(remembered.begin(), remembered.end());
  EXPECT_EQ(remembered, names);  // one entry per name

  // One image makes one message per recipient and delivery, so two deliveries give each URL a
  // count of 2. A user lost or repeated while the deliveries interleave would change a count or
  // the number of URLs.
  std::map<std::string, int> per_recipient;
  for (const auto& r : platform->requests)
    if (social_test::path_of(r.url()).starts_with("/2/dm_conversations/")) ++per_recipient[r.url()];
  EXPECT_EQ(per_recipient.size(), names.size());
  for (const auto& [url, count] : per_recipient) EXPECT_EQ(count, 2) << url;

  // A third delivery finds every name in the cache.
  const std::size_t before = platform->requests.size();
  const auto third = tw::run_sync(tw::run_notify_async(notifier, tt::text_notification("again")),
                                  [&] { return loop.turn(); });
  EXPECT_TRUE(third.at(0).delivered());
  for (std::size_t i = before; i < platform->requests.size(); ++i)
    EXPECT_FALSE(social_test::path_of(platform->requests[i].url()).starts_with("/2/users/"));
  // The third notification has no image, so neither uploads nor lookups are expected: just one
  // message per name, 120 in all.
  EXPECT_EQ(platform->requests.size() - before, names.size());
}

}  // namespace

}  // namespace twitter_test
