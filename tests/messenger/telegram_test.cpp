#include "services/messenger/telegram.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/warnings.hpp"
#include "core/notifier.hpp"
#include "core/store.hpp"
#include "core/target.hpp"
#include "core/url.hpp"
#include "messenger_support.hpp"

namespace telegram_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace mt = tidewing::test::messenger;
using nlohmann::json;

namespace {

constexpr std::string_view kToken = "123456789:abcdefgh_ij-kl";
const std::string kBase = std::string(sv::kTelegramApiBase) + "bot" + std::string(kToken) + "/";
const std::string kUrl = "tgram://" + std::string(kToken);

struct Parsed {
  tw::Result<sv::Telegram> telegram;
  std::vector<std::string> warnings;
};

Parsed parse(std::string_view text) {
  auto list = std::make_shared<tw::WarningsList>();
  tw::WarningsScope scope(list);
  const auto url = tw::parse_url(text);
  if (!url) return {std::unexpected(tw::NotifyError::service("no URL")), {}};
  Parsed out{sv::parse_telegram_url(*url), {}};
  out.warnings = list->take();
  return out;
}

std::string chats_text(const sv::Telegram& t) {
  std::string out;
  for (const auto& chat : t.targets) {
    if (!out.empty()) out += ' ';
    out += std::holds_alternative<std::int64_t>(chat.id) ? "I" : "S";
    out += sv::telegram_chat_text(chat.id);
    if (chat.topic) out += "#" + std::to_string(*chat.topic);
  }
  return out;
}

std::string method_of(const tw::test::RecordedRequest& r) { return mt::path_after(r, kBase); }

std::vector<std::string> methods(const mt::Sent& sent) {
  std::vector<std::string> out;
  for (const auto& r : sent.requests) out.push_back(method_of(r));
  return out;
}

TEST(TelegramUrl, Constructor) {
  struct Case {
    std::string url;
    std::string chats;
    bool detect;
  };
  const Case cases[] = {
      // Ordered by text: the minus sign sorts before letters; a chat's own topic wins.
      {kUrl + "/-42/news:7?topic=5", "I-42#5 S@news#7", false},
      {"tgram://bot" + std::string(kToken) + "/", "", true},
      {"tgram://123456789%3Aabcdefgh_ij-kl/555", "I555", false},
      {"tgram://123456789%3A%3Aabcdefgh_ij-kl/555", "I555", false},
      {kUrl + "/555/555", "I555", false},
      {kUrl + "/555?to=555,@chan,%40other", "I555 S@chan S@other", false},
      {kUrl + "/555?thread=12", "I555#12", false},
      {kUrl + "/555?topic=&thread=12", "I555#12", false},
      {kUrl + "?detect=no", "", false},
      {kUrl + "/555?detect=yes", "I555", true},
      {kUrl + "/x", "", false},  // one letter: dropped, and no owner fallback
  };
  for (const auto& c : cases) {
    const auto p = parse(c.url);
    ASSERT_TRUE(p.telegram) << c.url << ": " << p.telegram.error().display();
    EXPECT_EQ(p.telegram->token.expose(), kToken) << c.url;
    EXPECT_EQ(chats_text(*p.telegram), c.chats) << c.url;
    EXPECT_EQ(p.telegram->detect_owner, c.detect) << c.url;
  }
  // Nothing after the colon: the first path item is the token's second half.
  const auto lost = parse("tgram://123456789:/abcdefgh/555");
  ASSERT_TRUE(lost.telegram);
  EXPECT_EQ(lost.telegram->token.expose(), "123456789:abcdefgh");
  EXPECT_EQ(chats_text(*lost.telegram), "I555");
}

TEST(TelegramUrl, DroppedTargetsWarnOnce) {
  const auto p = parse(kUrl + "/x/a.b/12345678901234567890/-42/y");
  ASSERT_TRUE(p.telegram);
  EXPECT_EQ(chats_text(*p.telegram), "I-42");
  EXPECT_EQ(p.warnings,
            (std::vector<std::string>{"Telegram: dropped chat/group with an out-of-range id",
                                      "Telegram: dropped invalid chat/group"}));
}

TEST(TelegramUrl, Options) {
  struct Case {
    std::string query;
    std::string markdown;
    bool before;
  };
  const Case cases[] = {
      {"", "MARKDOWN", true},
      {"?mdv=V2", "MarkdownV2", true},
      {"?mdv=2", "MarkdownV2", true},
      {"?mdv=v2x", "MarkdownV2", true},
      {"?mdv=md", "MARKDOWN", true},
      {"?content=AFTER", "MARKDOWN", false},
      {"?content=Before", "MARKDOWN", true},
  };
  for (const auto& c : cases) {
    const auto p = parse(kUrl + "/1" + c.query);
    ASSERT_TRUE(p.telegram) << c.query;
    EXPECT_EQ(p.telegram->markdown_ver, c.markdown) << c.query;
    EXPECT_EQ(p.telegram->content_before, c.before) << c.query;
  }
  const auto flags = parse(kUrl + "/1?image=yes&silent=1&preview=true&album=y&template=&:a=b");
  ASSERT_TRUE(flags.telegram);
  EXPECT_TRUE(flags.telegram->include_image && flags.telegram->silent && flags.telegram->preview &&
              flags.telegram->album);
  EXPECT_FALSE(flags.telegram->template_source);
  EXPECT_EQ(flags.telegram->tokens, (sv::TemplateTokens{{"a", "b"}}));
}

TEST(TelegramUrl, Failures) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"tgram://123456789/555", "unparseable Telegram URL"},
      {"tgram://abc:def/555", "unparseable Telegram URL"},
      {"tgram://123456789:" + std::string(70000, 'a'), "unparseable Telegram URL"},
      {"tgram://123456789:", "the Telegram bot token is incomplete"},
      {"tgram://123456789:abc$def/1", "the Telegram Bot Token specified is invalid"},
      {kUrl + "/1?content=middle", "the content placement specified is invalid"},
      {kUrl + "/1?topic=abc", "the Telegram Topic ID specified is invalid"},
      {kUrl + "/1?template=ftp://host/x.json", "the Rich Message template could not be loaded"},
  };
  for (const auto& [url, text] : cases) {
    const auto p = parse(url);
    ASSERT_FALSE(p.telegram) << url.substr(0, 80);
    const auto* config = p.telegram.error().as<tw::error::Config>();
    ASSERT_TRUE(config) << url.substr(0, 80);
    EXPECT_EQ(config->message, text) << url.substr(0, 80);
    EXPECT_EQ(config->service, "Telegram");
  }
}

TEST(TelegramUrl, DebugHidesSecrets) {
  const auto p = parse(kUrl + "/-42?template=/tmp/t.json&topic=3");
  ASSERT_TRUE(p.telegram);
  const std::string text = p.telegram->debug();
  EXPECT_EQ(text.find("abcdefgh"), std::string::npos) << text;
  EXPECT_EQ(text.find("t.json"), std::string::npos) << text;
  EXPECT_EQ(text,
            "Telegram { token: \"***\", targets: [Chat { id: Int(-42), topic: Some(3) }], "
            "detect_owner: false, include_image: false, silent: false, preview: false, "
            "album: false, topic: Some(3), content_before: true, markdown_ver: \"MARKDOWN\", "
            "template: Some(\"***\"), tokens: [] }");
  const auto identity = p.telegram->identity_parts();
  EXPECT_EQ(identity.parts, (std::vector<std::string>{"tgram", std::string(kToken)}));
}

TEST(TelegramSend, MessageRequest) {
  const auto sent = mt::send_text(kUrl + "/-42/@chan:9?silent=yes", "hello");
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  ASSERT_EQ(sent.requests.size(), 2u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.method(), tw::HttpMethod::Post);
  EXPECT_EQ(method_of(r), "sendMessage");
  EXPECT_EQ(mt::headers_of(r),
            (std::vector<std::pair<std::string, std::string>>{
                {"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(r.json(), (json{{"chat_id", -42},
                            {"disable_notification", true},
                            {"disable_web_page_preview", true},
                            {"parse_mode", "HTML"},
                            {"text", "hello"}}));
  EXPECT_EQ(r.body(), r.json().dump());
  EXPECT_EQ(sent.requests[1].json()["chat_id"], "@chan");
  EXPECT_EQ(sent.requests[1].json()["message_thread_id"], 9);
}

TEST(TelegramSend, BodyModes) {
  // Line breaks of a body without a stated format become CR LF in HTML mode.
  for (const std::string body : {"one\ntwo", "one<br/>\r\ntwo"}) {
    const auto sent = mt::send_text(kUrl + "/1", body);
    ASSERT_EQ(sent.requests.size(), 1u);
    EXPECT_EQ(sent.requests[0].json()["text"], "one\r\ntwo") << body;
    EXPECT_EQ(sent.requests[0].json()["parse_mode"], "HTML");
  }
  auto markdown = tw::test::text_notification("**a** ~~b~~ 1.5 (x)");
  markdown.input_format = tw::BodyFormat::Markdown;
  const auto v1 = mt::send(kUrl + "/1?format=markdown", markdown);
  ASSERT_EQ(v1.requests.size(), 1u);
  EXPECT_EQ(v1.requests[0].json()["parse_mode"], "MARKDOWN");
  EXPECT_EQ(v1.requests[0].json()["text"], "*a* b 1.5 (x)");
  const auto v2 = mt::send(kUrl + "/1?format=markdown&mdv=v2", markdown);
  ASSERT_EQ(v2.requests.size(), 1u);
  EXPECT_EQ(v2.requests[0].json()["parse_mode"], "MarkdownV2");
  EXPECT_EQ(v2.requests[0].json()["text"], "*a* ~b~ 1\\.5 \\(x\\)");
}

TEST(TelegramMarkup, DialectConvert) {
  const auto v1 = parse(kUrl + "/1");
  const auto v2 = parse(kUrl + "/1?mdv=v2");
  ASSERT_TRUE(v1.telegram && v2.telegram);
  struct Case {
    std::string_view markdown, v1, v2;
  };
  const Case cases[] = {
      {"**bold** ~~gone~~", "*bold* gone", "*bold* ~gone~"},
      {"pi is 3.14 (about)", "pi is 3.14 (about)", "pi is 3\\.14 \\(about\\)"},
      {"snake_case", "snake\\_case", "snake\\_case"},
      {"`a\\b`", "`a\\b`", "`a\\\\b`"},
      {"[x](http://h/a_(b))", "[x](http://h/a_(b))", "[x](http://h/a_(b\\))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v1.telegram->dialect_convert(c.markdown, tw::BodyFormat::Markdown), c.v1)
        << c.markdown;
    EXPECT_EQ(v2.telegram->dialect_convert(c.markdown, tw::BodyFormat::Markdown), c.v2)
        << c.markdown;
  }
  EXPECT_FALSE(v1.telegram->dialect_convert("x", tw::BodyFormat::Text));
  const std::pair<std::string_view, std::string_view> html[] = {
      {"<h2>Head</h2>", "<b>Head</b>"},
      {"a&nbsp;b\xE2\x80\x83"
       "c",
       "a b   c"},
      {"<span>t</span>", "t"},
      {"<a href=\"http://x\" title=\"t\">l</a>", "<a href=\"http://x\">l</a>"},
  };
  for (const auto& [in, out] : html) EXPECT_EQ(sv::telegram_sanitize_html(in), out) << in;
}

TEST(TelegramSend, PiecesCarryAttachmentsByPlacement) {
  const std::string body =
      std::string(4000, 'a') + "\n" + std::string(4000, 'b') + "\n" + std::string(4000, 'c');
  for (const bool before : {true, false}) {
    const auto n = mt::with_attachments(body, {mt::blob("r.pdf", "application/pdf", 10)});
    const auto sent =
        mt::send(kUrl + "/1?overflow=split&content=" + (before ? "before" : "after"), n);
    ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
    const auto m = methods(sent);
    const std::vector<std::string> expected =
        before
            ? std::vector<std::string>{"sendMessage", "sendMessage", "sendMessage", "sendDocument"}
            : std::vector<std::string>{"sendDocument", "sendMessage", "sendMessage", "sendMessage"};
    EXPECT_EQ(m, expected) << before;
  }
}

TEST(TelegramSend, CaptionLimit) {
  struct Case {
    std::size_t length;
    std::string content;
    std::vector<std::string> methods;
  };
  const Case cases[] = {
      {1023, "before", {"sendDocument"}},
      {1024, "before", {"sendMessage", "sendDocument"}},
      {1024, "after", {"sendDocument", "sendMessage"}},
      {0, "before", {"sendDocument"}},
  };
  for (const auto& c : cases) {
    const auto n =
        mt::with_attachments(std::string(c.length, 'x'), {mt::blob("", "application/pdf", 4)});
    const auto sent = mt::send(kUrl + "/1?content=" + c.content, n);
    ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
    EXPECT_EQ(methods(sent), c.methods) << c.length;
    const auto& upload = sent.requests[c.methods[0] == "sendDocument" ? 0 : 1];
    const auto parts = mt::python_parts(upload);
    if (c.length == 1023) {
      EXPECT_EQ(mt::part_names(parts),
                (std::vector<std::string>{"caption", "show_caption_above_media", "parse_mode",
                                          "title", "chat_id", "document"}));
      EXPECT_EQ(parts[0].size, 1023u);
      EXPECT_EQ(parts[1].text, "true");
      EXPECT_EQ(parts[2].text, "HTML");
    } else {
      EXPECT_EQ(mt::part_names(parts), (std::vector<std::string>{"title", "chat_id", "document"}));
    }
  }
}

TEST(TelegramSend, OwnerLookup) {
  struct Case {
    json answer;
    std::string chat;  // "" when the lookup fails
  };
  const Case cases[] = {
      {{{"ok", true}, {"result", json::array()}}, ""},
      {{{"ok", false}, {"result", {{{"message", {{"from", {{"id", 7}}}}}}}}}, ""},
      {{{"ok", true}, {"result", {{{"update_id", 1}}, {{"message", {{"from", {{"id", 7}}}}}}}}},
       "7"},
      {{{"ok", true}, {"result", {{{"message", {{"from", {{"id", 0}}}}}}}}}, ""},
      {{{"ok", true}, {"result", {{{"message", {{"from", "x"}}}}}}}, ""},
  };
  for (const auto& c : cases) {
    const auto sent = mt::send_text(kUrl, "hi", {}, [&](tw::test::NotifyHarness& h) {
      h.platform->respond_json(200, c.answer);
    });
    ASSERT_GE(sent.requests.size(), 1u);
    EXPECT_EQ(method_of(sent.requests[0]), "getUpdates");
    EXPECT_EQ(mt::headers_of(sent.requests[0]),
              (std::vector<std::pair<std::string, std::string>>{
                  {"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}}));
    EXPECT_TRUE(sent.requests[0].body().empty());
    if (c.chat.empty()) {
      EXPECT_EQ(sent.requests.size(), 1u) << c.answer.dump();
      EXPECT_NE(sent.first_error_text().find(
                    "failed to detect a Telegram user; send your bot a message first"),
                std::string::npos)
          << sent.first_error_text();
    } else {
      ASSERT_EQ(sent.requests.size(), 2u);
      EXPECT_EQ(sent.requests[1].json()["chat_id"], c.chat);
    }
  }
  const auto refused = mt::send_text(kUrl, "hi", {}, [](tw::test::NotifyHarness& h) {
    h.platform->respond(401, "{\"ok\":false}");
  });
  EXPECT_EQ(refused.requests.size(), 1u);
  EXPECT_TRUE(refused.first_error().root().is<tw::error::HttpStatus>());
  const auto none = mt::send_text(kUrl + "?detect=no");
  EXPECT_TRUE(none.requests.empty());
  EXPECT_NE(none.first_error_text().find("there were no Telegram chat ids to notify"),
            std::string::npos);
}

TEST(TelegramSend, OwnerKeptInTheStore) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tw-telegram-" + std::to_string(::getpid()));
  const auto with_store = [&](tw::test::NotifyHarness& h) {
    h.notifier.asset.storage_mode = tw::StoreMode::Auto;
    h.notifier.asset.storage_path = dir;
  };
  tw::StoreHandle store;
  {
    tw::test::NotifyHarness h;
    with_store(h);
    h.platform->respond_json(200,
                             {{"ok", true}, {"result", {{{"message", {{"from", {{"id", 7}}}}}}}}});
    h.add(kUrl);
    const auto results = h.run_text("hi");
    ASSERT_EQ(h.platform->requests.size(), 2u);
    ASSERT_TRUE(results[0].storage_id);
    const auto cache = h.platform->file((dir / *results[0].storage_id / "cache.json").string());
    ASSERT_TRUE(cache);
    EXPECT_EQ(json::parse(*cache)["bot_owner"]["v"], 7) << *cache;
    // Held while the next notifier runs, so that it sees the same store object.
    store = tw::open_store(dir, *results[0].storage_id);
    ASSERT_EQ(store->get("bot_owner"), json(7));
    store->set("bot_owner", 42);
  }
  tw::test::NotifyHarness h;
  with_store(h);
  h.add(kUrl + "?topic=4");
  h.run_text("hi");
  ASSERT_EQ(h.platform->requests.size(), 1u);
  EXPECT_EQ(method_of(h.platform->requests[0]), "sendMessage");
  EXPECT_EQ(h.platform->requests[0].json()["chat_id"], "42");
  EXPECT_EQ(h.platform->requests[0].json()["message_thread_id"], 4);
}

TEST(TelegramSend, RetryAfterFromTheBody) {
  struct Case {
    json retry_after;
    std::optional<int> delay;
  };
  const Case cases[] = {{30, 30}, {0, std::nullopt}, {"30", std::nullopt}, {1.5, std::nullopt}};
  for (const auto& c : cases) {
    const auto sent = mt::send_text(kUrl + "/1", "hi", {}, [&](tw::test::NotifyHarness& h) {
      h.platform->respond_json(429,
                               {{"ok", false}, {"parameters", {{"retry_after", c.retry_after}}}});
    });
    const auto error = sent.first_error();
    const auto* retry = error.root().as<tw::error::HttpRetry>();
    if (!c.delay) {
      // No delay: the plain status error.
      const auto* status = error.root().as<tw::error::HttpStatus>();
      ASSERT_TRUE(status) << error.display();
      EXPECT_EQ(status->status, 429);
      continue;
    }
    ASSERT_TRUE(retry) << error.display();
    EXPECT_EQ(retry->delay, tw::Duration(std::chrono::seconds(*c.delay)));
    EXPECT_EQ(sent.requests.size(), 1u);
  }
  // The Retry-After header wins over the body.
  const auto header = mt::send_text(kUrl + "/1", "hi", {}, [](tw::test::NotifyHarness& h) {
    h.platform->respond(429, R"({"parameters":{"retry_after":30}})", {{"retry-after", "5"}});
  });
  const auto error = header.first_error();
  const auto* retry = error.root().as<tw::error::HttpRetry>();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->delay, tw::Duration(std::chrono::seconds(5)));
}

TEST(TelegramAttachments, UploadKinds) {
  struct Case {
    std::string mime;
    std::size_t size;
    std::string method;
    std::string field;
  };
  const Case cases[] = {
      {"image/gif", 10, "sendAnimation", "animation"},
      {"video/h264", 10, "sendAnimation", "animation"},
      {"video/mp4", 10, "sendVideo", "video"},
      {"audio/ogg", 10, "sendVoice", "voice"},
      {"audio/mpeg", 10, "sendAudio", "audio"},
      {"audio/mp3", 10, "sendDocument", "document"},
      {"text/plain", 10, "sendDocument", "document"},
      {"IMAGE/PNG", 10, "sendPhoto", "photo"},
      {"image/", 10, "sendPhoto", "photo"},
      {"image/png", 10'000'001, "sendDocument", "document"},
  };
  for (const auto& c : cases) {
    const auto sent =
        mt::send(kUrl + "/1", mt::with_attachments("", {mt::blob("", c.mime, c.size)}));
    ASSERT_EQ(sent.requests.size(), 1u) << c.mime;
    EXPECT_EQ(method_of(sent.requests[0]), c.method) << c.mime;
    if (c.size < 100) {
      const auto parts = mt::python_parts(sent.requests[0]);
      ASSERT_EQ(parts.size(), 3u);
      EXPECT_EQ(parts[2].name, c.field);
      EXPECT_EQ(parts[2].filename, "file001.dat");
      EXPECT_FALSE(parts[2].content_type) << c.mime;
    }
  }
}

TEST(TelegramAttachments, UploadLimit) {
  const auto sent = mt::send(
      kUrl + "/1", mt::with_attachments("", {mt::blob("a.bin", "application/zip", 50'000'000),
                                             mt::blob("b.bin", "application/zip", 50'000'001)}));
  EXPECT_EQ(methods(sent), (std::vector<std::string>{"sendDocument"}));
  EXPECT_EQ(sent.first_error_text(), "invalid message: Telegram attachment is too large");
  EXPECT_EQ(std::count(sent.target_warnings().begin(), sent.target_warnings().end(),
                       "Telegram attachment is larger than the 50 MB upload limit"),
            1);
}

TEST(TelegramAttachments, SinglesWithTopic) {
  const auto sent =
      mt::send(kUrl + "/-5:8/-6:0", mt::with_attachments("", {mt::blob("", "application/pdf", 3),
                                                              mt::blob("", "application/pdf", 3)}));
  ASSERT_EQ(sent.requests.size(), 4u);
  const auto first = mt::python_parts(sent.requests[0]);
  EXPECT_EQ(mt::part_names(first),
            (std::vector<std::string>{"title", "chat_id", "message_thread_id", "document"}));
  EXPECT_EQ(first[0].text, "file001.dat");
  EXPECT_EQ(first[2].text, "8");
  EXPECT_EQ(mt::python_parts(sent.requests[1])[3].filename, "file002.dat");
  // Topic 0: no thread id.
  EXPECT_EQ(mt::part_names(mt::python_parts(sent.requests[3])),
            (std::vector<std::string>{"title", "chat_id", "document"}));
}

std::vector<tw::Attachment> jpegs(std::size_t n) {
  std::vector<tw::Attachment> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(mt::blob("", "image/jpeg", 5));
  return out;
}

TEST(TelegramAttachments, AlbumGroupsOfTen) {
  const auto sent =
      mt::send(kUrl + "/-7:3?album=yes&silent=yes", mt::with_attachments("cap", jpegs(12)));
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  ASSERT_EQ(methods(sent), (std::vector<std::string>{"sendMediaGroup", "sendMediaGroup"}));
  const auto parts = mt::python_parts(sent.requests[0]);
  ASSERT_EQ(parts.size(), 14u);
  EXPECT_EQ(parts[0].name, "chat_id");
  EXPECT_EQ(parts[0].text, "-7");
  EXPECT_EQ(parts[1].name, "disable_notification");
  EXPECT_EQ(parts[1].text, "true");
  EXPECT_EQ(parts[2].name, "message_thread_id");
  EXPECT_EQ(parts[2].text, "3");
  EXPECT_EQ(parts[3].name, "media");
  const json media = json::parse(parts[3].text);
  ASSERT_EQ(media.size(), 10u);
  EXPECT_EQ(media[0], (json{{"caption", "cap"},
                            {"media", "attach://file0"},
                            {"parse_mode", "HTML"},
                            {"show_caption_above_media", true},
                            {"type", "photo"}}));
  EXPECT_EQ(media[1], (json{{"media", "attach://file1"}, {"type", "photo"}}));
  EXPECT_EQ(parts[3].text, media.dump());
  EXPECT_EQ(parts[4].name, "file0");
  EXPECT_EQ(parts[4].filename, "file000.dat");
  EXPECT_EQ(parts[4].content_type, "image/jpeg");
  EXPECT_EQ(parts[5].filename, "file001.dat");
  const auto second = mt::python_parts(sent.requests[1]);
  ASSERT_EQ(second.size(), 6u);
  const json media2 = json::parse(second[3].text);
  EXPECT_EQ(media2, (json{{{"media", "attach://file0"}, {"type", "photo"}},
                          {{"media", "attach://file1"}, {"type", "photo"}}}));
}

TEST(TelegramAttachments, AlbumWithADocumentBetween) {
  const auto sent = mt::send(kUrl + "/1?album=yes",
                             mt::with_attachments("", {mt::blob("a.jpg", "image/jpeg", 5),
                                                       mt::blob("b.pdf", "application/pdf", 5),
                                                       mt::blob("c.jpg", "image/jpeg", 5)}));
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  EXPECT_EQ(methods(sent), (std::vector<std::string>{"sendPhoto", "sendDocument", "sendPhoto"}));
  // Singles of a group carry no title.
  EXPECT_EQ(mt::part_names(mt::python_parts(sent.requests[0])),
            (std::vector<std::string>{"chat_id", "photo"}));
}

TEST(TelegramAttachments, RejectedGroupGoesOutSingly) {
  const auto sent =
      mt::send(kUrl + "/1?album=yes",
               mt::with_attachments(
                   "cap", {mt::blob("a.jpg", "image/jpeg", 5), mt::blob("b.jpg", "image/jpeg", 5),
                           mt::blob("c.png", "image/png", 10'000'001)}),
               [](tw::test::NotifyHarness& h) {
                 h.platform->respond(400).respond(200).respond(500).respond(200).respond(200);
               });
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  EXPECT_EQ(methods(sent), (std::vector<std::string>{"sendMediaGroup", "sendPhoto", "sendPhoto",
                                                     "sendDocument", "sendDocument"}));
  const auto first = mt::python_parts(sent.requests[1]);
  EXPECT_EQ(mt::part_names(first), (std::vector<std::string>{"caption", "show_caption_above_media",
                                                             "parse_mode", "chat_id", "photo"}));
  EXPECT_EQ(mt::part_names(mt::python_parts(sent.requests[3])),
            (std::vector<std::string>{"chat_id", "document"}));
  // The big PNG is no group member: it goes alone, as a document.
  EXPECT_EQ(sent.requests[4].request.body_view().size() > 10'000'000, true);
}

TEST(TelegramAttachments, FailedDocumentInTheFallbackIsNotRetried) {
  const auto sent = mt::send(kUrl + "/1?album=yes",
                             mt::with_attachments("", {mt::blob("a.jpg", "image/jpeg", 5),
                                                       mt::blob("b.jpg", "image/jpeg", 5),
                                                       mt::blob("c.pdf", "application/pdf", 5)}),
                             [](tw::test::NotifyHarness& h) {
                               h.platform->respond(400).respond(200).respond(200).respond(403);
                             });
  EXPECT_EQ(methods(sent),
            (std::vector<std::string>{"sendMediaGroup", "sendPhoto", "sendPhoto", "sendDocument"}));
  EXPECT_FALSE(sent.delivered());
}

TEST(TelegramRich, Templates) {
  struct Case {
    std::string text;
    std::string url_extra;
    std::string error;  // "" when sent
    json rich;
  };
  const std::string ok =
      R"({"blocks":[{"type":"text","text":"{{app_title}}: {{ app_body }}"}],"mode":"{{app_mode}}"})";
  const Case cases[] = {
      {ok,
       "&:app_title=nope&:app_mode=x",
       "",
       {{"blocks", {{{"text", "T \"q\": line1\nline2"}, {"type", "text"}}}},
        {"mode", "{{app_mode}}"}}},
      {R"({"blocks":[{"type":"{{APP_TITLE}}"}]})", "", "references an unknown token", {}},
      {R"({"blocks":[]})", "", "must contain a non-empty 'blocks' list", {}},
      {R"({"blocks":[{"text":"x"}]})", "", "contains a block missing a 'type' string", {}},
      {R"([{"type":"x"}])", "", "must be a JSON object", {}},
      {R"({"blocks":)", "", "contains invalid JSON", {}},
  };
  for (const auto& c : cases) {
    const auto sent = mt::send(
        kUrl + "/-9:2?template=/tmp/tw-rich.json" + c.url_extra,
        [] {
          auto n = tw::test::text_notification("line1\nline2", "T \"q\"");
          n.input_format = tw::BodyFormat::Text;
          return n;
        }(),
        [&](tw::test::NotifyHarness& h) { h.platform->put_file("/tmp/tw-rich.json", c.text); });
    if (!c.error.empty()) {
      EXPECT_TRUE(sent.requests.empty());
      EXPECT_NE(
          sent.first_error_text().find("service error: Telegram Rich Message template " + c.error),
          std::string::npos)
          << sent.first_error_text();
      continue;
    }
    ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
    ASSERT_EQ(sent.requests.size(), 1u);
    EXPECT_EQ(method_of(sent.requests[0]), "sendRichMessage");
    EXPECT_EQ(sent.requests[0].json(), (json{{"chat_id", -9},
                                             {"link_preview_options", {{"is_disabled", true}}},
                                             {"message_thread_id", 2},
                                             {"rich_message", c.rich}}));
  }
  const auto missing = mt::send_text(kUrl + "/1?template=/tmp/tw-none.json");
  EXPECT_NE(missing.first_error_text().find("Telegram Rich Message template could not be accessed"),
            std::string::npos)
      << missing.first_error_text();
}

TEST(TelegramRich, OnlyTheFirstPieceWithTheWholeBody) {
  const std::string body = std::string(3000, 'a') + "\n" + std::string(3000, 'b');
  const auto sent = mt::send(kUrl + "/1?overflow=split&preview=yes&template=/tmp/tw-rich.json",
                             mt::with_attachments(body, {mt::blob("r.pdf", "application/pdf", 3)}),
                             [](tw::test::NotifyHarness& h) {
                               h.platform->put_file("/tmp/tw-rich.json",
                                                    R"({"blocks":[{"type":"{{app_body}}"}]})");
                             });
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  ASSERT_EQ(methods(sent), (std::vector<std::string>{"sendRichMessage", "sendDocument"}));
  const auto rich = sent.requests[0].json();
  EXPECT_EQ(rich["rich_message"]["blocks"][0]["type"], body);
  EXPECT_FALSE(rich.contains("link_preview_options"));
}

}  // namespace

namespace {

TEST(TelegramSend, NotificationImage) {
  // The built-in icon: no file is read, and the photo goes first, without failing the send.
  const auto sent = mt::send_text(kUrl + "/-3:6?image=yes", "hi", {},
                                  [](tw::test::NotifyHarness& h) { h.platform->respond(500); });
  ASSERT_TRUE(sent.delivered()) << sent.first_error_text();
  ASSERT_EQ(methods(sent), (std::vector<std::string>{"SendPhoto", "sendMessage"}));
  const auto parts = mt::python_parts(sent.requests[0]);
  ASSERT_EQ(mt::part_names(parts),
            (std::vector<std::string>{"chat_id", "message_thread_id", "photo"}));
  EXPECT_EQ(parts[0].text, "-3");
  EXPECT_EQ(parts[1].text, "6");
  EXPECT_EQ(parts[2].size, tw::builtin_icon_png().size());
  EXPECT_FALSE(parts[2].content_type);
  EXPECT_EQ(sent.target_warnings(),
            (std::vector<std::string>{"Failed to send Telegram attachment to -3."}));

  // An image path mask: each distinct path is read once; a missing file is skipped.
  tw::test::NotifyHarness h;
  h.notifier.asset.image_path_mask = "/img/{TYPE}.png";
  h.platform->put_file("/img/info.png", "PNGDATA");
  h.add(kUrl + "/1?image=yes");
  h.run_text("hi");
  std::vector<std::string> read;
  for (const auto& op : h.platform->file_ops)
    if (std::holds_alternative<tw::fileop::Read>(op)) read.push_back(tw::test::file_op_path(op));
  EXPECT_EQ(read, (std::vector<std::string>{"/img/info.png", "/img/success.png", "/img/warning.png",
                                            "/img/failure.png"}));
  ASSERT_EQ(h.platform->requests.size(), 2u);
  const auto photo = mt::python_parts(h.platform->requests[0]);
  ASSERT_EQ(photo.size(), 2u);
  EXPECT_EQ(photo[1].filename, "info.png");
  EXPECT_EQ(photo[1].text, "PNGDATA");
}

TEST(TelegramRich, RemoteTemplateFetchedOnce) {
  const std::string url = kUrl + "/1?template=https%3A%2F%2F127.0.0.1%2Ft.json";
  tw::test::NotifyHarness h;
  h.platform->respond(200, R"({"blocks":[{"type":"{{app_type}}"}]})");
  h.add(url);
  ASSERT_TRUE(h.run_text("a")[0].delivered());
  ASSERT_TRUE(h.run_text("b")[0].delivered());
  ASSERT_EQ(h.platform->requests.size(), 3u);
  EXPECT_EQ(h.platform->requests[0].url(), "https://127.0.0.1/t.json");
  EXPECT_EQ(h.platform->requests[0].method(), tw::HttpMethod::Get);
  EXPECT_EQ(h.platform->requests[0].request.body_limit, 35000u);
  EXPECT_EQ(method_of(h.platform->requests[1]), "sendRichMessage");
  EXPECT_EQ(method_of(h.platform->requests[2]), "sendRichMessage");
  EXPECT_EQ(h.platform->requests[2].json()["rich_message"]["blocks"][0]["type"], "info");

  const auto refused =
      mt::send_text(url, "a", {}, [](tw::test::NotifyHarness& h) { h.platform->respond(404); });
  EXPECT_NE(refused.first_error_text().find("Telegram Rich Message template was refused"),
            std::string::npos)
      << refused.first_error_text();
}

}  // namespace

namespace {

// A target whose URL came from a remote source never reads the template file its URL names.
TEST(TelegramRich, RemoteTargetReadsNoLocalTemplate) {
  for (const auto trust : {tw::SettingsTrust::Local, tw::SettingsTrust::Remote}) {
    tw::test::NotifyHarness h;
    h.platform->put_file("/tmp/tw-secret.json", R"({"blocks":[{"type":"t"}]})");
    auto target = tw::target_from_url_text(kUrl + "/1?template=/tmp/tw-secret.json");
    ASSERT_TRUE(target);
    target->trust = trust;
    tw::push_target(h.notifier, std::move(*target));
    const auto results = h.run_text("x");
    bool read = false;
    for (const auto& op : h.platform->file_ops)
      read = read || tw::test::file_op_path(op) == "/tmp/tw-secret.json";
    EXPECT_EQ(read, trust == tw::SettingsTrust::Local);
    if (trust == tw::SettingsTrust::Local) {
      EXPECT_TRUE(results[0].delivered());
      continue;
    }
    EXPECT_TRUE(h.platform->requests.empty());
    std::string error;
    for (const auto& outcome : results[0].last_outcomes)
      if (outcome.error) error = outcome.error->display();
    EXPECT_EQ(error, "service error: Telegram Rich Message template could not be accessed");
  }
}

}  // namespace

}  // namespace telegram_test
