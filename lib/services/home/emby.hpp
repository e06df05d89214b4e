// Emby and Jellyfin: media servers with one client API. Both kinds sign in with the user's
// name and password, keep the access token in the persistent store, list the user's
// controllable sessions and post the message to each; the run's teardown signs out again.
// One service type serves both; only the record (id, display name, schemas) differs.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

extern const ServiceDetails emby_details;
extern const ServiceDetails jellyfin_details;

// What the persistent store keeps under "session".
struct EmbySession {
  std::string token;
  std::string user_id;
};

class Emby : public NotifyService {
 public:
  std::string name;  // the record's display name
  std::string base;  // scheme "://" host ":" port
  std::string user;
  std::optional<Secret> password;
  bool modal = false;
  std::vector<std::string> id;  // five identity parts

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
  std::optional<PlanStep> teardown_request(const SendContext& context) const override;
};

Result<Emby> parse_media_server_url(const ParsedUrl& url, const ServiceDetails& details);
Result<Emby> parse_emby_url(const ParsedUrl& url);
Result<Emby> parse_jellyfin_url(const ParsedUrl& url);

// The device id: a name-based (version 5 layout) UUID of the agent, the server and the user.
std::string emby_device_id(std::string_view user_agent, std::string_view base,
                           std::string_view user);
// The "X-Emby-Authorization" value; the "UserId" pair only with a session.
std::string emby_authorization(const Emby& emby, std::string_view user_agent, bool with_session);
// User-Agent, Content-Type, X-Emby-Authorization and, with a session, X-MediaBrowser-Token.
OutgoingRequest emby_auth_header(const Emby& emby, OutgoingRequest request,
                                 std::string_view user_agent, const EmbySession* session);

}  // namespace tidewing::services
