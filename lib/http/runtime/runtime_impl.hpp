// The Asio side of Runtime, for code inside lib/http/runtime and for the server.
#pragma once

#include <boost/asio.hpp>
#include <optional>

#include "http/runtime/blocking_pool.hpp"
#include "http/runtime/runtime.hpp"

namespace tidewing::runtime {

namespace asio = boost::asio;

struct RuntimeImpl {
  explicit RuntimeImpl(unsigned blocking_threads) : pool(blocking_threads) {}
  asio::io_context io;
  BlockingPool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  int holds = 0;
};

}  // namespace tidewing::runtime
