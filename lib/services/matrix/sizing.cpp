#include "services/matrix/sizing.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "convert/escape.hpp"
#include "services/matrix/mod.hpp"

namespace tidewing::services::matrix {

namespace sizing {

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

// The escaped length of the character at `pos`, advancing past it; ASCII without decoding.
inline unsigned next_escaped_len(std::string_view text, std::size_t& pos) {
  static constexpr auto kAscii = [] {
    std::array<std::uint8_t, 128> table{};
    for (unsigned c = 0; c < 128; ++c)
      table[c] = static_cast<std::uint8_t>(json_escaped_char_len(static_cast<char32_t>(c)));
    return table;
  }();
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return kAscii[byte];
  }
  return json_escaped_char_len(utf8::decode_next(text, pos));
}

std::uint64_t unpadded_base64_len(std::uint64_t m) { return 4 * (m / 3) + (m % 3 ? m % 3 + 1 : 0); }

}  // namespace sizing

std::uint64_t json_escaped_len(std::string_view text) {
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) total += sizing::next_escaped_len(text, pos);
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
  const std::uint64_t m = k + sizing::varint_len(k) + sizing::kMegolmFixed;
  const std::uint64_t device = context.device_id && !context.device_id->empty()
                                   ? json_escaped_len(*context.device_id)
                                   : kDeviceIdAllowance;
  return sizing::kWrapperSkeleton + sizing::unpadded_base64_len(m) + device;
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

namespace sizing {

// The shortest run of characters whose escaped length passes `budget`, by a window that grows
// at its end and shrinks at its start; `Next` reads one character at a position and gives its
// escaped length.
template <class Next>
std::size_t body_limit_by_window(std::string_view body, std::uint64_t budget, Next next) {
  std::size_t head = 0;
  std::size_t tail = 0;
  std::size_t chars = 0;
  std::size_t window_chars = 0;
  std::uint64_t window_len = 0;
  std::size_t shortest = 0;  // 0: no run passes the budget
  while (head < body.size()) {
    window_len += next(head);
    ++window_chars;
    ++chars;
    while (window_len > budget) {
      if (shortest == 0 || window_chars < shortest) shortest = window_chars;
      window_len -= next(tail);
      --window_chars;
    }
  }
  if (shortest == 0) return chars;
  return std::max<std::size_t>(shortest - 1, 1);
}

}  // namespace sizing

std::size_t matrix_body_limit(const SizingContext& context, std::string_view body) {
  if (body.empty()) return 1;
  const std::uint64_t budget = matrix_escaped_budget(context);
  return sizing::body_limit_by_window(
      body, budget, [body](std::size_t& pos) { return sizing::next_escaped_len(body, pos); });
}

}  // namespace tidewing::services::matrix
