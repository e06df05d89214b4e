// Pieces that several social kinds share.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tidewing::services {

// A value that the sends of one configured service learn and read again (the account a token
// belongs to): none until first set; each read or update holds the lock only for itself,
// never across a request.
template <class T>
class LearnedValue {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace tidewing::services
