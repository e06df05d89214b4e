#include "core/target_list.hpp"

#include <algorithm>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/url.hpp"

namespace tidewing {

const Regex& list_pattern(ListPattern which) {
  switch (which) {
    case ListPattern::PhoneItemPrefixed: {
      static const Regex re =
          Regex::fixed(R"((?i)^(?:[a-z]{1,32}:)?(?:[+(][+(\s]{0,32})?[0-9][0-9()\s-]{1,32}[0-9]$)");
      return re;
    }
    case ListPattern::PhoneStartPrefixed: {
      static const Regex re = Regex::fixed(R"((?i)^(?:[a-z]{1,32}:)?[\s,+(]+[0-9])");
      return re;
    }
    case ListPattern::PhoneItem: {
      static const Regex re = Regex::fixed(R"(^(?:[+(][+(\s]{0,32})?[0-9][0-9()\s-]{1,32}[0-9]$)");
      return re;
    }
    case ListPattern::PhoneStart: {
      static const Regex re = Regex::fixed(R"(^[\s,+(]+[0-9])");
      return re;
    }
    case ListPattern::UrlItem: {
      static const Regex re = Regex::fixed(R"((?i)^[a-z0-9]+?://.*?$)");
      return re;
    }
    case ListPattern::UrlStart: {
      static const Regex re = Regex::fixed(R"((?i)^[\s,;]{1,32}[a-z0-9]{1,32}?://)");
      return re;
    }
    case ListPattern::CallsignItem: {
      static const Regex re =
          Regex::fixed(R"((?i)^\s*[0-9a-z]{1,2}[0-9][a-z0-9]{1,3}(?:-[0-9]{1,2})?$)");
      return re;
    }
    case ListPattern::CallsignStart: {
      static const Regex re = Regex::fixed(R"(^\s*[,;\s]+)");
      return re;
    }
    case ListPattern::BracketRun: {
      static const Regex re = Regex::fixed(R"([\[\];,]+)");
      return re;
    }
    case ListPattern::Uuid4: {
      static const Regex re = Regex::fixed(
          R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
      return re;
    }
    case ListPattern::EmailListItem: {
      static const Regex re = Regex::fixed(
          R"re((?i)^(?:(?:"(?:[^"\\]|\\.)*"|[^<>"@,;\r\n])*?<[^@>\r\n]{1,64}@(?:[a-z0-9][a-z0-9_-]*\.)+[a-z]{2,63}>|[^\s@,;\r\n][^@,;\r\n]*@(?:[a-z0-9][a-z0-9_-]*\.)+[a-z]{2,63}))re");
      return re;
    }
  }
  std::abort();
}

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

std::vector<std::string> unique_items(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& text : texts)
    for (auto& piece : split_plain(text)) out.push_back(std::move(piece));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> unique_items_of_text(std::optional<std::string_view> text) {
  if (!text) return {};
  const std::string one(*text);
  return unique_items(std::span<const std::string>(&one, 1));
}

namespace {

std::vector<std::size_t> char_positions(std::string_view text) {
  std::vector<std::size_t> positions;
  positions.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    positions.push_back(pos);
    utf8::decode_next(text, pos);
  }
  positions.push_back(text.size());
  return positions;
}

std::vector<std::string> segment(std::string_view text, const Regex& item, const Regex& start,
                                 bool shortest_first, std::optional<std::size_t> byte_limit,
                                 bool blank_rest_ends) {
  std::vector<std::string> out;
  const auto positions = char_positions(text);
  const std::size_t last = positions.size() - 1;
  // Whether a segment may end at a byte offset depends on the offset alone, so each offset
  // is tested once (-1 unknown, 0 no, 1 yes) instead of once per segment start.
  std::vector<signed char> rest_known(text.size() + 1, -1);
  const auto rest_ok = [&](std::size_t end) {
    signed char& known = rest_known[end];
    if (known < 0) {
      const std::string_view rest = text.substr(end);
      known = rest.empty() || rest == "\n" || (blank_rest_ends && trim_start(rest).empty()) ||
              start.match_at(rest).has_value();
    }
    return known == 1;
  };
  std::size_t i = 0;
  while (i < last) {
    const std::size_t from = positions[i];
    // Candidate ends i+1 .. far, with far the last position within the limit.
    std::size_t far = last;
    if (byte_limit) {
      far = static_cast<std::size_t>(
                std::upper_bound(positions.begin() + i, positions.end(), from + *byte_limit) -
                positions.begin()) -
            1;
    }
    std::optional<std::size_t> accepted;
    const auto try_end = [&](std::size_t j) {
      // The rest test is the cheap one: most candidates fail it.
      if (!rest_ok(positions[j])) return false;
      return item.match_at(text.substr(from, positions[j] - from)).has_value();
    };
    if (shortest_first) {
      for (std::size_t j = i + 1; j <= far && !accepted; ++j)
        if (try_end(j)) accepted = j;
    } else {
      for (std::size_t j = far; j > i && !accepted; --j)
        if (try_end(j)) accepted = j;
    }
    if (accepted) {
      out.emplace_back(text.substr(from, positions[*accepted] - from));
      i = *accepted;
    } else {
      ++i;
    }
  }
  return out;
}

void append(std::vector<std::string>& out, std::vector<std::string>&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

void split_phone_into(std::vector<std::string>& out, std::string_view text, bool allow_prefix) {
  if (text.empty()) return;
  auto items =
      allow_prefix
          ? split_list(text, list_pattern(ListPattern::PhoneItemPrefixed),
                       list_pattern(ListPattern::PhoneStartPrefixed), false, std::size_t{140})
          : split_list(text, list_pattern(ListPattern::PhoneItem),
                       list_pattern(ListPattern::PhoneStart), false, std::size_t{100});
  if (items.empty()) items = split_plain(text);
  append(out, std::move(items));
}

}  // namespace

std::vector<std::string> split_list(std::string_view text, const Regex& item, const Regex& start,
                                    bool shortest_first, std::optional<std::size_t> byte_limit) {
  return segment(text, item, start, shortest_first, byte_limit, false);
}

std::vector<std::string> split_list_variant(std::string_view text, const Regex& item,
                                            const Regex& start, bool shortest_first,
                                            std::optional<std::size_t> byte_limit) {
  return segment(text, item, start, shortest_first, byte_limit, true);
}

std::vector<std::string> split_phone_list(std::span<const std::string> texts, bool allow_prefix) {
  std::vector<std::string> out;
  for (const auto& text : texts) split_phone_into(out, text, allow_prefix);
  return out;
}

std::vector<std::string> split_phone_text(std::span<const std::string_view> texts,
                                          bool allow_prefix) {
  std::vector<std::string> out;
  for (const auto text : texts) split_phone_into(out, text, allow_prefix);
  return out;
}

std::vector<PhoneTarget> phone_targets_core(std::span<const std::string> texts, bool allow_prefix) {
  std::vector<PhoneTarget> out;
  for (auto& item : split_phone_list(texts, allow_prefix)) {
    auto check = phone_number_check(item, 10);
    out.emplace_back(std::move(item), std::move(check));
  }
  return out;
}

std::vector<PhoneTarget> phone_targets(std::span<const std::string> texts) {
  return phone_targets_core(texts, false);
}

std::vector<std::string> phone_target_digits(std::span<const PhoneTarget> targets) {
  std::vector<std::string> out;
  for (const auto& [item, check] : targets)
    if (check) out.push_back(check->number);
  return out;
}

std::vector<std::string> phone_target_dialable(std::span<const std::string> items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    const auto check = phone_number_check(item, 10);
    if (!check) continue;
    const bool plus = trim_start(item).starts_with('+');
    out.push_back(plus ? "+" + check->number : check->number);
  }
  return out;
}

std::vector<std::string> to_targets(const ParsedUrl& url) {
  const auto to = query_value(url, "to");
  if (!to || to->empty()) return {};
  std::vector<std::string> out;
  split_phone_into(out, *to, false);
  return out;
}

std::optional<PhoneFromTo> phone_from_to(const ParsedUrl& url) {
  std::string sender;
  std::vector<std::string> raw;
  if (auto from = query_value_decoded(url, "from")) {
    sender = std::move(*from);
    split_phone_into(raw, url.host, false);
  } else {
    sender = percent_decode(url.host);
  }
  append(raw, split_items(url.fullpath.value_or("")));
  if (const auto to = query_value(url, "to"); to && !to->empty()) split_phone_into(raw, *to, false);
  const auto sender_check = phone_number_check(sender, 10);
  if (!sender_check) return std::nullopt;
  PhoneFromTo result{sender_check->number, {}};
  for (const auto& target : raw)
    if (auto check = phone_number_check(target, 10)) result.targets.push_back(check->number);
  if (raw.empty()) result.targets.push_back(sender_check->number);
  return result;
}

std::vector<std::string> split_urls(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& original : texts) {
    if (original.empty()) continue;
    const std::string_view text = trim_end(original);
    std::vector<std::string> items;
    if (text.find("://") != std::string_view::npos)
      items = split_list(text, list_pattern(ListPattern::UrlItem),
                         list_pattern(ListPattern::UrlStart), true, std::nullopt);
    if (items.empty()) items = split_plain(text);
    append(out, std::move(items));
  }
  return out;
}

std::vector<std::string> split_target_items(std::span<const std::optional<std::string>> items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!item) continue;
    auto parts =
        split_list_variant(*item, list_pattern(ListPattern::CallsignItem),
                           list_pattern(ListPattern::CallsignStart), false, std::size_t{64});
    if (parts.empty())
      out.push_back(*item);
    else
      append(out, std::move(parts));
  }
  return out;
}

void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

std::string_view recipient_kind_name(RecipientKind kind) {
  switch (kind) {
    case RecipientKind::Plain:
      return "plain";
    case RecipientKind::Email:
      return "email";
    case RecipientKind::Phone:
      return "phone";
  }
  return "plain";
}

std::pair<RecipientKind, std::string> classify_recipient(std::string_view text) {
  if (text.empty()) return {RecipientKind::Plain, ""};
  if (text.find('@') != std::string_view::npos) {
    if (auto address = e_mail_parse(text)) return {RecipientKind::Email, address->full_email};
  }
  if (text.starts_with('+')) {
    if (auto phone = phone_number_check(text, 10))
      return {RecipientKind::Phone, "+" + phone->number};
  }
  return {RecipientKind::Plain, std::string(text)};
}

bool recipient_is_new(std::string_view text, std::span<const std::string> other,
                      std::string_view address) {
  return text != address && std::find(other.begin(), other.end(), text) == other.end();
}

bool differs_from_address(std::string_view text, std::string_view address) {
  return text != address;
}

}  // namespace tidewing
