#include "core/target_list.hpp"

#include "core/parse.hpp"

namespace tidewing {

std::vector<std::string> split_plain(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0, start = 0;
  const auto flush = [&](std::size_t end) {
    if (end > start) out.emplace_back(text.substr(start, end - start));
  };
  while (pos < text.size()) {
    const char c = text[pos];
    std::size_t len = 1;
    if (c == ',' || c == ';' || c == '[' || c == ']' || unicode_space_at(text, pos, &len)) {
      flush(pos);
      pos += len;
      start = pos;
    } else {
      pos += len;
    }
  }
  flush(pos);
  return out;
}

}  // namespace tidewing
