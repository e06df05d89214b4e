/*
 * Builds AWS requests signed with Signature Version 4 and sorts their replies into success, retry
 * and failure. aws_account_from_url merges and checks the credentials, aws_signed_request takes
 * the account with a body and asks aws_sigv4_sign for the headers, and aws_sigv4_signature does
 * the hashing beneath it. The time is read once per request and passed down, so the date header,
 * the scope and the signature agree. check_aws_response then judges the reply.
 */
#include "services/common/aws.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "base/percent.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/args.hpp"
#include "core/checks.hpp"
#include "core/url.hpp"
#include "http/response.hpp"
#include "services/common/mime.hpp"

namespace tidewing::services {

namespace common_aws {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kForbiddenText = "Unauthorized - Invalid Access/Secret Key Combination.";

// The area is matched lazily and may hold hyphens, so "us-gov-west-1" splits into "us", "gov-west"
// and "1".
const Regex& region_pattern() {
  static const Regex pattern =
      Regex::fixed(R"((?i)^\s*(?P<country>[a-z]{2})-(?P<area>[a-z-]+?)-(?P<no>[0-9]+)\s*$)");
  return pattern;
}

}  // namespace common_aws

std::string aws_endpoint_host(std::string_view prefix, std::string_view region) {
  return fmt::format("{}{}{}", prefix, region, kAwsHostSuffix);
}

// Fixed-width UTC text: 1440938160 gives "20150830T123600Z". The signing code cuts the date stamp
// at the "T", so that letter has to stay.
std::string aws_amz_date(std::int64_t unix_seconds) {
  const ZonedCivilTime t = timestamp_to_civil(unix_seconds, Zone::utc());
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

// Each HMAC result is the key of the next step, in the order date, region, service and terminator.
// The values are raw bytes; turning one into hex on the way would change the final key.
std::string aws_signing_key(std::string_view secret, std::string_view date_stamp,
                            std::string_view region, std::string_view service) {
  const std::string date_key = hmac_sha256(fmt::format("AWS4{}", secret), date_stamp);
  const std::string region_key = hmac_sha256(date_key, region);
  const std::string service_key = hmac_sha256(region_key, service);
  return hmac_sha256(service_key, "aws4_request");
}

// Canonical headers must come with lower-case names, sorted by name, with values already trimmed,
// because they are hashed exactly as given. Method, path and query are fixed to POST, "/" and
// empty, so the result holds for such requests alone.
AwsSignature aws_sigv4_signature(const AwsSigningInput& input,
                                 std::span<const Header> canonical_headers, std::string_view body,
                                 std::int64_t unix_seconds) {
  AwsSignature out;
  out.amz_date = aws_amz_date(unix_seconds);
  const std::string date_stamp = out.amz_date.substr(0, out.amz_date.find('T'));
  // For example "20150830/us-east-1/sns/aws4_request". The date here must be the one that goes
  // into the signing key.
  out.scope = fmt::format("{}/{}/{}/aws4_request", date_stamp, input.region, input.service);
  std::string headers_text;
  for (const auto& [name, value] : canonical_headers) {
    headers_text += name;
    headers_text += ':';
    headers_text += value;
    headers_text += '\n';
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }
  // headers_text already ends in a line feed, and the one after it in the format makes the blank
  // line the standard requires before the signed names.
  const std::string canonical = fmt::format("POST\n/\n\n{}\n{}\n{}", headers_text,
                                            out.signed_headers, hex_lower(sha256_digest(body)));
  const std::string to_sign = fmt::format("{}\n{}\n{}\n{}", common_aws::kAlgorithm, out.amz_date,
                                          out.scope, hex_lower(sha256_digest(canonical)));
  // The key changes once a day; a thread keeps the last one it derived.
  struct CachedKey {
    // Holds the four inputs next to the key so that a change in one of them forces a new
    // derivation.
    std::string secret, date, region, service, key;
  };
  thread_local CachedKey cached;
  // An empty key marks the thread's first use. A single entry is kept, so a thread that alternates
  // between two accounts derives the key anew on each switch.
  if (cached.key.empty() || cached.secret != input.secret_access_key || cached.date != date_stamp ||
      cached.region != input.region || cached.service != input.service) {
    cached = CachedKey{
        std::string(input.secret_access_key), date_stamp, std::string(input.region),
        std::string(input.service),
        aws_signing_key(input.secret_access_key, date_stamp, input.region, input.service)};
  }
  const std::string& key = cached.key;
  out.signature = hex_lower(hmac_sha256(key, to_sign));
  out.authorization =
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", common_aws::kAlgorithm,
                  input.access_key_id, out.scope, out.signed_headers, out.signature);
  return out;
}

HeaderList aws_sigv4_sign(const AwsSigningInput& input, std::string_view body,
                          std::int64_t unix_seconds) {
  const std::string amz_date = aws_amz_date(unix_seconds);
  // Listed in sorted order, and x-amz-security-token still sorts last when it is added. A header
  // inserted here has to keep that order.
  HeaderList canonical = {{"content-type", std::string(kAwsFormType)},
                          {"host", std::string(input.host)},
                          {"x-amz-date", amz_date}};
  if (input.session_token)
    canonical.emplace_back("x-amz-security-token", std::string(*input.session_token));
  const AwsSignature signature = aws_sigv4_signature(input, canonical, body, unix_seconds);
  // The same values go out as were signed. Host is signed but not returned: it comes from the
  // request URL, which must therefore name input.host.
  HeaderList out = {{"Content-Type", std::string(kAwsFormType)}, {"X-Amz-Date", amz_date}};
  if (input.session_token)
    out.emplace_back("X-Amz-Security-Token", std::string(*input.session_token));
  out.emplace_back("Authorization", signature.authorization);
  return out;
}

// Trims and lowers the text: " US-East-1 " becomes "us-east-1". Text without the three parts gives
// none.
std::optional<std::string> parse_aws_region(std::string_view text) {
  const auto match = common_aws::region_pattern().match_at(text);
  if (!match) return std::nullopt;
  return fmt::format("{}-{}-{}", utf8::to_ascii_lower(*match->named("country")),
                     utf8::to_ascii_lower(*match->named("area")), *match->named("no"));
}

// The values passed in are those found elsewhere in the URL; query arguments replace them one by
// one before the checks. The checks run in the order key, secret, region, and the first failure is
// the one reported. The session token is optional and is not checked.
Result<AwsAccount> aws_account_from_url(const ServiceDetails& details, const ParsedUrl& url,
                                        AwsUrlValues values) {
  const auto raw_decoded = [&](std::string_view key) -> std::optional<std::string> {
    const auto raw = query_value(url, key);
    // An empty value counts as absent, so "key=&access=abc" falls through to "access".
    if (!raw || raw->empty()) return std::nullopt;
    return percent_decode(*raw);
  };
  if (auto value = arg_decoded(details, url, "secret")) values.secret_access_key = std::move(value);
  if (auto key = raw_decoded("key"))
    values.access_key_id = std::move(key);
  else if (auto access = raw_decoded("access"))
    values.access_key_id = std::move(access);
  // A query region is normalised like a path region: "US-EAST-1" would otherwise reach the
  // host and the credential scope as written and every signature would fail.
  if (auto value = arg_decoded(details, url, "region"))
    values.region = parse_aws_region(*value).value_or(std::string(trim_text(*value)));
  if (auto value = arg_decoded(details, url, "token")) values.session_token = std::move(value);

  const auto fail = [&](std::string_view message) {
    return std::unexpected(NotifyError::config(details.name, std::string(message)));
  };
  const auto non_blank = [](const std::optional<std::string>& value) {
    // An absent value and one made up of blanks both give none, so one test per field covers both
    // cases.
    return value ? regex_check(*value, R"(\s*[^\s]+)", "i") : std::optional<std::string>();
  };
  const auto key = non_blank(values.access_key_id);
  if (!key) return fail("an invalid AWS Access Key ID was specified");
  const auto secret = non_blank(values.secret_access_key);
  if (!secret) return fail("an invalid AWS Secret Access Key was specified");
  const auto region = values.region ? regex_check(*values.region, kAwsRegionPattern, "i")
                                    : std::optional<std::string>();
  if (!region) return fail("an invalid AWS Region was specified");
  AwsAccount account;
  account.access_key_id = *key;
  account.secret_access_key = Secret(*secret);
  account.region = *region;
  if (values.session_token) account.session_token = Secret(std::move(*values.session_token));
  return account;
}

OutgoingRequest aws_signed_request(const AwsAccount& account, std::string_view service,
                                   std::string_view host, std::string_view path, SharedBytes body,
                                   std::string_view user_agent, const Env& env) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch());
  std::optional<std::string_view> token;
  if (account.session_token) token = account.session_token->expose();
  // Holds views into account and the arguments, so it must not outlive this call.
  const AwsSigningInput input{account.access_key_id,
                              account.secret_access_key.expose(),
                              account.region,
                              service,
                              host,
                              token};
  // The path goes into the URL but not into the signature, which is computed for "/"; callers have
  // to pass that path.
  OutgoingRequest request = new_request(HttpMethod::Post, fmt::format("https://{}{}", host, path));
  request = append_header(std::move(request), "User-Agent", user_agent);
  // A null body is signed as empty text. The signature covers these exact bytes, so the body must
  // not change between here and set_body_bytes.
  const std::string_view body_text = body ? std::string_view(*body) : std::string_view();
  for (const auto& [name, value] : aws_sigv4_sign(input, body_text, now.count()))
    request = append_header(std::move(request), name, value);
  return set_body_bytes(std::move(request), std::move(body));
}

Result<HttpResponse> check_aws_response(Result<HttpResponse> sent) {
  if (!sent) return sent;
  const HttpResponse& response = *sent;
  // Success is 200 alone; another 2xx status falls through to the error at the end.
  if (response.status == 200) return sent;
  if (response.status == 403)
    return std::unexpected(NotifyError::http_status(403, std::string(common_aws::kForbiddenText)));
  // Throttling arrives as 429 or as a 400 whose XML code begins with "Throttling", which also
  // covers "ThrottlingException". Both become a retry error carrying the wait time, while other
  // 400 replies are plain failures.
  if (response.status == 429 ||
      (response.status == 400 &&
       utf8::decode_lossy(response.body).find("<Code>Throttling") != std::string::npos))
    return std::unexpected(NotifyError::http_retry(response.status, retry_after(response),
                                                   response_error_text(response)));
  return std::unexpected(status_error(response));
}

// Adapts check_aws_response to the callback form of a plan step: the reply is dropped on success
// and the error is passed on otherwise.
PlanStep on_aws_response(Result<HttpResponse> sent) {
  auto checked = check_aws_response(std::move(sent));
  if (!checked) return PlanStep::failed(std::move(checked.error()));
  return PlanStep::done();
}

}  // namespace tidewing::services
