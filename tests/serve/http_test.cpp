// The request and answer helpers: the JSON preference rule, Basic credentials, form pairs, key
// lookup, the key rule (against Python's str.isalnum over every code point) and the error and
// 401/403 answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "serve/http.hpp"
#include "serve/settings.hpp"
#include "shell.hpp"

namespace tidewing::app::serve {
namespace http_test {

// The callers give header names in lower case.
ApiRequest request_with(HeaderList headers) {
  ApiRequest r;
  r.headers = std::move(headers);
  return r;
}

TEST(ServeHttp, JsonPreference) {
  struct Row {
    std::optional<std::string> accept, content_type;
    bool json;
  } rows[] = {
      {"application/json", std::nullopt, true},
      {"  APPLICATION/JSON", std::nullopt, true},
      {"application/json, text/plain", std::nullopt, true},
      {"text/plain, application/json", std::nullopt, false},
      {"application/json-seq", std::nullopt, true},
      {std::nullopt, "application/json; charset=utf-8", true},
      {"*/*", "text/x-json", true},
      {"   ", "application/x-json", true},
      {"text/html", "application/json", false},
      {"*/*, application/json", "application/json", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    HeaderList h;
    if (row.accept) h.emplace_back("accept", *row.accept);
    if (row.content_type) h.emplace_back("content-type", *row.content_type);
    EXPECT_EQ(wants_json(request_with(h)), row.json) << row.accept.value_or("-");
    // The same rule on the raw values must agree with the one on a request.
    EXPECT_EQ(headers_want_json(row.accept, row.content_type), row.json)
        << row.accept.value_or("-");
  }
  // A raw value with bytes outside printable ASCII counts as missing.
  EXPECT_TRUE(headers_want_json("\xe4pplication", "application/json"));
}

TEST(ServeHttp, BasicCredentials) {
  auto header = [](std::string_view scheme, std::string_view text) {
    return fmt::format("{}{}", scheme, base64_encode(text));
  };
  // The text is split at its first colon, so the password keeps the later one. Spaces around the
  // user are trimmed, those inside stay, and the scheme may be in any letter case.
  auto c = parse_basic_auth(header("BASIC ", " al ice :pa:ss word"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "al ice");
  EXPECT_EQ(c->password, "pa:ss word");
  // Bytes that are not UTF-8 are read as ISO-8859-1.
  c = parse_basic_auth(header("  basic ", "J\xfcrgen:p\xe4ss"));
  ASSERT_TRUE(c);
  // The single byte fc is U+00FC, which takes the two bytes c3 bc in UTF-8.
  EXPECT_EQ(c->user, "J\xc3\xbcrgen");
  EXPECT_EQ(c->password, "p\xc3\xa4ss");
  EXPECT_FALSE(parse_basic_auth(header("Bearer ", "a:b")));
  EXPECT_FALSE(parse_basic_auth(header("Basic ", "no colon")));
  // Not base64, so there are no credentials rather than garbled ones.
  EXPECT_FALSE(parse_basic_auth("Basic !!!"));
}

TEST(ServeHttp, FormPairs) {
  // An empty piece between two & gives no pair, a name without = gets an empty value, + is a space
  // and %25 a percent sign. The repeated a is kept, and the order is that of the text.
  const QueryPairs expected{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "%"}};
  EXPECT_EQ(split_form_pairs("a=1&&b=x+y&c&a=%25"), expected);
}

// The header goes before the path, and a blank header counts as missing. An invalid header is an
// error and does not fall back to the path, even when the path holds a good key.
TEST(ServeHttp, ResolveKey) {
  struct Row {
    std::optional<std::string> header;
    std::optional<std::string> path;
    std::string expect;
  } rows[] = {
      {std::nullopt, "abc", "abc"},
      {"hdr", "abc", "hdr"},
      {"   ", "abc", "abc"},
      {std::string(129, 'a'), "abc", "400 The X-Bellcry-Config-ID header provided is invalid"},
      {"a.b", std::nullopt, "400 The X-Bellcry-Config-ID header provided is invalid"},
      {std::nullopt, std::nullopt,
       "400 A configuration ID is required (URL path or X-Bellcry-Config-ID header)"},
  };
  for (const auto& row : rows) {
    HeaderList h;
    if (row.header) h.emplace_back("x-bellcry-config-id", *row.header);
    ApiRequest r = request_with(h);
    auto key = resolve_key(r, row.path ? std::optional<std::string_view>(*row.path) : std::nullopt);
    // Puts a key and an error into one text, so that a row needs only one expected value.
    const std::string got = key ? *key : fmt::format("{} {}", key.error().status, key.error().body);
    EXPECT_EQ(got, row.expect);
    if (!key) {
      // The refusal must also be recorded in the request's event, with the same words as the
      // answer.
      EXPECT_EQ(r.event->snapshot().error, key.error().body);
    }
  }
}

TEST(ServeHttp, KeyRule) {
  EXPECT_TRUE(
      is_valid_key("\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"
                   "42"));  // Cyrillic and digits
  EXPECT_TRUE(is_valid_key("a-b_c"));
  EXPECT_TRUE(is_valid_key(std::string(128, 'k')));
  EXPECT_FALSE(is_valid_key(std::string(129, 'k')));
  for (std::string_view bad : {"", "a b", "a.b", "a/b", "\xff"}) EXPECT_FALSE(is_valid_key(bad));
  // Every code point against Python's str.isalnum (no difference is known).
  const std::string out = test::command_output(
      "/usr/bin/python3 -c \"import sys; sys.stdout.write(''.join("
      "'1' if chr(c).isalnum() else '0' for c in range(0x110000)))\"");
  // One character per code point, so the code point itself is the index below.
  ASSERT_EQ(out.size(), 0x110000u);
  std::vector<std::uint32_t> differences;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not encodable in UTF-8
    // Both are allowed in a key although isalnum says no, so comparing them would report a false
    // difference.
    if (c == U'-' || c == U'_') continue;
    // Each code point is tried as a key of one character.
    if (is_valid_key(utf8::encode(c)) != (out[c] == '1')) differences.push_back(c);
  }
  EXPECT_TRUE(differences.empty()) << differences.size() << " differ, first U+" << std::hex
                                   << (differences.empty() ? 0 : differences[0]);
}

TEST(ServeHttp, ErrorAnswers) {
  // This request asks for JSON and gets an object with the field apart; t below has no headers and
  // gets the bare message as plain text.
  ApiRequest r = request_with({{"accept", "application/json"}});
  auto a = field_error_response(r, 400, "too long", "title");
  EXPECT_EQ(nlohmann::json::parse(a.body),
            (nlohmann::json{{"error", "too long"}, {"field", "title"}}));
  // The event keeps the field and the message joined, whichever form the answer takes.
  EXPECT_EQ(r.event->snapshot().error, "title: too long");
  ApiRequest t;
  EXPECT_EQ(field_error_response(t, 400, "too long", "title").body, "too long");
  EXPECT_EQ(error_response(t, 404, "Not Found").content_type, "text/plain; charset=utf-8");

  ServerState state;
  // Quotes in the realm have to be escaped in the header, or the first of them would end the
  // quoted string. The key is added to the realm after a colon.
  state.realm = "My \"Realm\"";
  auto u = unauthorized_response(state, t, "k1");
  EXPECT_EQ(u.status, 401);
  ASSERT_EQ(u.extra_headers.size(), 1u);
  EXPECT_EQ(u.extra_headers[0],
            (Header{"WWW-Authenticate", "Basic realm=\"My \\\"Realm\\\": k1\""}));
  // Marks k1 as disabled for this request. Asking for k1 now gives 403, while another key still
  // gives 401.
  t.disabled_key->set("k1");
  EXPECT_EQ(unauthorized_response(state, t, "k1").status, 403);
  EXPECT_EQ(unauthorized_response(state, t, "k2").status, 401);

  t.body->set("bytes");
  // Taking the body empties it, so a second call gets nothing.
  EXPECT_EQ(take_body(t), "bytes");
  EXPECT_EQ(take_body(t), "");
}

TEST(ServeHttp, ServerAsset) {
  ServerState state;
  state.storage_dir = "/var/store";
  state.storage_uid_length = 12;
  state.storage_mode = StoreMode::Flush;
  state.emojis = EmojiChoice::Never;
  state.http_redirects = false;
  // With true the asset takes over the storage settings of the state. With false, at the end, the
  // storage path stays unset.
  Asset with = server_asset(state, true);
  EXPECT_EQ(with.storage_path, std::filesystem::path("/var/store"));
  EXPECT_EQ(with.storage_uid_length, 12u);
  EXPECT_EQ(with.storage_mode, StoreMode::Flush);
  // The choice Never becomes an explicit false, not an unset value.
  EXPECT_EQ(with.interpret_emojis, false);
  EXPECT_FALSE(with.http_redirects);
  EXPECT_FALSE(server_asset(state, false).storage_path);
}

}  // namespace http_test
}  // namespace tidewing::app::serve
