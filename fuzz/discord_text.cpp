// libFuzzer target: the Discord shortcode escaping and the mention pattern take any text, and
// what they return keeps its invariants: escaping only ever adds backslashes before colons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/common/discord.hpp"

namespace sv = tidewing::services;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = sv::escape_discord_shortcodes(text);
  // Dropping every backslash that stands right before a colon and was not in the input gives
  // the input back.
  std::string restored;
  std::size_t in = 0;
  for (std::size_t out = 0; out < escaped.size(); ++out) {
    if (in < text.size() && escaped[out] == text[in]) {
      restored.push_back(escaped[out]);
      ++in;
      continue;
    }
    require(escaped[out] == '\\' && out + 1 < escaped.size() && escaped[out + 1] == ':');
  }
  require(restored == text);

  for (const auto& mention : sv::iter_discord_mentions(text)) {
    require(mention.id.empty() != mention.value.empty());
    require(!mention.role || !mention.id.empty());
    for (char c : mention.id) require(c >= '0' && c <= '9');
  }
  return 0;
}
