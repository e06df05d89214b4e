// What the socket-protocol machines share: the bytes queued for the next writes and the outcome
// the exchange ends with (the first outcome stored is the one kept), which together make the
// machine's next action; and the transport error of a failed read or write.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "http/machine.hpp"
#include "http/transport.hpp"

namespace tidewing::services {

class ExchangeCore {
 public:
  // Adds `bytes` to the last queued write (a new one when none waits).
  void send(std::string_view bytes) {
    if (outbox_.empty()) outbox_.emplace_back();
    outbox_.back() += bytes;
  }
  // Queues `bytes` as a write of its own, behind those waiting.
  void send_apart(std::string bytes) { outbox_.push_back(std::move(bytes)); }
  // Keeps `error` unless an earlier outcome is already stored.
  void store(NotifyError error) {
    if (!result_) result_ = Result<void>(std::unexpect, std::move(error));
  }
  void succeed() {
    if (!result_) result_ = Result<void>{};
  }
  // store(error), and nothing queued is written any more.
  void fail(NotifyError error) {
    store(std::move(error));
    outbox_.clear();
  }
  bool sending() const { return !outbox_.empty(); }

  // The first queued write; else, once the machine has `ended`, Done with the stored outcome
  // (success when none was stored); else a read.
  MachineAction<void> next_action(bool ended) {
    if (!outbox_.empty()) {
      std::string bytes = std::move(outbox_.front());
      outbox_.pop_front();
      return action::Write{std::move(bytes)};
    }
    if (ended) return action::Done<void>{result_.value_or(Result<void>{})};
    return action::Read{};
  }

 private:
  std::deque<std::string> outbox_;
  std::optional<Result<void>> result_;
};

inline NotifyError io_transport_error(const IoError& error) {
  return NotifyError::transport_unknown(error.text());
}

}  // namespace tidewing::services
