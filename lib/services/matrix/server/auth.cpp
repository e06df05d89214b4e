#include "services/matrix/server/auth.hpp"

namespace tidewing::services::matrix {

namespace {

std::optional<std::string> stored_text(const MatrixSession& session, std::string_view key) {
  auto value = session.read(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

MatrixSession load_matrix_session(ConfigHandle settings, StoreHandle store, EnvHandle env,
                                  DeliveryMemoryHandle delivered) {
  MatrixSession session;
  session.settings = std::move(settings);
  session.store = std::move(store);
  session.env = std::move(env);
  session.delivered = std::move(delivered);
  session.home_server = stored_text(session, "home_server");
  session.user_id = stored_text(session, "user_id");
  session.access_token = stored_text(session, "access_token");
  session.device_id = stored_text(session, "device_id");
  if ((!session.home_server || session.home_server->empty()) && session.user_id)
    session.home_server = server_name_of(*session.user_id);
  if (session.access_token) {
    auto counter = session.read("transaction_id");
    if (counter && counter->is_number_unsigned())
      session.transaction_id = counter->get<std::uint64_t>();
    else if (counter && counter->is_number_integer() && counter->get<std::int64_t>() >= 0)
      session.transaction_id = static_cast<std::uint64_t>(counter->get<std::int64_t>());
  }
  return session;
}

std::optional<std::string> discovered_base_url(const MatrixSession& session) {
  return matrix_base_url(session);
}

PlanStep forget_session(MatrixSession session, MatrixResponse) {
  session.remove({"access_token", "home_server", "user_id", "transaction_id", "device_id",
                  "e2ee_keys_uploaded"});
  return PlanStep::done();
}

}  // namespace tidewing::services::matrix
