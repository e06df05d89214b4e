/*
 * Serves one fixed answer over plain sockets. The constructor binds, listens and starts a thread
 * that accepts; each connection then gets its own thread, which reads up to the blank line,
 * records the request line under the mutex and sends the answer. Requests are expected to carry no
 * body.
 */
#include "http_peer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tidewing::test {

HttpPeer::HttpPeer(std::string address, int port, std::string answer) : answer_(std::move(answer)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  // Port 0 lets the system choose, so the real number is read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  fd_ = fd;
  thread_ = std::thread([this] { accept_loop(); });
}

HttpPeer::~HttpPeer() {
  stopping_ = true;
  // Wakes the accepting thread from its blocking call. It must be joined before connections_ is
  // walked, because it appends to that list.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (auto& t : connections_) t.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> HttpPeer::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void HttpPeer::accept_loop() {
  for (;;) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    if (stopping_) {
      ::close(c);
      return;
    }
    connections_.emplace_back([this, c] { serve(c); });
  }
}

void HttpPeer::serve(int c) {
  // Limits how long the destructor waits for a connection that stays idle.
  timeval tv{5, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0 || stopping_) {
        ::close(c);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(buffer.substr(0, buffer.find("\r\n")));
    }
    // Bytes after the blank line stay, as they begin the next request.
    buffer.erase(0, end + 4);
    if (::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::close(c);
}

std::string ok_answer(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

std::string redirect_answer(std::string_view location) {
  return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", location);
}

}  // namespace tidewing::test
