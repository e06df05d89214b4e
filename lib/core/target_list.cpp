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

// White space as the patterns' "\s" reads it within ASCII.
constexpr bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool pattern_space_at(std::string_view text, std::size_t at, std::size_t& len) {
  len = 1;
  if (static_cast<unsigned char>(text[at]) < 0x80) return ascii_space(text[at]);
  std::size_t next = at;
  utf8::decode_next(text, next);
  len = next - at;
  static const Regex space = Regex::fixed(R"(^\s)");
  return space.match_end_at(text.substr(at, len)).has_value();
}

std::size_t pattern_letter_at(std::string_view text, std::size_t at) {
  if (ascii_letter(text[at])) return 1;
  if (text.substr(at, 3) == "\xe2\x84\xaa") return 3;  // U+212A
  if (text.substr(at, 2) == "\xc5\xbf") return 2;      // U+017F
  return 0;
}

namespace {

// Cuts at character boundaries where the item pattern matches a segment that the end of the
// text, one line feed, or a rest matching the start pattern follows. The ends after which a
// segment may stop depend on the end alone, so they are found once, in one pass (the start
// pattern tried only where its first byte can begin a match). From each start only those ends
// are tried, nearest first: a segment that no longer text can extend into a match ends the
// search, so a start that cannot begin an item costs one test instead of a scan of the rest.
// Longest first keeps the farthest match found before that point, which is what trying the
// ends from the farthest down would give.
// Exact shortcuts of a list's two patterns for text they can decide without the regex engine,
// given the whole text and the piece or the rest by its offsets; `std::nullopt` hands the text
// to the pattern. An item shortcut may also answer from the text beyond the piece: Never then
// means that no piece from `from` ending between `end` and `last` (the farthest end the search
// tries) matches, which is all the search asks. `Memo` carries what one segmentation learnt of
// the text (the runs already measured), so that no byte is measured twice: with it each
// shortcut costs a constant amortized time per call, which keeps segmentation linear.
struct Memo {
  std::size_t run_from = 0, run_end = 0;     // a run measured, and where it ends
  bool run_hit = false;                      // what the run decides
  std::size_t clean_from = 1, clean_to = 0;  // a stretch known free of faults (empty)
  bool clean_stopped = false;                // clean_to is a fault
  std::size_t word_end = 0;                  // where the word after the run ends
};
struct ListShortcuts {
  std::optional<Regex::Fit> (*item_fit)(Memo& memo, std::string_view text, std::size_t from,
                                        std::size_t end, std::size_t last) = nullptr;
  std::optional<bool> (*starts)(Memo& memo, std::string_view text, std::size_t at) = nullptr;
};
ListShortcuts shortcuts_for(const Regex& item, const Regex& start);

// A pattern that reaches its match limit leaves the text undecided: the segmentation ends there
// and gives no items, as for a text without any, instead of trying again one character on.
std::vector<std::string> segment(std::string_view text, const Regex& item, const Regex& start,
                                 bool shortest_first, std::optional<std::size_t> byte_limit,
                                 bool blank_rest_ends) {
  const ListShortcuts shortcuts = shortcuts_for(item, start);
  Memo item_memo, start_memo;
  bool undecided = false;
  std::vector<std::string> out;
  const std::size_t size = text.size();
  // Whether the rest from each byte offset holds only whitespace (the variant's rule).
  std::vector<bool> blank;
  if (blank_rest_ends) {
    blank.assign(size + 1, false);
    blank[size] = true;
    for (std::size_t p = size; p-- > 0;) {
      std::size_t len = 0;
      blank[p] = unicode_space_at(text, p, &len) && p + len <= size && blank[p + len];
    }
  }
  const auto& start_bytes = start.first_bytes();
  const auto may_end_at = [&](std::size_t end) {
    if (end == size || (end + 1 == size && text[end] == '\n')) return true;
    if (blank_rest_ends && blank[end]) return true;
    if (!start_bytes[static_cast<unsigned char>(text[end])]) return false;
    if (shortcuts.starts)
      if (const auto known = shortcuts.starts(start_memo, text, end)) return *known;
    const Regex::Fit fit = start.prefix_fit(text.substr(end));
    if (fit == Regex::Fit::Unknown) undecided = true;
    return fit == Regex::Fit::Match;
  };
  const auto next_char = [&](std::size_t& pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x80)
      ++pos;
    else
      utf8::decode_next(text, pos);
  };
  // The candidate ends are found as the search reaches them, in one pass over the text; the
  // window keeps those not yet passed, so the work stays near the text being read.
  std::vector<std::size_t> ends;  // ends number `dropped` and up
  std::size_t scanned = 0, dropped = 0;
  const auto end_at = [&](std::size_t k) -> std::optional<std::size_t> {
    while (k - dropped >= ends.size()) {
      if (scanned >= size) return std::nullopt;
      next_char(scanned);
      if (may_end_at(scanned)) ends.push_back(scanned);
    }
    return ends[k - dropped];
  };

  const auto& item_bytes = item.first_bytes();
  std::size_t from = 0, first_end = 0;
  while (from < size) {
    // No segment from here can match when its first byte cannot begin one.
    if (!item_bytes[static_cast<unsigned char>(text[from])]) {
      next_char(from);
      continue;
    }
    for (auto end = end_at(first_end); end && *end <= from; end = end_at(first_end)) ++first_end;
    if (first_end - dropped > 256) {
      ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(first_end - dropped));
      dropped = first_end;
    }
    std::optional<std::size_t> accepted;
    const std::size_t last = byte_limit ? std::min(size, from + *byte_limit) : size;
    for (std::size_t k = first_end;; ++k) {
      const auto end_k = end_at(k);
      if (!end_k) break;
      const std::size_t end = *end_k;
      if (end > last) break;
      const std::string_view piece = text.substr(from, end - from);
      std::optional<Regex::Fit> known;
      if (shortcuts.item_fit) known = shortcuts.item_fit(item_memo, text, from, end, last);
      const Regex::Fit fit = known ? *known : item.prefix_fit(piece);
      if (undecided || fit == Regex::Fit::Unknown) return {};
      if (fit == Regex::Fit::Match) {
        accepted = end;
        if (shortest_first) break;
      } else if (fit == Regex::Fit::Never) {
        break;
      }
    }
    if (undecided) return {};
    if (accepted) {
      out.emplace_back(text.substr(from, *accepted - from));
      from = *accepted;
    } else {
      next_char(from);
    }
  }
  return out;
}

// A list of one text, the usual case, takes the text's items as they are: moving them into a
// fresh vector faulted in new memory on every call, a cost that grew faster than the list.
void append(std::vector<std::string>& out, std::vector<std::string>&& more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The run of "[\s,+(]" that begins at `at` is followed by a digit: "[\s,+(]+[0-9]" matches
// there. Every offset inside a run measured before is answered from the memo.
bool phone_run_at(Memo& memo, std::string_view text, std::size_t at) {
  if (at >= memo.run_from && at < memo.run_end) return memo.run_hit;
  std::size_t pos = at, len = 1;
  while (pos < text.size() && (text[pos] == ',' || text[pos] == '+' || text[pos] == '(' ||
                               pattern_space_at(text, pos, len))) {
    pos += len;
    len = 1;
  }
  memo = {at, pos, pos > at && pos < text.size() && ascii_digit(text[pos])};
  return memo.run_hit;
}

// The phone start pattern, "^[\s,+(]+[0-9]".
std::optional<bool> phone_starts(Memo& memo, std::string_view text, std::size_t at) {
  return phone_run_at(memo, text, at);
}

// The prefixed phone start pattern, "(?i)^(?:[a-z]{1,32}:)?[\s,+(]+[0-9]": up to 32 letters
// and a colon, or none, before the run.
std::optional<bool> prefixed_phone_starts(Memo& memo, std::string_view text, std::size_t at) {
  std::size_t pos = at, letters = 0;
  for (std::size_t len;
       pos < text.size() && letters <= 32 && (len = pattern_letter_at(text, pos)) != 0; ++letters)
    pos += len;
  if (letters == 0) return phone_run_at(memo, text, at);
  if (letters > 32 || pos >= text.size() || text[pos] != ':') return false;
  return phone_run_at(memo, text, pos + 1);
}

// The call-sign start pattern, "^\s*[,;\s]+", matches where the first character is a blank, ","
// or ";".
std::optional<bool> callsign_starts(Memo&, std::string_view text, std::size_t at) {
  std::size_t len = 1;
  return text[at] == ',' || text[at] == ';' || pattern_space_at(text, at, len);
}

// The phone item pattern, "^(?:[+(][+(\s]{0,32})?[0-9][0-9()\s-]{1,32}[0-9]$", on ASCII: an
// optional lead of "+" or "(" and up to 32 of "+", "(" or blanks, a digit, then 2 to 33
// characters of digits, parentheses, blanks and hyphens ending in a digit. A prefix that text
// added at its end can still complete is a Prefix, unless the text goes on with a lead too
// long for any item.
std::optional<Regex::Fit> phone_item_fit(Memo&, std::string_view text, std::size_t from,
                                         std::size_t end, std::size_t) {
  const std::string_view piece = text.substr(from, end - from);
  for (const char c : piece)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  const auto lead = [](char c) { return c == '+' || c == '(' || ascii_space(c); };
  std::size_t i = 0;
  if (i < piece.size() && (piece[0] == '+' || piece[0] == '(')) {
    for (i = 1; i < piece.size() && !ascii_digit(piece[i]); ++i)
      if (!lead(piece[i])) return Regex::Fit::Never;
    if (i > 33) return Regex::Fit::Never;
    if (i == piece.size()) {
      std::size_t at = end;
      while (at < text.size() && at - from <= 33 && lead(text[at])) ++at;
      return at - from > 33 ? Regex::Fit::Never : Regex::Fit::Prefix;
    }
  }
  if (i == piece.size()) return Regex::Fit::Prefix;
  if (!ascii_digit(piece[i])) return Regex::Fit::Never;
  const std::string_view rest = piece.substr(i + 1);
  if (rest.size() > 33) return Regex::Fit::Never;
  for (const char c : rest)
    if (!(ascii_digit(c) || c == '(' || c == ')' || c == '-' || ascii_space(c)))
      return Regex::Fit::Never;
  if (rest.size() >= 2 && ascii_digit(rest.back())) return Regex::Fit::Match;
  return rest.size() <= 32 ? Regex::Fit::Prefix : Regex::Fit::Never;
}

// The prefixed phone item pattern, "(?i)^(?:[a-z]{1,32}:)?" and the phone item: a piece that
// begins with a letter needs the prefix, any other the phone item alone.
std::optional<Regex::Fit> prefixed_phone_item_fit(Memo& memo, std::string_view text,
                                                  std::size_t from, std::size_t end,
                                                  std::size_t last) {
  std::size_t pos = from, letters = 0;
  for (std::size_t len; pos < end && letters <= 32 && (len = pattern_letter_at(text, pos)) != 0;
       ++letters)
    pos += len;
  if (letters == 0) return phone_item_fit(memo, text, from, end, last);
  if (letters > 32 || (pos < end && text[pos] != ':')) return Regex::Fit::Never;
  if (pos + 1 >= end) return Regex::Fit::Prefix;
  return phone_item_fit(memo, text, pos + 1, end, last);
}

// The call-sign item pattern, "(?i)^\s*[0-9a-z]{1,2}[0-9][a-z0-9]{1,3}(?:-[0-9]{1,2})?$",
// in a call-sign list: blanks, then a call sign of at most 9 characters, none of them a place
// where the list may be cut (a blank, "," or ";"). An item can therefore only end where the
// word after the blanks ends, so each run of blanks and its word are read once: pieces that
// begin in the run are Never unless the word is a call sign that ends by `last`.
std::optional<Regex::Fit> callsign_item_fit(Memo& memo, std::string_view text, std::size_t from,
                                            std::size_t end, std::size_t last) {
  if (from < memo.run_from || from >= memo.run_end) {
    std::size_t pos = from, len = 1;
    while (pos < text.size() && pattern_space_at(text, pos, len)) pos += len;
    const std::size_t word = pos;
    for (std::size_t chars = 0; pos < text.size() && chars < 10; ++chars) {
      if (text[pos] == ',' || text[pos] == ';' || pattern_space_at(text, pos, len) ||
          unicode_space_at(text, pos))
        break;
      pos += len;
    }
    static const Regex& item = list_pattern(ListPattern::CallsignItem);
    memo = {from, std::max(word, from + 1), item.full_match(text.substr(word, pos - word))};
    memo.word_end = pos;
  }
  if (!memo.run_hit || end > memo.word_end || memo.word_end > last) return Regex::Fit::Never;
  return end == memo.word_end ? Regex::Fit::Match : Regex::Fit::Prefix;
}

// The URL item pattern, "(?i)^[a-z0-9]+?://.*?$": a schema of letters and digits, "://", then
// characters other than a line feed to the end (bytes that are no UTF-8 match nothing). All
// pieces that begin inside one schema share its end, and the stretch after "://" is checked
// for a line feed or a malformed byte once, however many pieces cover it.
std::optional<Regex::Fit> url_item_fit(Memo& memo, std::string_view text, std::size_t from,
                                       std::size_t end, std::size_t) {
  if (from < memo.run_from || from >= memo.run_end) {
    std::size_t pos = from;
    for (std::size_t len; pos < text.size();) {
      if (ascii_digit(text[pos]))
        len = 1;
      else if ((len = pattern_letter_at(text, pos)) == 0)
        break;
      pos += len;
    }
    memo.run_from = from;
    memo.run_end = pos;
  }
  const std::size_t schema_end = memo.run_end;
  if (schema_end == from) return Regex::Fit::Never;
  if (end <= schema_end) return Regex::Fit::Prefix;
  constexpr std::string_view kSeparator = "://";
  const std::size_t sep = std::min(end - schema_end, kSeparator.size());
  if (text.substr(schema_end, sep) != kSeparator.substr(0, sep)) return Regex::Fit::Never;
  if (sep < kSeparator.size()) return Regex::Fit::Prefix;
  const std::size_t body = schema_end + kSeparator.size();
  if (body < memo.clean_from || body > memo.clean_to) {
    memo.clean_from = memo.clean_to = body;
    memo.clean_stopped = false;
  }
  while (!memo.clean_stopped && memo.clean_to < end) {
    std::size_t next = memo.clean_to;
    const char32_t cp = utf8::decode_next(text, next);
    const bool fault =
        cp == '\n' || (cp == utf8::kReplacement && text.substr(memo.clean_to, 3) != "\xef\xbf\xbd");
    if (fault)
      memo.clean_stopped = true;
    else
      memo.clean_to = next;
  }
  return memo.clean_to >= end ? Regex::Fit::Match : Regex::Fit::Never;
}

ListShortcuts shortcuts_for(const Regex& item, const Regex& start) {
  ListShortcuts out;
  const auto is = [](const Regex& re, ListPattern which) { return &re == &list_pattern(which); };
  if (is(item, ListPattern::PhoneItem)) out.item_fit = phone_item_fit;
  if (is(item, ListPattern::PhoneItemPrefixed)) out.item_fit = prefixed_phone_item_fit;
  if (is(item, ListPattern::CallsignItem) && is(start, ListPattern::CallsignStart))
    out.item_fit = callsign_item_fit;
  if (is(item, ListPattern::UrlItem)) out.item_fit = url_item_fit;
  if (is(start, ListPattern::PhoneStart)) out.starts = phone_starts;
  if (is(start, ListPattern::PhoneStartPrefixed)) out.starts = prefixed_phone_starts;
  if (is(start, ListPattern::CallsignStart)) out.starts = callsign_starts;
  return out;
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
