/*
 * Probes a server with one hand-written HTTP request over a plain socket and judges it by the
 * status code alone. probe_health splits the bind text, resolves it, turns a wildcard address into
 * loopback, connects, sends GET /status and reads the first line of the answer; a step that cannot
 * go on returns its message. The descriptor is held by Fd, so each of those returns closes it.
 * run_healthcheck turns the message into stderr text and an exit code.
 */
#include "healthcheck.hpp"

#include "base/digest.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "logging.hpp"

namespace tidewing::app {

namespace {

// The status line is read up to its first CRLF, never beyond this many bytes.
constexpr std::size_t kStatusLineLimit = 64;

std::string os_error(int err) { return std::system_category().message(err); }

// Owns the descriptor, with -1 for none; a copy would close the same number twice, so keep it in
// one place.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct HostPort {
  std::string host, port;
};

// "host:port" or "[v6]:port", as a socket address text is written.
std::optional<HostPort> split_host_port(std::string_view bind) {
  std::string_view host, port;
  if (bind.starts_with('[')) {
    const auto close = bind.find(']');
    // In "[::1]:80" the bracket closes at index 4, so the host is "::1" and the port "80";
    // anything but a colon after the bracket is refused.
    if (close == std::string_view::npos || bind.substr(close + 1, 1) != ":") return std::nullopt;
    host = bind.substr(1, close - 1);
    port = bind.substr(close + 2);
  } else {
    const auto colon = bind.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = bind.substr(0, colon);
    port = bind.substr(colon + 1);
    // An IPv6 address must be in brackets: "::1:80" would split into "::1" and "80", and the colon
    // left in the host refuses it.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string address_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

// An unspecified address (0.0.0.0, ::) is probed on the loopback address of its family.
void replace_unspecified(sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (addr.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) a.sin6_addr = in6addr_loopback;
  }
}

// Clamped to zero because poll takes a negative time-out as no limit and would wait for ever.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : int(left.count());
}

// Connects within the time-out; 0 or the error number.
int connect_within(int fd, const sockaddr_storage& addr, socklen_t len,
                   std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns EINPROGRESS instead of waiting and poll can bound the
  // wait. The old flags come back only on success; after an error the caller drops the socket.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, int(timeout.count()));
    while (n < 0 && errno == EINTR);
    if (n == 0) return ETIMEDOUT;
    if (n < 0) return errno;
    // A socket turns writable when the connect fails as well; SO_ERROR tells which it was.
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return err;
  }
  ::fcntl(fd, F_SETFL, flags);
  return 0;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The second white-space-separated word of the bytes, if any.
std::optional<std::string> second_word(std::string_view bytes) {
  const std::string text = utf8::decode_lossy(bytes);
  // The last entry is the word being built. A run of blanks finds it empty and adds no further
  // one, and an empty one left at the end is dropped: "HTTP/1.1 200 OK" gives three words, and
  // "200" is returned.
  std::vector<std::string> words(1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    if (is_unicode_space(c)) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back().append(text, start, pos - start);
    }
  }
  if (words.back().empty()) words.pop_back();
  if (words.size() < 2) return std::nullopt;
  return words[1];
}

}  // namespace

std::optional<std::string> probe_health(std::string_view bind, std::chrono::milliseconds timeout,
                                        std::optional<std::string> login) {
  const std::string bind_text(bind);
  const auto hp = split_host_port(bind);
  if (!hp) return fmt::format("{}: invalid socket address", bind_text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is known to be digits, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found); rc != 0)
    return fmt::format("{}: {}", bind_text, rc == EAI_SYSTEM ? os_error(errno) : gai_strerror(rc));
  if (!found) return fmt::format("{}: no address", bind_text);
  sockaddr_storage addr{};
  // Only the first address found is tried; it is copied since freeaddrinfo releases the list.
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  const socklen_t len = found->ai_addrlen;
  ::freeaddrinfo(found);
  // Done before the text is made, so that messages and the Host header name the address really
  // probed.
  replace_unspecified(addr);
  const std::string where = address_text(addr);

  Fd sock{::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return fmt::format("{}: {}", where, os_error(errno));
  if (int err = connect_within(sock.fd, addr, len, timeout); err != 0)
    return fmt::format("{}: {}", where, os_error(err));

  const std::string authorization =
      login ? fmt::format("Authorization: Basic {}\r\n", base64_encode(*login)) : std::string();
  const std::string request = fmt::format(
      "GET /status HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", where, authorization);
  std::string_view rest = request;
  while (!rest.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed could raise SIGPIPE, which by default ends the
    // process instead of giving an error. A partial send goes round again with the rest.
    const ssize_t n = ::send(sock.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    rest.remove_prefix(std::size_t(n));
  }

  // The status line may arrive in several segments: read until its CRLF, the byte limit, the
  // end of the stream or the time-out, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[kStatusLineLimit];
  std::size_t got = 0;
  while (got < sizeof buf) {
    if (std::string_view(buf, got).find("\r\n") != std::string_view::npos) break;
    pollfd p{sock.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    int err = 0;
    if (ready == 0) err = ETIMEDOUT;
    if (ready < 0) err = errno;
    ssize_t n = 0;
    if (err == 0) {
      n = ::recv(sock.fd, buf + got, sizeof buf - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
    }
    if (err != 0) {
      // A time-out or error counts only while nothing has arrived; after that, the bytes at hand
      // are judged as they are, so "HTTP/1.1 200" without its CRLF still passes.
      if (got == 0) return fmt::format("{}: {}", where, os_error(err));
      break;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  std::string_view line(buf, got);
  if (const auto crlf = line.find("\r\n"); crlf != std::string_view::npos)
    line = line.substr(0, crlf);
  const auto status = second_word(line);
  if (!status) return fmt::format("{}: no HTTP answer", where);
  if (*status == "200") return std::nullopt;
  return fmt::format("{}: /status answered {}", where, *status);
}

int run_healthcheck(std::string_view bind, std::optional<std::string> login) {
  if (auto problem = probe_health(bind, std::chrono::seconds(5), std::move(login))) {
    write_stderr(fmt::format("unhealthy: {}\n", *problem));
    return 1;
  }
  return 0;
}

}  // namespace tidewing::app
