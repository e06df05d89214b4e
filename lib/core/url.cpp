/*
 * Turns the text of a service URL into a ParsedUrl and reads values back out of it. parse_url_core
 * cuts the text with one pattern, stores the query pairs, normalizes the path, takes the authority
 * apart and finally joins the pieces again as base_url. parse_url runs that first and then lets
 * the general query keys override what the authority said, without rebuilding base_url. The query
 * helpers search the stored pairs, which set_query_pair keeps unique by key. The patterns are
 * function-local statics, built on first use.
 */
#include "core/url.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/warnings.hpp"
#include "core/checks.hpp"
#include "core/target_list.hpp"

namespace tidewing {

namespace {

const Regex& url_pattern() {
  static const Regex re = Regex::fixed(
      R"(^\s*(?:(?P<schema>[^:\s]+):[/\\]+)?(?:(?P<path>[^?]+)(?:\?(?P<query>.+))?)?\s*$)");
  return re;
}
// The host is a bracketed address or text without a colon. "[::1]:8080" gives "[::1]" and "8080";
// a bare "fe80::1" does not match, so it stays whole as the host.
const Regex& host_port_pattern() {
  static const Regex re =
      Regex::fixed(R"(^(?P<host>(?:\[[0-9a-fA-F:]+\]|[^:]+)):(?P<port>[^:]*)$)");
  return re;
}
// Group 1 is what a replacement with "$1" keeps: two backslashes at the start of the text or after
// a blank, one after any other character. Three backslashes between "a" and "b" shrink to one.
const Regex& backslash_runs() {
  static const Regex re = Regex::fixed(R"((^[\\]{2}|[^\\\s][\\]|[\s][\\]{2}])([\\]+))");
  return re;
}
const Regex& slash_runs() {
  static const Regex re = Regex::fixed(R"(([/])([/]+))");
  return re;
}
// The kept part must end in a character that is neither a blank nor a backslash; a plain
// "[^\\]" there would let a greedy ".+" keep trailing blanks, and a path such as
// "/B2/C3 " pasted with a blank would then name a different token ("C3%20").
const Regex& trailing_blanks() {
  static const Regex re = Regex::fixed(R"(^(.+[^:][^\\\s])[\s\\]*$)");
  return re;
}
const Regex& encoded_slash() {
  static const Regex re = Regex::fixed(R"((?i)%2f)");
  return re;
}

// Characters left bare when a path is encoded again. "/" is among them, so a decoded "%2F" turns
// into a separator unless normalize_url_path is told to keep it.
constexpr std::string_view kPathSafe = "/:@!$&'()*+=";

// Needs every authority field and fullpath to be set already. A password is written only together
// with a user, and an out-of-range port is written back as its original text.
void rebuild_base_url(ParsedUrl& url) {
  std::string& b = url.base_url;
  b = url.schema;
  b += "://";
  if (url.user) {
    b += *url.user;
    if (url.password) {
      b += ':';
      b += *url.password;
    }
    b += '@';
  }
  b += url.host;
  if (url.port) {
    b += ':';
    b += std::to_string(*url.port);
  } else if (url.invalid_port) {
    b += ':';
    b += *url.invalid_port;
  }
  if (url.fullpath) b += *url.fullpath;
}

// Both "&" and ";" separate items: "a=1&b=2;c" stores three pairs, the last with an empty value. A
// repeated key overwrites the earlier value.
void read_query(ParsedUrl& url, std::string_view query, const ParseOptions& options) {
  std::size_t amp_start = 0;
  while (true) {
    const std::size_t amp = query.find('&', amp_start);
    const std::string_view piece =
        query.substr(amp_start, amp == std::string_view::npos ? amp : amp - amp_start);
    std::size_t semi_start = 0;
    while (true) {
      const std::size_t semi = piece.find(';', semi_start);
      const std::string_view item =
          piece.substr(semi_start, semi == std::string_view::npos ? semi : semi - semi_start);
      const std::size_t eq = item.find('=');
      std::string raw_key(item.substr(0, eq));
      const std::string_view raw_value =
          eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
      // A "+" after the first character means a blank, but a leading one must survive for the
      // prefix test below: "+a+b" becomes "+a b". An empty key has no first character to step
      // over.
      std::replace(raw_key.begin() + (raw_key.empty() ? 0 : 1), raw_key.end(), '+', ' ');
      const std::string key = percent_decode(raw_key);
      const std::string decoded_value = percent_decode(raw_value);
      // Trimmed after decoding, so encoded blanks at either end of a value go too.
      const std::string_view value = trim_text(decoded_value);
      if (options.lowercase_keys)
        set_query_pair(url.query_pairs, trim_text(unicode_lower(key)), value);
      else
        set_query_pair(url.query_pairs, key, value);
      // A prefixed key is stored a second time without its prefix and in its original case, even
      // under lowercase_keys: "+X-Id=1" gives "+x-id" in query_pairs and "X-Id" in plus_pairs. A
      // leading blank counts as "+".
      if (!key.empty()) {
        const std::string_view rest = std::string_view(key).substr(1);
        if (key[0] == '+' || key[0] == ' ') set_query_pair(url.plus_pairs, rest, value);
        if (key[0] == '-') set_query_pair(url.minus_pairs, rest, value);
        if (key[0] == ':') set_query_pair(url.colon_pairs, rest, value);
      }
      if (semi == std::string_view::npos) break;
      semi_start = semi + 1;
    }
    if (amp == std::string_view::npos) break;
    amp_start = amp + 1;
  }
}

// find_first_of without a library call per character of the text.
template <class... C>
std::size_t first_of(std::string_view text, C... chars) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (((text[i] == chars) || ...)) return i;
  return std::string_view::npos;
}

// Ends with "/" or "\".
bool ends_with_separator(std::string_view text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

}  // namespace

std::optional<OverflowMode> overflow_mode_from_name(std::string_view name) {
  const std::string lower = utf8::to_ascii_lower(trim_text(name));
  if (lower == "upstream") return OverflowMode::Upstream;
  if (lower == "truncate") return OverflowMode::Truncate;
  if (lower == "split") return OverflowMode::Split;
  return std::nullopt;
}

std::optional<UrlParts> match_url_parts(std::string_view text) {
  const auto m = url_pattern().match_at(text);
  if (!m) return std::nullopt;
  UrlParts parts;
  // Groups by number (schema 1, path 2, query 3): the name table lookup is measurable here.
  const auto group = [&](std::size_t g) -> std::optional<std::string_view> {
    if (!m->matched(g)) return std::nullopt;
    return m->group(g);
  };
  parts.schema = group(1);
  parts.path = group(2);
  parts.query = group(3);
  return parts;
}

std::optional<std::string> url_schema(std::string_view text) {
  const std::string_view t = trim_start(text);
  std::size_t n = 0;
  while (n < t.size() && n <= 32 &&
         ((t[n] >= 'a' && t[n] <= 'z') || (t[n] >= 'A' && t[n] <= 'Z') ||
          (t[n] >= '0' && t[n] <= '9')))
    ++n;
  // The loop may count to 33, which is how a name that is too long is told from one of exactly 32
  // characters.
  if (n == 0 || n > 32 || t.substr(n, 3) != "://") return std::nullopt;
  return utf8::to_ascii_lower(t.substr(0, n));
}

// Gives none when the pattern does not match and, under strict, when the port is not a number or
// the host fails its check. Without strict such a host is kept as written.
std::optional<ParsedUrl> parse_url_core(std::string_view text, ParseOptions options) {
  const auto parts = match_url_parts(text);
  if (!parts) return std::nullopt;
  std::optional<ParsedUrl> result(std::in_place);  // built in place: no move of the record
  ParsedUrl& url = *result;
  if (parts->schema) url.schema = trim_text(unicode_lower(*parts->schema));
  url.url_text = text;

  if (parts->query && !parts->query->empty()) read_query(url, *parts->query, options);

  std::string path(parts->path.value_or(""));
  // Removed wherever they stand, so a URL broken over several lines is joined again; ordinary
  // blanks stay.
  std::erase_if(path, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
  // Both parts are views into `path`, which must not change until they have been used.
  const auto [head, tail] = split_url_tail(path);
  std::string host(trim_text(head));

  if (std::string normal = normalize_url_path(tail, text, false); !normal.empty()) {
    // "/a/b" is stored as path "/a/" and last segment "b"; "/a/" has no last segment.
    std::size_t sep = std::string::npos;
    for (std::size_t i = normal.size(); i-- > 0;) {
      if (normal[i] == '/' || normal[i] == '\\') {
        sep = i;
        break;
      }
    }
    if (sep != std::string::npos) {
      url.path = normal.substr(0, sep + 1);
      if (sep + 1 < normal.size()) url.last_segment = normal.substr(sep + 1);
    } else {
      url.last_segment = normal;
    }
    url.fullpath = std::move(normal);
  }

  // The first "@" ends the user part, and text after a second "@" or a second ":" is dropped:
  // "u:p:q@h@x" gives user "u", password "p" and host "h".
  if (const std::size_t at = host.find('@'); at != std::string::npos) {
    std::string user = host.substr(0, at);
    const std::size_t next = host.find('@', at + 1);
    host = host.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    if (const std::size_t colon = user.find(':'); colon != std::string::npos) {
      const std::size_t next_colon = user.find(':', colon + 1);
      url.password = user.substr(
          colon + 1, next_colon == std::string::npos ? next_colon : next_colon - colon - 1);
      user.resize(colon);
    }
    url.user = std::move(user);
  }

  std::optional<std::int64_t> port_number;
  std::string port_text;
  if (host.find(':') != std::string::npos) {
    if (const auto m = host_port_pattern().match_at(host)) {
      // Copied because the match's groups are views into `host`, which is assigned again below.
      const std::string host_part(m->group(1));
      port_text = m->group(2);
      // A port text without any digit is never converted, so "h:" counts as having no port number.
      const bool has_digit = std::any_of(port_text.begin(), port_text.end(),
                                         [](char c) { return c >= '0' && c <= '9'; });
      if (has_digit) port_number = text_to_int(port_text);
      if (port_number) {
        host = host_part;
      } else {
        if (options.strict) return std::nullopt;
        host = host_part + ":" + port_text;
      }
    }
  }

  if (options.strict) {
    auto checked = hostname_check(host, true, true, true);
    if (!checked) return std::nullopt;
    host = std::move(*checked);
  }
  url.host = std::move(host);

  // A number outside 0 to 65535 does not fail the parse, not even under strict: "h:70000" leaves
  // port unset and keeps "70000" in invalid_port.
  if (port_number) {
    if (*port_number >= 0 && *port_number <= 65535)
      url.port = static_cast<std::uint16_t>(*port_number);
    else
      url.invalid_port = port_text;
  }
  // Comes last because it reads the fields set above; parse_url later parses this text again to
  // find the authority's user.
  rebuild_base_url(url);
  return result;
}

// Query values win over the authority. The keys are compared exactly, so "Verify" is recognized
// only when the options lower-case the keys.
std::optional<ParsedUrl> parse_url(std::string_view text, ParseOptions options) {
  auto parsed = parse_url_core(text, options);
  if (!parsed) return std::nullopt;
  ParsedUrl& url = *parsed;
  // Only the last letter decides: "jsons" is secure, "json" is not.
  url.secure = !url.schema.empty() && url.schema.back() == 's';
  // One pass finds the general keys; they are then applied in their fixed order.
  enum Key {
    kVerify,
    kRedirect,
    kPassword,
    kPass,
    kUser,
    kRto,
    kCto,
    kPort,
    kFormat,
    kOverflow,
    kTz,
    kRetry,
    kWait,
    kOptional,
    kKeyCount
  };
  // Must stay in the order of the enum, since one index serves both this table and `found`.
  static constexpr std::string_view kNames[kKeyCount] = {
      "verify", "redirect", "password", "pass", "user",  "rto",  "cto",
      "port",   "format",   "overflow", "tz",   "retry", "wait", "optional"};
  // Views into query_pairs, which must not be changed while these are in use.
  std::optional<std::string_view> found[kKeyCount];
  for (const auto& [k, v] : url.query_pairs) {
    // The shortest name, "tz", has 2 characters and the longest have 8; a new name outside that
    // range needs wider bounds here.
    if (k.size() < 2 || k.size() > 8) continue;
    for (int i = 0; i < kKeyCount; ++i) {
      if (k == kNames[i]) {
        found[i] = v;
        break;
      }
    }
  }
  const auto query_value = [&](std::string_view name) {
    for (int i = 0; i < kKeyCount; ++i)
      if (kNames[i] == name) return found[i];
    return std::optional<std::string_view>{};
  };
  if (const auto v = query_value("verify")) url.verify = text_to_bool(*v, true);
  if (const auto v = query_value("redirect")) url.redirect = text_to_bool(*v, true);
  if (const auto v = query_value("password")) url.password = std::string(*v);
  // Applied after "password", so "pass" wins when both are given.
  if (const auto v = query_value("pass")) url.password = std::string(*v);
  if (const auto v = query_value("user")) {
    std::string user(*v);
    url.user = std::move(user);
    if (!url.password) {
      // A user written in the authority, with the query naming the user, was the password.
      const auto again = parse_url_core(url.base_url, {.strict = true, .lowercase_keys = true});
      if (again && again->user) url.password = again->user;
    }
  }
  if (const auto v = query_value("rto")) url.rto = text_to_float(*v);
  if (const auto v = query_value("cto")) url.cto = text_to_float(*v);
  if (const auto v = query_value("port")) url.port = text_to_u16(*v);
  if (const auto v = query_value("format")) {
    const BodyFormat format = format_from_name(utf8::to_ascii_lower(*v));
    if (format == BodyFormat::Unset) {
      log::warn("tidewing::url", "Unsupported format specified {}", *v);
      warning_push(fmt::format("Unsupported format specified {}", *v));
    } else {
      url.format = format;
    }
  }
  if (const auto v = query_value("overflow")) {
    url.overflow = overflow_mode_from_name(*v);
    if (!url.overflow) {
      log::warn("tidewing::url", "Unsupported overflow mode specified {}", *v);
      warning_push(fmt::format("Unsupported overflow mode specified {}", *v));
    }
  }
  if (const auto v = query_value("tz")) url.tz = std::string(*v);
  if (const auto v = query_value("retry"); v && !v->empty()) url.retry = text_to_u32(*v);
  if (const auto v = query_value("wait"); v && !v->empty()) url.wait = text_to_float(*v);
  if (const auto v = query_value("optional")) url.optional = text_to_bool(*v, false);
  return parsed;
}

// The view points into `url` and lasts no longer than its pairs. A key written without a value
// gives an empty view, not none.
std::optional<std::string_view> query_value(const ParsedUrl& url, std::string_view key) {
  for (const auto& [k, v] : url.query_pairs)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> query_value_decoded(const ParsedUrl& url, std::string_view key) {
  const auto v = query_value(url, key);
  if (!v || v->empty()) return std::nullopt;
  // The stored value was already decoded once by read_query, so this is a second pass: "%2520" in
  // the URL is stored as "%20" and comes back as a blank.
  return percent_decode(*v);
}

std::optional<std::int64_t> query_int(const ParsedUrl& url, std::string_view key) {
  const auto v = query_value(url, key);
  if (!v || v->empty()) return std::nullopt;
  return text_to_int(*v);
}

// The items come back distinct and in ascending byte order, not in the order written.
std::vector<std::string> query_list(const ParsedUrl& url, std::string_view key) {
  const auto v = query_value(url, key);
  if (!v || v->empty()) return {};
  return unique_items_of_text(*v);
}

// Items are decoded only after cutting, so an encoded separator stays inside its item: "/a%2Fb/c,
// d" gives "a/b", "c" and "d". Order and duplicates are kept.
std::vector<std::string> split_items(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == '/') ++pos;
  const auto is_sep = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '\\' || c == '/';
  };
  while (pos < text.size()) {
    while (pos < text.size() && is_sep(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_sep(text[pos])) ++pos;
    if (pos > start) out.push_back(percent_decode(text.substr(start, pos - start)));
  }
  return out;
}

std::string normalize_url_path(std::string_view path, std::string_view url_text,
                               bool keep_encoded_slashes) {
  std::string_view cut = path.substr(0, first_of(path, '#', '?'));
  const std::size_t last_slash = cut.rfind('/');
  // Only a ";" in the last segment cuts the path: "/a;x/b;y" becomes "/a;x/b".
  const std::size_t semi = cut.find(';', last_slash == std::string_view::npos ? 0 : last_slash + 1);
  if (semi != std::string_view::npos) cut = cut.substr(0, semi);

  std::string p(cut);
  if (p.find('\\') != std::string::npos) p = backslash_runs().replace_all(p, "$1");
  if (p.find("//") != std::string::npos) p = slash_runs().replace_all(p, "$1");
  if (!p.empty()) {
    std::size_t len = 0;
    std::size_t last = p.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(p[last]) & 0xC0) == 0x80) --last;
    if (p.back() == '\\' || (unicode_space_at(p, last, &len) && last + len == p.size()))
      p = trailing_blanks().replace_all(p, "$1");
  }

  std::string out;
  if (!keep_encoded_slashes) {
    // Decoding first gives one spelling for both forms: "a b" and "a%20b" each become "a%20b".
    percent_encode_into(out, percent_decode(p), kPathSafe, false);
  } else {
    // Cutting at the encoded slashes before decoding keeps them from becoming separators; "/a%2fb"
    // comes out as "/a%2Fb".
    const auto pieces = encoded_slash().split(p);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) out += "%2F";
      percent_encode_into(out, percent_decode(pieces[i]), kPathSafe, false);
    }
  }
  // Puts back a final separator lost on the way: "/ab\" is trimmed to "/ab" above and gets its
  // backslash again when the whole URL ends with it.
  if (!out.empty() && !ends_with_separator(out) && ends_with_separator(url_text))
    out.push_back(url_text.back());
  return out;
}

// The delimiter stays with the tail: "h:80/a" gives "h:80" and "/a". Both results are views into
// `text`.
std::pair<std::string_view, std::string_view> split_url_tail(std::string_view text) {
  const std::size_t at = first_of(text, '/', '?', '#');
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at)};
}

// A repeated key keeps its first position but takes the last value: a=1, b=2, a=3 leaves a=3, b=2.
void set_query_pair(QueryPairs& pairs, std::string_view key, std::string_view value) {
  for (auto& [k, v] : pairs) {
    if (k == key) {
      v = value;
      return;
    }
  }
  pairs.emplace_back(std::string(key), std::string(value));
}

}  // namespace tidewing
