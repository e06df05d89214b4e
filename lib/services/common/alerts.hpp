// Pieces the alerting services share: the digest that ties the events of one incident
// together when the URL gives no key of its own.
#pragma once

#include <string>
#include <string_view>

#include "core/prepared.hpp"

namespace tidewing::services {

// The lower-case hex SHA-256 of the body's first line (up to the first line feed), trimmed.
std::string first_line_digest(std::string_view body);
// The lower-case hex SHA-256 of the prepared title, or of the body's first line when the
// title is empty; the text hashed is trimmed either way.
std::string title_or_first_line_digest(const PreparedMessage& message);

}  // namespace tidewing::services
