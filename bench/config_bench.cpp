// Loading a YAML configuration of 10,000 tagged URL entries into targets through a memory
// source, against python3-yaml's CSafeLoader merely parsing the same text (goal: ratio <= 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "config/loader.hpp"
#include "core/registry.hpp"

namespace cfg = tidewing::config;

namespace {

class NoPlatform : public tidewing::Platform {
 public:
  tidewing::Task<tidewing::Result<tidewing::HttpResponse>> send_http_request(
      const tidewing::OutgoingRequest&) override {
    co_return std::unexpected(tidewing::NotifyError::unsupported("http"));
  }
  tidewing::Task<tidewing::Result<tidewing::TransportBox>> connect_transport(
      const tidewing::ConnectRequest&) override {
    co_return std::unexpected(tidewing::NotifyError::unsupported("streams"));
  }
  tidewing::Task<tidewing::Result<void>> send_datagram(const tidewing::DatagramRequest&) override {
    co_return std::unexpected(tidewing::NotifyError::unsupported("datagrams"));
  }
  tidewing::Task<tidewing::Result<tidewing::CommandOutput>> run_command(
      const tidewing::CommandRequest&) override {
    co_return std::unexpected(tidewing::NotifyError::unsupported("commands"));
  }
  tidewing::Task<tidewing::Result<void>> os_call(const tidewing::OsCallRequest&) override {
    co_return std::unexpected(tidewing::NotifyError::unsupported("os"));
  }
  tidewing::Task<tidewing::Result<tidewing::FileOutcome>> file_operation(
      const tidewing::FileOp&) override {
    co_return std::unexpected(tidewing::NotifyError::unsupported("files"));
  }
  tidewing::Task<void> sleep(tidewing::Duration) override { co_return; }
  tidewing::EnvHandle env_handle() override { return tidewing::system_env(); }
};

constexpr int kEntries = 10000;

std::string config_text() {
  std::string text = "version: 1\ntags: fleet\nurls:\n";
  for (int i = 0; i < kEntries; ++i) {
    if (i % 2 == 0) {
      text += fmt::format("  - json://user{}:secret@host{}.example:8{:03}/path/{}?mode=a:\n"
                          "      tag: team{}, shard{}\n",
                          i, i, i % 1000, i, i % 10, i % 7);
    } else {
      text += fmt::format("  - json://host{}.example/hook/{}?verify=no\n", i, i);
    }
  }
  return text;
}

cfg::LoaderSettings loader_settings() {
  cfg::LoaderSettings settings;
  tidewing::ServiceDetailsSpec spec;
  spec.id = "json";
  spec.name = "JSON";
  spec.schemes = {"json", "jsons"};
  settings.custom_services.push_back(tidewing::CustomRegistration{
      tidewing::make_service_details(std::move(spec)),
      std::make_shared<const tidewing::CustomNotify>()});
  return settings;
}

// Seconds python3-yaml's CSafeLoader takes to parse `text` (best of five), or -1.
double python_parse_seconds(const std::string& text) {
  const std::string path = "/tmp/tidewing_config_bench.yml";
  std::ofstream(path) << text;
  const std::string command =
      "/usr/bin/python3 -c \"import time, yaml; t = open('" + path +
      "').read(); best = min((lambda s: (yaml.load(t, Loader=yaml.CSafeLoader), "
      "time.perf_counter() - s)[1])(time.perf_counter()) for _ in range(5)); print(best)\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  int rc = pclose(pipe);
  std::remove(path.c_str());
  if (rc != 0 || n == 0) return -1;
  return std::strtod(buf, nullptr);
}

void BM_LoadYamlConfig(benchmark::State& state) {
  const std::string text = config_text();
  const auto settings = loader_settings();
  auto platform = std::make_shared<NoPlatform>();
  std::size_t targets = 0;
  for (auto _ : state) {
    auto loaded = tidewing::run_sync(
        cfg::load_config_text(text, platform, settings, cfg::ConfigFormat::Yaml));
    targets = loaded ? loaded->targets.size() : 0;
    benchmark::DoNotOptimize(targets);
  }
  if (targets != kEntries) state.SkipWithError("not every entry became a target");
  state.counters["targets"] = static_cast<double>(targets);
  state.counters["bytes"] = static_cast<double>(text.size());
  static const double python = python_parse_seconds(text);
  if (python > 0) {
    state.counters["python_csafeloader_ms"] = python * 1e3;
    // Mean seconds per load over python's parse time: the goal is at most 1.
    state.counters["ratio_to_python"] = benchmark::Counter(
        python, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
}
BENCHMARK(BM_LoadYamlConfig)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
