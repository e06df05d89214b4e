#include "core/email_list.hpp"

#include <algorithm>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"

namespace tidewing {

namespace {

// A character of the text as the list item pattern reads it: bytes that are no UTF-8 match
// nothing, so they end every run.
struct Char {
  char32_t cp;
  std::size_t next;
  bool valid;
};
Char char_at(std::string_view t, std::size_t pos) {
  std::size_t next = pos;
  const char32_t cp = utf8::decode_next(t, next);
  return {cp, next, cp != utf8::kReplacement || t.substr(pos, 3) == "\xef\xbf\xbd"};
}

// The length of the character at `pos` when the caseless "[a-z0-9_-]" takes it ("[a-z0-9]"
// when `head`), else 0.
std::size_t label_char(std::string_view t, std::size_t pos, bool head) {
  const char c = t[pos];
  if ((c >= '0' && c <= '9') || (!head && (c == '_' || c == '-'))) return 1;
  return pattern_letter_at(t, pos);
}

// The domain of an address, "(?:[a-z0-9][a-z0-9_-]*\.)+[a-z]{2,63}", from `at`: the end of the
// match the pattern takes (as many labels as it can, then up to 63 letters), or, when `closed`,
// the end of the match that ">" follows, past the ">".
std::optional<std::size_t> domain_end(std::string_view t, std::size_t at, bool closed) {
  std::optional<std::size_t> best;
  for (std::size_t pos = at, labels = 0;;) {
    std::size_t letters = 0, end = pos;
    for (std::size_t len; end < t.size() && letters < 63 && (len = pattern_letter_at(t, end));
         ++letters)
      end += len;
    std::size_t label = pos;
    for (std::size_t len; label < t.size() && (len = label_char(t, label, label == pos));)
      label += len;
    const bool more = label > pos && label < t.size() && t[label] == '.';
    if (closed && !more)
      return labels > 0 && letters >= 2 && end < t.size() && t[end] == '>'
                 ? std::optional<std::size_t>(end + 1)
                 : std::nullopt;
    if (labels > 0 && letters >= 2) best = end;
    if (!more) return best;
    pos = label + 1;
    ++labels;
  }
}

// The item pattern read without backtracking. Its first branch,
// "(?:\"(?:[^\"\\\\]|\\\\.)*\"|[^<>\"@,;\r\n])*?<...>", walks from a start over quoted strings and
// characters other than <>"@,;CR LF to the first character it cannot take, and matches only
// when that is a "<" its address part follows. Whether that holds from each offset is found in
// one pass from the end of the text (`from_here`, and `in_quotes` for an offset inside a quoted
// string): the walks from different starts share their ends. Its second branch,
// "[^\s@,;\r\n][^@,;\r\n]*@domain", reaches the first "@", ",", ";", CR or LF, so the starts
// before one such character share one answer.
class ItemReader {
 public:
  explicit ItemReader(std::string_view t) : t_(t) {
    if (t.find('<') == std::string_view::npos) return;
    const std::size_t n = t.size();
    from_here_.assign(n + 1, false);
    in_quotes_.assign(n + 1, false);
    for (std::size_t i = n; i-- > 0;) {
      const Char c = char_at(t, i);
      if (!c.valid) continue;
      if (c.cp == '<') {
        from_here_[i] = angle_end(i).has_value();
      } else if (c.cp == '"') {
        from_here_[i] = in_quotes_[c.next];
        in_quotes_[i] = from_here_[c.next];
        continue;
      } else if (c.cp != '>' && c.cp != '@' && c.cp != ',' && c.cp != ';' && c.cp != '\r' &&
                 c.cp != '\n') {
        from_here_[i] = from_here_[c.next];
      }
      if (c.cp == '\\') {
        const Char escaped = c.next < n ? char_at(t, c.next) : Char{0, n, false};
        in_quotes_[i] = escaped.valid && escaped.cp != '\n' && in_quotes_[escaped.next];
      } else {
        in_quotes_[i] = in_quotes_[c.next];
      }
    }
  }

  // The end of the item that begins at `pos`.
  std::optional<std::size_t> end_at(std::size_t pos) {
    if (!from_here_.empty() && from_here_[pos]) return angle_branch_end(pos);
    const Char c = char_at(t_, pos);
    std::size_t len = 1;
    if (!c.valid || c.cp == '@' || c.cp == ',' || c.cp == ';' || c.cp == '\r' || c.cp == '\n' ||
        pattern_space_at(t_, pos, len))
      return std::nullopt;
    if (pos >= stop_) {
      stop_ = c.next;
      for (Char s; stop_ < t_.size(); stop_ = s.next) {
        s = char_at(t_, stop_);
        if (!s.valid || s.cp == '@' || s.cp == ',' || s.cp == ';' || s.cp == '\r' || s.cp == '\n')
          break;
      }
      domain_ =
          stop_ < t_.size() && t_[stop_] == '@' ? domain_end(t_, stop_ + 1, false) : std::nullopt;
    }
    return domain_;
  }

 private:
  // The part of the first branch that begins at the "<" at `at`: 1 to 64 characters other
  // than "@", ">", CR and LF, "@", and a domain that ">" closes. The end past the ">". The
  // "<"s before one "@" share its domain.
  std::optional<std::size_t> angle_end(std::size_t at) {
    std::size_t pos = at + 1, chars = 0;
    for (; pos < t_.size() && chars <= 64; ++chars) {
      const Char c = char_at(t_, pos);
      if (!c.valid || c.cp == '@' || c.cp == '>' || c.cp == '\r' || c.cp == '\n') break;
      pos = c.next;
    }
    if (chars == 0 || chars > 64 || pos >= t_.size() || t_[pos] != '@') return std::nullopt;
    if (pos != angle_at_) {
      angle_at_ = pos;
      angle_domain_ = domain_end(t_, pos + 1, true);
    }
    return angle_domain_;
  }

  // The walk of the first branch from `pos`, known to reach a "<" its address part follows.
  std::size_t angle_branch_end(std::size_t pos) {
    for (;;) {
      const Char c = char_at(t_, pos);
      if (c.cp == '<') return *angle_end(pos);
      pos = c.next;
      if (c.cp != '"') continue;
      for (Char q; (q = char_at(t_, pos)).cp != '"';)
        pos = q.cp == '\\' ? char_at(t_, q.next).next : q.next;
      pos = char_at(t_, pos).next;
    }
  }

  std::string_view t_;
  std::vector<bool> from_here_, in_quotes_;
  std::size_t stop_ = 0;  // the end of the second branch's run from the last start asked
  std::optional<std::size_t> domain_;
  std::size_t angle_at_ = std::string_view::npos;  // the "@" whose domain is known
  std::optional<std::size_t> angle_domain_;
};

}  // namespace

// Each start is tried as the pattern, anchored there, would be; the reader answers in constant
// amortized time, so the list is read in time linear in the text.
std::vector<std::string> split_email_list(std::optional<std::string_view> text) {
  if (!text || text->empty()) return {};
  const std::string_view t = *text;
  if (t.find('@') == std::string_view::npos) return split_plain(t);
  ItemReader item(t);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t len = 1;
    if (t[pos] == ',' || t[pos] == ';' || unicode_space_at(t, pos, &len)) {
      pos += len;
      continue;
    }
    if (const auto end = item.end_at(pos)) {
      out.emplace_back(t.substr(pos, *end - pos));
      pos = *end;
      continue;
    }
    // Move on by one whole character.
    ++pos;
    while (pos < t.size() && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) ++pos;
  }
  return out;
}

std::vector<std::string> split_email_list_owned(std::string text) {
  return split_email_list(std::string_view(text));
}

std::vector<std::string> e_mail_list(std::string_view text) {
  std::vector<std::string> pieces = split_plain(text);
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  std::vector<std::string> out;
  for (const auto& piece : pieces)
    if (auto address = e_mail_parse(piece)) push_unique(out, address->full_email);
  return out;
}

void e_mail_name_address(RecipientList& recipients, std::string_view address,
                         std::string_view name) {
  std::erase_if(recipients, [&](const auto& pair) { return pair.first == address; });
  recipients.emplace_back(std::string(address), std::string(name));
}

std::vector<std::string> e_mail_list_add(std::string_view text, bool set_names,
                                         RecipientList& recipients) {
  std::vector<std::string> out;
  for (const auto& piece : split_email_list(text)) {
    const auto address = e_mail_parse(piece);
    if (!address) continue;
    push_unique(out, address->full_email);
    if (set_names) e_mail_name_address(recipients, address->full_email, address->name);
  }
  return out;
}

std::vector<std::string> e_mail_list_add_unique(RecipientList& recipients, std::string_view text) {
  return e_mail_list_add(text, true, recipients);
}

}  // namespace tidewing
