// Courier: one send request to every recipient, inline content or a template.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "core/url.hpp"

namespace tidewing::services {

extern const ServiceDetails courier_details;

// Scheme and host only, with no trailing slash, so a path appended to it has to begin with one.
inline constexpr std::string_view kCourierApiBase = "https://api.courier.com";

class Courier : public NotifyService {
 public:
  // Constructor and destructor are only declared here: `to` holds nlohmann::json by value, and
  // this header has just its forward declaration, so their definitions need the full type.
  Courier();
  ~Courier() override;
  Secret token;
  std::string base;
  std::vector<nlohmann::json> to;
  std::vector<std::string> labels;
  std::optional<std::string> template_id;
  std::vector<std::string> channels;
  QueryPairs data;
  QueryPairs headers;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Courier> parse_courier_url(const ParsedUrl& url);

}  // namespace tidewing::services
