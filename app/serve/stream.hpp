// The channel of one live stream: encoded server-sent events put in by the stream's worker
// (and its log sink) and written out by the connection. Unbounded, so a send never waits; it
// closes when the worker is done with it, and the connection writes what is left, then ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tidewing::app::serve {

class StreamChannel {
 public:
  // Sender side. A message sent after the connection went away is dropped (and logged at
  // debug); one sent after close is dropped too.
  void send(std::string message);
  void close();

  // Receiver side.
  struct Batch {
    std::vector<std::string> messages;
    bool closed = false;  // closed and nothing left after these
  };
  Batch take();
  // Called (from the sending thread, without the lock) after each send and at close.
  void set_waker(std::function<void()> waker);
  void receiver_gone();

 private:
  std::mutex mutex_;
  std::vector<std::string> queue_;
  std::function<void()> waker_;
  bool closed_ = false;
  bool gone_ = false;
};

// What the connection writes for a streamed answer. Dropping it (the body ended or the
// client left) tells the channel; the stream's admission place goes once its run is over too.
struct StreamBody {
  std::shared_ptr<StreamChannel> channel;
  std::shared_ptr<void> place;  // shared with the stream's run
  ~StreamBody() {
    if (channel) channel->receiver_gone();
  }
};

// The seconds of silence after which the connection writes a heartbeat comment.
inline constexpr int kHeartbeatSeconds = 15;

}  // namespace tidewing::app::serve
