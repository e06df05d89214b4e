// Name resolution for the sockets of the runtime. An address literal needs no resolver: it
// becomes its endpoint at once, so a run that only talks to addresses never starts the
// resolver's background thread.
#pragma once

#include <boost/asio.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tidewing::runtime {

// The endpoints of `host` and `port`, in the resolver's order; the error of the resolver.
template <class Protocol>
boost::asio::awaitable<
    std::pair<boost::system::error_code, std::vector<typename Protocol::endpoint>>>
resolve_endpoints(std::string host, std::uint16_t port) {
  namespace asio = boost::asio;
  std::vector<typename Protocol::endpoint> out;
  std::string_view literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(literal, ec);
  if (!ec) {
    out.emplace_back(address, port);
    co_return std::pair{boost::system::error_code{}, std::move(out)};
  }
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return std::pair{rec, std::move(out)};
}

}  // namespace tidewing::runtime
