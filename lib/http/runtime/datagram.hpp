// send_datagram: one UDP or Unix-domain datagram.
#pragma once

#include <boost/asio.hpp>

#include "http/platform.hpp"

namespace tidewing::runtime {

boost::asio::awaitable<Result<void>> send_datagram_op(DatagramRequest request);

}  // namespace tidewing::runtime
