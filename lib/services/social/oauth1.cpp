/*
 * Signs requests with OAuth 1.0 and HMAC-SHA1. sign_oauth1_request draws a timestamp and a nonce,
 * oauth1_header builds the base string from them, signs it and lists the same values in the
 * Authorization header. The server rebuilds the base string from that header and the request, so
 * the protocol values in oauth1_base_string and oauth1_header have to agree exactly.
 */
#include "services/social/oauth1.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace tidewing::services {

namespace common_oauth1 {

using Pair = std::pair<std::string, std::string>;

// Appends the encoding of RFC 5849 section 3.6; written out here because every signature
// encodes each text twice.
void encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr auto kKeep = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_' || c == '~';
    return t;
  }();
  const std::size_t at = out.size();
  // Makes room for the worst case of three bytes per input byte, writes through a raw pointer and
  // trims at the end. "a b" gets 9 bytes and uses 5, as "a%20b". The text must not be a view into
  // out, since the resize may move its storage.
  out.resize(at + 3 * text.size());
  char* p = out.data() + at;
  for (const char ch : text) {
    // The table index must not be negative, which a plain char above 127 can be.
    const auto c = static_cast<unsigned char>(ch);
    if (kKeep[c]) {
      *p++ = ch;
    } else {
      *p++ = '%';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string encoded(std::string_view text) {
  std::string out;
  encode_into(out, text);
  return out;
}

// form_decode, without the copy for the usual text that has nothing to decode.
std::string query_text(std::string_view text) {
  // Decoding first prevents double encoding: "a+b" and "a%20b" both become "a%20b", where encoding
  // the latter directly would give "a%2520b".
  if (text.find_first_of("%+") == std::string_view::npos) return encoded(text);
  return encoded(form_decode(text));
}

// Scheme and authority lower-cased, the default port of http and https dropped, the path kept.
std::string normalised_base_url(std::string_view base) {
  std::string scheme;
  std::string_view rest = base;
  if (const auto sep = base.find("://"); sep != std::string_view::npos) {
    scheme = utf8::to_ascii_lower(base.substr(0, sep));
    rest = base.substr(sep + 3);
  }
  const auto slash = rest.find('/');
  std::string authority = utf8::to_ascii_lower(rest.substr(0, slash));
  // An absent path counts as "/", so scheme "HTTPS" with authority "Host:443" and nothing after it
  // normalises to https, host and "/".
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if ((scheme == "http" && authority.ends_with(":80")) ||
      (scheme == "https" && authority.ends_with(":443")))
    authority.erase(authority.rfind(':'));
  std::string out;
  out.reserve(scheme.size() + 3 + authority.size() + path.size());
  out += scheme;
  out += "://";
  out += authority;
  out += path;
  return out;
}

}  // namespace common_oauth1

std::string oauth1_encode(std::string_view text) { return common_oauth1::encoded(text); }

std::string oauth1_base_string(HttpMethod method, std::string_view url, std::string_view nonce,
                               std::string_view timestamp, std::string_view consumer_key,
                               std::string_view token) {
  const auto question = url.find('?');
  const std::string_view base = url.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : url.substr(question + 1);

  std::vector<common_oauth1::Pair> params;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const auto amp = query.find('&', start);
    // Without a further "&" the length is a huge number, which substr cuts to the end of the
    // query. The query "a=1&&b" gives ("a", "1") and ("b", ""): empty parts are skipped and a
    // missing "=" means an empty value.
    const std::string_view part = query.substr(start, amp - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      const std::string_view name = part.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      params.emplace_back(common_oauth1::query_text(name), common_oauth1::query_text(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  const std::array<std::pair<std::string_view, std::string_view>, 6> protocol = {{
      {"oauth_nonce", nonce},
      {"oauth_timestamp", timestamp},
      {"oauth_version", "1.0"},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_consumer_key", consumer_key},
      {"oauth_token", token},
  }};
  for (const auto& [name, value] : protocol)
    params.emplace_back(std::string(name), oauth1_encode(value));
  // OAuth orders parameters by their encoded form, so the sort comes after the encoding. Comparing
  // pairs settles equal names by value.
  std::sort(params.begin(), params.end());

  // The parameter string is encoded once more as it is written: "=" and "&" become "%3D" and
  // "%26", every other byte is encoded on its own.
  std::string out(method_text(method));
  out.reserve(256);
  out += '&';
  common_oauth1::encode_into(out, common_oauth1::normalised_base_url(base));
  out += '&';
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += "%26";
    first = false;
    common_oauth1::encode_into(out, name);
    out += "%3D";
    common_oauth1::encode_into(out, value);
  }
  return out;
}

std::string oauth1_header(HttpMethod method, std::string_view url, const OAuth1Keys& keys,
                          std::string_view nonce, std::string_view timestamp) {
  const std::string base =
      oauth1_base_string(method, url, nonce, timestamp, keys.consumer_key, keys.token);
  // The "&" stays even when the token secret is empty, as the standard requires.
  const std::string key =
      oauth1_encode(keys.consumer_secret) + '&' + oauth1_encode(keys.token_secret);
  // The signature covers the other six items and so can only be added last. Twenty digest bytes
  // give 28 base64 characters ending in "=", which the loop below writes as "%3D".
  const std::string signature = base64_encode(hmac_sha1(key, base));
  const std::array<std::pair<std::string_view, std::string_view>, 7> items = {{
      {"oauth_nonce", nonce},
      {"oauth_timestamp", timestamp},
      {"oauth_version", "1.0"},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_consumer_key", keys.consumer_key},
      {"oauth_token", keys.token},
      {"oauth_signature", signature},
  }};
  std::string out = "OAuth ";
  bool first = true;
  for (const auto& [name, value] : items) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += "=\"";
    common_oauth1::encode_into(out, value);
    out += '"';
  }
  return out;
}

OutgoingRequest sign_oauth1_request(OutgoingRequest request, const OAuth1Keys& keys,
                                    const Env& env) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(env.since_epoch()).count();
  const std::string timestamp = fmt::format("{}", seconds);
  std::array<std::uint8_t, 8> bytes{};
  env.fill_random(bytes);
  std::uint64_t number = 0;
  // Reads the eight bytes with the last as the most significant. The test-then-decrement form
  // visits index 0 and stops without the unsigned counter wrapping into the body.
  for (std::size_t i = bytes.size(); i-- > 0;) number = (number << 8) | bytes[i];
  const std::string nonce = fmt::format("{}{}", number, timestamp);
  // Computed before the request is moved from. The method and URL must be final by now, as
  // changing either later would invalidate the signature.
  const std::string value = oauth1_header(request.method, request.url, keys, nonce, timestamp);
  return append_header(std::move(request), "Authorization", value);
}

}  // namespace tidewing::services
