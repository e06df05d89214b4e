/*
 * Gives every new multipart form a boundary drawn from the environment, written in digits that
 * need no quoting in a header.
 */
#include "services/common/form_boundary.hpp"

#include <array>

#include "base/digest.hpp"

namespace tidewing::services {

MultipartForm new_multipart_form(const Env& env) {
  std::array<std::uint8_t, 16> bytes{};
  env.fill_random(bytes);
  MultipartForm form;
  form.boundary = hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16));
  return form;
}

}  // namespace tidewing::services
