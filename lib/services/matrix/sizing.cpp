#include "services/matrix/sizing.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "convert/escape.hpp"
#include "services/matrix/mod.hpp"

namespace tidewing::services::matrix {

namespace {

// The encrypted wrapper without ciphertext and device id: algorithm, two empty texts and two
// 43-character keys, as compact JSON.
constexpr std::uint64_t kWrapperSkeleton = 185;
// Version byte, index field with a one-byte index, ciphertext tag, 8-byte MAC, 64-byte signature.
constexpr std::uint64_t kMegolmFixed = 76;

unsigned varint_len(std::uint64_t value) {
  unsigned len = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++len;
  }
  return len;
}

std::uint64_t unpadded_base64_len(std::uint64_t m) {
  return 4 * (m / 3) + (m % 3 ? m % 3 + 1 : 0);
}

}  // namespace

unsigned json_escaped_char_len(char32_t c) {
  switch (c) {
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 34:
    case 92:
      return 2;
    default:
      break;
  }
  if (c < 32) return 6;
  if (c < 128) return 1;
  if (c < 2048) return 2;
  if (c < 65536) return 3;
  return 4;
}

std::uint64_t json_escaped_len(std::string_view text) {
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) total += json_escaped_char_len(utf8::decode_next(text, pos));
  return total;
}

SizingContext make_sizing_context(std::string_view title, bool html, bool e2ee,
                                  std::optional<std::string> device_id) {
  SizingContext context;
  context.title = std::string(utf8::prefix(trim_text(title), kSizingTitleLimit));
  context.html = html;
  context.e2ee = e2ee;
  context.device_id = std::move(device_id);
  if (!context.title.empty()) {
    context.title_overhead = json_escaped_len(fmt::format("# {}\r\n", context.title));
    if (html)
      context.title_overhead += json_escaped_len(
          fmt::format("<h1>{}</h1><br/>", escape_html(context.title, false, false)));
  }
  return context;
}

SizingContext sizing_context(const Config& config, std::string_view title, BodyFormat format,
                             const StoreHandle& store) {
  std::optional<std::string> device_id;
  if (store)
    if (auto value = store->get("device_id"); value && value->is_string())
      device_id = value->get<std::string>();
  return make_sizing_context(title, format == BodyFormat::Html || format == BodyFormat::Markdown,
                             config.e2ee && config.secure, std::move(device_id));
}

std::uint64_t matrix_size_budget(const SizingContext& context, std::uint64_t n) {
  const std::uint64_t plain = context.title_overhead + (context.html ? 2 * n : n) + kEventAllowance;
  if (!context.e2ee) return plain;
  const std::uint64_t k = plain - plain % 16 + 16;
  const std::uint64_t m = k + varint_len(k) + kMegolmFixed;
  const std::uint64_t device = context.device_id && !context.device_id->empty()
                                   ? json_escaped_len(*context.device_id)
                                   : kDeviceIdAllowance;
  return kWrapperSkeleton + unpadded_base64_len(m) + device;
}

std::uint64_t matrix_escaped_budget(const SizingContext& context) {
  if (matrix_size_budget(context, 0) > kEventBudget) return 0;
  std::uint64_t low = 0;
  std::uint64_t high = kEscapedSearchMax;
  while (low < high) {
    const std::uint64_t mid = (low + high + 1) / 2;
    if (matrix_size_budget(context, mid) < kEventBudget + 1)
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}

std::size_t matrix_body_limit(const SizingContext& context, std::string_view body) {
  if (body.empty()) return 1;
  const std::uint64_t budget = matrix_escaped_budget(context);
  // The shortest run of characters whose escaped length passes the budget, by a window that
  // grows at its end and shrinks at its start; both ends decode the body once.
  std::size_t head = 0;
  std::size_t tail = 0;
  std::size_t chars = 0;
  std::size_t window_chars = 0;
  std::uint64_t window_len = 0;
  std::optional<std::size_t> shortest;
  while (head < body.size()) {
    window_len += json_escaped_char_len(utf8::decode_next(body, head));
    ++window_chars;
    ++chars;
    while (window_len > budget) {
      shortest = std::min(shortest.value_or(window_chars), window_chars);
      window_len -= json_escaped_char_len(utf8::decode_next(body, tail));
      --window_chars;
    }
  }
  if (!shortest) return chars;
  return std::max<std::size_t>(*shortest - 1, 1);
}

}  // namespace tidewing::services::matrix
