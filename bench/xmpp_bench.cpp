// XMPP: the stanza reader on one 1 MiB stanza against pugixml parsing the same bytes, the same
// stanza arriving in 4,096-byte reads through the stream reader the exchange keeps (goal: at
// most twice the time of one read), and the SCRAM-SHA-256 key derivation with 4,096 iterations.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <string>

#include "services/socket/xmpp/client.hpp"
#include "services/socket/xmpp/reader.hpp"

namespace x = tidewing::services::xmpp;

namespace {

// A message of just under 1 MiB after its start tag: text with references and a few children.
const std::string& big_stanza() {
  static const std::string stanza = [] {
    std::string body;
    while (body.size() < 1'000'000) body += "line of text &amp; more &lt;words&gt; here <b>x</b>\n";
    return "<message to='a@example.org' type='chat'><body>" + body + "</body></message>";
  }();
  return stanza;
}

const std::optional<std::string> kRoot = "stream:stream";

void BM_ReadStanza1MiB(benchmark::State& state) {
  const std::string& stanza = big_stanza();
  for (auto _ : state) {
    auto read = x::read_xmpp_stanza(stanza, kRoot);
    if (!std::holds_alternative<x::stanza_read::Stanza>(read)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stanza.size()));
}
BENCHMARK(BM_ReadStanza1MiB)->Unit(benchmark::kMillisecond);

void BM_PugixmlParse1MiB(benchmark::State& state) {
  const std::string& stanza = big_stanza();
  for (auto _ : state) {
    pugi::xml_document doc;
    auto result = doc.load_buffer(stanza.data(), stanza.size());
    if (!result) state.SkipWithError("pugixml refused the stanza");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stanza.size()));
}
BENCHMARK(BM_PugixmlParse1MiB)->Unit(benchmark::kMillisecond);

void BM_Stanza1MiBIn4096ByteReads(benchmark::State& state) {
  const std::string& stanza = big_stanza();
  for (auto _ : state) {
    x::XmppStreamReader reader;
    reader.feed("<stream:stream>");
    if (!std::holds_alternative<x::stanza_read::StreamHeader>(reader.next()))
      state.SkipWithError("no header");
    bool done = false;
    for (std::size_t at = 0; at < stanza.size() && !done; at += 4096) {
      reader.feed(std::string_view(stanza).substr(at, 4096));
      done = std::holds_alternative<x::stanza_read::Stanza>(reader.next());
    }
    if (!done) state.SkipWithError("not read");
  }
}
BENCHMARK(BM_Stanza1MiBIn4096ByteReads)->Unit(benchmark::kMillisecond);

void BM_ScramSha256Key4096(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        x::scram_salted_password(x::ScramHash::Sha256, "pencil", "W22ZaJ0SNY7soEsUEjb6gQ", 4096));
  }
}
BENCHMARK(BM_ScramSha256Key4096)->Unit(benchmark::kMicrosecond);

}  // namespace
