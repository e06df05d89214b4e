// The configuration store: a cached answer of load_stored_config for a settled 64 KiB
// hash-mode configuration (goal under 100 us) and a cold read and decode; decoding a 16 MiB
// `gzip -9` text against zlib's inflate of the same bytes (goal: ratio at most 4);
// hash_password (compare with bench/serve_store.sh's Python figure: goal ratio at most 1.1);
// check_key_access with credentials already verified (goal under 100 us).
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/digest.hpp"
#include "http/runtime/runtime.hpp"
#include "serve/codec.hpp"
#include "serve/key_access.hpp"
#include "serve/store.hpp"

namespace sv = tidewing::app::serve;
namespace fs = std::filesystem;

namespace {

std::string sample_text(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text += fmt::format("json://host-{}.example/path/{}?token=abc{}\n", i % 97, i, i * 7);
  text.resize(size);
  return text;
}

std::string gzip9(const std::string& text) {
  const std::string in = fs::temp_directory_path() / ("bench_gz_" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary) << text;
  std::string out;
  if (FILE* p = ::popen(("gzip -9 -c < " + in).c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(in);
  return out;
}

void backdate(const fs::path& p) {
  const timeval t[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes(p.c_str(), t);
}

struct StoreFixture {
  fs::path dir = fs::temp_directory_path() / ("bench_store_" + std::to_string(::getpid()));
  tidewing::runtime::Runtime rt;
  sv::ConfigStore store{rt.impl(),
                        sv::StoreLayout{dir, tidewing::Secret("salt"), sv::StatefulMode::Hash}};
  StoreFixture() {
    rt.run_blocking(
        sv::save_config(store, "bench", sample_text(65536), tidewing::config::ConfigFormat::Text));
    backdate(sv::config_file_name(store.layout(), "bench", false));
  }
  ~StoreFixture() { fs::remove_all(dir); }
};

void BM_LoadStoredCached(benchmark::State& state) {
  StoreFixture f;
  (void)f.rt.run_blocking(sv::load_stored_config(f.store, "bench"));
  for (auto _ : state)
    benchmark::DoNotOptimize(f.rt.run_blocking(sv::load_stored_config(f.store, "bench")));
}
BENCHMARK(BM_LoadStoredCached)->Unit(benchmark::kMicrosecond);

void BM_LoadStoredCold(benchmark::State& state) {
  StoreFixture f;
  for (auto _ : state) {
    f.store.drop_config("bench");
    benchmark::DoNotOptimize(f.rt.run_blocking(sv::load_stored_config(f.store, "bench")));
  }
}
BENCHMARK(BM_LoadStoredCold)->Unit(benchmark::kMicrosecond);

const std::string& big_gzip() {
  static const std::string bytes = gzip9(sample_text(16 * 1024 * 1024 - 64));
  return bytes;
}

void BM_DecodeGzip9_16MiB(benchmark::State& state) {
  const std::string& bytes = big_gzip();
  for (auto _ : state) benchmark::DoNotOptimize(sv::decode_stored_config(bytes));
}
BENCHMARK(BM_DecodeGzip9_16MiB)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate_16MiB(benchmark::State& state) {
  const std::string& bytes = big_gzip();
  std::string out(16 * 1024 * 1024, '\0');
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 16 + 15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ZlibInflate_16MiB)->Unit(benchmark::kMillisecond);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sv::hash_password("alice:correct horse"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CheckKeyAccessVerified(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("bench_auth_" + std::to_string(::getpid()));
  tidewing::runtime::Runtime rt;
  sv::SharedState shared;
  shared.settings.auth_required = true;
  shared.store = std::make_unique<sv::ConfigStore>(
      rt.impl(), sv::StoreLayout{dir, tidewing::Secret("s"), sv::StatefulMode::Simple});
  shared.server_secret = std::string(32, 's');
  rt.run_blocking(
      sv::write_login(*shared.store, "k", sv::LoginRecord{"user", "u", sv::hash_password("u:pw")}));
  backdate(sv::side_file_path(shared.store->layout(), "k", "lock"));
  sv::ApiRequest request;
  request.event->set_view_and_role(sv::View{"notify", 1}, sv::Role::Other);
  request.headers.emplace_back("authorization", "Basic " + tidewing::base64_encode("u:pw"));
  if (!rt.run_blocking(sv::check_key_access(shared, request, "k", false)))
    state.SkipWithError("refused");
  for (auto _ : state)
    benchmark::DoNotOptimize(rt.run_blocking(sv::check_key_access(shared, request, "k", false)));
  fs::remove_all(dir);
}
BENCHMARK(BM_CheckKeyAccessVerified)->Unit(benchmark::kMicrosecond);

}  // namespace
