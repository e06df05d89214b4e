/*
 * Escapes plain text for HTML, and reduces arbitrary HTML to the tags and attributes a whitelist
 * names. The reducer takes the tokens of tokenize_html in document order and builds one output
 * string, with a stack of the output elements still open so that the result stays properly nested.
 * Depth counters for dropped content and preformatted text decide how a text token is treated. A
 * just-broken mark shared by the text, open and close steps keeps one boundary from giving two
 * breaks.
 */
#include "convert/escape.hpp"

#include <algorithm>
#include <vector>

#include "base/regex.hpp"
#include "convert/chars.hpp"
#include "convert/html.hpp"

namespace tidewing {

void escape_html_into(std::string& out, std::string_view text, bool line_breaks, bool spaces) {
  out.reserve(out.size() + text.size() + text.size() / 8);
  std::size_t run = 0;  // start of the bytes not yet copied
  // Copies the pending bytes before i, then the replacement, and moves `run` past the replaced
  // byte. For "a<b" the call at i = 1 appends "a" and "&lt;" and sets `run` to 2; the append after
  // the loop adds "b".
  const auto put = [&](std::size_t i, std::string_view replacement) {
    out.append(text.substr(run, i - run));
    out.append(replacement);
    run = i + 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        put(i, "&quot;");
        break;
      case '&':
        put(i, "&amp;");
        break;
      case '\'':
        put(i, "&apos;");
        break;
      case '<':
        put(i, "&lt;");
        break;
      case '>':
        put(i, "&gt;");
        break;
      case '\n':
        if (line_breaks) put(i, "<br/>");
        break;
      case '\t':
        if (spaces) put(i, "&emsp;");
        break;
      case ' ':
        if (spaces) put(i, "&nbsp;");
        break;
      default:
        break;
    }
  }
  out.append(text.substr(run));
}

std::string escape_html(std::string_view text, bool line_breaks, bool spaces) {
  std::string out;
  escape_html_into(out, text, line_breaks, spaces);
  return out;
}

std::string escape_html_basic(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

constexpr HtmlTagPair kTelegramTags[] = {{"b", "b"},
                                         {"strong", "b"},
                                         {"i", "i"},
                                         {"em", "i"},
                                         {"u", "u"},
                                         {"ins", "u"},
                                         {"s", "s"},
                                         {"strike", "s"},
                                         {"del", "s"},
                                         {"tg-spoiler", "tg-spoiler"},
                                         {"tg-emoji", "tg-emoji"},
                                         {"a", "a"},
                                         {"code", "code"},
                                         {"pre", "pre"},
                                         {"blockquote", "blockquote"},
                                         {"h1", "b"},
                                         {"h2", "b"},
                                         {"h3", "b"},
                                         {"h4", "b"},
                                         {"h5", "b"},
                                         {"h6", "b"}};
constexpr HtmlAttributePair kTelegramAttributes[] = {{"a", "href"}, {"tg-emoji", "emoji-id"}};

constexpr HtmlTagPair kPushoverTags[] = {
    {"b", "b"},   {"strong", "b"},  {"i", "i"},  {"em", "i"}, {"u", "u"},
    {"ins", "u"}, {"font", "font"}, {"a", "a"},  {"h1", "b"}, {"h2", "b"},
    {"h3", "b"},  {"h4", "b"},      {"h5", "b"}, {"h6", "b"}};
constexpr HtmlAttributePair kPushoverAttributes[] = {{"font", "color"}, {"a", "href"}};

// Whitespace other than lone spaces: such a part has its whitespace collapsed.
bool needs_collapse(std::string_view part) {
  // Looks at ASCII whitespace alone: "a b" is left as it is and "a  b" gets collapsed, while a
  // no-break space by itself triggers nothing.
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
    if (c == ' ' && i + 1 < part.size() && part[i + 1] == ' ') return true;
  }
  return false;
}

std::string collapse_part(std::string_view part) {
  return needs_collapse(part) ? collapse_whitespace(part) : std::string(part);
}

// Serves for one document, since run() moves the result out. It holds a reference to the whitelist
// and views of its output names, so the whitelist must outlive it.
class Sanitizer {
 public:
  explicit Sanitizer(const HtmlWhitelist& w) : w_(w) {
    // Decides how line feeds in preformatted text come out: unchanged when the whitelist has an
    // entry for "pre", as kTelegramWhitelist does, and as break text when it has none, as in
    // kPushoverWhitelist.
    maps_pre_ = std::any_of(w.tags.begin(), w.tags.end(),
                            [](const HtmlTagPair& p) { return p.input == "pre"; });
  }

  std::string run(std::string_view html) {
    for (const HtmlToken& token : tokenize_html(html)) {
      switch (token.kind) {
        case HtmlToken::Kind::Text:
          text(token.text);
          break;
        case HtmlToken::Kind::Open:
          open(token);
          break;
        case HtmlToken::Kind::Close:
          close(token.text);
          break;
      }
    }
    // Elements the input left open are closed innermost first. This comes before the trimming, so
    // breaks inside the last element stay and those after it go.
    while (!stack_.empty()) {
      write_close(stack_.back());
      stack_.pop_back();
    }
    // Every string ends with an empty break text, so without the first test this loop would never
    // finish.
    while (!w_.break_text.empty() && out_.ends_with(w_.break_text)) {
      out_.resize(out_.size() - w_.break_text.size());
    }
    out_.resize(trim_end_white_space(out_).size());
    return std::move(out_);
  }

 private:
  bool ends_with_break() const { return !w_.break_text.empty() && out_.ends_with(w_.break_text); }

  void text(std::string_view raw) {
    if (skip_ > 0) return;
    std::string part;
    if (pre_ == 0) {
      if (w_.newline && raw.find('\n') != std::string_view::npos) {
        // Takes the blanks before a line feed and all whitespace after it, further line feeds
        // included, so "a \r\n\n b" splits into "a" and "b" and gets a single break.
        static const Regex line_feed = Regex::fixed("[ \\t\\r\\x0b\\x0c]*\\n[\\s]*");
        bool first = true;
        for (const std::string_view piece : line_feed.split(raw)) {
          if (!first) part += w_.break_text;
          part += collapse_part(piece);
          first = false;
        }
      } else {
        part = collapse_part(raw);
      }
      // Leading whitespace is dropped at the start of a line. Blank text between two blocks
      // shrinks to nothing here and so leaves just_broken_ set.
      if (out_.empty() || ends_with_break())
        part.erase(0, part.size() - trim_start_white_space(part).size());
    } else {
      part = raw;
    }
    // The break text joined in above is escaped as well, so a whitelist with `newline` set needs a
    // break text without '&', '<' or '>', as "\r\n" is.
    const std::string escaped = escape_html_basic(part);
    if (!escaped.empty()) just_broken_ = false;
    if (pre_ > 0 && !maps_pre_) {
      for (const char c : escaped) {
        if (c == '\n') {
          out_ += w_.break_text;
        } else {
          out_.push_back(c);
        }
      }
    } else {
      out_ += escaped;
    }
  }

  const HtmlTagPair* pair_for(std::string_view input) const {
    for (const HtmlTagPair& p : w_.tags) {
      if (p.input == input) return &p;
    }
    return nullptr;
  }

  void open(const HtmlToken& token) {
    const std::string& name = token.text;
    if (is_dropped_content_element(name)) {
      if (!token.self_closed) ++skip_;
      return;
    }
    if (name == "br") {
      // A block boundary has already ended the line, so the first br after it is absorbed:
      // "<div>a</div><br>b" gives one break, and a second br would add another.
      if (just_broken_) {
        just_broken_ = false;
      } else {
        out_ += w_.break_text;
      }
      return;
    }
    if (is_block_element(name)) {
      if (!out_.empty() && !ends_with_break()) {
        out_ += w_.break_text;
        just_broken_ = true;
      }
      if (name == "pre" && !token.self_closed) ++pre_;
      if (name == "li") out_ += "- ";
    }
    const HtmlTagPair* pair = pair_for(name);
    if (!pair) return;
    out_ += '<';
    out_ += pair->output;
    for (const HtmlAttribute& attribute : token.attributes) {
      for (const HtmlAttributePair& allowed : w_.attributes) {
        if (allowed.element != pair->output || allowed.attribute != attribute.name) continue;
        out_ += ' ';
        out_ += attribute.name;
        out_ += "=\"";
        // escape_html_basic leaves quotes alone, so '"' is replaced here; otherwise it would end
        // the attribute value early.
        for (const char c : escape_html_basic(attribute.value)) {
          if (c == '"') {
            out_ += "&quot;";
          } else {
            out_.push_back(c);
          }
        }
        out_ += '"';
      }
    }
    out_ += '>';
    if (token.self_closed) {
      write_close(pair->output);
    } else {
      stack_.push_back(pair->output);
    }
  }

  void close(std::string_view name) {
    if (is_dropped_content_element(name)) {
      skip_ = std::max(0, skip_ - 1);
      return;
    }
    if (const HtmlTagPair* pair = pair_for(name)) {
      // Finds the innermost open element with this output name and closes everything opened after
      // it too. With b, i, a on the stack, closing i gives rend - it = 2 and keep = 1, so a and i
      // are closed and b stays open. An end tag with no match writes no tag.
      const auto it = std::find(stack_.rbegin(), stack_.rend(), pair->output);
      if (it != stack_.rend()) {
        const std::size_t keep = static_cast<std::size_t>(stack_.rend() - it) - 1;
        while (stack_.size() > keep) {
          write_close(stack_.back());
          stack_.pop_back();
        }
      }
    }
    // Runs after the end tags are written, so the break lands outside the element: with
    // kPushoverWhitelist "<h1>a</h1>b" becomes "<b>a</b><br>b".
    if (is_block_element(name)) {
      if (!out_.empty() && !ends_with_break()) out_ += w_.break_text;
      just_broken_ = true;
      if (name == "pre") pre_ = std::max(0, pre_ - 1);
    }
  }

  void write_close(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  const HtmlWhitelist& w_;
  bool maps_pre_ = false;
  std::string out_;
  int skip_ = 0, pre_ = 0;
  bool just_broken_ = false;
  std::vector<std::string_view> stack_;
};

}  // namespace

const HtmlWhitelist kTelegramWhitelist{kTelegramTags, kTelegramAttributes, "\r\n", true};
const HtmlWhitelist kPushoverWhitelist{kPushoverTags, kPushoverAttributes, "<br>", false};

std::string sanitize_html(std::string_view html, const HtmlWhitelist& whitelist) {
  return Sanitizer(whitelist).run(html);
}

}  // namespace tidewing
