// Office 365 with a 50 MiB attachment over the real HTTP client to a loopback HTTPS sink: the
// whole delivery (token, draft, upload session, ten 5 MiB chunks, draft send) against curl
// sending the same ten chunk PUTs with their Content-Range headers over one connection; once
// with the kind's throttle waited out and once without it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/attachment.hpp"
#include "support/forwarding_platform.hpp"
#include "support/notify_harness.hpp"
#include "support/peers.hpp"

namespace tw = tidewing;

namespace {

constexpr std::size_t kSize = 50u << 20;
constexpr std::size_t kChunk = 5242880;

const char* kLocations =
    "    client_max_body_size 8m;\n"
    "    location ~ /oauth2/ { default_type application/json;"
    " return 200 '{\"access_token\":\"tok\",\"expires_in\":3600}'; }\n"
    "    location ~ /messages$ { default_type application/json; return 201 '{\"id\":\"draft-1\"}'; "
    "}\n"
    "    location ~ /createUploadSession$ { default_type application/json;"
    " return 200 '{\"uploadUrl\":\"https://graph.microsoft.com/upload/1\"}'; }\n"
    "    location / { default_type application/json; return 200 '{}'; }";

// `throttled`: the kind's 200 ms spacing of requests is waited out, as in a real delivery (the
// every request after the first waits); otherwise the waits return at once, which leaves the
// client's own work to compare with curl.
void office365_upload(benchmark::State& state, bool throttled) {
  tw::test::test_ca();
  tw::test::ForwardingHarness h(kLocations);
  if (!h.sink.ready()) {
    state.SkipWithError("no loopback HTTPS sink (nginx, openssl)");
    return;
  }
  h.platform->skip_sleeps(!throttled);
  h.add("azure://ops@example.org/tenant1/client-1/secret/to@example.org");
  auto n = tw::test::text_notification("b", "t");
  n.attachments.push_back(
      tw::attachment_from_parts("big.bin", "application/zip", std::string(kSize, 'z')));
  for (auto _ : state) {
    auto results = h.run(n);
    if (results.empty() || !results[0].delivered()) {
      state.SkipWithError("the delivery failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Office365Upload50MiB(benchmark::State& state) { office365_upload(state, true); }
BENCHMARK(BM_Office365Upload50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Office365Upload50MiBUnthrottled(benchmark::State& state) { office365_upload(state, false); }
BENCHMARK(BM_Office365Upload50MiBUnthrottled)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlTenPuts(benchmark::State& state) {
  tw::test::TestCa* ca = tw::test::test_ca();
  tw::test::HttpsSink sink(kLocations);
  if (!ca || !sink.ready() || !tw::test::have("curl")) {
    state.SkipWithError("no curl or loopback HTTPS sink");
    return;
  }
  tw::test::TempDir dir;
  const std::string chunk = dir.file("chunk");
  std::ofstream(chunk, std::ios::binary) << std::string(kChunk, 'z');
  std::string command = "curl -s -o /dev/null --cacert '" + ca->ca_cert + "'";
  for (std::size_t offset = 0, i = 0; offset < kSize; offset += kChunk, ++i) {
    if (i) command += " --next --cacert '" + ca->ca_cert + "'";
    command += " -X PUT --data-binary @" + chunk + " -H 'Content-Range: bytes " +
               std::to_string(offset) + "-" + std::to_string(offset + kChunk - 1) + "/" +
               std::to_string(kSize) + "' -o /dev/null " + sink.origin() + "/upload/1";
  }
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CurlTenPuts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
