// What the Amazon kinds (SES, SNS) share: AWS Signature Version 4 for query-API form posts,
// the signed request built when its step runs, region names and the reply check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "core/plan.hpp"
#include "core/registry.hpp"
#include "http/request.hpp"

namespace tidewing::services {

// The endpoint hosts: "{service}.{region}.amazonaws.com" with these service prefixes.
inline constexpr std::string_view kAwsHostSuffix = ".amazonaws.com";
inline constexpr std::string_view kSnsHostPrefix = "sns.";
inline constexpr std::string_view kSesHostPrefix = "email.";
std::string aws_endpoint_host(std::string_view prefix, std::string_view region);

struct AwsSigningInput {
  std::string_view access_key_id;
  std::string_view secret_access_key;
  std::string_view region;
  std::string_view service;  // "ses", "sns"
  std::string_view host;
  std::optional<std::string_view> session_token;
};

inline constexpr std::string_view kAwsFormType = "application/x-www-form-urlencoded; charset=utf-8";

// "YYYYMMDDTHHMMSSZ" of a Unix time (UTC).
std::string aws_amz_date(std::int64_t unix_seconds);
// The key chain "AWS4"+secret, date stamp, region, service, "aws4_request".
std::string aws_signing_key(std::string_view secret, std::string_view date_stamp,
                            std::string_view region, std::string_view service);

struct AwsSignature {
  std::string amz_date;
  std::string scope;
  std::string signed_headers;
  std::string signature;  // lower-case hex
  std::string authorization;
};

// The signature of a POST to "/" without a query, over `canonical_headers` (lower-case names,
// sorted, values used unchanged) and the exact body.
AwsSignature aws_sigv4_signature(const AwsSigningInput& input,
                                 std::span<const Header> canonical_headers, std::string_view body,
                                 std::int64_t unix_seconds);

// The headers to append to a query-API request: Content-Type, X-Amz-Date, the session token
// when there is one, Authorization. No Host: the client writes it from the URL.
HeaderList aws_sigv4_sign(const AwsSigningInput& input, std::string_view body,
                          std::int64_t unix_seconds);

// The check a region must pass (case ignored).
inline constexpr std::string_view kAwsRegionPattern = "^[a-z]{2}-[a-z-]+?-[0-9]+$";

// The URL rows of an AWS account: the tokens (a kind lists them among its own, sorted by
// key) and the query keys that set them.
inline constexpr ArgSpec kAwsAccessKeyIdToken = {.key = "access_key_id",
                                                 .name = "Access Key ID",
                                                 .type = ArgType::String,
                                                 .required = true,
                                                 .secret = true};
inline constexpr ArgSpec kAwsRegionToken = {.key = "region",
                                            .name = "Region",
                                            .type = ArgType::String,
                                            .required = true,
                                            .pattern = kAwsRegionPattern};
inline constexpr ArgSpec kAwsSecretAccessKeyToken = {.key = "secret_access_key",
                                                     .name = "Secret Access Key",
                                                     .type = ArgType::String,
                                                     .required = true,
                                                     .secret = true};
inline constexpr ArgSpec kAwsSessionTokenToken = {
    .key = "token", .name = "Session Token", .type = ArgType::String, .secret = true};
inline constexpr std::string_view kAwsSetsAccess[] = {"access_key_id"};
inline constexpr std::string_view kAwsSetsRegion[] = {"region"};
inline constexpr std::string_view kAwsSetsSecret[] = {"secret_access_key"};
inline constexpr std::string_view kAwsSetsToken[] = {"token"};
inline constexpr ArgSpec kAwsAccessParam = {
    .key = "access", .type = ArgType::String, .sets = kAwsSetsAccess};
inline constexpr ArgSpec kAwsKeyParam = {
    .key = "key", .type = ArgType::String, .sets = kAwsSetsAccess};
inline constexpr ArgSpec kAwsRegionParam = {
    .key = "region", .type = ArgType::String, .sets = kAwsSetsRegion};
inline constexpr ArgSpec kAwsSecretParam = {
    .key = "secret", .type = ArgType::String, .sets = kAwsSetsSecret};
inline constexpr ArgSpec kAwsTokenParam = {
    .key = "token", .type = ArgType::String, .sets = kAwsSetsToken};

// A region name among URL path items, trimmed and lower-cased; none for anything else.
std::optional<std::string> parse_aws_region(std::string_view text);

// The credentials of one AWS account as a service object keeps them.
struct AwsAccount {
  std::string access_key_id;
  Secret secret_access_key;
  std::string region;
  std::optional<Secret> session_token;
};

// What a URL's path and authority give before its query keys apply.
struct AwsUrlValues {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> region;
  std::optional<std::string> session_token;
};

// The account of an AWS service URL: `secret`, `key` (else `access`), `region` and `token`
// replace the given values; a query region is normalised like a path region. Fails with the
// configuration error for a missing or blank key or secret, or a region that is none.
Result<AwsAccount> aws_account_from_url(const ServiceDetails& details, const ParsedUrl& url,
                                        AwsUrlValues values);

// The signed POST of `body` to https://{host}{path}, signed with the clock of `env` now.
OutgoingRequest aws_signed_request(const AwsAccount& account, std::string_view service,
                                   std::string_view host, std::string_view path, SharedBytes body,
                                   std::string_view user_agent, const Env& env);

// The reply of an AWS call: the response when its status is 200, else the error.
Result<HttpResponse> check_aws_response(Result<HttpResponse> sent);
PlanStep on_aws_response(Result<HttpResponse> sent);

}  // namespace tidewing::services
