// OAuth 1.0a request signing (RFC 5849, HMAC-SHA1) for the Twitter service: the Authorization
// header over the request's method, URL and query parameters, made at the moment of sending.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "http/request.hpp"

namespace tidewing::services {

struct OAuth1Keys {
  std::string_view consumer_key;
  std::string_view consumer_secret;
  std::string_view token;
  std::string_view token_secret;
};

// Percent-encoding of RFC 5849 section 3.6: only letters, digits and "-._~" stay.
std::string oauth1_encode(std::string_view text);

// The signature base string of a request with the given protocol parameters (the query pairs of
// the URL joined to them, all encoded and sorted).
std::string oauth1_base_string(HttpMethod method, std::string_view url, std::string_view nonce,
                               std::string_view timestamp, std::string_view consumer_key,
                               std::string_view token);

// The "Authorization" value ("OAuth oauth_nonce=...") for a given nonce and timestamp.
std::string oauth1_header(HttpMethod method, std::string_view url, const OAuth1Keys& keys,
                          std::string_view nonce, std::string_view timestamp);

// Appends the Authorization header, signed now with a fresh nonce: 8 random bytes of `env` read
// as a little-endian number, then the timestamp's digits. Never fails; the body is not read.
OutgoingRequest sign_oauth1_request(OutgoingRequest request, const OAuth1Keys& keys,
                                    const Env& env);

}  // namespace tidewing::services
