// Discord-style pieces (mentions, shortcode escaping, fields, post layout, the rate-limited
// post chain) and the Discord service: URLs, templates, batching.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_support.hpp"
#include "convert/sections.hpp"
#include "core/attachment.hpp"
#include "core/url.hpp"
#include "services/chat/discord.hpp"
#include "services/common/discord.hpp"

namespace discord_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace chat = tidewing::test::chat;
using nlohmann::json;

namespace {

const std::string kHookUrl = "https://discord.com/api/webhooks/123456/tok-EN_1";
const std::string kDiscord = "discord://123456/tok-EN_1";

TEST(DiscordMentions, PatternListsAndPingLine) {
  // User 123 appears three times, twice in brackets and once bare, and is listed once. The ping
  // line names the words first, then roles, then users, whatever their order in the text.
  const std::vector<std::string> texts = {"@here <@123> <@&45> @123 <@123>"};
  const auto mentions = sv::build_discord_mentions(texts);
  const json expected = {
      {"allow_mentions", {{"parse", {"here"}}, {"roles", {"45"}}, {"users", {"123"}}}},
      {"content", "\xF0\x9F\x91\x89 @here <@&45> <@123>"}};
  EXPECT_EQ(mentions, expected);
  // Text without mentions gives an empty object, not one with three empty lists.
  EXPECT_EQ(sv::build_discord_mentions(std::vector<std::string>{"no mention & 45 here"}),
            json::object());

  struct Case {
    std::string_view text;
    std::vector<sv::DiscordMention> found;
  };
  // The expected fields are the id, whether it is a role, and the word of a named mention.
  // "@Everyone" keeps its spelling, "@1a" yields user 1 because the digits need no boundary after
  // them, and an ampersand without "@" before it matches nothing.
  const Case cases[] = {
      {"@Everyone", {{"", false, "Everyone"}}},
      {"<@&7>@8", {{"7", true, ""}, {"8", false, ""}}},
      {"& 12 &12 @", {}},
      {"@1a", {{"1", false, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sv::iter_discord_mentions(c.text), c.found) << c.text;
}

TEST(DiscordMentions, PingOption) {
  // The option decodes to "<@2>, <@1>;<@1>". Comma, blank and semicolon separate entries, and the
  // list comes back sorted with the repeated <@1> dropped.
  const auto parsed = tw::parse_url(kDiscord + "?ping=%3C%402%3E,%20%3C%401%3E;%3C%401%3E");
  ASSERT_TRUE(parsed);
  const auto ping = sv::discord_ping_list(sv::discord_details, *parsed);
  EXPECT_EQ(ping, (std::vector<std::string>{"<@1>", "<@2>"}));
}

TEST(DiscordEscaping, Shortcodes) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {":smile: and :Foo:", "\\:smile: and :Foo:"},
      {":a:b:", "\\:a\\:b:"},
      {"`:smile:` then :x:", "`:smile:` then \\:x:"},
      {"``a ` :x: ``", "``a ` :x: ``"},
      {"<:emo:12> <a :x:", "<:emo:12> <a \\:x:"},
      {"see https://x.io/:a:b: and HTTP://Y/:c:", "see https://x.io/:a:b: and HTTP://Y/:c:"},
      {"http:// :x:", "http:// \\:x:"},
      {"\\:x: :y:", "\\:x: \\:y:"},
      {"`` `:x:", "`` `\\:x:"},    // nothing closes either run
      {"`````:x:", "`````\\:x:"},  // a run of five closes on its own backticks
      {"```:x:```", "```:x:```"},
      {"::", "::"},
      {"é:ü: :1-2_+:", "é:ü: \\:1-2_+:"},
  };
  for (const auto& c : cases) EXPECT_EQ(sv::escape_discord_shortcodes(c.text), c.escaped) << c.text;
}

TEST(DiscordFields, SectionsToFields) {
  // The text before the first heading is not a field, which leaves two fields from this input.
  // Trailing blanks are trimmed, and a section without text still gets a code block, though
  // without the "md" tag.
  const auto sections = tw::split_markdown_sections("lead\n# One\ntext  \n# Two\n");
  const auto fields = sv::build_discord_fields(sections.sections);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], json({{"name", "One"}, {"value", "```md\ntext\n```"}}));
  EXPECT_EQ(fields[1], json({{"name", "Two"}, {"value", "```\n```"}}));
}

// The title defaults to "T", which is why a plain post built from such a note starts with "T" and
// a line break before the body.
tw::Notification note(std::string body, std::string title = "T",
                      tw::BodyFormat input = tw::BodyFormat::Unset) {
  auto n = tw::test::text_notification(std::move(body), std::move(title));
  n.input_format = input;
  return n;
}

TEST(DiscordPosts, PlainAndEmbedForms) {
  struct Case {
    std::string query;
    tw::Notification notification;
    json payload;
  };
  const std::string avatar(tw::kProjectLogoUrl);
  // The plain form joins title and body with CRLF and does not turn the body's "@here" into
  // allow_mentions; mentions there come from the ping option, whose line is appended directly to
  // the text, giving "hi" followed at once by the pointing hand. Asking for tts also turns "wait"
  // off. The embed form does pick up "@here" from the body and repeats it in "content", beside the
  // embed that holds the text itself.
  const Case cases[] = {
      {"?avatar=no",
       note("hi @here"),
       {{"tts", false}, {"wait", true}, {"content", "T\r\nhi @here"}}},
      {"?avatar=no&tts=yes&ping=%3C%401%3E&flags=4",
       note("hi", ""),
       {{"tts", true},
        {"wait", false},
        {"flags", 4},
        {"allow_mentions", {{"parse", json::array()}, {"roles", json::array()}, {"users", {"1"}}}},
        {"content", "hi\xF0\x9F\x91\x89 <@1>"}}},
      {"?format=markdown&footer=yes&image=yes&href=https%3A%2F%2Fx.io",
       note("say @here", "Title"),
       {{"tts", false},
        {"wait", true},
        {"avatar_url", avatar},
        {"allow_mentions",
         {{"parse", {"here"}}, {"roles", json::array()}, {"users", json::array()}}},
        {"content", "\xF0\x9F\x91\x89 @here"},
        {"embeds",
         {{{"author", {{"name", "Tidewing"}, {"url", std::string(tw::kProjectUrl)}}},
           {"title", "Title"},
           {"description", "say @here"},
           {"color", 0x3AA3E3},
           {"url", "https://x.io"},
           {"footer", {{"text", "Tidewing Notifications"}, {"icon_url", avatar}}},
           {"thumbnail", {{"url", avatar}, {"height", 256}, {"width", 256}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The script answers 204, which counts as accepted just as 200 does.
    const auto sent = chat::send(kDiscord + c.query, c.notification,
                                 [](tw::test::RecordingPlatform& p) { p.respond(204); });
    ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
    ASSERT_EQ(sent.requests.size(), 1u);
    const auto& r = sent.requests[0];
    EXPECT_EQ(r.url(), kHookUrl);
    const tw::HeaderList headers = {{"User-Agent", "Tidewing"},
                                    {"Content-Type", "application/json; charset=utf-8"}};
    EXPECT_EQ(r.request.headers, headers);
    EXPECT_EQ(r.json(), c.payload);
    // Parsing sorts the keys and dump writes no blanks, so the bytes match only if the service
    // posts compact JSON with sorted keys.
    EXPECT_EQ(r.body(), r.json().dump());
  }
}

TEST(DiscordPosts, FieldsSpreadOverFollowUpPosts) {
  std::string body = "lead text\n";
  // Sections S1 to S23 become 23 fields, enough to fill two posts and start a third.
  for (int i = 1; i <= 23; ++i) body += fmt::format("## S{}\nsection {}\n", i, i);
  const auto sent = chat::send(kDiscord + "?format=markdown&avatar=no&thread=77",
                               note(body, "T", tw::BodyFormat::Markdown));
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  ASSERT_EQ(sent.requests.size(), 3u);
  // An embed takes ten fields, so 23 split into 10, 10 and 3. The title and the thread id are
  // repeated on the follow-up posts, but the lead text goes into the first alone; the others carry
  // an empty description.
  const std::size_t counts[] = {10, 10, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto embed = sent.requests[i].json()["embeds"][0];
    EXPECT_EQ(embed["fields"].size(), counts[i]);
    EXPECT_EQ(embed["description"], i == 0 ? "lead text" : "");
    EXPECT_EQ(embed["title"], "T");
    EXPECT_EQ(sent.requests[i].url(), kHookUrl + "?thread_id=77");
  }
  // The first two posts use up S1 to S20, so index 2 of the third post is S23.
  EXPECT_EQ(sent.requests[2].json()["embeds"][0]["fields"][2]["name"], "S23");
}

TEST(DiscordPosts, EmptyBodyWithTitleSendsNothing) {
  // The core refuses an empty body without attachments; a body of blanks trims to nothing.
  const auto sent = chat::send(kDiscord, note("   ", "T"));
  // Having nothing to post counts as success, so the result is delivered although no request was
  // made.
  EXPECT_TRUE(sent.delivered()) << sent.errors(" | ");
  EXPECT_TRUE(sent.requests.empty());
}

TEST(DiscordAttachments, BatchingAndMultipart) {
  using Groups = std::vector<std::vector<std::size_t>>;
  // Twelve files of 10 bytes split by count: 10 and 2 when batching, twelve groups of one when
  // not.
  const std::vector<std::uint64_t> small(12, 10);
  EXPECT_EQ(sv::discord_attachment_groups(small, true).size(), 2u);
  EXPECT_EQ(sv::discord_attachment_groups(small, true)[0].size(), 10u);
  EXPECT_EQ(sv::discord_attachment_groups(small, false).size(), 12u);
  // Groups hold indexes into the list of sizes. Two files of 20 MiB are far below the count limit
  // but make 40 MiB together, so size alone parts them.
  const std::vector<std::uint64_t> big = {20u << 20, 20u << 20};
  EXPECT_EQ(sv::discord_attachment_groups(big, true), (Groups{{0}, {1}}));
  // A file of 30 MiB still gets a group, and the one-byte file after it starts another instead of
  // joining it.
  const std::vector<std::uint64_t> huge = {30u << 20, 1};
  EXPECT_EQ(sv::discord_attachment_groups(huge, true), (Groups{{0}, {1}}));

  auto n = note("body");
  n.attachments = {tw::attachment_from_parts("a.txt", "text/plain", "AAA"),
                   tw::attachment_from_parts("b.png", "image/png", "BB")};
  const auto sent = chat::send(kDiscord + "?avatar=no", n);
  ASSERT_TRUE(sent.delivered()) << sent.errors(" | ");
  // The text goes first in a JSON post of its own; both files then share one multipart post.
  ASSERT_EQ(sent.requests.size(), 2u);
  const auto parts = chat::python_multipart(sent.requests[1]);
  ASSERT_TRUE(parts) << "python3 is missing";
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "payload_json");
  // The JSON part must have no filename, or a form parser would take it for an uploaded file.
  EXPECT_EQ((*parts)[0].filename, std::nullopt);
  // The text was already sent, so the payload beside the files keeps just these two settings; with
  // "content" in it the message would show twice.
  EXPECT_EQ(json::parse((*parts)[0].data), json({{"tts", false}, {"wait", true}}));
  EXPECT_EQ((*parts)[1].name, "files[0]");
  EXPECT_EQ((*parts)[1].filename, "a.txt");
  EXPECT_EQ((*parts)[1].content_type, "text/plain");
  EXPECT_EQ((*parts)[1].data, "AAA");
  EXPECT_EQ((*parts)[2].name, "files[1]");
  EXPECT_EQ((*parts)[2].filename, "b.png");
  EXPECT_EQ((*parts)[2].data, "BB");

  // In the embed form the files go without the embed, its fields and the mentions.
  auto embedded = note("lead @here\n## A\nx");
  embedded.attachments = {tw::attachment_from_parts("a.txt", "text/plain", "AAA")};
  const auto with_embed = chat::send(kDiscord + "?avatar=no&format=markdown&fields=yes", embedded);
  ASSERT_TRUE(with_embed.delivered()) << with_embed.errors(" | ");
  // The same order holds for embeds: first the post with the embed, then the files.
  ASSERT_EQ(with_embed.requests.size(), 2u);
  const json post = with_embed.requests[0].json();
  EXPECT_EQ(post["embeds"][0]["description"], "lead @here");
  EXPECT_EQ(post["embeds"][0]["fields"],
            json::parse(R"([{"name": "A", "value": "```md\nx\n```"}])"));
  EXPECT_EQ(post["allow_mentions"]["parse"], json::array({"here"}));
  const auto embed_parts = chat::python_multipart(with_embed.requests[1]);
  ASSERT_TRUE(embed_parts) << "python3 is missing";
  // One part is the payload and the other is a.txt.
  ASSERT_EQ(embed_parts->size(), 2u);
  EXPECT_EQ(json::parse((*embed_parts)[0].data), json({{"tts", false}, {"wait", true}}));
}

TEST(DiscordUrl, ConstructorAndNativeUrls) {
  struct Case {
    std::string url;
    std::string expected;  // "embed|plain user" or the error display text
  };
  // The result has three words: the form, the user and the flags, with "-" for a value that is not
  // set. Refused URLs give the error text instead, so one column of the table covers both
  // outcomes.
  const auto describe = [](std::string_view url) -> std::string {
    const auto parsed = tw::parse_url(url);
    if (!parsed) return "unparsed";
    auto d = sv::parse_discord_url(*parsed);
    if (!d) return d.error().display();
    return fmt::format("{} {} {}", d->use_embeds ? "embed" : "plain", d->user.value_or("-"),
                       d->flags ? std::to_string(*d->flags) : "-");
  };
  // The botname option wins over the user written before "@". A link or a thread option switches
  // to embeds, the latter even when empty, as does the markdown format. Empty flags count as not
  // set, whereas negative or non-numeric flags are refused. An ftp template is refused while the
  // URL is parsed, before anything is sent.
  const Case cases[] = {
      {kDiscord, "plain - -"},
      {"discord://bot@123/tok?botname=Other", "plain Other -"},
      {kDiscord + "?url=https%3A%2F%2Fx", "embed - -"},
      {kDiscord + "?thread=", "embed - -"},
      {kDiscord + "?format=markdown", "embed - -"},
      {kDiscord + "?flags=", "plain - -"},
      {kDiscord + "?flags=4096", "plain - 4096"},
      {"discord://123456", "Discord: an invalid Discord Webhook Token was specified"},
      {kDiscord + "?flags=-1", "Discord: an invalid flags setting was specified"},
      {kDiscord + "?flags=many", "Discord: an invalid flags setting was specified"},
      {kDiscord + "?template=ftp://127.0.0.1/t",
       "Discord: the template specified could not be loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.url), c.expected) << c.url;

  // A webhook URL copied from the browser is rewritten to the short form. Scheme and host match in
  // any case, discordapp.com is accepted as well, and the query is carried over.
  EXPECT_EQ(sv::parse_discord_native_url("https://discord.com/api/webhooks/123/Tok_en-1"),
            "discord://123/Tok_en-1/");
  EXPECT_EQ(
      sv::parse_discord_native_url("HTTPS://DiscordApp.com/api/webhooks/123/tok/?thread_id=9"),
      "discord://123/tok/?thread_id=9");
  EXPECT_EQ(sv::parse_discord_native_url("https://example.com/api/webhooks/123/tok"), std::nullopt);

  const auto parsed = tw::parse_url(kDiscord + "?avatar=no");
  auto d = sv::parse_discord_url(*parsed);
  ASSERT_TRUE(d);
  // Whoever holds the webhook token can post to the channel, so the debug text must not contain
  // it.
  EXPECT_EQ(d->debug().find("tok-EN_1"), std::string::npos) << d->debug();
}

TEST(DiscordTemplates, FillingAndErrors) {
  struct Case {
    std::string file;
    std::string query;
    std::string outcome;  // the error display text, or the posted "content"
  };
  // The first case has a quote and a line break in the body; they must be escaped when filled in,
  // or the template would stop being valid JSON. Its ":team" option adds a token, while
  // ":app_title=x" does not replace the built-in title, so "T" comes out. Token names are
  // case-sensitive, hence APP_BODY is unknown. The byte 0xFF is not valid UTF-8, so that file is
  // reported as unreadable, which differs from invalid JSON.
  const Case cases[] = {
      {R"({"content": "{{ app_body }}|{{team}}|{{app_title}}"})", "&:team=a&:app_title=x",
       "b \"q\"\nline|a|T"},
      {R"({"content": "{{ APP_BODY }}"})", "",
       "service error: Discord template template token APP_BODY is not defined"},
      {R"({"content": ""})", "",
       "service error: Discord template must contain a non-empty 'content' string or a non-empty "
       "'embeds' list"},
      {R"({"embeds": [1]})", "",
       "service error: Discord template contains an embed entry that is not a JSON object"},
      {R"([1])", "", "service error: Discord template must be a JSON object"},
      {R"({"content": )", "", "service error: Discord template contains invalid JSON"},
      {"", "", "service error: Discord template could not be accessed"},
      {"\xff", "", "service error: Discord template could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto sent =
        chat::send(kDiscord + "?avatar=no&template=/t/d.json" + c.query, note("b \"q\"\nline"),
                   [&](tw::test::RecordingPlatform& p) { p.put_file("/t/d.json", c.file); });
    // The expected text decides the branch: a template that fails must stop the send before any
    // request, so a half-filled message never goes out.
    if (c.outcome.starts_with("service error")) {
      EXPECT_TRUE(sent.requests.empty());
      EXPECT_EQ(sent.errors(" | "), c.outcome);
    } else {
      ASSERT_EQ(sent.requests.size(), 1u) << sent.errors(" | ");
      EXPECT_EQ(sent.requests[0].json()["content"], c.outcome);
      EXPECT_EQ(sent.requests[0].json()["wait"], true);
    }
  }
  // An https template has an error of its own, distinct from the one an ftp template gets.
  const auto remote =
      chat::send(kDiscord + "?template=https%3A%2F%2F127.0.0.1%2Ft.json", note("b"));
  EXPECT_EQ(remote.errors(" | "), "unsupported: Discord: remote templates are not supported");
}

TEST(DiscordRateLimit, PausesResendsAndBounds) {
  // Resets are absolute times, so they are built from the fake clock's fixed start and not from
  // the real time.
  const double now = static_cast<double>(tw::test::FakeEnv::kStartSeconds);
  // Offsets count from the start of the test clock, not from the moment of the answer. The service
  // adds ten seconds to the time left, which gives the expected pauses below: 30 becomes 40, and 5
  // becomes 15.
  const auto reset_in = [&](double seconds) {
    return tw::HeaderList{
        {"x-ratelimit-remaining", "0"},
        {"x-ratelimit-reset", fmt::format("{}", static_cast<long long>(now + seconds))}};
  };
  const auto seconds = [](tw::Duration d) { return std::chrono::duration<double>(d).count(); };

  // A 429 saying nothing remains until 30 s from now: a pause of about 40 s, then the resend.
  auto resent = chat::send(kDiscord, note("b"), [&](tw::test::RecordingPlatform& p) {
    p.respond(429, "slow down", reset_in(30));
    p.respond(204);
  });
  EXPECT_TRUE(resent.delivered()) << resent.errors(" | ");
  EXPECT_EQ(resent.requests.size(), 2u);

  tw::test::NotifyHarness h;
  h.platform->respond(429, "slow down", reset_in(30));
  // The pause moved the clock on by 40 s; the second answer's reset lies 60 s after that.
  h.platform->respond(429, "still", reset_in(100));
  h.add(kDiscord);
  auto results = h.run(note("b"));
  // A single sleep shows that the second 429 is not waited for; it ends the post and leaves
  // further retries to the engine.
  ASSERT_EQ(h.platform->sleeps.size(), 1u);
  EXPECT_NEAR(seconds(h.platform->sleeps[0]), 40.0, 0.01);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].delivered());
  const auto& error = *results[0].last_outcomes.at(0).error;
  const auto* retry = std::get_if<tw::error::HttpRetry>(&error.kind);
  ASSERT_TRUE(retry) << error.display();
  ASSERT_TRUE(retry->delay);
  // The second reset was 100 s from the start and 40 s have passed, so 60 s remain, plus ten makes
  // 70.
  EXPECT_NEAR(seconds(*retry->delay), 70.0, 0.01);

  // A fractional reset is not read: nothing changes, so the resend is not paused.
  tw::test::NotifyHarness fractional;
  fractional.platform->respond(
      429, "", {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "9999999999.5"}});
  fractional.platform->respond(204);
  fractional.add(kDiscord);
  EXPECT_TRUE(fractional.run(note("b")).at(0).delivered());
  // The resend still happens, but at once.
  EXPECT_TRUE(fractional.platform->sleeps.empty());

  // A reset two hours ahead is not waited for: the post fails with the delay for the engine.
  tw::test::NotifyHarness far;
  far.platform->respond(429, "far away", reset_in(7200));
  far.add(kDiscord);
  const auto far_results = far.run(note("b"));
  EXPECT_TRUE(far.platform->sleeps.empty());
  EXPECT_EQ(far.platform->requests.size(), 1u);
  const auto& far_error = *far_results.at(0).last_outcomes.at(0).error;
  const auto* far_retry = std::get_if<tw::error::HttpRetry>(&far_error.kind);
  ASSERT_TRUE(far_retry) << far_error.display();
  EXPECT_EQ(far_retry->status, 429);
  // 7200 s plus the ten added. The delay travels in the error instead of being slept, and the
  // answer's text is kept in the message below.
  EXPECT_NEAR(seconds(*far_retry->delay), 7210.0, 0.01);
  EXPECT_NE(far_error.display().find("far away"), std::string::npos) << far_error.display();

  // Headers after an accepted post pause the next post.
  auto paced = note("lead\n# A\na\n", "T", tw::BodyFormat::Markdown);
  tw::test::NotifyHarness next;
  next.platform->respond(200, "", reset_in(5));
  next.platform->respond(204);
  // The attachment makes a second post, without which there would be nothing for the pause to hold
  // back.
  paced.attachments = {tw::attachment_from_parts("a.txt", "text/plain", "x")};
  next.add(kDiscord);
  EXPECT_TRUE(next.run(paced).at(0).delivered());
  // The 204 ends the chain without rate-limit headers, so the one sleep lies between the two
  // posts.
  ASSERT_EQ(next.platform->sleeps.size(), 1u);
  EXPECT_NEAR(seconds(next.platform->sleeps[0]), 15.0, 0.01);
}

}  // namespace

namespace {

// Discord and Workflows read a File template only for targets of a local source.
TEST(ChatTemplateFiles, DiscordAndWorkflowsFollowTheSourceTrust) {
  struct Case {
    std::string url;
    std::string file;
    std::string remote_error;
  };
  const Case cases[] = {
      {kDiscord + "?template=/etc/tidewing/d.json", R"({"content": "{{app_body}}"})",
       "service error: Discord template could not be accessed"},
      {"workflow://127.0.0.1/AbC-1/SiG_x?template=/etc/tidewing/d.json",
       R"({"type": "message", "attachments": [{"contentType": "x", "text": "{{app_body}}"}]})",
       "invalid message: Workflow template could not be accessed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto script = [&](tw::test::RecordingPlatform& p) {
      p.put_file("/etc/tidewing/d.json", c.file);
      // Both services accept 200. A 204 would do for Discord, but Workflows treats it as a
      // failure.
      p.respond(200);
    };
    const auto local = chat::send(c.url, note("hello"), script);
    EXPECT_TRUE(local.delivered()) << local.errors(" | ");
    // The local run has to touch the file, which shows that the empty list in the remote run comes
    // from the source and not from an unused template.
    EXPECT_FALSE(local.file_ops.empty());
    const auto remote = chat::send_from_https_config(c.url, note("hello"), script);
    // The file exists and is valid, yet the remote run performs no file operation, so the refusal
    // comes before any access. The error is the same as for a template that cannot be found, and
    // so does not reveal whether the path exists.
    EXPECT_TRUE(remote.file_ops.empty());
    EXPECT_TRUE(remote.requests.empty());
    EXPECT_EQ(remote.errors(" | "), c.remote_error);
  }
}

}  // namespace

}  // namespace discord_test
