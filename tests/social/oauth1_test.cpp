// OAuth 1.0a signing: the published example, then a table of URLs and keys whose signatures
// python3-oauthlib rebuilds from our header's nonce and timestamp.
#include <gtest/gtest.h>

#include <chrono>

#include "services/social/oauth1.hpp"
#include "support/recording_platform.hpp"
#include "tools.hpp"

namespace oauth1_test {

namespace tw = tidewing;
namespace ts = tidewing::services;

namespace {

// OAuth Core 1.0, appendix A.5: the photos example (with oauth_version "1.0").
TEST(OAuth1, PublishedExample) {
  // The fields go in the order consumer key, consumer secret, token, token secret. The base string
  // takes just the first and third, and the two secrets enter through the signature.
  const ts::OAuth1Keys keys{"dpf43f3p2l4k3l03", "kd94hf93k423kf44", "nnpp935s01sl7vtp",
                            "pfkkdhi9sl3r4s00"};
  const std::string url = "http://photos.example.net/photos?file=vacation.jpg&size=original";
  // Nonce and timestamp are passed in, which makes the result fixed. The query leaves the URL
  // part, and its parameters are sorted in among the oauth_ ones: file comes before them and size
  // after.
  EXPECT_EQ(ts::oauth1_base_string(tw::HttpMethod::Get, url, "kllo9940pd9333jh", "1191242096",
                                   keys.consumer_key, keys.token),
            "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_key%"
            "3Ddpf43f3p2l4k3l03"
            "%26oauth_nonce%3Dkllo9940pd9333jh%26oauth_signature_method%3DHMAC-SHA1%26oauth_"
            "timestamp%3D1191242096"
            "%26oauth_token%3Dnnpp935s01sl7vtp%26oauth_version%3D1.0%26size%3Doriginal");
  // The header holds the oauth_ items but not file or size, although the signature covers those
  // too. The Base64 signature is percent-encoded here, so its "+", "/" and "=" appear as %2B, %2F
  // and %3D.
  EXPECT_EQ(
      ts::oauth1_header(tw::HttpMethod::Get, url, keys, "kllo9940pd9333jh", "1191242096"),
      "OAuth oauth_nonce=\"kllo9940pd9333jh\", oauth_timestamp=\"1191242096\", "
      "oauth_version=\"1.0\", "
      "oauth_signature_method=\"HMAC-SHA1\", oauth_consumer_key=\"dpf43f3p2l4k3l03\", "
      "oauth_token=\"nnpp935s01sl7vtp\", oauth_signature=\"tR3%2BTy81lMeYAr%2FFid0kMTYa%2FWM%3D\"");
}

// One row of the signing table. The request is built from method, url and keys, while name serves
// to label failures.
struct SignCase {
  const char* name;
  tw::HttpMethod method;
  std::string url;
  ts::OAuth1Keys keys;
  // A piece of the parameter string (as it stands, encoded once more, in the base string).
  std::string in_base;
};

// Two checks run per row: the loop looks for a fixed piece in our own base string, then oauthlib
// recomputes base string and signature for the whole table.
TEST(OAuth1, SignaturesMatchOauthlib) {
  const ts::OAuth1Keys plain{"ck", "cs", "ak", "as"};
  // Values are decoded, encoded for the parameter string and encoded again for the base string.
  // Thus "x+y" and "x%20y" both become x%20y and then x%2520y. A part without "=" counts as a name
  // with an empty value, and equal names are ordered by value, so a=y precedes a=z.
  const SignCase cases[] = {
      {"no query", tw::HttpMethod::Post, "https://api.twitter.com/2/tweets", plain,
       "&oauth_consumer_key%3Dck%26oauth_nonce%3D"},
      {"empty part skipped", tw::HttpMethod::Get, "https://api.example.com/p?a=1&&b", plain,
       "&a%3D1%26b%3D%26oauth"},
      {"plus as space", tw::HttpMethod::Get, "https://api.example.com/p?q=x+y", plain,
       "q%3Dx%2520y"},
      {"encoded space", tw::HttpMethod::Get, "https://api.example.com/p?q=x%20y", plain,
       "q%3Dx%2520y"},
      {"case and default port", tw::HttpMethod::Get, "HTTPS://API.Example.COM:443/Some/Path?x=1",
       plain, "GET&https%3A%2F%2Fapi.example.com%2FSome%2FPath&"},
      {"http port 80", tw::HttpMethod::Delete, "http://Example.com:80/", plain,
       "DELETE&http%3A%2F%2Fexample.com%2F&"},
      {"other port kept", tw::HttpMethod::Get, "https://example.com:8443/x", plain,
       "https%3A%2F%2Fexample.com%3A8443%2Fx"},
      {"secrets with & and /",
       tw::HttpMethod::Post,
       "https://api.example.com/p",
       {"ck", "c&s/1", "ak", "a/s&2"},
       ""},
      {"keys with & and /",
       tw::HttpMethod::Post,
       "https://api.example.com/p",
       {"c&k/1", "cs", "a/k&2", "as"},
       "oauth_consumer_key%3Dc%2526k%252F1"},
      {"duplicate names", tw::HttpMethod::Get, "https://api.example.com/p?b=2&a=z&a=y", plain,
       "a%3Dy%26a%3Dz%26b%3D2%26"},
      {"unicode and reserved", tw::HttpMethod::Get, "https://api.example.com/p?n=%C3%A9~*&m=!",
       plain, "m%3D%2521%26n%3D%25C3%25A9~%252A"},
  };
  // The signed requests are collected so that one Python run can check the whole table after the
  // loop.
  std::vector<social_test::Signed> signed_requests;
  for (const auto& c : cases) {
    // A new environment per row restarts the nonce bytes, which lets one literal nonce be expected
    // for each row.
    auto env = std::make_shared<tw::test::FakeEnv>();
    env->set_now(tw::SystemTime(std::chrono::seconds(1700000000)));
    tw::OutgoingRequest request = tw::new_request(c.method, c.url);
    request = ts::sign_oauth1_request(std::move(request), c.keys, *env);
    // This must stop the test on failure, because the next line reads headers[0].
    ASSERT_EQ(request.headers.size(), 1u) << c.name;
    const std::string header = request.headers[0].second;
    const auto items = social_test::oauth_items(header);
    // 8 bytes counting up from 0, read little-endian, then the timestamp.
    EXPECT_EQ(items.at("oauth_nonce"), "5060975229142305281700000000") << c.name;
    EXPECT_EQ(items.at("oauth_timestamp"), "1700000000") << c.name;
    EXPECT_EQ(items.at("oauth_consumer_key"), c.keys.consumer_key) << c.name;
    // HMAC-SHA1 gives 20 bytes, which Base64 turns into 28 characters. The count holds because
    // oauth_items() has already undone the percent-encoding.
    EXPECT_EQ(items.at("oauth_signature").size(), 28u) << c.name;
    // The base string is not part of the request, so it is rebuilt from the nonce found in the
    // header.
    const std::string base = ts::oauth1_base_string(
        c.method, c.url, items.at("oauth_nonce"), "1700000000", c.keys.consumer_key, c.keys.token);
    EXPECT_NE(base.find(c.in_base), std::string::npos) << c.name << ": " << base;
    signed_requests.push_back({std::string(tw::method_text(c.method)), c.url, header,
                               std::string(c.keys.consumer_secret),
                               std::string(c.keys.token_secret)});
  }
  const auto checked = social_test::oauthlib_check(signed_requests);
  // Script output that is not JSON comes back as a discarded value whose size differs from the
  // table's, so the test stops here before indexing into it.
  ASSERT_EQ(checked.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(checked[i]["ok"].get<bool>()) << cases[i].name;
    const auto items = social_test::oauth_items(signed_requests[i].authorization);
    // Comparing the base strings as well as the signatures tells a wrong normalization apart from
    // a wrong signing key when a row fails.
    EXPECT_EQ(checked[i]["base"],
              ts::oauth1_base_string(cases[i].method, cases[i].url, items.at("oauth_nonce"),
                                     "1700000000", cases[i].keys.consumer_key, cases[i].keys.token))
        << cases[i].name;
  }

  // The header's items in their fixed order.
  EXPECT_EQ(social_test::oauth_item_names(signed_requests[0].authorization),
            (std::vector<std::string>{"oauth_nonce", "oauth_timestamp", "oauth_version",
                                      "oauth_signature_method", "oauth_consumer_key", "oauth_token",
                                      "oauth_signature"}));
}

// A base URL without "://": the scheme is empty and the whole text is the remainder (oauthlib
// refuses such a URL, so the expected text is written out here).
TEST(OAuth1, BaseUrlWithoutScheme) {
  // The separator is written even with an empty scheme, hence the leading %3A%2F%2F. Lower-casing
  // stops at the first slash: Example.COM changes and /Path does not.
  EXPECT_EQ(
      ts::oauth1_base_string(tw::HttpMethod::Get, "Example.COM/Path?a=1", "n", "1", "ck", "ak"),
      "GET&%3A%2F%2Fexample.com%2FPath&a%3D1%26oauth_consumer_key%3Dck%26oauth_nonce%3Dn"
      "%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1%26oauth_token%3Dak%26oauth_"
      "version%3D1.0");
  // A URL without a path gets "/". The 21 characters compared are 4 for "GET&", 9 for the
  // separator, 4 for the host, 3 for the slash and the closing "&".
  EXPECT_EQ(ts::oauth1_base_string(tw::HttpMethod::Get, "host", "n", "1", "ck", "ak").substr(0, 21),
            "GET&%3A%2F%2Fhost%2F&");
}

TEST(OAuth1, BodyNeverSignedAndEachSigningIsFresh) {
  const ts::OAuth1Keys keys{"ck", "cs", "ak", "as"};
  // Returns the Authorization value for one signing. An empty body means set_body() is not called
  // at all, so the request then has no content type from it either.
  const auto sign = [&](std::string body, tw::test::FakeEnv& env) {
    tw::OutgoingRequest r = tw::new_request(tw::HttpMethod::Post, "https://api.example.com/p?a=1");
    if (!body.empty()) r = tw::set_body(std::move(r), body, "application/json");
    return tw::header_lookup(ts::sign_oauth1_request(std::move(r), keys, env), "Authorization")
        .value();
  };
  // Two untouched environments yield the same nonce and timestamp. The headers can therefore be
  // equal only if the body, present in just one of the requests, stays out of the signature.
  tw::test::FakeEnv a, b;
  EXPECT_EQ(sign("", a), sign("{\"text\":\"a=2\"}", b));
  // The same environment a second later: new nonce, new timestamp, new signature.
  const std::string first = sign("", a);
  a.advance(std::chrono::seconds(1));
  const auto again = social_test::oauth_items(sign("", a));
  const auto before = social_test::oauth_items(first);
  EXPECT_NE(again.at("oauth_nonce"), before.at("oauth_nonce"));
  // The timestamp must move by exactly the second that was advanced, so it comes from the
  // environment's clock and not from the system's.
  EXPECT_EQ(std::stoll(again.at("oauth_timestamp")), std::stoll(before.at("oauth_timestamp")) + 1);
  EXPECT_NE(again.at("oauth_signature"), before.at("oauth_signature"));
}

}  // namespace

}  // namespace oauth1_test
