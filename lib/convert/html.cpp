/*
 * Splits HTML into a flat list of text, open and close tokens and turns that list into plain text.
 * The tokenizer builds no tree and does not check nesting, so its users keep their own depth
 * counters. html_to_text feeds the tokens in order to a TextWriter, whose just-broken mark decides
 * whether the next break is written or absorbed. Surplus empty lines and trailing blanks may pile
 * up while writing, because finish_lines removes them at the end.
 */
#include "convert/html.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "convert/chars.hpp"
#include "convert/entities.hpp"

namespace tidewing {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_attribute_stop(char c) {
  return is_space_byte(c) || c == '"' || c == '\'' || c == '/' || c == '=' || c == '>';
}

// The '>' that closes a tag whose name starts at `from`, or npos. A quote opens a value only
// right after '=' (whitespace allowed between), so that an apostrophe in an unquoted value
// does not swallow the rest of the document.
std::size_t find_tag_close(std::string_view html, std::size_t from) {
  char quote = 0;
  bool after_equals = false;
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '>') return i;
    // A new '<' outside quotes means the earlier one was plain text: in "a <b <i>c</i>" the "<b "
    // is kept literally and i is still read as a tag.
    if (c == '<') return std::string_view::npos;
    if ((c == '"' || c == '\'') && after_equals) {
      quote = c;
      after_equals = false;
      continue;
    }
    if (c == '=') {
      after_equals = true;
    } else if (!is_space_byte(c)) {
      after_equals = false;
    }
  }
  return std::string_view::npos;
}

std::string decode_if_needed(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  return decode_html_entities(raw);
}

std::vector<HtmlAttribute> parse_attributes(std::string_view rest) {
  std::vector<HtmlAttribute> attributes;
  std::size_t p = 0;
  const std::size_t n = rest.size();
  while (true) {
    while (p < n && is_attribute_stop(rest[p])) ++p;
    if (p >= n) break;
    const std::size_t name_start = p;
    while (p < n && !is_attribute_stop(rest[p])) ++p;
    HtmlAttribute attribute{utf8::to_ascii_lower(rest.substr(name_start, p - name_start)), {}};
    // Looks ahead with q so that blanks may stand before '='. Without a '=' the attribute keeps an
    // empty value and p stays just after its name, where the next round starts.
    std::size_t q = p;
    while (q < n && is_space_byte(rest[q])) ++q;
    if (q < n && rest[q] == '=') {
      ++q;
      while (q < n && is_space_byte(rest[q])) ++q;
      if (q < n && (rest[q] == '"' || rest[q] == '\'')) {
        const std::size_t close = rest.find(rest[q], q + 1);
        const std::size_t value_end = close == std::string_view::npos ? n : close;
        attribute.value = decode_if_needed(rest.substr(q + 1, value_end - q - 1));
        p = close == std::string_view::npos ? n : close + 1;
      } else {
        std::size_t e = q;
        // Unlike in a name, '/' and '=' do not end an unquoted value, so href=/a/b gives "/a/b".
        while (e < n && !is_space_byte(rest[e]) && rest[e] != '"' && rest[e] != '\'' &&
               rest[e] != '>') {
          ++e;
        }
        attribute.value = decode_if_needed(rest.substr(q, e - q));
        p = e;
      }
    }
    attributes.push_back(std::move(attribute));
  }
  return attributes;
}

// Start of the next "</name" (any letter case) at or after `from`, or npos.
std::size_t find_raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos;
       i = html.find("</", i + 2)) {
    if (utf8::istarts_with(html.substr(i + 2), name)) return i;
  }
  return std::string_view::npos;
}

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

}  // namespace

std::string_view HtmlToken::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return a.value;
  }
  return {};
}

std::vector<HtmlToken> tokenize_html(std::string_view html) {
  std::vector<HtmlToken> tokens;
  // Raw text waiting to become one token. Comments and a literal '<' do not end it, so "fo<!-- x
  // -->o" yields the single token "foo". References are decoded only in flush_text, once the tags
  // have been recognised, so a decoded "&lt;" can never open a tag.
  std::string gathered;
  const auto flush_text = [&] {
    if (gathered.empty()) return;
    HtmlToken token;
    token.text = decode_if_needed(gathered);
    tokens.push_back(std::move(token));
    gathered.clear();
  };
  const std::size_t n = html.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      gathered.append(html.substr(i));
      break;
    }
    gathered.append(html.substr(i, lt - i));
    i = lt;
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", i + 4);
      // A comment that is never closed swallows the rest of the input.
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (i + 1 < n && (html[i + 1] == '!' || html[i + 1] == '?')) {
      const std::size_t end = html.find('>', i + 2);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    std::size_t name_start = i + 1;
    const bool closing = name_start < n && html[name_start] == '/';
    if (closing) ++name_start;
    // A tag needs a letter after '<' or "</", so "1 < 2" stays text. Without a closing '>' the '<'
    // is text too, and scanning resumes one byte further on.
    const std::size_t end = name_start < n && is_ascii_alpha(html[name_start])
                                ? find_tag_close(html, name_start)
                                : std::string_view::npos;
    if (end == std::string_view::npos) {
      gathered.push_back('<');
      ++i;
      continue;
    }
    flush_text();
    std::size_t name_end = name_start;
    while (name_end < end && !is_space_byte(html[name_end]) && html[name_end] != '/') ++name_end;
    HtmlToken token;
    token.kind = closing ? HtmlToken::Kind::Close : HtmlToken::Kind::Open;
    token.text = utf8::to_ascii_lower(html.substr(name_start, name_end - name_start));
    i = end + 1;
    if (!closing) {
      // Trailing blanks go first so that "<br / >" also counts as self-closed; the slashes are
      // then removed before the attributes are parsed.
      std::string_view rest = html.substr(name_end, end - name_end);
      while (!rest.empty() && is_space_byte(rest.back())) rest.remove_suffix(1);
      if (!rest.empty() && rest.back() == '/') {
        token.self_closed = true;
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      }
      token.attributes = parse_attributes(rest);
      // Script and style content is not markup, and a '<' in it must not be read as a tag, so it
      // is skipped without a text token. The scan resumes at the "</" itself, so the end tag still
      // yields a close token and callers can lower their skip depth. With no end tag the rest is
      // dropped.
      if (!token.self_closed && (token.text == "script" || token.text == "style")) {
        const std::size_t raw_end = find_raw_text_end(html, i, token.text);
        i = raw_end == std::string_view::npos ? n : raw_end;
      }
    }
    tokens.push_back(std::move(token));
  }
  flush_text();
  return tokens;
}

bool is_dropped_content_element(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"script", "style", "head", "title",
                                                             "template"};
  return in_table(kNames, name);
}

bool is_block_element(std::string_view name) {
  static constexpr std::array<std::string_view, 28> kNames = {
      "p",   "div",   "h1",    "h2",   "h3",         "h4", "h5",      "h6",      "li",     "ul",
      "ol",  "tr",    "table", "pre",  "blockquote", "hr", "section", "article", "header", "footer",
      "nav", "aside", "main",  "form", "dl",         "dt", "dd",      "figure"};
  return in_table(kNames, name);
}

bool is_blank_line_element(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "p",  "h1",  "h2",         "h3",    "h4", "h5", "h6",    "ul",
      "ol", "pre", "blockquote", "table", "hr", "dl", "figure"};
  return in_table(kNames, name);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    if (is_white_space(c)) {
      // A leading or trailing run still leaves one space: " a \n\t b" becomes " a b". Trimming at
      // line starts and ends is left to the callers.
      if (out.empty() || out.back() != ' ') out.push_back(' ');
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

void TextWriter::write_raw(std::string_view text) {
  out_ += text;
  if (!text.empty()) just_broken_ = false;
}

void TextWriter::write_text(std::string_view text) {
  // At the start of a line leading spaces are dropped. For text of spaces alone find_first_not_of
  // gives npos, and std::min turns that into the whole length; write_raw then gets nothing and the
  // just-broken mark survives, so blank text between a block and a br does not count.
  if (out_.empty() || out_.back() == '\n') {
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(' ')));
  }
  write_raw(text);
}

void TextWriter::line_break() {
  // The preceding block boundary already made this break, so it is used up instead of written; a
  // second call does write a line feed.
  if (just_broken_) {
    just_broken_ = false;
    return;
  }
  while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  out_.push_back('\n');
}

void TextWriter::block_break(std::string_view element) {
  if (is_blank_line_element(element)) {
    blank_line();
  } else if (!out_.empty() && out_.back() != '\n') {
    // The mark is set after the call because line_break itself never sets it.
    line_break();
    just_broken_ = true;
  }
}

void TextWriter::blank_line() {
  if (!out_.empty()) {
    // Adds only what is lacking: "a" gets two line feeds, "a\n" gets one and "a\n\n" none, so a
    // closing p followed by an opening p makes one empty line. At the start of the output nothing
    // is written, though the mark is still set.
    if (out_.back() != '\n') {
      line_break();
      just_broken_ = true;
    }
    if (!out_.ends_with("\n\n")) out_.push_back('\n');
  }
  just_broken_ = true;
}

std::string finish_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  std::size_t pos = 0;
  // An empty line is only noted, and written when a later line has content, so outer empty lines
  // vanish: "\na \n\n\nb\n" becomes "a\n\nb". The bound is <= so that the text after the last line
  // feed is handled too; pos then becomes size + 1 and ends the loop.
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = trim_end_white_space(text.substr(pos, lf - pos));
    if (line.empty()) {
      pending_blank = !out.empty();
    } else {
      if (!out.empty()) out += pending_blank ? "\n\n" : "\n";
      out += line;
      pending_blank = false;
    }
    pos = lf + 1;
  }
  return out;
}

std::string TextWriter::finish_text() const { return finish_lines(out_); }

std::string html_to_text(std::string_view html) {
  TextWriter w;
  // Nesting depths of dropped and preformatted elements. They are held at zero on a stray end tag,
  // since a negative depth would cancel a later start tag.
  int skip = 0, pre = 0;
  for (const HtmlToken& token : tokenize_html(html)) {
    const std::string& name = token.text;
    switch (token.kind) {
      case HtmlToken::Kind::Text:
        if (skip > 0) break;
        if (pre > 0) {
          w.write_raw(token.text);
        } else {
          w.write_text(collapse_whitespace(token.text));
        }
        break;
      case HtmlToken::Kind::Open:
        if (is_dropped_content_element(name)) {
          if (!token.self_closed) ++skip;
        } else if (name == "br") {
          w.line_break();
        } else if (is_block_element(name)) {
          w.block_break(name);
          if (name == "pre") ++pre;
          if (name == "li") w.write_text("- ");
          // The rule is written at once because hr has no content; the blank line after it keeps
          // following text off its line.
          if (name == "hr") {
            w.write_text("---");
            w.blank_line();
          }
        }
        break;
      case HtmlToken::Kind::Close:
        if (is_dropped_content_element(name)) {
          skip = std::max(0, skip - 1);
        } else if (is_block_element(name)) {
          w.block_break(name);
          if (name == "pre") pre = std::max(0, pre - 1);
        }
        break;
    }
  }
  return w.finish_text();
}

}  // namespace tidewing
