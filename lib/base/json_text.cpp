#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "base/utf8.hpp"

namespace tidewing {

namespace {

using nlohmann::json;

void write_string(std::string& out, std::string_view s) {
  // Printable ASCII without quote or backslash is written as it is, as the JSON writer would.
  bool plain = true;
  for (const char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out += s;
    out.push_back('"');
    return;
  }
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || utf8::is_valid(s)) {
    // The JSON writer's escapes, written run by run without a copy into a JSON value.
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escape, sizeof escape);
        }
      }
    }
    out.append(s.substr(run));
    out.push_back('"');
    return;
  }
  // Replacing invalid UTF-8 keeps a body from vanishing because of one bad byte.
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class Json>
void write_value(std::string& out, const Json& value, std::string_view text) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, item, text);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item, text);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string: {
      const auto& s = value.template get_ref<const std::string&>();
      write_string(out, s == BODY_TEXT_PLACEHOLDER ? text : std::string_view(s));
      return;
    }
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    default:
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

template <class Json>
std::string write_template(const Json& tmpl, std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 1024);
  try {
    write_value(out, tmpl, text);
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace

std::string json_to_string(const nlohmann::json& tmpl, std::string_view text) {
  return write_template(tmpl, text);
}

std::string json_to_string(const nlohmann::ordered_json& tmpl, std::string_view text) {
  return write_template(tmpl, text);
}

}  // namespace tidewing
