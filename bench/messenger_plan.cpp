// Plan building of the messenger kinds, with no I/O: Telegram's plan for one piece to 1,000
// chats (per chat), WeChat's plan, body and reply handling with a cached token (per
// notification), and the Session Open Group Server's per-room signing (per room, 100 rooms).
// bench/messenger_plan.sh sets the SOGS figure beside one Ed25519 signature of `openssl speed`.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/env.hpp"
#include "core/asset.hpp"
#include "core/plan.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "core/store.hpp"
#include "core/url.hpp"
#include "services/messenger/sogs.hpp"
#include "services/messenger/telegram.hpp"
#include "services/messenger/wechat.hpp"

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

std::unique_ptr<tw::NotifyService> service_of(const std::string& url) {
  const auto parsed = tw::parse_url(url);
  if (!parsed) return nullptr;
  const auto* details = tw::static_service_for_schema(parsed->schema);
  if (!details) return nullptr;
  auto built = details->constructor(*parsed);
  return built ? std::move(*built) : nullptr;
}

struct Context {
  tw::Asset asset = tw::default_asset();
  tw::StoreHandle store = tw::open_store(std::nullopt, "bench");
  tw::SendContext get() const {
    return tw::SendContext{.asset = asset,
                           .store = store,
                           .delivery_memory = nullptr,
                           .loaded_files = {},
                           .fetches = {},
                           .env = tw::system_env()};
  }
};

tw::PreparedMessage message_of(const std::string& body) {
  tw::PreparedMessage message;
  message.body = body;
  message.body_format = tw::BodyFormat::Html;
  message.input_format_unset = false;
  return message;
}

void BM_TelegramPlanPerChat(benchmark::State& state) {
  std::string url = "tgram://123456789:abcdefgh";
  for (int i = 0; i < 1000; ++i) url += "/-" + std::to_string(1000000 + i);
  const auto service = service_of(url);
  if (!service) return state.SkipWithError("the Telegram URL did not parse");
  Context context;
  const auto message = message_of(std::string(4096, 'x'));
  for (auto _ : state) {
    auto plan = service->build_plan(message, context.get());
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TelegramPlanPerChat)->Unit(benchmark::kMicrosecond);

void BM_WeChatCachedTokenNotification(benchmark::State& state) {
  const auto service = service_of("wechat://corp:secret@1000002/alice/bob");
  if (!service) return state.SkipWithError("the WeChat URL did not parse");
  Context context;
  context.store->set("access_token", "TOKEN");
  const auto message = message_of("a notification body of ordinary length");
  const auto reply = tw::HttpResponse{{}, R"({"errcode":0,"errmsg":"ok"})", 200};
  for (auto _ : state) {
    auto plan = service->build_plan(message, context.get());
    // The send step: answer it as WeCom would.
    auto* labelled = plan.as<tw::plan::Labelled>();
    auto* request =
        labelled ? labelled->inner->as<tw::plan::Request>() : plan.as<tw::plan::Request>();
    if (!request) return state.SkipWithError("the plan is not the send step");
    auto done = request->prepared.handler(reply);
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WeChatCachedTokenNotification);

void BM_SogsSigningPerRoom(benchmark::State& state) {
  std::string url =
      "sogs://f1c6ac3ac2b3d8e15e5e31d2a3e8a4bfb4a2b3c9c8c0b6a1a0e4d5c6b7a8f9e0:"
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60@127.0.0.1";
  for (int i = 0; i < 100; ++i) url += "/room" + std::to_string(100 + i);
  const auto service = service_of(url);
  if (!service) return state.SkipWithError("the SOGS URL did not parse");
  Context context;
  const auto message = message_of("a notification body of ordinary length");
  for (auto _ : state) {
    auto plan = service->build_plan(message, context.get());
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SogsSigningPerRoom)->Unit(benchmark::kMicrosecond);

}  // namespace
