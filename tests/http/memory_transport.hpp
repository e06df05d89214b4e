// An in-memory Transport for driving machines in tests: reads come from a script of chunks
// and errors, writes are recorded, and failures can be injected per operation.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "http/transport.hpp"

namespace tidewing::test {

class MemoryTransport : public Transport {
 public:
  // Each read delivers the next step: bytes (up to the buffer size; the rest stays queued), or
  // an error. When the script is empty reads return 0 (end of stream).
  std::deque<std::variant<std::string, IoError>> reads;
  std::vector<std::string> written;
  std::deque<std::optional<IoError>> write_failures;  // consumed per write
  std::deque<std::optional<IoError>> flush_failures;  // consumed per flush
  Result<void> tls_outcome = std::unexpected(NotifyError::unsupported("no TLS here"));
  int reads_done = 0, flushes = 0, tls_starts = 0;
  // With `suspend_reads`, every read first suspends until drive() resumes it from the top of
  // the stack, as a real runtime does; long runs of reads then need no stack depth.
  bool suspend_reads = false;
  std::deque<std::coroutine_handle<>> suspended;

  bool drive() {
    if (suspended.empty()) return false;
    auto h = suspended.front();
    suspended.pop_front();
    h.resume();
    return true;
  }

  struct Yield {
    MemoryTransport& self;
    bool await_ready() const noexcept { return !self.suspend_reads; }
    void await_suspend(std::coroutine_handle<> h) { self.suspended.push_back(h); }
    void await_resume() const noexcept {}
  };

  Task<IoResult<std::size_t>> read(std::span<char> buffer) override {
    co_await Yield{*this};
    ++reads_done;
    if (reads.empty()) co_return std::size_t{0};
    auto& step = reads.front();
    if (auto* e = std::get_if<IoError>(&step)) {
      IoError error = *e;
      reads.pop_front();
      co_return std::unexpected(error);
    }
    auto& bytes = std::get<std::string>(step);
    const std::size_t n = std::min(bytes.size(), buffer.size());
    std::memcpy(buffer.data(), bytes.data(), n);
    bytes.erase(0, n);
    if (bytes.empty()) reads.pop_front();
    co_return n;
  }
  Task<IoResult<void>> write(std::string_view bytes) override {
    if (!write_failures.empty()) {
      auto f = write_failures.front();
      write_failures.pop_front();
      if (f) co_return std::unexpected(*f);
    }
    written.emplace_back(bytes);
    co_return IoResult<void>{};
  }
  Task<IoResult<void>> flush() override {
    ++flushes;
    if (!flush_failures.empty()) {
      auto f = flush_failures.front();
      flush_failures.pop_front();
      if (f) co_return std::unexpected(*f);
    }
    co_return IoResult<void>{};
  }
  Task<Result<void>> start_tls() override {
    ++tls_starts;
    co_return tls_outcome;
  }
  bool is_tls() const override { return false; }
  std::optional<std::string> channel_binding(ChannelBindingKind) override { return std::nullopt; }
};

}  // namespace tidewing::test
