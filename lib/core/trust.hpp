#pragma once

#include <cstdint>

namespace tidewing {

// Where a target or a list of settings came from. The command line, the environment and
// local configuration files are `Local`; configurations fetched over HTTP(S), held in memory
// or posted to the server are `Remote`, and may not make the program read local files of
// their choosing.
enum class SettingsTrust : std::uint8_t { Local, Remote };

}  // namespace tidewing
