// What the socket-protocol machines share: the result an exchange ends with, where the first
// error met is the one kept, and the transport error of a failed read or write.
#pragma once

#include <optional>
#include <utility>

#include "base/error.hpp"
#include "http/transport.hpp"

namespace tidewing::services {

class ExchangeResult {
 public:
  // Keeps `error` unless an earlier outcome is already stored.
  void store(NotifyError error) {
    if (!result_) result_ = Result<void>(std::unexpect, std::move(error));
  }
  void succeed() {
    if (!result_) result_ = Result<void>{};
  }
  bool failed() const { return result_ && !*result_; }
  // The stored outcome; success when none was stored.
  Result<void> outcome() const { return result_.value_or(Result<void>{}); }

 private:
  std::optional<Result<void>> result_;
};

inline NotifyError io_transport_error(const IoError& error) {
  return NotifyError::transport_unknown(error.text());
}

}  // namespace tidewing::services
