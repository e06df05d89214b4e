/*
 * Strips ASCII blanks from both ends without copying, so the result views the caller's text and
 * must not outlive it.
 */
#include "storage/mode_text.hpp"

namespace tidewing::app {

namespace {
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tidewing::app
