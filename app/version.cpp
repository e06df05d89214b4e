#include "version.hpp"

namespace tidewing::app {

std::string_view version_text() { return "tidewing " TIDEWING_VERSION; }

}  // namespace tidewing::app
