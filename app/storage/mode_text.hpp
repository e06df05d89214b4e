// Readers of storage-related option texts that the program entry and the storage command
// share.
#pragma once

#include <optional>
#include <string_view>

#include "core/store.hpp"

namespace tidewing::app {

// The text without the blanks (ASCII white space) around it.
std::string_view trim_blanks(std::string_view text);

// "auto", "flush" or "memory" after trimming and ASCII lower-casing; else none.
std::optional<StoreMode> read_store_mode(std::string_view text);

// A storage id as a directory name: not empty, an ASCII letter or digit first, then ASCII
// letters, digits, "-", "." or "_".
bool is_storage_id(std::string_view name);

}  // namespace tidewing::app
