// What the social-service tests share: Python checks run under the Debian interpreter (OAuth
// signatures rebuilt with oauthlib, multipart bodies read by the email parser) and small
// readers of recorded requests.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "core/notifier_types.hpp"
#include "support/recording_platform.hpp"

namespace social_test {

// Runs a Python script with `input` as JSON in a file named by sys.argv[1]; its standard
// output parsed as JSON.
nlohmann::json python_json(const std::string& script, const nlohmann::json& input);

// One signed request as oauthlib is to check it.
struct Signed {
  std::string method, url, authorization, consumer_secret, token_secret;
};
// Per request: {"ok": the signature oauthlib computes equals ours, "base": oauthlib's base
// string, "params": the header's parameters}.
nlohmann::json oauthlib_check(const std::vector<Signed>& requests);

// The header's items name -> value, percent-decoded, and their names in order.
std::map<std::string, std::string> oauth_items(const std::string& authorization);
std::vector<std::string> oauth_item_names(const std::string& authorization);

// The parts of a multipart body read by Python's email parser: [name, filename or null,
// content type or null, text].
nlohmann::json email_parts(const tidewing::test::RecordedRequest& request);

// The path of a request URL (after the host), with its query.
std::string path_of(const std::string& url);

// The error texts of the first target's last attempt, joined by " | ".
std::string errors_of(const std::vector<tidewing::TargetResult>& results);

}  // namespace social_test
