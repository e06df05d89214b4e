// run_command: a local program with pipes, its input files prepared on the blocking pool, its
// standard input written while standard output and error are drained, all under the command's
// time-out; the child is killed when the run is abandoned.
#pragma once

#include <boost/asio.hpp>

#include "http/platform.hpp"
#include "http/runtime/blocking_pool.hpp"

namespace tidewing::runtime {

boost::asio::awaitable<Result<CommandOutput>> run_command_op(BlockingPool& pool,
                                                             CommandRequest request);

}  // namespace tidewing::runtime
