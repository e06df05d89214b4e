// What several chat kinds read from their URLs alike: the token and query rows they describe
// the same way (the host and port of a self-hosted server, the bot name, the image switch, the
// "to" and "token" query arguments, the list of targets) and the targets of path and query.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/registry.hpp"

namespace tidewing::services {

inline constexpr std::string_view kChatTargetSets[] = {"targets"};
inline constexpr std::string_view kChatTokenSets[] = {"token"};

inline constexpr ArgSpec kChatHostArg = {.key = "host", .name = "Hostname", .required = true};
inline constexpr ArgSpec kChatPortArg = {
    .key = "port", .name = "Port", .type = ArgType::Int, .min = 1, .max = 65535};
inline constexpr ArgSpec kChatBotnameArg = {.key = "botname", .name = "Bot Name"};
inline constexpr ArgSpec kChatImageArg = {
    .key = "image", .name = "Include Image", .type = ArgType::Bool, .default_value = "yes"};
inline constexpr ArgSpec kChatToArg = {.key = "to", .sets = kChatTargetSets};
inline constexpr ArgSpec kChatTokenArg = {.key = "token", .sets = kChatTokenSets};

// The "/"-separated list of targets, grouping the kind's own target rows.
constexpr ArgSpec chat_targets_arg(TextList group, bool required = false) {
  return {.key = "targets",
          .name = "Targets",
          .type = ArgType::List,
          .required = required,
          .delim = "/",
          .group = group};
}

// The items of the path, then the distinct items of a non-empty "to" query value.
std::vector<std::string> path_and_to_targets(const ParsedUrl& url);

}  // namespace tidewing::services
