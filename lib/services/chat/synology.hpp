// Synology Chat: one form post to an incoming webhook on the user's own server, whose one form
// field holds the JSON message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/prepared.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

extern const ServiceDetails synology_details;

inline constexpr std::string_view kSynologyHomePage = "https://www.synology.com/";

class Synology : public NotifyService {
 public:
  std::string url;  // the web API entry point
  Secret token;
  std::optional<std::string> user;
  std::optional<Secret> password;
  std::optional<std::string> file_url;
  HeaderList headers;

  std::string debug() const override;
  PlanStep build_plan(const PreparedMessage& message, const SendContext& context) const override;
};

Result<Synology> parse_synology_url(const ParsedUrl& url);

// The path left when its first item (as split_items finds it) is cut away: the text after
// that item, with a "/" in front when it has none; "" when nothing follows.
std::string path_after_first_item(std::string_view path);

}  // namespace tidewing::services
