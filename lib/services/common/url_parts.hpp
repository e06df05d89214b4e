// What the parsers of every family share: the URL rows many kinds describe alike (the secret
// API key, the "/"-separated list of targets) and the configuration error of a kind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "core/registry.hpp"

namespace tidewing::services {

// The account's secret API key, a required token.
inline constexpr ArgSpec kApikeyToken = {
    .key = "apikey", .name = "API Key", .type = ArgType::String, .required = true, .secret = true};
// The same row for a kind whose keys have a form of their own.
constexpr ArgSpec apikey_token(std::string_view pattern) {
  ArgSpec row = kApikeyToken;
  row.pattern = pattern;
  return row;
}

// The "/"-separated `targets` list, grouping the kind's own target rows.
constexpr ArgSpec targets_arg(TextList group = {}, bool required = false) {
  return {.key = "targets",
          .name = "Targets",
          .type = ArgType::List,
          .required = required,
          .delim = "/",
          .group = group};
}

// The configuration error `text` of the kind of `details`, named by its display name.
inline NotifyError config_error(const ServiceDetails& details, std::string text) {
  return NotifyError::config(details.name, std::move(text));
}

}  // namespace tidewing::services
