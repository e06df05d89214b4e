// Fluxer (cloud and private webhooks, one attachment per post, Retry-After) and Power
// Automate / Workflows (trigger URLs, the Adaptive Card, templates).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_support.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/url.hpp"
#include "support/paths.hpp"

#include <filesystem>
#include "services/chat/fluxer.hpp"
#include "services/chat/workflows.hpp"

namespace fluxer_workflows_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

// The lengths matter: the tests below show an ID of nine digits and a token of fifteen characters
// being refused, while these have ten and eighteen.
constexpr std::string_view kId = "1234567890";
constexpr std::string_view kToken = "abcdefghij_KLMNO-p";

TEST(FluxerUrl, ModesAndWebhookUrls) {
  const std::string id(kId), token(kToken);
  const std::string cloud = "https://api.fluxer.app/v1/webhooks/" + id + "/" + token;
  struct Case {
    std::string url;
    std::string expected;  // the webhook URL or the error display text
  };
  // Without a host the webhook is in the cloud, always over https; with one it is private, and the
  // scheme picks http or https. A private base path defaults to "/api", is taken from the segments
  // before the ID, or comes from the path option, where "/x//" is trimmed to "/x". An explicit
  // cloud mode ignores both host and path, and its name matches in any case. With mode=private and
  // no separate host, the ID itself serves as the host name as well.
  const Case cases[] = {
      {"fluxer://" + id + "/" + token, cloud},
      {"fluxers://chat.example.com/" + id + "/" + token,
       "https://chat.example.com/api/webhooks/" + id + "/" + token},
      {"fluxer://127.0.0.1:8080/" + id + "/" + token,
       "http://127.0.0.1:8080/api/webhooks/" + id + "/" + token},
      {"fluxers://chat.example.com/hooks/v2/" + id + "/" + token,
       "https://chat.example.com/hooks/v2/webhooks/" + id + "/" + token},
      {"fluxers://chat.example.com/" + id + "/" + token + "?path=%2Fx%2F%2F",
       "https://chat.example.com/x/webhooks/" + id + "/" + token},
      {"fluxers://chat.example.com/" + id + "/" + token + "?mode=Cloud&path=/x/", cloud},
      {"fluxers://" + id + "/" + token + "?mode=private",
       "https://" + id + "/api/webhooks/" + id + "/" + token},
      {"fluxer://" + id + "/" + token + "?mode=lan",
       "Fluxer: an invalid Fluxer Mode (lan) was specified"},
      {"fluxer://123456789/" + token, "Fluxer: an invalid Fluxer Webhook ID was specified"},
      {"fluxer://" + id + "/abcdefghij_KLMN",
       "Fluxer: an invalid Fluxer Webhook Token was specified"},
      {"fluxer://" + id + "/" + token + "?flags=-2",
       "Fluxer: an invalid Fluxer flags setting was specified"},
  };
  for (const auto& c : cases) {
    const auto parsed = tw::parse_url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    const auto fluxer = sv::parse_fluxer_url(*parsed);
    // Success compares the webhook URL and failure the error text, so each row needs one expected
    // string.
    EXPECT_EQ(fluxer ? fluxer->notify_url.expose() : fluxer.error().display(), c.expected) << c.url;
  }

  // A private host on the cloud domain goes to the cloud, with one warning.
  tw::test::NotifyHarness h;
  h.add("fluxers://Chat.Fluxer.App/" + id + "/" + token);
  h.run_text("b");
  ASSERT_EQ(h.platform->requests.size(), 1u);
  EXPECT_EQ(h.platform->requests[0].url(), cloud);
  std::size_t warned = 0;
  // Adds one for a log line that mentions the cloud; the total must be exactly one, so a repeated
  // warning fails too.
  for (const auto& line : h.warnings_logged()) warned += line.find("cloud") != std::string::npos;
  EXPECT_EQ(warned, 1u);

  // This step only rewrites the URL into the short form. It accepts the short "123" and "tok",
  // since lengths are checked later when the result is parsed.
  EXPECT_EQ(sv::parse_fluxer_native_url("https://api.fluxer.app/v1/webhooks/123/tok"),
            "fluxers://123/tok/");
  EXPECT_EQ(sv::parse_fluxer_native_url("https://fluxer.app/webhooks/123/tok?thread=1"),
            "fluxers://123/tok/?thread=1");
  // Other hosts are left alone, even with the same path.
  EXPECT_EQ(sv::parse_fluxer_native_url("https://fluxer.example/webhooks/123/tok"), std::nullopt);
}

TEST(FluxerDelivery, PostsAttachmentsAndRetryAfter) {
  // Turning the avatar off keeps avatar_url out of the payloads compared below.
  const std::string url = "fluxer://" + std::string(kId) + "/" + std::string(kToken) + "?avatar=no";
  auto n = tw::test::text_notification("body", "");
  n.attachments = {tw::attachment_from_parts("a.txt", "text/plain", "A"),
                   tw::attachment_from_parts("b.txt", "text/plain", "B")};
  tw::test::NotifyHarness h;
  // The answers are used in order. The text takes the first, a.txt the next two and b.txt the last
  // two, so the requests are: 0 text, 1 and 2 a.txt, 3 and 4 b.txt.
  h.platform->respond(204);
  h.platform->respond(429);  // no Retry-After: one second
  h.platform->respond(204);
  h.platform->respond(429, "", {{"retry-after", "7200"}});
  h.platform->respond(204);
  h.add(url);
  const auto results = h.run(n);
  ASSERT_TRUE(results.at(0).delivered());
  const auto& r = h.platform->requests;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].json(), json({{"tts", false}, {"wait", true}, {"content", "body"}}));
  ASSERT_EQ(h.platform->sleeps.size(), 2u);
  EXPECT_EQ(h.platform->sleeps[0], std::chrono::seconds(1));
  // The server asked for 7200 s, but the wait is cut to one hour and the post is then sent again.
  // Discord's handling differs: there a reset two hours ahead is not waited for at all.
  EXPECT_EQ(h.platform->sleeps[1], std::chrono::seconds(3600));
  const char* names[] = {"a.txt", "b.txt"};
  // Requests 2 and 4 are the resends, so this also checks that a repeated post carries its whole
  // multipart body again.
  for (std::size_t i : {2u, 4u}) {
    const auto parts = chat::python_multipart(r[i]);
    ASSERT_TRUE(parts) << "python3 is missing";
    ASSERT_EQ(parts->size(), 2u);
    const char* name = names[i == 2 ? 0 : 1];
    EXPECT_EQ((*parts)[0].name, "payload_json");
    // A file post uses the filename as its content and has "wait" off, unlike the text post. The
    // id 0 ties the entry to the part named files[0]; with one file per post it is 0 for b.txt
    // too.
    EXPECT_EQ(json::parse((*parts)[0].data),
              json({{"tts", false},
                    {"wait", false},
                    {"content", name},
                    {"attachments", {{{"filename", name}, {"id", 0}}}}}));
    EXPECT_EQ((*parts)[1].name, "files[0]");
    EXPECT_EQ((*parts)[1].filename, name);
  }

  // A second 429 for the same post fails it; later posts are not sent.
  tw::test::NotifyHarness twice;
  twice.platform->respond(429, "busy", {{"retry-after", "2"}});
  twice.platform->respond(429, "busy", {{"retry-after", "2"}});
  twice.add(url);
  EXPECT_FALSE(twice.run(n).at(0).delivered());
  // Both requests are the text post and its resend; neither attachment was tried.
  EXPECT_EQ(twice.platform->requests.size(), 2u);
}

// ---------------------------------------------------------------------------------------------

std::string describe(const std::string& url) {
  // Joins request URL, API version and signature with blanks, so that one comparison covers the
  // three, or gives the error text when the URL is refused.
  const auto parsed = tw::parse_url(url);
  if (!parsed) return "unparsed";
  const auto w = sv::parse_workflows_url(*parsed);
  if (!w) return w.error().display();
  return sv::workflows_request_url(*w) + " " + w->api_version + " " + w->signature.expose();
}

TEST(WorkflowsUrl, FormsAndRefusals) {
  const std::string base = "https://prod.example.com/workflows/AbC-1/triggers/manual/paths/invoke";
  const std::string same = base + " 2016-06-01 SiG_x";
  const std::string name = "Power Automate / Workflows (for MSTeams): ";
  struct Case {
    std::string url;
    std::string expected;
  };
  // The ID and signature may come from the path or from options; when the ID is an option, a lone
  // path segment is the signature. Both schemes lead to https. An empty "ver" falls back to the
  // default version. The route is ignored unless "pa" is on, which also changes the path and the
  // default version, but a route that is not a number is refused even without "pa". The dot in
  // "AbC.1" is not allowed in an ID.
  const Case cases[] = {
      {"workflow://prod.example.com/AbC-1/SiG_x", same},
      {"workflow://prod.example.com/SiG_x?id=AbC-1", same},
      {"workflows://prod.example.com?workflow=AbC-1&signature=SiG_x", same},
      {"workflow://prod.example.com/AbC-1/SiG_x?ver=", same},
      {"workflow://prod.example.com/AbC-1/SiG_x?route=42", same},
      {"workflow://prod.example.com:8443/AbC-1/SiG_x?pa=yes&route=42",
       "https://prod.example.com:8443/powerautomate/automations/direct/cu/42/workflows/AbC-1/"
       "triggers/"
       "manual/paths/invoke 2022-03-01-preview SiG_x"},
      {"workflow://prod.example.com/AbC-1/SiG_x?route=4a",
       name + "an invalid Workflows Routing ID was specified"},
      {"workflow://prod.example.com/AbC.1/SiG_x", name + "an invalid Workflows ID was specified"},
      {"workflow://prod.example.com/AbC-1", name + "an invalid Signature was specified"},
      {"workflow://prod.example.com/AbC-1/SiG_x?template=ftp://x/t",
       name + "the Workflows template specified could not be loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.url), c.expected) << c.url;

  // A trigger URL as the service hands it out, with an explicit port and an API version that
  // differs from the defaults.
  const std::string pa =
      "https://prod.example.com:443/powerautomate/automations/direct/cu/42/workflows/AbC/triggers/"
      "manual/"
      "paths/invoke?api-version=1&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=s1";
  const auto native = sv::parse_workflows_native_url(pa);
  ASSERT_TRUE(native);
  // The "powerautomate" part of the path turns into pa=yes and the number after "cu" into the
  // route; without them the rewritten URL would lead to the other path form.
  EXPECT_TRUE(native->ends_with("&pa=yes&route=42")) << *native;
  // A round trip: parsing the rewritten URL must give back the same host, port and path, with
  // version 1 and signature s1 taken from the query.
  EXPECT_EQ(
      describe(*native),
      "https://prod.example.com:443/powerautomate/automations/direct/cu/42/workflows/AbC/triggers/"
      "manual/paths/invoke 1 s1");
  // Without its query the URL has no signature, so it is not taken for a webhook.
  EXPECT_EQ(sv::parse_workflows_native_url(
                "https://prod.example.com/workflows/AbC/triggers/manual/paths/invoke"),
            std::nullopt);
}

TEST(WorkflowsDelivery, RequestAndCard) {
  tw::test::NotifyHarness h;
  h.platform->respond(202);
  h.add("workflow://prod.example.com/AbC-1/SiG_x?wrap=no");
  // Four tags yield two mentions. " Ann " is trimmed and then repeats "Ann", "ann" counts as
  // another name because case matters, and the blank tag is dropped. The body itself keeps the
  // tags exactly as written.
  auto n =
      tw::test::text_notification("hi <at>Ann</at>, <at> Ann </at>, <at>ann</at> <at> </at>", "Up");
  EXPECT_TRUE(h.run(n).at(0).delivered()) << "202 is accepted";
  ASSERT_EQ(h.platform->requests.size(), 1u);
  const auto& r = h.platform->requests[0];
  // The signature travels in the query, so the request URL is itself a secret.
  EXPECT_EQ(r.url(),
            "https://prod.example.com/workflows/AbC-1/triggers/manual/paths/"
            "invoke?api-version=2016-06-01&"
            "sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=SiG_x");
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(r.request.headers, headers);
  const std::string image(tw::kProjectLogoUrl);
  // The card body holds image, title and text in that order. Mentions are not body elements; they
  // sit under "msteams", where an entity's text must match a tag in the body for Teams to link the
  // two.
  const json card = {{"$schema", sv::kAdaptiveCardSchema},
                     {"type", "AdaptiveCard"},
                     {"version", "1.4"},
                     {"body",
                      {{{"type", "Image"}, {"url", image}, {"height", "32px"}, {"altText", "info"}},
                       {{"type", "TextBlock"},
                        {"text", "Up"},
                        {"style", "heading"},
                        {"weight", "Bolder"},
                        {"size", "Large"},
                        {"id", "title"}},
                       {{"type", "TextBlock"},
                        {"text", n.body},
                        {"style", "default"},
                        {"wrap", false},
                        {"id", "body"}}}},
                     {"msteams",
                      {{"width", "full"},
                       {"entities",
                        {{{"type", "mention"},
                          {"text", "<at>Ann</at>"},
                          {"mentioned", {{"id", "Ann"}, {"name", "Ann"}}}},
                         {{"type", "mention"},
                          {"text", "<at>ann</at>"},
                          {"mentioned", {{"id", "ann"}, {"name", "ann"}}}}}}}}};
  const json expected = {{"type", "message"},
                         {"attachments",
                          {{{"contentType", "application/vnd.microsoft.card.adaptive"},
                            {"contentUrl", nullptr},
                            {"content", card}}}}};
  EXPECT_EQ(r.json(), expected);
  // The comparison above works on parsed values and cannot see blanks or key order. This one is on
  // bytes: keys sorted, no blanks, and characters beyond ASCII left unescaped, as Python writes
  // them.
  const auto python = chat::python_sorted_json(r.body());
  ASSERT_TRUE(python);
  EXPECT_EQ(r.body(), *python);

  // No title, no image, no mentions.
  tw::test::NotifyHarness plain;
  plain.add("workflow://prod.example.com/AbC-1/SiG_x?image=no");
  plain.run_text("just text");
  const auto body = plain.platform->requests.at(0).json()["attachments"][0]["content"];
  // With neither image nor title, the text block is the one element left.
  EXPECT_EQ(body["body"].size(), 1u);
  // Without mentions the "entities" key is absent, not an empty list.
  EXPECT_EQ(body["msteams"], json({{"width", "full"}}));

  // Statuses other than 200 and 202 fail.
  tw::test::NotifyHarness refused;
  // 204 is a success for Discord and Fluxer, so this status is the one most easily let through by
  // mistake.
  refused.platform->respond(204);
  refused.add("workflow://prod.example.com/AbC-1/SiG_x");
  EXPECT_FALSE(refused.run_text("x").at(0).delivered());
}

// The adaptivecards package (tests/support/package.json) reads each card the service sends:
// no parse or validation message, and the expected number of body elements.
constexpr const char* kCardCheck =
    R"js(// Reads an Adaptive Card (JSON on standard input) with the adaptivecards package and prints
// what it found: {"events": [parse and validation messages], "items": top-level elements}.
const { JSDOM } = require("jsdom");
const dom = new JSDOM("<!DOCTYPE html><html><body></body></html>");
global.window = dom.window;
global.document = dom.window.document;
const AC = require("adaptivecards/dist/adaptivecards.js");
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
const card = new AC.AdaptiveCard();
const context = new AC.SerializationContext();
card.parse(input, context);
const events = [];
for (let i = 0; i < context.eventCount; i++) events.push(context.getEventAt(i).message);
for (const e of card.validateProperties().validationEvents) events.push(e.message);
console.log(JSON.stringify({ events, items: card.getItemCount() }));
)js";

TEST(WorkflowsDelivery, CardsReadByTheAdaptiveCardsPackage) {
  const std::string modules = tw::test::source_dir() + "/tests/support/node_modules";
  if (!std::filesystem::exists(modules + "/adaptivecards")) {
    // A missing package is a failure under CI and a skip elsewhere, so that a broken CI setup
    // cannot silently drop the check while a developer without npm can still run the tests.
    if (tw::test::under_ci()) FAIL() << "the npm test tools are not installed";
    GTEST_SKIP() << "the npm test tools are not installed (npm ci --prefix tests/support)";
  }
  struct Case {
    std::string query;
    std::string title;
    std::string body;
    std::size_t items;
  };
  // The counts follow from image, title and text: 3 with all of them, 2 without a title, and 2
  // without the image. The mentions in the last row add no element, since they are not part of the
  // card body.
  const Case cases[] = {
      {"", "Title", "body", 3},
      {"", "", "body only", 2},
      {"?image=no", "T", "<at>Ann</at> and <at>Bo</at>", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tw::test::NotifyHarness h;
    h.add("workflow://prod.example.com/AbC-1/SiG_x" + c.query);
    h.run_text(c.body, c.title);
    ASSERT_EQ(h.platform->requests.size(), 1u);
    const json card = h.platform->requests[0].json()["attachments"][0]["content"];
    // The script runs from a temporary file, where node would not find the packages by walking up
    // from its directory, so NODE_PATH names them.
    const auto out =
        chat::program_output("NODE_PATH=" + modules + " node", kCardCheck, card.dump());
    ASSERT_TRUE(out) << "node failed";
    const json result = json::parse(*out);
    // An empty list means that neither parsing nor validation had anything to report; the dump
    // shows the messages when it fails.
    EXPECT_EQ(result["events"], json::array()) << result.dump();
    EXPECT_EQ(result["items"], c.items);
  }
}

TEST(WorkflowsDelivery, Templates) {
  struct Case {
    std::string file;
    std::string outcome;  // error text, or the filled "text" of the first attachment
  };
  // Three tokens show three rules: the built-in title stays "T" although the URL sets
  // ":app_title=no", "team" comes from the URL, and the image address is empty because image=no,
  // which leaves the text ending in a slash.
  const std::string ok =
      R"({"type": "message", "attachments": [{"contentType": "x", "text": "{{app_title}}/{{team}}/{{app_image_url}}"}]})";
  // The failing rows give just the end of the message, as the common start is added in the
  // comparison. Both the type and the token names are case-sensitive, so "Message" and "App_Title"
  // are refused.
  const Case cases[] = {
      {ok, "T/ops/"},
      {R"({"type": "Message", "attachments": [{"contentType": "x"}]})",
       "must have 'type': 'message'"},
      {R"({"type": "message", "attachments": ["x"]})",
       "contains an attachment missing a 'contentType' string"},
      {R"({"type": "message", "attachments": []})", "must contain a non-empty 'attachments' list"},
      {R"({"type": "message", "attachments": [{"contentType": "{{ App_Title }}"}]})",
       "uses an unknown token"},
      {R"("message")", "must be a JSON object"},
      {"{", "contains invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    tw::test::NotifyHarness h;
    h.platform->put_file("/t/w.json", c.file);
    h.add(
        "workflow://prod.example.com/AbC-1/SiG_x?image=no&template=/t/"
        "w.json&:team=ops&:app_title=no");
    const auto results = h.run_text("B", "T");
    // The filled text marks the one row that is sent; the others must stop before any request.
    if (c.outcome == "T/ops/") {
      ASSERT_EQ(h.platform->requests.size(), 1u);
      EXPECT_EQ(h.platform->requests[0].json()["attachments"][0]["text"], c.outcome);
    } else {
      EXPECT_TRUE(h.platform->requests.empty());
      ASSERT_TRUE(results.at(0).last_outcomes.at(0).error);
      EXPECT_EQ(results[0].last_outcomes[0].error->display(),
                "invalid message: Workflow template " + c.outcome);
    }
  }
  // No file was put on this platform. The message is the same one a template named by a remote
  // configuration gets.
  tw::test::NotifyHarness missing;
  missing.add("workflow://prod.example.com/AbC-1/SiG_x?template=/t/none.json");
  EXPECT_EQ(missing.run_text("B").at(0).last_outcomes.at(0).error->display(),
            "invalid message: Workflow template could not be accessed");
}

}  // namespace

}  // namespace fluxer_workflows_test
