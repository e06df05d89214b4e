// Team chat services through the engine on the recording platform (canned answers, no
// network), against the JSON webhook posting the same body in the same run, and the Slack
// payload builder on long Markdown bodies full of mention and link forms.
#include <benchmark/benchmark.h>

#include "core/asset.hpp"
#include "core/notifier.hpp"
#include "core/prepared.hpp"
#include "core/url.hpp"
#include "services/slack.hpp"
#include "support/recording_platform.hpp"

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

std::string markdown_body(std::size_t chars) {
  static constexpr std::string_view kLine = "Disk **usage** on `db-1` reached _91%_, see the runbook.\n";
  std::string body;
  while (body.size() < chars) body += kLine;
  body.resize(chars);
  return body;
}

// One notification per iteration to one target of `url`, every request answered by `reply`.
void deliver(benchmark::State& state, std::string_view url, std::string reply,
             tw::BodyFormat input = tw::BodyFormat::Markdown) {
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
  note.body = markdown_body(4000);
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
  std::string text;
  for (auto _ : state) {
    auto payload = sv::build_slack_payload(*slack, message, context, text);
    benchmark::DoNotOptimize(payload);
  }
  state.counters["body_chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_SlackAttachmentsPayload)
    ->Args({35000, 1000})
    ->Args({4000, 114})
    ->Unit(benchmark::kMillisecond);

}  // namespace
