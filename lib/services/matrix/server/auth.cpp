#include "services/matrix/server/auth.hpp"

#include "core/args.hpp"
#include "services/common/warn.hpp"

namespace tidewing::services::matrix {

namespace {

using nlohmann::json;

constexpr std::string_view kAuthLog = "tidewing::services::matrix::server::auth";
constexpr std::int64_t kDiscoveryTtl = 86'400;
constexpr std::int64_t kIdentityTtl = 86'402;

// A discovered URL without its trailing "/", when it is an HTTPS base URL without a query.
std::optional<std::string> checked_base(const json& holder) {
  auto text = json_string_field(holder, "base_url");
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '/') text->pop_back();
  if (!is_https_base_url(*text) || text->find('?') != std::string::npos) return std::nullopt;
  return text;
}

MatrixRequestSpec absolute_get(std::string url) {
  MatrixRequestSpec spec = matrix_get("");
  spec.target = AbsoluteUrl{std::move(url)};
  spec.response_limit = kMatrixSmallResponseLimit;
  return spec;
}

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
  const Config& cfg = *session.settings;
  if (!cfg.discovery || !cfg.secure) return matrix_base_url(session);
  const auto base = session.read("__discovery_base");
  const auto identity = session.read("__discovery_identity");
  if (base && base->is_string() && !base->get_ref<const std::string&>().empty())
    return base->get<std::string>();
  if (!base && !identity) return std::nullopt;
  return matrix_base_url(session);
}

PlanStep plan_server_discovery(MatrixSession session, PendingCall pending) {
  auto spec = absolute_get(matrix_base_url(session) + "/.well-known/matrix/client");
  return matrix_request(std::move(session), std::move(spec),
                        [pending = std::move(pending)](MatrixSession s, MatrixResponse r) mutable {
                          return on_discovery(std::move(pending), std::move(s), std::move(r));
                        });
}

PlanStep on_discovery(PendingCall pending, MatrixSession session, MatrixResponse response) {
  const bool nothing_to_discover =
      response.status == 404 || (response.status == 200 && !json_truthy(response.body));
  if (nothing_to_discover) {
    store_discovery(session, "", "");
    return pending(std::move(session), true);
  }
  if (response.status != 200)
    return discovery_failed(std::move(session), "Base URI Discovery Failed", std::move(pending));
  std::optional<std::string> base;
  if (auto it = response.body.find("m.homeserver"); it != response.body.end())
    base = checked_base(*it);
  if (!base)
    return discovery_failed(std::move(session), "Base URI Discovery Failed (m.homeserver)",
                            std::move(pending));
  auto spec = absolute_get(*base + "/_matrix/client/versions");
  return matrix_request(
      std::move(session), std::move(spec),
      [base = std::move(*base), doc = std::move(response.body),
       pending = std::move(pending)](MatrixSession s, MatrixResponse r) mutable {
        return on_discovery_verified(std::move(base), std::move(doc), std::move(pending),
                                     std::move(s), std::move(r));
      });
}

PlanStep on_discovery_verified(std::string base_url, json well_known, PendingCall pending,
                               MatrixSession session, MatrixResponse response) {
  if (response.status != 200)
    return discovery_failed(std::move(session), "Base URI Discovery Verification Failed",
                            std::move(pending));
  auto it = well_known.find("m.identity_server");
  if (it == well_known.end()) {
    store_discovery(session, base_url, "");
    return pending(std::move(session), true);
  }
  auto identity = checked_base(*it);
  if (!identity)
    return discovery_failed(std::move(session), "Identity URI Discovery Failed",
                            std::move(pending));
  auto spec = absolute_get(*identity + "/_matrix/identity/v2");
  return matrix_request(
      std::move(session), std::move(spec),
      [base = std::move(base_url), identity = std::move(*identity),
       pending = std::move(pending)](MatrixSession s, MatrixResponse r) mutable {
        return on_identity_verified(std::move(base), std::move(identity), std::move(pending),
                                    std::move(s), std::move(r));
      });
}

PlanStep on_identity_verified(std::string base_url, std::string identity_url, PendingCall pending,
                              MatrixSession session, MatrixResponse response) {
  if (response.status != 200)
    return discovery_failed(std::move(session), "Identity URI Discovery Failed",
                            std::move(pending));
  store_discovery(session, base_url, identity_url);
  return pending(std::move(session), true);
}

void store_discovery(MatrixSession& session, const std::string& base_url,
                     const std::string& identity_url) {
  session.write("__discovery_base", base_url, kDiscoveryTtl);
  session.write("__discovery_identity", identity_url, kIdentityTtl);
}

PlanStep discovery_failed(MatrixSession session, std::string_view reason, PendingCall pending) {
  service_warning(kAuthLog, fmt::format("Matrix Well-Known {}", reason));
  session.remove({"__discovery_base", "__discovery_identity"});
  return pending(std::move(session), false);
}

PlanStep forget_session(MatrixSession session, MatrixResponse) {
  session.remove({"access_token", "home_server", "user_id", "transaction_id", "device_id",
                  "e2ee_keys_uploaded"});
  return PlanStep::done();
}

}  // namespace tidewing::services::matrix
