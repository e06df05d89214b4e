#include "convert/format.hpp"

#include "core/utf8.hpp"

namespace tidewing {

namespace {
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

BodyFormat format_from_name(std::string_view name) {
  const std::string lower = utf8::to_ascii_lower(trim(name));
  if (lower == "text") return BodyFormat::Text;
  if (lower == "html") return BodyFormat::Html;
  if (lower == "markdown") return BodyFormat::Markdown;
  return BodyFormat::Unset;
}

std::string_view format_name(BodyFormat format) {
  switch (format) {
    case BodyFormat::Text: return "text";
    case BodyFormat::Html: return "html";
    case BodyFormat::Markdown: return "markdown";
    case BodyFormat::Unset: return "";
  }
  return "";
}

}  // namespace tidewing
