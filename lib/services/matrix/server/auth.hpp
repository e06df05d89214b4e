// The session a Matrix send starts from, read back from the state store, the client-API base
// URL every call is sent to, and the end of a logout.
#pragma once

#include <optional>
#include <string>

#include "services/matrix/server/frame.hpp"

namespace tidewing::services::matrix {

// A fresh session with the stored login: home server, user id, access token, device id and,
// with a token, the transaction counter.
MatrixSession load_matrix_session(ConfigHandle settings, StoreHandle store, EnvHandle env,
                                  DeliveryMemoryHandle delivered);

// The client-API base URL, or none when server discovery must run first. Without discovery
// this is the configured base URL.
std::optional<std::string> discovered_base_url(const MatrixSession& session);

// The continuation of the logout: forgets the stored login whatever the answer was.
PlanStep forget_session(MatrixSession session, MatrixResponse response);

}  // namespace tidewing::services::matrix
