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

// The client-API base URL, or none when server discovery must run first: the configured base
// URL unless discovery is on for a secure URL, then the stored discovery result.
std::optional<std::string> discovered_base_url(const MatrixSession& session);

// Server discovery through "/.well-known/matrix/client": the base URL (and an identity server,
// when the document names one) is checked, stored for a day, and the waiting call resumed.
PlanStep plan_server_discovery(MatrixSession session, PendingCall pending);
PlanStep on_discovery(PendingCall pending, MatrixSession session, MatrixResponse response);
PlanStep on_discovery_verified(std::string base_url, nlohmann::json well_known,
                               PendingCall pending, MatrixSession session,
                               MatrixResponse response);
PlanStep on_identity_verified(std::string base_url, std::string identity_url, PendingCall pending,
                              MatrixSession session, MatrixResponse response);
void store_discovery(MatrixSession& session, const std::string& base_url,
                     const std::string& identity_url);
PlanStep discovery_failed(MatrixSession session, std::string_view reason, PendingCall pending);

// The continuation of the logout: forgets the stored login whatever the answer was.
PlanStep forget_session(MatrixSession session, MatrixResponse response);

}  // namespace tidewing::services::matrix
