// What the socket-protocol machines share: the bytes queued for the next write and the outcome
// the exchange ends with (the first outcome stored is the one kept), which together make the
// machine's next action; and the transport error of a failed read or write.
#pragma once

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
  // Queues `bytes` behind what waits for the next write.
  void send(std::string_view bytes) { outbox_ += bytes; }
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

  // What is queued as one write; else, once the machine has `ended`, Done with the stored
  // outcome (success when none was stored); else a read.
  MachineAction<void> next_action(bool ended) {
    if (!outbox_.empty()) return action::Write{std::exchange(outbox_, {})};
    if (ended) return action::Done<void>{result_.value_or(Result<void>{})};
    return action::Read{};
  }

 private:
  std::string outbox_;
  std::optional<Result<void>> result_;
};

inline NotifyError io_transport_error(const IoError& error) {
  return NotifyError::transport_unknown(error.text());
}

}  // namespace tidewing::services
