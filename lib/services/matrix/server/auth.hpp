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
PlanStep on_discovery_verified(std::string base_url, nlohmann::json well_known, PendingCall pending,
                               MatrixSession session, MatrixResponse response);
PlanStep on_identity_verified(std::string base_url, std::string identity_url, PendingCall pending,
                              MatrixSession session, MatrixResponse response);
void store_discovery(MatrixSession& session, const std::string& base_url,
                     const std::string& identity_url);
PlanStep discovery_failed(MatrixSession session, std::string_view reason, PendingCall pending);

// What comes after sign-in (the room list); not called when sign-in ends the send.
using SessionStep = std::move_only_function<PlanStep(MatrixSession)>;

// Sign-in, in this order: a stored token, the URL's token, a password login, else registration;
// then the user id, device id and home server are made known, and `then` runs.
PlanStep matrix_login_step(MatrixSession session, SessionStep then);
PlanStep on_login(SessionStep then, MatrixSession session, MatrixResponse response);
void parse_login_record(MatrixSession& session, const nlohmann::json& record);
void store_login_record(MatrixSession& session);
PlanStep register_step(MatrixSession session, bool token_obtained, SessionStep then);
PlanStep on_register(SessionStep then, MatrixSession session, MatrixResponse response);
PlanStep after_registration(MatrixSession session, bool token_obtained, SessionStep then);
PlanStep plan_whoami(MatrixSession session, SessionStep then);
PlanStep on_whoami(SessionStep then, MatrixSession session, MatrixResponse response);

// The continuation of the logout: forgets the stored login whatever the answer was.
PlanStep forget_session(MatrixSession session, MatrixResponse response);

}  // namespace tidewing::services::matrix
