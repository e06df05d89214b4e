/*
 * Listens on a loopback port picked by the system and serves one client on a background thread.
 * That thread alone writes request_, so request() and the destructor join it before the text is
 * read or the members go away.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tidewing::test {

OneShotServer::OneShotServer(std::vector<std::string> segments, bool ipv6)
    : segments_(std::move(segments)) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  }
  // The port in addr is still zero, which asks the system for a free one; getsockname then reads
  // back the choice.
  ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(fd_, 4) == 0;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                     : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  if (ok_) thread_ = std::thread([this] { serve(); });
}

OneShotServer::~OneShotServer() {
  ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept when no client came
  // Joining before the close keeps serve() from using a descriptor number that has been released.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string OneShotServer::request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

void OneShotServer::serve() {
  const int c = ::accept(fd_, nullptr, nullptr);
  if (c < 0) return;
  timeval tv{2, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  // The blank line can be split across two reads, so the search covers the accumulated text.
  while (request_.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    request_.append(buf, std::size_t(n));
  }
  for (const auto& s : segments_) {
    ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ::close(c);
}

}  // namespace tidewing::test
