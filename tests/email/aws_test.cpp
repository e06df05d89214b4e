// AWS Signature Version 4: the published test-suite vectors, botocore as an independent
// signer, region names and the reply check.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "base/parse.hpp"
#include "http/python_check.hpp"
#include "services/common/aws.hpp"
#include "support/recording_platform.hpp"

namespace aws_test {

namespace tw = tidewing;
using namespace tw::services;

namespace {

// Unix seconds. aws_sigv4_sign turns this value into the X-Amz-Date 20150830T123600Z, and its
// first eight digits become the date in the credential scope.
constexpr std::int64_t k20150830T123600Z = 1440938160;

// Positional initialisation, so the order matters: access key, secret, region, service, host,
// session token. Region comes before service, as in the scope us-east-1/service/aws4_request; two
// swapped strings would still compile and merely give another signature.
tw::services::AwsSigningInput example_input() {
  return {"AKIDEXAMPLE",
          "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
          "us-east-1",
          "service",
          "example.amazonaws.com",
          std::nullopt};
}

}  // namespace

TEST(AwsSignature, PublishedTestSuiteVectors) {
  const std::pair<std::string, std::string> rows[] = {
      {"application/x-www-form-urlencoded",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"application/x-www-form-urlencoded; charset=utf8",
       "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
  };
  for (const auto& [type, signature] : rows) {
    // aws_sigv4_signature takes the canonical headers ready-made, so the names are already lower
    // case and in alphabetical order here. SignedHeaders repeats them in this order. The two rows
    // differ in the content type alone, which is enough to change the signature.
    const tw::HeaderList canonical = {{"content-type", type},
                                      {"host", "example.amazonaws.com"},
                                      {"x-amz-date", "20150830T123600Z"}};
    const auto out =
        aws_sigv4_signature(example_input(), canonical, "Param1=value1", k20150830T123600Z);
    EXPECT_EQ(out.signature, signature) << type;
    EXPECT_EQ(out.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date, Signature=" +
                  signature);
  }
  // Checks the key derivation by itself, with another service name than above. The key is raw
  // bytes, hence the conversion to hex before the comparison.
  EXPECT_EQ(tw::hex_lower(aws_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830",
                                          "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(AwsSignature, HeaderListWithAndWithoutToken) {
  auto input = example_input();
  // Without a token three headers come back. Host is signed but not among them, so the request has
  // to go out with the same host that was put into the input, or the signature no longer matches.
  const auto plain = aws_sigv4_sign(input, "", k20150830T123600Z);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0],
            (tw::Header{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}));
  EXPECT_EQ(plain[1], (tw::Header{"X-Amz-Date", "20150830T123600Z"}));
  EXPECT_EQ(plain[2].first, "Authorization");
  // The comma closes the search text, so the match also proves that no further header name follows
  // x-amz-date.
  EXPECT_NE(plain[2].second.find("SignedHeaders=content-type;host;x-amz-date,"), std::string::npos);
  input.session_token = "session/token+1";
  const auto token = aws_sigv4_sign(input, "", k20150830T123600Z);
  // The token header is inserted before Authorization, which stays last. The botocore test relies
  // on this: it reads the date at index 1 and the authorization with back(), with or without a
  // token.
  ASSERT_EQ(token.size(), 4u);
  EXPECT_EQ(token[2], (tw::Header{"X-Amz-Security-Token", "session/token+1"}));
  EXPECT_NE(
      token[3].second.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"),
      std::string::npos);
  // One second on either side of a new year: all the date fields roll over between 1704067199 and
  // 1704067200.
  EXPECT_EQ(aws_amz_date(1704067199), "20231231T235959Z");
  EXPECT_EQ(aws_amz_date(1704067200), "20240101T000000Z");
  EXPECT_EQ(aws_amz_date(-30610224001), "09991231T235959Z");  // a year below 1000: four digits
}

TEST(AwsSignature, AgreesWithBotocore) {
  struct Row {
    std::string service, region;
    std::optional<std::string> token;
    std::int64_t time;
    std::string body;
  };
  // The rows vary what enters the signature: a token with slashes and equals signs, a body with
  // percent escapes, an empty body, and times on both sides of a year change.
  const Row rows[] = {
      {"sns", "us-east-1", std::nullopt, 1704164645, "Action=Publish&Message=hi"},
      {"ses", "eu-central-1", "FQoGZXIvYXdzEJr//////////token=", 1704164645,
       "Action=SendRawEmail&RawMessage.Data=a%2Bb%3D%3D"},
      {"sns", "us-gov-west-1", std::nullopt, 1704067199, "Message=two+words%2B%25+caf%C3%A9"},
      {"ses", "ap-southeast-2", "tok", 1704067200, ""},
  };
  std::string input;
  std::vector<std::string> ours;
  for (const auto& row : rows) {
    // The same host goes into our signing input and into the URL given to botocore, because both
    // signers cover the host header.
    const std::string host =
        aws_endpoint_host(row.service == "sns" ? kSnsHostPrefix : kSesHostPrefix, row.region);
    AwsSigningInput signing{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                            row.region,    row.service,
                            host,          std::nullopt};
    if (row.token) signing.session_token = *row.token;
    const auto headers = aws_sigv4_sign(signing, row.body, row.time);
    // Joined by one space, the way Python's print separates its two arguments, so the lines can be
    // compared as whole strings.
    ours.push_back(headers[1].second + " " + headers.back().second);
    // One JSON object per line, in the order of the rows. An absent token becomes null, which
    // Python reads as None, so botocore signs without a token header.
    nlohmann::json line = {{"service", row.service},
                           {"region", row.region},
                           {"token", row.token ? nlohmann::json(*row.token) : nlohmann::json()},
                           {"time", row.time},
                           {"body", row.body},
                           {"url", "https://" + host + "/"}};
    input += line.dump() + "\n";
  }
  // botocore takes the signing time from the clock, so its datetime module is patched to return
  // the row's time. The content type must equal the one aws_sigv4_sign sets itself, since it is
  // signed too.
  const auto reference = tw::test::run_python(R"(
import sys, json, datetime
from unittest import mock
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
for line in sys.stdin:
    c = json.loads(line)
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c["token"])
    req = AWSRequest(method="POST", url=c["url"], data=c["body"].encode(),
                     headers={"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"})
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = datetime.datetime.utcfromtimestamp(c["time"])
        SigV4Auth(creds, c["service"], c["region"]).add_auth(req)
    print(req.headers["X-Amz-Date"], req.headers["Authorization"])
)",
                                              input, "botocore");
  if (!reference) GTEST_SKIP() << "python3-botocore is not installed";
  std::istringstream lines(*reference);
  // Results pair up by position. If Python printed too few lines, theirs stays empty and the
  // comparison fails instead of passing unnoticed.
  for (const auto& mine : ours) {
    std::string theirs;
    std::getline(lines, theirs);
    EXPECT_EQ(mine, theirs);
  }
}

TEST(AwsRegion, Names) {
  // Accepted names come back trimmed and in lower case: " US-East-1 " gives us-east-1. A name
  // without hyphens, without the final number or with a one-letter first part gives nullopt.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"eu-central-1", "eu-central-1"}, {"EU-CENTRAL-1", "eu-central-1"},
      {" US-East-1 ", "us-east-1"},     {"us-gov-west-1", "us-gov-west-1"},
      {"useast1", std::nullopt},        {"us-east", std::nullopt},
      {"u-east-1", std::nullopt},
  };
  for (const auto& [text, region] : rows) EXPECT_EQ(parse_aws_region(text), region) << text;
}

TEST(AwsReply, Check) {
  using tw::test::http_response;
  struct Row {
    tw::HttpResponse response;
    std::string error;  // empty: accepted
    bool retry;
  };
  // Status 200 is the accepted one here; 201, 202 and 204 are errors although they are 2xx. A 403
  // gets a fixed text in place of the body. For a 400 the body decides: the code Throttling allows
  // a retry, InvalidParameter does not.
  const Row rows[] = {
      {http_response(200, "<ok/>"), "", false},
      {http_response(403, "<Code>InvalidClientTokenId</Code>"),
       "HTTP 403: Unauthorized - Invalid Access/Secret Key Combination.", false},
      {http_response(429, "slow down", {{"retry-after", "7"}}), "HTTP 429: slow down", true},
      {http_response(429, "slow down"), "HTTP 429: slow down", true},
      {http_response(400, "<Error><Code>Throttling</Code></Error>"),
       "HTTP 400: <Error><Code>Throttling</Code></Error>", true},
      {http_response(400, "<Error><Code>InvalidParameter</Code></Error>"),
       "HTTP 400: <Error><Code>InvalidParameter</Code></Error>", false},
      {http_response(201, "made"), "HTTP 201: made", false},
      {http_response(202, "queued"), "HTTP 202: queued", false},
      {http_response(204), "HTTP 204", false},
      {http_response(503, "down", {{"retry-after", "3"}}), "HTTP 503: down", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.response.status);
    auto checked = check_aws_response(row.response);
    if (row.error.empty()) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(tw::trim_text(checked.error().display()), row.error);
    // Whether a retry is allowed shows in the error's type, not in its text. A 429 is of the retry
    // type with or without a retry-after header.
    EXPECT_EQ(checked.error().is<tw::error::HttpRetry>(), row.retry);
  }
  // A transport error has no reply to judge and must pass through with its text unchanged.
  auto passed = check_aws_response(std::unexpected(tw::NotifyError::transport_unknown("reset")));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().display(), "transport error: reset");
}

}  // namespace aws_test
