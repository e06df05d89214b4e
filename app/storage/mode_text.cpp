#include "storage/mode_text.hpp"

#include "core/utf8.hpp"

namespace tidewing::app {

namespace {
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<StoreMode> read_store_mode(std::string_view text) {
  const std::string mode = utf8::to_ascii_lower(trim_blanks(text));
  if (mode == "auto") return StoreMode::Auto;
  if (mode == "flush") return StoreMode::Flush;
  if (mode == "memory") return StoreMode::Memory;
  return std::nullopt;
}

bool is_storage_id(std::string_view name) {
  if (name.empty() || !is_alnum(name.front())) return false;
  for (char c : name.substr(1))
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

}  // namespace tidewing::app
