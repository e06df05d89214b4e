#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/utf8.hpp"

namespace tidewing {

namespace {

using nlohmann::json;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` that needs a look of its own: a control character,
// quote, backslash or byte from 0x80 up. Each byte is tested on its own seven low bits, which
// no sum carries out of, so the marks are exact and the first one is the first such byte.
constexpr std::uint64_t special_bytes(std::uint64_t word) {
  const std::uint64_t low = word & kLow7;
  const std::uint64_t printable = low + kOnes * (0x80 - 0x20);  // high bit: low >= 0x20
  const std::uint64_t not_quote = ((word ^ (kOnes * '"')) & kLow7) + kLow7;  // high bit: differs
  const std::uint64_t not_backslash = ((word ^ (kOnes * '\\')) & kLow7) + kLow7;
  return (word | ~(printable & not_quote & not_backslash)) & kHighBits;
}
static_assert(special_bytes(0x2020202020202020ULL) == 0);
static_assert(special_bytes(0x7E5F5D5B23212020ULL) == 0);
static_assert(special_bytes(0x2020202020220A20ULL) == 0x0000000000808000ULL);
static_assert(special_bytes(0x5C1F20FF20202020ULL) == 0x8080008000000000ULL);

}  // namespace

// The JSON writer's escapes, written run by run in one pass without a copy into a JSON value.
// Printable ASCII without quote or backslash and valid UTF-8 go out as they are.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.reserve(start + s.size() + 2);
  out.push_back('"');
  const char* data = s.data();
  const std::size_t size = s.size();
  std::size_t run = 0, i = 0;
  while (i < size) {
    std::uint64_t word, marks = 0;
    while (i + sizeof word <= size) {
      std::memcpy(&word, data + i, sizeof word);
      marks = special_bytes(word);
      if (marks != 0) break;
      i += sizeof word;
    }
    if (marks != 0) {
      // The word holds the bytes in the machine's order.
      const int first = std::endian::native == std::endian::little ? std::countr_zero(marks)
                                                                   : std::countl_zero(marks);
      i += static_cast<std::size_t>(first) / 8;
    } else {
      // The last bytes, fewer than a word, one by one.
      while (i < size) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++i;
      }
      if (i >= size) break;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      std::size_t next = i;
      // A genuine U+FFFD in the input is three bytes long; a replacement for garbage is not.
      if (utf8::decode_next(s, next) == utf8::kReplacement &&
          s.substr(i, next - i) != "\xEF\xBF\xBD") {
        // Replacing invalid UTF-8 keeps a body from vanishing because of one bad byte.
        out.resize(start);
        out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
      }
      i = next;
      continue;
    }
    out.append(data + run, i - run);
    run = ++i;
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
  out.append(data + run, size - run);
  out.push_back('"');
}

namespace {

template <class Json>
void write_value(std::string& out, const Json& value, std::string_view text) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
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
      append_json_string(out, s == BODY_TEXT_PLACEHOLDER ? text : std::string_view(s));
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
