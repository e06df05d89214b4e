// SMTP2Go: the e-mail-send API with the key in the JSON body, one recipient per request or up
// to 100 in batch mode, custom headers passed on.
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

extern const ServiceDetails smtp2go_details;

class Smtp2Go : public NotifyService, public PathKeyedMailUrl {
 public:
  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Smtp2Go> parse_smtp2go_url(const ParsedUrl& url);

}  // namespace tidewing::services
