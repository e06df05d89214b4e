// Nextcloud: one admin notification per user of a Nextcloud server, with groups resolved to
// their members through the OCS API and the member lists kept for a day in the target's store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails nextcloud_details;

class Nextcloud : public NotifyService {
 public:
  std::string base;
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::int64_t version = 21;
  HeaderList headers;
  std::vector<std::string> users;
  std::vector<std::string> groups;
  std::vector<std::string> id;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
  ServiceIdentity identity_parts() const override;
};

Result<Nextcloud> parse_nextcloud_url(const ParsedUrl& url);

}  // namespace tidewing::services
