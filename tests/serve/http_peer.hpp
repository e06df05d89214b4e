// A loopback HTTP/1.1 peer bound to one address of 127.0.0.0/8: every request on a kept-alive
// connection gets the same answer; the request lines it saw are kept.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidewing::test {

class HttpPeer {
 public:
  // `port` 0 picks a free one. `answer` is the whole response (head and body).
  HttpPeer(std::string address, int port, std::string answer);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::vector<std::string> request_lines() const;

 private:
  void accept_loop();
  void serve(int fd);

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// A 200 answer with the body, kept alive.
std::string ok_answer(std::string_view body);
// A 302 answer to `location`, kept alive.
std::string redirect_answer(std::string_view location);

}  // namespace tidewing::test
