/*
 * Turns a tree of MIME parts into the text of a mail and prepares the header values and dates that
 * go with it. The part builders fill in headers and a body, and a recursive writer appends the
 * tree to one output string. An attachment is already base64 when it enters the tree, while a text
 * body becomes quoted-printable only as it is written. The header helpers return finished strings,
 * so a display name is encoded before its mailbox joins an address list. Time conversion comes
 * before date formatting, which reads both the timestamp and the calendar fields.
 */
#include "services/common/mime.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/civil.hpp"
#include "base/digest.hpp"
#include "base/overloaded.hpp"

namespace tidewing::services {

namespace common_mime {

constexpr std::string_view kCrLf = "\r\n";
constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// A CR or LF left in a header value would end the line and let the rest pass as another header.
// Each one becomes a blank, so CR LF gives two.
std::string blank_line_breaks(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('=');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void write_headers(const MimeHeaders& headers, std::string& out) {
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += kCrLf;
  }
  out += kCrLf;
}

void write_node(const MimePart& part, std::string& out, const Env& env) {
  if (const auto* text = std::get_if<MimePart::Text>(&part.kind)) {
    write_headers(text->headers, out);
    encode_quoted_printable(text->body, text->quoted_printable, out);
    return;
  }
  // Raw bytes bring their own headers, so none are written here.
  if (const auto* raw = std::get_if<MimePart::Raw>(&part.kind)) {
    out += raw->bytes;
    return;
  }
  const auto& multi = std::get<MimePart::Multi>(part.kind);
  const std::string boundary = make_mime_boundary(env);
  out += fmt::format("Content-Type: multipart/{}{}; boundary=\"{}\"\r\n\r\n", multi.subtype,
                     multi.parameter, boundary);
  for (const auto& inner : multi.parts) {
    out += "--";
    out += boundary;
    out += kCrLf;
    write_node(inner, out, env);
    // This line break belongs to the delimiter that follows, not to the part, so it does not
    // lengthen the decoded body.
    out += kCrLf;
  }
  out += "--";
  out += boundary;
  out += "--";
}

}  // namespace common_mime

MimePart make_text_part(std::string_view subtype, std::string text) {
  MimePart::Text part;
  part.headers.emplace_back("Content-Type", fmt::format("text/{}; charset=\"utf-8\"", subtype));
  part.headers.emplace_back("Content-Transfer-Encoding", "quoted-printable");
  part.body = std::move(text);
  part.quoted_printable = true;
  return MimePart{std::move(part)};
}

MimePart write_mime_attachment(std::string_view bytes, std::string_view mime_type,
                               std::string_view disposition, std::string_view name,
                               std::optional<std::string_view> content_id) {
  MimePart::Text part;
  const bool usable_type =
      mime_type.find('/') != std::string_view::npos && common_mime::is_ascii(mime_type);
  part.headers.emplace_back("Content-Type", usable_type ? common_mime::blank_line_breaks(mime_type)
                                                        : std::string("application/octet-stream"));
  // The body is stored already encoded and quoted_printable stays false, so the writer copies it
  // unchanged.
  part.headers.emplace_back("Content-Transfer-Encoding", "base64");
  const std::string file_name = common_mime::blank_line_breaks(name);
  std::string parameter;
  // The quoted form is used only when nothing in it needs escaping. Otherwise the bytes are
  // percent-encoded: "é.txt" becomes filename*=utf-8''%C3%A9.txt, and a double quote becomes %22.
  if (common_mime::is_ascii(file_name) && file_name.find_first_of("\"\\") == std::string::npos) {
    parameter = fmt::format("filename=\"{}\"", file_name);
  } else {
    parameter = "filename*=utf-8''";
    static constexpr std::string_view kKept = "!#$&+-.^_`|~";
    for (unsigned char c : file_name) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (alnum || (c < 0x80 && kKept.find(char(c)) != std::string_view::npos))
        parameter.push_back(char(c));
      else
        parameter += fmt::format("%{:02X}", c);
    }
  }
  part.headers.emplace_back("Content-Disposition", fmt::format("{}; {}", disposition, parameter));
  if (content_id)
    part.headers.emplace_back("Content-ID",
                              fmt::format("<{}>", common_mime::blank_line_breaks(*content_id)));
  // Four characters for every three bytes, two for the line break after every 57 bytes, and a
  // little room for padding.
  part.body.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 * 2 + 8);
  append_base64_lines(bytes, part.body);
  return MimePart{std::move(part)};
}

void write_multipart(const MimePart& part, std::string& out, const Env& env) {
  common_mime::write_node(part, out, env);
}

void write_mime_part(MimePart&& part, std::string& out, const Env& env) {
  common_mime::write_node(part, out, env);
  // Assigning an empty raw part releases the whole tree, so writing the same part again appends
  // nothing.
  part = MimePart{MimePart::Raw{}};  // the bodies are not needed any more
}

std::string render_mime(const MimePart& part, const Env& env) {
  std::string out;
  out.reserve(mime_size_estimate(part) + 1024);
  write_multipart(part, out, env);
  return out;
}

// Only a hint for reserving memory: quoted-printable text is assumed to grow by an eighth, and a
// low guess costs a reallocation, not a wrong result.
std::size_t mime_size_estimate(const MimePart& part) {
  return std::visit(overloaded{
                        [](const MimePart::Text& text) {
                          return text.body.size() +
                                 (text.quoted_printable ? text.body.size() / 8 : 0);
                        },
                        [](const MimePart::Raw& raw) { return raw.bytes.size(); },
                        [](const MimePart::Multi& multi) {
                          std::size_t sum = 0;
                          for (const auto& inner : multi.parts) sum += mime_size_estimate(inner);
                          return sum;
                        },
                    },
                    part.kind);
}

std::string make_mime_boundary(const Env& env) {
  // Quoted-printable output never holds "==", because "=" is followed there by a hex digit or a
  // line break, and base64 has no "-", so such bodies cannot contain the delimiter.
  return fmt::format("=============tidewing{}==", env.random_text(12));
}

void encode_quoted_printable(std::string_view body, bool quoted_printable, std::string& out) {
  if (!quoted_printable) {
    out += body;
    return;
  }
  std::size_t pos = 0;
  bool first_line = true;
  while (pos < body.size()) {
    std::size_t end = body.find_first_of("\r\n", pos);
    const std::size_t line_end = end == std::string_view::npos ? body.size() : end;
    if (!first_line) out += common_mime::kCrLf;
    first_line = false;
    std::size_t width = 0;
    for (std::size_t i = pos; i < line_end; ++i) {
      const auto c = static_cast<unsigned char>(body[i]);
      const bool last = i + 1 == line_end;
      // A blank or tab at the end of a line is escaped, since mail transport may strip it: "a "
      // becomes "a=20".
      const bool plain = (c >= '!' && c <= '~' && c != '=') || ((c == ' ' || c == '\t') && !last);
      const std::size_t w = plain ? 1 : 3;
      // Every character but the last must leave a column for the "=" of a soft break. So 76
      // letters stay on one line, while 77 split into 75 plus "=" and then 2. An escape counts as
      // three columns and is never split.
      if (width + w > (last ? 76u : 75u)) {
        out += "=\r\n";
        width = 0;
      }
      if (plain)
        out.push_back(char(c));
      else
        common_mime::append_escaped(out, c);
      width += w;
    }
    if (end == std::string_view::npos) break;
    // CR LF is one line break; a lone CR or a lone LF is one too.
    pos = end + ((body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n') ? 2 : 1);
    // The loop stops here without another line to put the break in front of, so "a" plus LF would
    // lose its line end.
    if (pos == body.size()) out += common_mime::kCrLf;  // the body ends with a line break
  }
}

void append_base64_lines(std::string_view bytes, std::string& out) {
  constexpr std::size_t kLineBytes = 57;  // 76 characters of base64
  const std::string encoded = base64_encode(bytes);
  // The step is 76 characters, a multiple of four, so no base64 group is split. 100 bytes give 136
  // characters, in lines of 76 and 60.
  for (std::size_t at = 0; at < encoded.size(); at += 4 * kLineBytes / 3) {
    if (at != 0) out += common_mime::kCrLf;
    out.append(encoded, at, 4 * kLineBytes / 3);
  }
}

std::string encode_header_word(std::string_view text, std::string_view separator) {
  // 45 bytes become 60 base64 characters, and with the 12 around them a word takes 72, within the
  // 75 that RFC 2047 allows.
  constexpr std::size_t kChunk = 45;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    for (;;) {
      std::size_t next = end + 1;  // one character: a byte and its continuation bytes
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      // A character that would pass the limit moves to the next word: 23 times "é" is 46 bytes,
      // split into 44 and 2. The second condition accepts at least one character per word, so the
      // loop always advances.
      if (next - start > kChunk && end != start) break;
      end = next;
      if (end >= text.size()) break;
    }
    if (start != 0) out += separator;
    out += "=?utf-8?b?";
    out += base64_encode(text.substr(start, end - start));
    out += "?=";
    start = end;
  }
  return out;
}

std::string fold_header(std::string_view value) {
  std::string text = common_mime::blank_line_breaks(value);
  if (!common_mime::is_ascii(text)) return encode_header_word(text, "\r\n ");
  if (text.size() <= 76) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 38);
  std::size_t width = 0;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string::npos ? text.size() : space;
    const std::size_t length = end - start;
    if (!first) {
      // The fold keeps the blank as the start of the new line, so unfolding restores the value.
      // Words of 40 and 35 characters fit in 76, but 40 and 36 fold. Width is 0 here only when the
      // value starts with a blank, and folding then would leave the first line empty. A word
      // longer than a line is not split.
      if (width + 1 + length > 76 && width != 0) {
        out += "\r\n ";
        width = 1;
      } else {
        out.push_back(' ');
        width += 1;
      }
    }
    first = false;
    out.append(text, start, length);
    width += length;
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return out;
}

std::string fold_address_list(std::span<const std::string> mailboxes) {
  std::string out;
  std::size_t width = 0;
  for (std::size_t i = 0; i < mailboxes.size(); ++i) {
    const std::string& item = mailboxes[i];
    if (i != 0) {
      // Folds happen only between mailboxes, and the comma counts towards the line: 30 and 45
      // bytes stay together, 30 and 46 do not.
      if (width + 1 + item.size() > 76 && width != 0) {
        out += ",\r\n ";
        width = 1;
      } else {
        out.push_back(',');
        width += 1;
      }
    }
    out += item;
    width += item.size();
  }
  return out;
}

std::string quote_display_name(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  const std::string clean = common_mime::blank_line_breaks(name);
  if (!common_mime::is_ascii(clean))
    return fmt::format("{} <{}>", encode_header_word(clean, " "), address);
  std::string escaped;
  escaped.reserve(clean.size() + 2);
  for (char c : clean) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  // Backslash and double quote are in this set, so a name with added escapes is always quoted. A
  // name such as Ops, EU needs the quotes because its comma would otherwise separate two
  // mailboxes.
  if (clean.find_first_of("[]\\()<>@,:;\".") != std::string::npos)
    return fmt::format("\"{}\" <{}>", escaped, address);
  return fmt::format("{} <{}>", escaped, address);
}

ZonedCivilTime timestamp_to_civil(std::int64_t seconds, const Zone& zone) {
  // The Gregorian calendar repeats every 400 years; 30 such cycles move the earliest
  // allowed time to the epoch, so the unsigned day arithmetic serves negative times too.
  constexpr std::int64_t kCycleSeconds = 146097LL * 86400;
  constexpr std::int64_t kCycles = 30;
  ZonedCivilTime out;
  out.timestamp = seconds;
  out.zone = zone;
  out.utc_offset = static_cast<std::int32_t>(zone.utc_offset(seconds));
  const std::int64_t local = seconds + out.utc_offset;
  const CivilTime civil =
      civil_from_unix(static_cast<std::uint64_t>(local + kCycles * kCycleSeconds));
  // Takes back the 12000 years added above: one second before the epoch in UTC is computed in year
  // 13969 and stored as 1969.
  out.year = static_cast<std::int16_t>(civil.year - kCycles * 400);
  out.month = civil.month;
  out.day = civil.day;
  out.hour = civil.hour;
  out.minute = civil.minute;
  out.second = civil.second;
  return out;
}

std::string format_mail_date(const ZonedCivilTime& time) {
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t local = time.timestamp + time.utc_offset;
  // Rounds down, where plain division would round towards zero: -1 gives day -1, not 0. The
  // weekday is then 6, "Wed", because the table starts at the Thursday of day 0.
  const std::int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const std::int64_t weekday = ((day % 7) + 7) % 7;
  const std::int32_t offset = time.utc_offset;
  // The sign is printed apart, so the divisions work on a positive number: -5400 gives "-0130".
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[weekday], time.day,
                     kMonths[time.month - 1], time.year, time.hour, time.minute, time.second,
                     offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

}  // namespace tidewing::services
