// Messenger deliveries over the real HTTP client to a loopback HTTPS sink, each against curl
// sending the same requests to the same sink:
// - a Telegram media group of ten 1 MiB JPEG attachments to one chat, against `curl -F`
//   posting the same fields and ten files as one multipart request;
// - one Viber notification to 1,000 receivers (one target, so the requests run one after
//   another), against `curl -K` sending the same 1,000 POST bodies over one connection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/attachment.hpp"
#include "support/forwarding_platform.hpp"
#include "support/notify_harness.hpp"
#include "support/peers.hpp"

namespace tw = tidewing;

namespace {

constexpr std::size_t kJpegSize = 1u << 20;
constexpr int kJpegs = 10;
constexpr int kReceivers = 1000;
const char* kTelegramToken = "123456789:abcdefgh";
const char* kTelegramAnswer =
    "    client_max_body_size 32m;\n"
    "    location / { default_type application/json; return 200 '{\"ok\":true,\"result\":[]}'; }";
const char* kViberAnswer =
    "    location / { default_type application/json; return 200 '{\"status\":0}'; }";

// A JPEG-looking megabyte: the start-of-image marker, then filler.
std::string jpeg_bytes(int seed) {
  std::string bytes(kJpegSize, static_cast<char>('a' + seed));
  bytes[0] = '\xff';
  bytes[1] = '\xd8';
  return bytes;
}

tw::Notification album_notification() {
  auto n = tw::test::text_notification("ten photos", "album");
  for (int i = 0; i < kJpegs; ++i)
    n.attachments.push_back(tw::attachment_from_parts("photo" + std::to_string(i) + ".jpg",
                                                      "image/jpeg", jpeg_bytes(i)));
  return n;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have_peers(benchmark::State& state, const tw::test::HttpsSink& sink) {
  if (!tw::test::test_ca() || !sink.ready()) {
    state.SkipWithError("no loopback HTTPS sink (nginx, openssl)");
    return false;
  }
  return true;
}

void BM_TelegramMediaGroup(benchmark::State& state) {
  tw::test::test_ca();
  tw::test::ForwardingHarness h(kTelegramAnswer);
  if (!have_peers(state, h.sink)) return;
  h.add(std::string("tgram://") + kTelegramToken + "/-100200300?album=yes");
  const auto n = album_notification();
  for (auto _ : state) {
    auto results = h.run(n);
    if (results.empty() || !results[0].delivered()) {
      state.SkipWithError("the delivery failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kJpegs * kJpegSize);
}
BENCHMARK(BM_TelegramMediaGroup)->Unit(benchmark::kMillisecond)->UseRealTime();

// The text fields and file part names of the service's own media-group request, so that curl
// posts the same form.
struct FormShape {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> files;
};

FormShape media_group_shape() {
  tw::test::ForwardingHarness h(kTelegramAnswer);
  FormShape shape;
  if (!h.sink.ready()) return shape;
  h.add(std::string("tgram://") + kTelegramToken + "/-100200300?album=yes");
  h.run(album_notification());
  for (const auto& r : h.platform->requests()) {
    if (r.url().find("/sendMediaGroup") == std::string::npos) continue;
    const std::string body = r.body();
    static const std::regex part(
        "Content-Disposition: form-data; name=\"([^\"]+)\"(; filename=\"[^\"]*\")?[^\\r]*\\r\\n"
        "(?:[^\\r]+\\r\\n)*\\r\\n");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), part);
         it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      if (m[2].matched) {
        shape.files.push_back(m[1]);
        continue;
      }
      const std::size_t start = m.position(0) + m.length(0);
      const std::size_t end = body.find("\r\n--", start);
      shape.fields.emplace_back(m[1], body.substr(start, end - start));
    }
    break;
  }
  return shape;
}

void BM_CurlFormMediaGroup(benchmark::State& state) {
  tw::test::TestCa* ca = tw::test::test_ca();
  tw::test::HttpsSink sink(kTelegramAnswer);
  if (!have_peers(state, sink)) return;
  if (!tw::test::have("curl")) {
    state.SkipWithError("no curl");
    return;
  }
  const FormShape shape = media_group_shape();
  if (shape.files.size() != kJpegs) {
    state.SkipWithError("the service sent no media group of ten files");
    return;
  }
  tw::test::TempDir dir;
  std::string command = "curl -s -o /dev/null --cacert " + shell_quoted(ca->ca_cert);
  for (const auto& [name, value] : shape.fields)
    command += " --form-string " + shell_quoted(name + "=" + value);
  for (std::size_t i = 0; i < shape.files.size(); ++i) {
    const std::string path = dir.file("photo" + std::to_string(i) + ".jpg");
    std::ofstream(path, std::ios::binary) << jpeg_bytes(static_cast<int>(i));
    command += " -F " + shell_quoted(shape.files[i] + "=@" + path + ";type=image/jpeg");
  }
  command += " " + sink.origin() + "/bot" + kTelegramToken + "/sendMediaGroup";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  state.SetBytesProcessed(state.iterations() * kJpegs * kJpegSize);
}
BENCHMARK(BM_CurlFormMediaGroup)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string viber_url() {
  std::string url = "viber://token-0123456789";
  for (int i = 0; i < kReceivers; ++i) url += "/receiver" + std::to_string(i);
  return url;
}

void BM_ViberThousandReceivers(benchmark::State& state) {
  tw::test::test_ca();
  tw::test::ForwardingHarness h(kViberAnswer);
  if (!have_peers(state, h.sink)) return;
  h.add(viber_url());
  for (auto _ : state) {
    auto results = h.run_text("a notification for a thousand receivers", "title");
    if (results.empty() || !results[0].delivered()) {
      state.SkipWithError("the delivery failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kReceivers);
}
BENCHMARK(BM_ViberThousandReceivers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlConfigViber(benchmark::State& state) {
  tw::test::TestCa* ca = tw::test::test_ca();
  tw::test::ForwardingHarness h(kViberAnswer);
  if (!have_peers(state, h.sink)) return;
  if (!tw::test::have("curl")) {
    state.SkipWithError("no curl");
    return;
  }
  // The service's own 1,000 bodies, recorded once, replayed by curl as one configuration.
  h.add(viber_url());
  h.run_text("a notification for a thousand receivers", "title");
  const auto sent = h.platform->requests();
  if (sent.size() != kReceivers) {
    state.SkipWithError("the service did not send one request per receiver");
    return;
  }
  tw::test::TempDir dir;
  const std::string config = dir.file("viber.curl");
  {
    std::ofstream out(config);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::string body_file = dir.file("body" + std::to_string(i) + ".json");
      std::ofstream(body_file, std::ios::binary) << sent[i].body();
      if (i) out << "next\n";
      out << "url = \"" << h.sink.origin() << "/pa/send_message\"\n"
          << "cacert = \"" << ca->ca_cert << "\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "header = \"X-Viber-Auth-Token: token-0123456789\"\n"
          << "data-binary = \"@" << body_file << "\"\n"
          << "output = \"/dev/null\"\n"
          << "silent\n";
    }
  }
  const std::string command = "curl -K " + shell_quoted(config);
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  state.SetItemsProcessed(state.iterations() * kReceivers);
}
BENCHMARK(BM_CurlConfigViber)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
