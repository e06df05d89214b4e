// Reading HTTP/1 responses from memory: our head and body machines against Beast's parser on
// the same bytes, fed in the same 64 KiB reads. Prints the throughput of each and, at the
// end, the ratio of our time to Beast's for each workload.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstring>
#include <map>
#include <string>

#include "http/wire.hpp"

namespace {

namespace http = boost::beast::http;
using namespace tidewing;

constexpr std::size_t kReadSize = 65536;
constexpr int kResponses = 100000;
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kChunkedBody = std::size_t{1} << 30;

// A byte stream delivered in reads of at most 64 KiB: either one buffer, or a repeated block
// between a fixed head and tail (so 1 GiB needs no 1 GiB of input).
class Source {
 public:
  Source(std::string head, std::string block, std::size_t repeats, std::string tail)
      : head_(std::move(head)),
        block_(std::move(block)),
        repeats_(repeats),
        tail_(std::move(tail)) {
    total_ = head_.size() + block_.size() * repeats_ + tail_.size();
  }
  std::size_t total() const { return total_; }
  void rewind() { pos_ = 0; }
  // Copies up to kReadSize bytes into `out`; 0 at the end.
  std::size_t read(char* out) {
    std::size_t n = 0;
    while (n < kReadSize && pos_ < total_) {
      std::string_view part;
      std::size_t offset;
      if (pos_ < head_.size()) {
        part = head_;
        offset = pos_;
      } else if (pos_ < head_.size() + block_.size() * repeats_) {
        part = block_;
        offset = (pos_ - head_.size()) % block_.size();
      } else {
        part = tail_;
        offset = pos_ - head_.size() - block_.size() * repeats_;
      }
      const std::size_t take = std::min(kReadSize - n, part.size() - offset);
      std::memcpy(out + n, part.data() + offset, take);
      n += take;
      pos_ += take;
    }
    return n;
  }

 private:
  std::string head_, block_;
  std::size_t repeats_;
  std::string tail_;
  std::size_t total_ = 0;
  std::size_t pos_ = 0;
};

const std::string& small_response() {
  static const std::string r =
      "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 18:00:00 GMT\r\nServer: bench\r\n"
      "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Content-Length: 27\r\n\r\n{\"ok\":true,\"id\":1234567890}";
  return r;
}

Source keep_alive_source() { return Source("", small_response(), kResponses, ""); }

Source chunked_source() {
  std::string block = fmt::format("{:x}\r\n", kChunk) + std::string(kChunk, 'b') + "\r\n";
  return Source("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::move(block),
                kChunkedBody / kChunk, "0\r\n\r\n");
}

// Runs a machine until it is done, serving its reads from `source` through `buffer`.
template <class M>
auto drive(M& machine, Source& source, std::string& buffer) {
  for (;;) {
    auto a = machine.next_action();
    if (std::holds_alternative<action::Read>(a)) {
      const std::size_t n = source.read(buffer.data());
      machine.handle(event::Data{std::string_view(buffer.data(), n)});
      continue;
    }
    if (std::holds_alternative<action::Write>(a)) continue;
    return std::move(std::get<std::variant_alternative_t<5, decltype(a)>>(a).result);
  }
}

// Reads every response of the stream; returns the total body bytes.
std::size_t ours(Source& source) {
  std::string buffer(kReadSize, '\0');
  ByteQueue leftover;
  std::size_t bytes = 0;
  for (;;) {
    if (leftover.empty()) {
      const std::size_t n = source.read(buffer.data());
      if (n == 0) break;
      leftover.append(std::string_view(buffer.data(), n));
    }
    ResponseHeadMachine head_machine({}, std::move(leftover), HttpMethod::Get);
    auto head = drive(head_machine, source, buffer);
    if (!head || !std::holds_alternative<ResponseHead>(*head)) std::abort();
    ResponseBodyMachine body_machine(std::get<ResponseHead>(*head), 0, 0,
                                     head_machine.take_buffer());
    auto body = drive(body_machine, source, buffer);
    if (!body) std::abort();
    bytes += body->size();
    benchmark::DoNotOptimize(body->data());
    leftover = body_machine.take_buffer();
  }
  return bytes;
}

std::size_t beast(Source& source) {
  boost::beast::flat_buffer buffer;
  std::size_t bytes = 0;
  bool ended = false;
  auto fill = [&] {
    auto space = buffer.prepare(kReadSize);
    const std::size_t n = source.read(static_cast<char*>(space.data()));
    buffer.commit(n);
    if (n == 0) ended = true;
  };
  for (;;) {
    if (buffer.size() == 0) {
      fill();
      if (ended) break;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    while (!parser.is_done()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      // Beast asks for more either with need_more or, inside a body, by consuming everything.
      if (ec == http::error::need_more || (!ec && !parser.is_done() && buffer.size() == 0)) {
        fill();
        if (ended) std::abort();
        continue;
      }
      if (ec) std::abort();
    }
    bytes += parser.get().body().size();
    benchmark::DoNotOptimize(parser.get().body().data());
  }
  return bytes;
}

template <std::size_t (*Reader)(Source&), Source (*Make)()>
void run(benchmark::State& state) {
  Source source = Make();
  std::size_t body = 0;
  for (auto _ : state) {
    source.rewind();
    body = Reader(source);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.total()));
  state.counters["body_bytes"] = static_cast<double>(body);
}

BENCHMARK(run<ours, keep_alive_source>)
    ->Name("keep_alive_100k/ours")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(run<beast, keep_alive_source>)
    ->Name("keep_alive_100k/beast")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(run<ours, chunked_source>)
    ->Name("chunked_1GiB/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(run<beast, chunked_source>)
    ->Name("chunked_1GiB/beast")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* workload : {"keep_alive_100k", "chunked_1GiB"}) {
    const auto o = reporter.times.find(std::string(workload) + "/ours");
    const auto b = reporter.times.find(std::string(workload) + "/beast");
    if (o != reporter.times.end() && b != reporter.times.end())
      fmt::print("{}: ours / beast time ratio = {:.2f}\n", workload, o->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
