// The text an error carries, without the kind's label, so that tables can hold the texts the
// services write.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tidewing::test {

inline std::string error_text(const NotifyError& error) {
  if (const auto* service = error.as<error::Service>()) return service->text;
  if (const auto* unknown = error.as<error::TransportUnknown>()) return unknown->text;
  if (const auto* transient = error.as<error::TransportTransient>()) return transient->text;
  if (const auto* config = error.as<error::Config>()) return config->message;
  return error.display();
}

}  // namespace tidewing::test
