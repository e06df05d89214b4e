// Team chat services through the engine on the recording platform (canned answers, no
// network), against the JSON webhook posting the same body in the same run, and the Slack
// payload builder on long Markdown bodies full of mention and link forms.
#include <benchmark/benchmark.h>

#include "core/asset.hpp"
#include "core/notifier.hpp"
#include "core/prepared.hpp"
#include "core/url.hpp"
#include "services/chat/slack.hpp"
#include "services/common/discord.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

std::string markdown_body(std::size_t chars) {
  static constexpr std::string_view kLine =
      "Disk **usage** on `db-1` reached _91%_, see the runbook.\n";
  std::string body;
  while (body.size() < chars) body += kLine;
  body.resize(chars);
  return body;
}

// One notification per iteration to one target of `url`, every request answered by `reply`.
void deliver(benchmark::State& state, std::string_view url, std::string reply,
             tw::BodyFormat input = tw::BodyFormat::Markdown,
             std::string body = markdown_body(4000)) {
  auto platform = tw::test::RecordingPlatform::make();
  platform->set_fallback([reply = std::move(reply)](const tw::OutgoingRequest&) {
    return tw::Result<tw::HttpResponse>(tw::test::http_response(200, reply));
  });
  auto notifier = tw::notifier_new(platform);
  notifier.asset.storage_mode = tw::StoreMode::Memory;
  if (!tw::add_target_url(notifier, url)) {
    state.SkipWithError("bad URL");
    return;
  }
  tw::Notification note;
  note.title = "Disk usage";
  note.body = std::move(body);
  note.input_format = input;
  for (auto _ : state) {
    auto results = tw::run_sync(tw::run_notify_async(notifier, note));
    if (results.size() != 1 || !results[0].delivered()) state.SkipWithError("not delivered");
    platform->requests.clear();
  }
}

void BM_JsonWebhookPost(benchmark::State& state) {
  deliver(state, "json://127.0.0.1:8080/hook", "");
}
BENCHMARK(BM_JsonWebhookPost);

void BM_SlackBotPost(benchmark::State& state) {
  deliver(state, "slack://xoxb-1234-abcd/alerts?blocks=yes", R"({"ok": true, "channel": "C1"})");
}
BENCHMARK(BM_SlackBotPost);

// The same without an input format: the body is posted as it is, with no mrkdwn rendering.
void BM_JsonWebhookPostUnconverted(benchmark::State& state) {
  deliver(state, "json://127.0.0.1:8080/hook", "", tw::BodyFormat::Unset);
}
BENCHMARK(BM_JsonWebhookPostUnconverted);

void BM_SlackBotPostUnconverted(benchmark::State& state) {
  deliver(state, "slack://xoxb-1234-abcd/alerts?blocks=yes", R"({"ok": true, "channel": "C1"})",
          tw::BodyFormat::Unset);
}
BENCHMARK(BM_SlackBotPostUnconverted);

// The mrkdwn rendering every Markdown message goes through before planning.
void BM_SlackDialectConvert(benchmark::State& state) {
  const std::string body = markdown_body(4000);
  for (auto _ : state) {
    auto converted = sv::slack_dialect_convert(body, tw::BodyFormat::Markdown);
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_SlackDialectConvert);
// The same on four threads at once, as the server's workers convert: against the line above,
// how much of the rendering runs in parallel.
BENCHMARK(BM_SlackDialectConvert)->Threads(4)->UseRealTime();

// The same body ending in a block quote: the cost of a block after the paragraph.
void BM_SlackDialectConvertQuoted(benchmark::State& state) {
  const std::string body = markdown_body(4000) + "\n\n> quoted";
  for (auto _ : state) {
    auto converted = sv::slack_dialect_convert(body, tw::BodyFormat::Markdown);
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_SlackDialectConvertQuoted);

// A body in which every other piece is a channel mention, a user mention or a link, written
// the way HTML input arrives before escaping.
std::string body_with_forms(std::size_t chars, std::size_t forms) {
  std::string body;
  for (std::size_t i = 0; i < forms; ++i) {
    switch (i % 3) {
      case 0:
        body += fmt::format("<!channel{}|team {}> ", i, i);
        break;
      case 1:
        body += fmt::format("<@U{}> ", i);
        break;
      default:
        body += fmt::format("<https://example.invalid/p/{}?a=1&b=2|page {}> ", i, i);
    }
    body += "some text between forms. ";
  }
  const std::string filler = markdown_body(chars > body.size() ? chars - body.size() : 0);
  body += filler;
  body.resize(chars);
  return body;
}

void BM_SlackAttachmentsPayload(benchmark::State& state) {
  const auto chars = static_cast<std::size_t>(state.range(0));
  const auto forms = static_cast<std::size_t>(state.range(1));
  const auto url = tw::parse_url("slack://xoxb-1234-abcd/alerts");
  auto slack = sv::parse_slack_url(*url);
  if (!slack) {
    state.SkipWithError("bad URL");
    return;
  }
  const tw::Asset asset = tw::default_asset();
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env()};
  tw::PreparedMessage message;
  message.title = "Disk usage";
  message.body = body_with_forms(chars, forms);
  message.body_format = tw::BodyFormat::Markdown;
  for (auto _ : state) {
    auto payload = sv::build_slack_payload(*slack, message, context);
    benchmark::DoNotOptimize(payload);
  }
  state.counters["body_chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_SlackAttachmentsPayload)
    ->Args({35000, 1000})
    ->Args({4000, 114})
    ->Unit(benchmark::kMillisecond);

// Shortcode escaping over text dense with shortcodes, code spans, URLs and runs of backticks
// that nothing closes: the backtick search must stay linear.
std::string shortcode_text(std::size_t bytes) {
  static constexpr std::string_view kPiece =
      ":smile: `code :x:` see https://example.invalid/:a:b: <:emo:1> ```` unclosed `` runs "
      ":ok_hand: ";
  std::string text;
  text.reserve(bytes + kPiece.size());
  while (text.size() < bytes) text += kPiece;
  text.resize(bytes);
  return text;
}

void BM_DiscordEscapeShortcodes(benchmark::State& state) {
  const std::string text = shortcode_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto escaped = sv::escape_discord_shortcodes(text);
    benchmark::DoNotOptimize(escaped);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DiscordEscapeShortcodes)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// One Discord embed post with 10 fields, and one Workflows card, against the JSON webhook above.
std::string ten_sections() {
  std::string body = "lead\n";
  for (int i = 0; i < 10; ++i) body += "## Section\n" + markdown_body(380) + "\n";
  return body;
}

void BM_DiscordEmbedPost(benchmark::State& state) {
  deliver(state, "discord://123456/tok-EN_1?format=markdown", "", tw::BodyFormat::Markdown,
          ten_sections());
}
BENCHMARK(BM_DiscordEmbedPost);

void BM_JsonWebhookPostTenSections(benchmark::State& state) {
  deliver(state, "json://127.0.0.1:8080/hook", "", tw::BodyFormat::Markdown, ten_sections());
}
BENCHMARK(BM_JsonWebhookPostTenSections);

void BM_WorkflowsCardPost(benchmark::State& state) {
  deliver(state, "workflow://prod.example.com/AbC-1/SiG_x", "", tw::BodyFormat::Markdown);
}
BENCHMARK(BM_WorkflowsCardPost);

}  // namespace
