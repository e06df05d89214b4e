// A multipart form with a fresh boundary: 16 random bytes of the environment as 32 lower-case
// hexadecimal characters.
#pragma once

#include "base/env.hpp"
#include "http/multipart.hpp"

namespace tidewing::services {

MultipartForm new_multipart_form(const Env& env);

}  // namespace tidewing::services
