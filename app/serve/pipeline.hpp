// The request pipeline: the layers a request passes through once its head is read, in their
// order (concurrency permit, body budget, 404/405, authentication, key check, body read and
// the route's handler), each of which answers or passes on; then the close rules, the metrics
// and the request log of the answer, in one place.
#pragma once

#include <memory>

#include "base/task.hpp"
#include "serve/connection.hpp"

namespace tidewing::app::serve {

struct Core;

Task<Answer> serve_request(Core& core, std::shared_ptr<Conn> conn, const Head& head);

}  // namespace tidewing::app::serve
