// A receive buffer consumed from the front without moving the rest on every step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tidewing {

class ByteQueue {
 public:
  ByteQueue() = default;
  explicit ByteQueue(std::string bytes) : data_(std::move(bytes)) {}
  // Moving hands over the bytes and the read position; the source is left empty.
  ByteQueue(ByteQueue&& other) noexcept
      : data_(std::move(other.data_)), pos_(std::exchange(other.pos_, 0)) {
    other.data_.clear();
  }
  ByteQueue& operator=(ByteQueue&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      pos_ = std::exchange(other.pos_, 0);
      other.data_.clear();
    }
    return *this;
  }

  std::string_view view() const { return {data_.data() + pos_, data_.size() - pos_}; }
  std::size_t size() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }

  void append(std::string_view bytes) {
    if (empty()) {
      data_.clear();
      pos_ = 0;
    } else if (pos_ >= 4096 && pos_ * 2 >= data_.size()) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
    data_.append(bytes);
  }
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ >= data_.size()) {
      data_.clear();
      pos_ = 0;
    }
  }
  // The unconsumed bytes; the queue is left empty.
  std::string take() {
    data_.erase(0, pos_);
    pos_ = 0;
    std::string out = std::move(data_);
    data_.clear();
    return out;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace tidewing
