// One Vapid send to TIDEWING_BENCH_SUBSCRIPTIONS (default 1,000) subscriptions: the plan (key
// load, subscription checks, one token and one encryption per subscription) and every push
// answered 201, then the closing step. bench/vapid_send.sh sets the time per subscription
// beside `openssl speed ecdhp256 ecdsap256`.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/digest.hpp"
#include "base/p256.hpp"
#include "core/asset.hpp"
#include "core/url.hpp"
#include "services/push/vapid.hpp"
#include "services/push/webpush.hpp"

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

// Runs a plan with every request answered 201; false when a step failed.
bool drive(tw::PlanStep step) {
  if (step.is<tw::plan::Done>()) return true;
  if (step.is<tw::plan::Failed>()) return false;
  if (auto* all = step.as<tw::plan::All>()) {
    bool ok = true;
    for (auto& s : all->steps) ok = drive(std::move(s)) && ok;
    return ok;
  }
  if (auto* seq = step.as<tw::plan::Sequence>()) {
    for (auto& s : seq->steps)
      if (!drive(std::move(s))) return false;
    return true;
  }
  if (auto* labelled = step.as<tw::plan::Labelled>()) return drive(std::move(*labelled->inner));
  if (auto* request = step.as<tw::plan::Request>()) {
    tw::HttpResponse response;
    response.status = 201;
    return drive(request->prepared.handler(std::move(response)));
  }
  if (auto* deferred = step.as<tw::plan::Deferred>()) return drive(deferred->next());
  return false;
}

void BM_VapidSend(benchmark::State& state) {
  const char* count_text = std::getenv("TIDEWING_BENCH_SUBSCRIPTIONS");
  const std::size_t count = count_text ? std::strtoul(count_text, nullptr, 10) : 1000;
  const auto key = sv::generate_vapid_keypair();
  nlohmann::json subs = nlohmann::json::object();
  std::string targets;
  for (std::size_t i = 0; i < count; ++i) {
    const auto browser = tw::P256KeyPair::generate();
    const std::string name = fmt::format("u{:05}", i);
    subs[name] = {{"endpoint", "https://127.0.0.1:9/push/" + name},
                  {"keys",
                   {{"p256dh", tw::base64url_encode(browser->public_key())},
                    {"auth", tw::base64url_encode("0123456789abcdef")}}}};
    targets += "/" + name;
  }
  const auto url = tw::parse_url("vapid://me@example.org" + targets +
                                 "?keyfile=/k/key.pem&subfile=/k/subs.json");
  auto service = sv::parse_vapid_url(*url);
  const sv::Vapid& vapid = *service;
  const std::string pem = sv::pem_text(sv::kPemPkcs8Label, key->pkcs8);
  const std::string sub_text = subs.dump();
  std::vector<tw::LoadedFile> files;
  const auto add = [&](const std::string& path, const std::string& bytes) {
    files.emplace_back(tw::fileop::Probe{path},
                       tw::FileOutcome{tw::fileoutcome::Probe{tw::FileInfo{bytes.size(), true}}});
    files.emplace_back(tw::fileop::Read{path, 0}, tw::FileOutcome{tw::fileoutcome::Bytes{bytes}});
  };
  add("/k/key.pem", pem);
  add("/k/subs.json", sub_text);
  const tw::Asset asset = tw::default_asset();
  tw::PreparedMessage message;
  message.body = "disk full on db-1";
  for (auto _ : state) {
    tw::SendContext context{asset, nullptr, nullptr, files, {}, tw::system_env()};
    if (!drive(vapid.build_plan(message, context))) state.SkipWithError("a push failed");
  }
  state.counters["subscriptions"] = static_cast<double>(count);
}
BENCHMARK(BM_VapidSend)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
