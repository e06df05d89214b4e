/*
 * Signs a session in to a Matrix server and finds the base URL that client-API calls go to. Each
 * step takes the session by value, plans one request and hands the session on to its answer
 * handler, so a sign-in runs as a chain: token or login, registration if that fails, whoami if the
 * user id is unknown, then the caller's continuation. Discovery is a side chain that holds a
 * waiting call, stores what it found and resumes that call. Both chains share the state store,
 * which later sends read back through load_matrix_session.
 */
#include "services/matrix/server/auth.hpp"

#include "core/args.hpp"
#include "core/asset.hpp"
#include "services/common/warn.hpp"
#include "services/matrix/server/send.hpp"

namespace tidewing::services::matrix {

using nlohmann::json;

namespace server_auth {

constexpr std::string_view kAuthLog = "tidewing::services::matrix::server::auth";
// The two lifetimes matter together: discovered_base_url asks for a new discovery only when both
// entries are gone, and the identity entry outlives the base entry by two seconds.
constexpr std::int64_t kDiscoveryTtl = 86'400;
constexpr std::int64_t kIdentityTtl = 86'402;

// A discovered URL without its trailing "/", when it is an HTTPS base URL without a query.
std::optional<std::string> checked_base(const json& holder) {
  auto text = json_string_field(holder, "base_url");
  // Trailing slashes go first because callers append paths that begin with "/", such as
  // "/_matrix/client/versions".
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '/') text->pop_back();
  // is_https_base_url accepts a query, so "?" is refused here; a path appended after a query would
  // become part of that query.
  if (!is_https_base_url(*text) || text->find('?') != std::string::npos) return std::nullopt;
  return text;
}

// An absolute target makes matrix_request skip the base URL lookup. Discovery depends on this: a
// client path would ask for the base URL again and start another discovery.
MatrixRequestSpec absolute_get(std::string url) {
  MatrixRequestSpec spec = matrix_get("");
  spec.target = AbsoluteUrl{std::move(url)};
  spec.response_limit = kMatrixSmallResponseLimit;
  return spec;
}

// A stored null or any other value that is not text counts as missing, which is how the nulls
// written by store_login_record read back. An empty text is returned as it is, so callers test for
// emptiness themselves.
std::optional<std::string> stored_text(const MatrixSession& session, std::string_view key) {
  auto value = session.read(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace server_auth

// The store has to be in place before the first stored_text call, since reads go through it;
// without a store the login fields stay empty. The context is not set here, so a caller that needs
// the app id must set it afterwards.
MatrixSession load_matrix_session(ConfigHandle settings, StoreHandle store, EnvHandle env,
                                  DeliveryMemoryHandle delivered) {
  MatrixSession session;
  session.settings = std::move(settings);
  session.store = std::move(store);
  session.env = std::move(env);
  session.delivered = std::move(delivered);
  session.home_server = server_auth::stored_text(session, "home_server");
  session.user_id = server_auth::stored_text(session, "user_id");
  session.access_token = server_auth::stored_text(session, "access_token");
  session.device_id = server_auth::stored_text(session, "device_id");
  // The server part of the user id stands in for a missing or empty home server:
  // "@bob:example.org" gives "example.org".
  if ((!session.home_server || session.home_server->empty()) && session.user_id)
    session.home_server = server_name_of(*session.user_id);
  // The counter belongs to the stored token, so without one it is left alone. A non-negative
  // number held as a signed integer is accepted too; a negative number or another type is ignored.
  if (session.access_token) {
    auto counter = session.read("transaction_id");
    if (counter && counter->is_number_unsigned())
      session.transaction_id = counter->get<std::uint64_t>();
    else if (counter && counter->is_number_integer() && counter->get<std::int64_t>() >= 0)
      session.transaction_id = static_cast<std::uint64_t>(counter->get<std::int64_t>());
  }
  return session;
}

// With discovery off or a plain HTTP URL the configured base is final. Otherwise a stored,
// non-empty base wins. If neither entry exists the result is none, which makes matrix_request run
// discovery first. An entry with an empty base records that the server had nothing to announce, so
// the configured base is used without asking again.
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

// The document is fetched from the configured host, not from a discovered one. The pending call
// travels inside the continuation and is resumed exactly where the discovery chain ends.
PlanStep plan_server_discovery(MatrixSession session, PendingCall pending) {
  auto spec = server_auth::absolute_get(matrix_base_url(session) + "/.well-known/matrix/client");
  return matrix_request(std::move(session), std::move(spec),
                        [pending = std::move(pending)](MatrixSession s, MatrixResponse r) mutable {
                          return on_discovery(std::move(pending), std::move(s), std::move(r));
                        });
}

PlanStep on_discovery(PendingCall pending, MatrixSession session, MatrixResponse response) {
  // A 404 or an empty document is a valid answer, not a failure. Two empty texts are stored so
  // that the calls that follow use the configured base without repeating the discovery until the
  // entries expire.
  const bool nothing_to_discover =
      response.status == 404 || (response.status == 200 && !json_truthy(response.body));
  if (nothing_to_discover) {
    store_discovery(session, "", "");
    return pending(std::move(session), true);
  }
  if (response.status != 200)
    return discovery_failed(std::move(session), "Base URI Discovery Failed", std::move(pending));
  std::optional<std::string> base;
  // A missing "m.homeserver" entry and one whose URL fails checked_base both leave the base empty
  // and end in the same failure.
  if (auto it = response.body.find("m.homeserver"); it != response.body.end())
    base = server_auth::checked_base(*it);
  if (!base)
    return discovery_failed(std::move(session), "Base URI Discovery Failed (m.homeserver)",
                            std::move(pending));
  // The announced base is not stored yet: it must first answer its versions endpoint with 200. The
  // whole document is carried along because the identity server is read from it only after that
  // check.
  auto spec = server_auth::absolute_get(*base + "/_matrix/client/versions");
  return matrix_request(std::move(session), std::move(spec),
                        [base = std::move(*base), doc = std::move(response.body),
                         pending = std::move(pending)](MatrixSession s, MatrixResponse r) mutable {
                          return on_discovery_verified(std::move(base), std::move(doc),
                                                       std::move(pending), std::move(s),
                                                       std::move(r));
                        });
}

// The base is stored only once the identity part is settled too. A document without an identity
// server is complete at this point, while one that names an unusable identity URL fails the whole
// discovery, although the base itself has answered.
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
  auto identity = server_auth::checked_base(*it);
  if (!identity)
    return discovery_failed(std::move(session), "Identity URI Discovery Failed",
                            std::move(pending));
  auto spec = server_auth::absolute_get(*identity + "/_matrix/identity/v2");
  return matrix_request(std::move(session), std::move(spec),
                        [base = std::move(base_url), identity = std::move(*identity),
                         pending = std::move(pending)](MatrixSession s, MatrixResponse r) mutable {
                          return on_identity_verified(std::move(base), std::move(identity),
                                                      std::move(pending), std::move(s),
                                                      std::move(r));
                        });
}

// Both URLs are stored together here, so a failed identity check leaves no base behind.
PlanStep on_identity_verified(std::string base_url, std::string identity_url, PendingCall pending,
                              MatrixSession session, MatrixResponse response) {
  if (response.status != 200)
    return discovery_failed(std::move(session), "Identity URI Discovery Failed",
                            std::move(pending));
  store_discovery(session, base_url, identity_url);
  return pending(std::move(session), true);
}

// Both keys are written in every case, with empty text for an absent value, because
// discovered_base_url tells "nothing found" from "not yet asked" by their presence.
void store_discovery(MatrixSession& session, const std::string& base_url,
                     const std::string& identity_url) {
  session.write("__discovery_base", base_url, server_auth::kDiscoveryTtl);
  session.write("__discovery_identity", identity_url, server_auth::kIdentityTtl);
}

// Removing both entries lets the next call try discovery again. Passing false makes the waiting
// call end without being sent: matrix_api_request gets no base URL and answers the continuation
// with status 500.
PlanStep discovery_failed(MatrixSession session, std::string_view reason, PendingCall pending) {
  service_warning(server_auth::kAuthLog, fmt::format("Matrix Well-Known {}", reason));
  session.remove({"__discovery_base", "__discovery_identity"});
  return pending(std::move(session), false);
}

namespace server_auth {

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The context is optional; without one the name is empty. The view points into the context's
// asset, so it must not outlive the context.
std::string_view app_id_of(const MatrixSession& session) {
  return session.context ? std::string_view(session.context->asset.app_id) : std::string_view();
}

// The device of a stored login, or the display name a new device gets.
void add_device(json& body, const MatrixSession& session) {
  // Sending the known device id signs in as the same device again instead of having the server
  // create a new one.
  if (non_empty(session.device_id))
    body["device_id"] = *session.device_id;
  else
    body["initial_device_display_name"] = app_id_of(session);
}

std::optional<std::string> string_member(const json& record, std::string_view key) {
  return json_string_field(record, key);
}

}  // namespace server_auth

// A stored token is taken without a login request, even when the URL holds a user and password.
// The branches are tried in order and exactly one of them plans the next step.
PlanStep matrix_login_step(MatrixSession session, SessionStep then) {
  const Config& cfg = *session.settings;
  if (session.access_token) return plan_whoami(std::move(session), std::move(then));
  if (server_auth::non_empty(cfg.password) && !cfg.user) {
    // The URL's token: used as it is and never stored.
    session.access_token = *cfg.password;
    // A token from the URL has no stored counter to continue from, so a random id takes its place.
    if (session.env) session.transaction_id = session.env->random_uuid();
    return plan_whoami(std::move(session), std::move(then));
  }
  // An empty password still counts here, because only its presence is tested; the token branch
  // above needs a non-empty one.
  if (cfg.user && cfg.password) {
    json body = json::object();
    body["type"] = "m.login.password";
    // The two API versions name the user differently: V3 wraps it in an identifier object, the
    // older form has a plain "user" field.
    if (cfg.version == MatrixVersion::V3)
      body["identifier"] = json{{"type", "m.id.user"}, {"user", *cfg.user}};
    else
      body["user"] = *cfg.user;
    body["password"] = *cfg.password;
    server_auth::add_device(body, session);
    MatrixRequestSpec spec = matrix_post_json("/login", std::move(body));
    spec.response_limit = kMatrixSmallResponseLimit;
    // The body carries the password, so a redirect is not followed and the password goes only to
    // the chosen URL.
    spec.no_redirects = true;
    return matrix_request(std::move(session), std::move(spec),
                          [then = std::move(then)](MatrixSession s, MatrixResponse r) mutable {
                            return on_login(std::move(then), std::move(s), std::move(r));
                          });
  }
  // Reached with a user but no password, or with no user and no usable token. Registration is
  // still tried with whatever the settings hold.
  service_warning(server_auth::kAuthLog,
                  "Failed to login to Matrix server: token or user/pass combo is missing.");
  return register_step(std::move(session), false, std::move(then));
}

// A login counts only when the answer holds a non-empty access token. Any other outcome, including
// a transport error, moves on to registration, and nothing is stored.
PlanStep on_login(SessionStep then, MatrixSession session, MatrixResponse response) {
  if (response.ok && response.body.is_object()) {
    parse_login_record(session, response.body);
    if (server_auth::non_empty(session.access_token)) {
      store_login_record(session);
      return register_step(std::move(session), true, std::move(then));
    }
  }
  return register_step(std::move(session), false, std::move(then));
}

// Token, user id and device id are replaced even when the record lacks them, so old values do not
// mix with a new login. The home server is kept more carefully: the record's value comes first,
// then a value already known, and last the server part of the user id.
void parse_login_record(MatrixSession& session, const json& record) {
  session.access_token = server_auth::string_member(record, "access_token");
  session.user_id = server_auth::string_member(record, "user_id");
  session.device_id = server_auth::string_member(record, "device_id");
  if (auto home = server_auth::string_member(record, "home_server"); server_auth::non_empty(home)) {
    session.home_server = std::move(home);
  } else if (!server_auth::non_empty(session.home_server) && session.user_id) {
    if (auto server = server_name_of(*session.user_id)) session.home_server = std::move(server);
  }
}

// A missing token or user id is written as null, which overwrites an older stored value. A missing
// home server or device id is skipped, so the stored one stays.
void store_login_record(MatrixSession& session) {
  session.write("access_token", session.access_token ? json(*session.access_token) : json(nullptr));
  if (server_auth::non_empty(session.home_server))
    session.write("home_server", *session.home_server);
  session.write("user_id", session.user_id ? json(*session.user_id) : json(nullptr));
  if (server_auth::non_empty(session.device_id)) session.write("device_id", *session.device_id);
}

// Login and registration meet here: with a token the chain goes on to whoami, without one it asks
// for a new account through the dummy auth flow. User name and password are sent only when
// configured.
PlanStep register_step(MatrixSession session, bool token_obtained, SessionStep then) {
  if (token_obtained) return plan_whoami(std::move(session), std::move(then));
  const Config& cfg = *session.settings;
  json body = json::object();
  body["auth"] = json{{"type", "m.login.dummy"}};
  body["kind"] = "user";
  if (cfg.user) body["username"] = *cfg.user;
  if (cfg.password) body["password"] = *cfg.password;
  server_auth::add_device(body, session);
  auto spec = with_query_pair(matrix_post_json("/register", std::move(body)), "kind", "user");
  return matrix_request(std::move(session), std::move(spec),
                        [then = std::move(then)](MatrixSession s, MatrixResponse r) mutable {
                          return on_register(std::move(then), std::move(s), std::move(r));
                        });
}

PlanStep on_register(SessionStep then, MatrixSession session, MatrixResponse response) {
  if (!response.ok || !response.body.is_object())
    return after_registration(std::move(session), false, std::move(then));
  parse_login_record(session, response.body);
  store_login_record(session);
  const bool token = session.access_token.has_value();
  return after_registration(std::move(session), token, std::move(then));
}

// When registration fails too, the send ends here through finish_matrix_send with an error
// labelled "login", and the continuation is dropped without being called.
PlanStep after_registration(MatrixSession session, bool token_obtained, SessionStep then) {
  if (token_obtained) return plan_whoami(std::move(session), std::move(then));
  return finish_matrix_send(
      std::move(session),
      label_error(NotifyError::service("Matrix login and registration failed"), "login"));
}

// A known user id saves the request. A login answer normally brings one, so the call is mostly
// needed for a token taken from the URL.
PlanStep plan_whoami(MatrixSession session, SessionStep then) {
  if (server_auth::non_empty(session.user_id)) return then(std::move(session));
  return matrix_request(std::move(session), matrix_get("/account/whoami"),
                        [then = std::move(then)](MatrixSession s, MatrixResponse r) mutable {
                          return on_whoami(std::move(then), std::move(s), std::move(r));
                        });
}

// A failed whoami does not stop the send: the continuation runs with what is known so far. On
// success only non-empty answers replace session values, and the home server is derived from the
// user id when it is still unknown. What is then known is stored, so the next session can skip
// this request.
PlanStep on_whoami(SessionStep then, MatrixSession session, MatrixResponse response) {
  if (!response.ok || !response.body.is_object()) return then(std::move(session));
  if (auto user = server_auth::string_member(response.body, "user_id");
      server_auth::non_empty(user))
    session.user_id = std::move(user);
  if (auto device = server_auth::string_member(response.body, "device_id");
      server_auth::non_empty(device))
    session.device_id = std::move(device);
  if (!server_auth::non_empty(session.home_server) && session.user_id)
    if (auto server = server_name_of(*session.user_id)) session.home_server = std::move(server);
  if (server_auth::non_empty(session.user_id)) session.write("user_id", *session.user_id);
  if (server_auth::non_empty(session.device_id)) session.write("device_id", *session.device_id);
  if (server_auth::non_empty(session.home_server))
    session.write("home_server", *session.home_server);
  return then(std::move(session));
}

// The keys are removed by name, because other entries, such as the discovery result, stay valid
// without a login. The answer is ignored, so a failed logout request also clears the login.
PlanStep forget_session(MatrixSession session, MatrixResponse) {
  session.remove({"access_token", "home_server", "user_id", "transaction_id", "device_id",
                  "e2ee_keys_uploaded"});
  return PlanStep::done();
}

}  // namespace tidewing::services::matrix
