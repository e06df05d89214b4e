/*
 * Checks recorded requests against independent Python implementations and reads back pieces of
 * requests and results. The OAuth and multipart checks each turn their input into JSON and hand it
 * with an embedded script to python_json(), which runs the interpreter and parses what it prints.
 * Header reading goes through one parser, from which both a name-to-value map and an ordered name
 * list are made. The helpers hold no expectations of their own, so callers must check the size or
 * content of what they get.
 */
#include "tools.hpp"

#include <gtest/gtest.h>

#include "base/percent.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace social_test {

using nlohmann::json;
namespace tt = tidewing::test;

// Script and input travel as files, so neither needs shell quoting. The directory object has to
// live until the run has returned.
json python_json(const std::string& script, const json& input) {
  tt::TempDir dir;
  tt::write_file(dir.file("check.py"), script);
  tt::write_file(dir.file("input.json"), input.dump());
  const std::string out = tt::run({tt::kPython, dir.file("check.py"), dir.file("input.json")});
  // With exceptions turned off, output that is not JSON yields a discarded value instead of a
  // throw.
  return json::parse(out, nullptr, false);
}

// Results come back in request order, one per request. The nonce and timestamp are taken from each
// header, and the signature item is left out when the parameters are collected, since it cannot be
// part of what it signs.
json oauthlib_check(const std::vector<Signed>& requests) {
  static const std::string kScript = R"(
import json, sys
from urllib.parse import urlsplit
from oauthlib.oauth1.rfc5849 import signature, utils
out = []
for c in json.load(open(sys.argv[1])):
    params = {k: utils.unescape(v) for k, v in utils.parse_authorization_header(c["authorization"])}
    query = urlsplit(c["url"]).query
    collected = signature.collect_parameters(uri_query=query,
        headers={"Authorization": c["authorization"]}, exclude_oauth_signature=True)
    base = signature.signature_base_string(c["method"], signature.base_string_uri(c["url"]),
        signature.normalize_parameters(collected))
    mine = signature.sign_hmac_sha1(base, c["csecret"], c["asecret"])
    out.append({"ok": mine == params["oauth_signature"], "base": base, "params": params})
print(json.dumps(out))
)";
  // Starting from an explicit array makes an empty request list reach the script as [] and not as
  // null, which the loop there could not iterate.
  json input = json::array();
  for (const auto& r : requests)
    input.push_back({{"method", r.method},
                     {"url", r.url},
                     {"authorization", r.authorization},
                     {"csecret", r.consumer_secret},
                     {"asecret", r.token_secret}});
  return python_json(kScript, input);
}

namespace {
// Splits a header of the form OAuth name="value", name="value" in order. Text without the "OAuth "
// prefix gives no items, and a malformed item ends the list, keeping those before it.
std::vector<std::pair<std::string, std::string>> items_of(const std::string& authorization) {
  std::vector<std::pair<std::string, std::string>> items;
  std::string_view rest = authorization;
  if (!rest.starts_with("OAuth ")) return items;
  rest.remove_prefix(6);
  while (!rest.empty()) {
    const auto eq = rest.find("=\"");
    // If eq is npos, the addition wraps to 1 and this search finds something meaningless; the
    // check below tests eq as well, so that position is not used.
    const auto close = rest.find('"', eq + 2);
    if (eq == std::string_view::npos || close == std::string_view::npos) break;
    items.emplace_back(std::string(rest.substr(0, eq)),
                       tidewing::percent_decode(rest.substr(eq + 2, close - eq - 2)));
    // Drops the item up to its closing quote, then the separator if there is one, as the last item
    // has none.
    rest.remove_prefix(close + 1);
    if (rest.starts_with(", ")) rest.remove_prefix(2);
  }
  return items;
}
}  // namespace

// If a name occurs twice, the later value wins; oauth_item_names() would show both.
std::map<std::string, std::string> oauth_items(const std::string& authorization) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : items_of(authorization)) out[name] = value;
  return out;
}

std::vector<std::string> oauth_item_names(const std::string& authorization) {
  std::vector<std::string> out;
  for (auto& item : items_of(authorization)) out.push_back(item.first);
  return out;
}

json email_parts(const tt::RecordedRequest& request) {
  // The Content-Type header is put in front of the body because it carries the boundary, without
  // which the parser could not split the parts.
  static const std::string kScript = R"(
import email, json, sys
c = json.load(open(sys.argv[1]))
raw = ("Content-Type: " + c["type"] + "\r\n\r\n").encode() + bytes.fromhex(c["body"])
m = email.message_from_bytes(raw)
out = []
for p in m.get_payload():
    out.append([p.get_param("name", header="content-disposition"),
                p.get_param("filename", header="content-disposition"),
                p.get("Content-Type"), p.get_payload(decode=True).decode()])
print(json.dumps(out))
)";
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // Hex keeps arbitrary body bytes valid inside JSON. The loop variable must be unsigned: a
  // negative char would give a negative index. Byte 0xAB becomes "ab".
  for (unsigned char c : request.body()) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return python_json(kScript,
                     {{"type", request.header("Content-Type").value_or("")}, {"body", hex}});
}

std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

std::string errors_of(const std::vector<tidewing::TargetResult>& results) {
  std::string out;
  // Throws if there are no results. Outcomes without an error add nothing, so an empty string
  // means that none was reported.
  for (const auto& o : results.at(0).last_outcomes)
    if (o.error) out += (out.empty() ? "" : " | ") + o.error->display();
  return out;
}

}  // namespace social_test
