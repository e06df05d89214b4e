// A loopback peer that accepts one connection, keeps the request head, answers with the given
// segments (a short pause between them) and closes.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace tidewing::test {

class OneShotServer {
 public:
  explicit OneShotServer(std::vector<std::string> segments, bool ipv6 = false);
  ~OneShotServer();
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The request head, once the exchange is over.
  std::string request();

 private:
  void serve();

  std::vector<std::string> segments_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::string request_;
};

}  // namespace tidewing::test
