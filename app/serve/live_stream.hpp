// The writer of a live stream's answer: after the head, the server-sent events its worker
// puts in the channel go out as chunks as they come, with a heartbeat comment after each quiet
// spell, until the channel is closed and empty or the client left.
#pragma once

#include <memory>

#include "base/task.hpp"
#include "serve/stream.hpp"

namespace tidewing::app::serve {

struct Core;
struct Conn;

// False when the client went away (the body is dropped with it).
Task<bool> write_stream(Core& core, std::shared_ptr<Conn> conn, std::shared_ptr<StreamBody> body);

}  // namespace tidewing::app::serve
