// SparkPost: the transmissions API of the US or EU region, one recipient per request or up to
// 2000 in batch mode, copies as further recipients with a "CC" header, and up to three sends
// of a request answered 429, 5 s apart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/email_list.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "services/email/mail_api.hpp"

namespace tidewing::services {

extern const ServiceDetails sparkpost_details;

class SparkPost : public NotifyService, public PathKeyedMailUrl {
 public:
  std::string api;  // https://{host}/api/v1
  QueryPairs tokens;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<SparkPost> parse_sparkpost_url(const ParsedUrl& url);
// Accepts 200; after a 429 with attempts left, waits 5 s and sends a fresh copy.
PlanStep sparkpost_response_handler(int attempts, OutgoingRequest copy, Result<HttpResponse> sent);

}  // namespace tidewing::services
