// `tidewing services`: every built-in service kind as an aligned line, or with --json the
// service-details document.
#pragma once

#include <span>
#include <string>

#include "cli/opts.hpp"
#include "core/registry.hpp"
#include "logging.hpp"

namespace tidewing::app {

// The records sorted by display name (Unicode lower case, byte order, stable).
std::vector<const ServiceDetails*> services_by_name(std::span<const ServiceDetails* const> table);

// The JSON text of the details document, or the error of writing it.
std::expected<std::string, std::string> services_json_text(
    std::span<const ServiceDetails* const> records);
std::string services_text(std::span<const ServiceDetails* const> records);

// Exit code 0, or 1 when the JSON text cannot be written ("error: {}" on stderr).
int list_services(const Opts& opts, Output& out,
                  std::span<const ServiceDetails* const> table = SERVICE_DETAILS_TABLE.span());

}  // namespace tidewing::app
