// Reading what the e-mail kinds wrote with Python's e-mail parser, and the errors of a
// target's last attempt.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/digest.hpp"
#include "core/notifier_types.hpp"
#include "http/python_check.hpp"

namespace tidewing::test::mail {

// Python's reading of a message: headers in order (decoded), the MIME tree, the parts'
// payloads (base64 of the decoded bytes), file names, the Date as Unix seconds.
inline nlohmann::json parsed(const std::string& content) {
  const auto out = tidewing::test::run_python(R"(
import sys, json, base64
from email import policy
from email.parser import BytesParser
from email.utils import parsedate_to_datetime
raw = sys.stdin.buffer.read()
m = BytesParser(policy=policy.default).parsebytes(raw)
parts = []
for p in m.walk():
    item = {"type": p.get_content_type(), "disposition": p.get_content_disposition(),
            "filename": p.get_filename(), "cid": p.get("Content-ID")}
    if not p.is_multipart():
        item["payload"] = base64.b64encode(p.get_payload(decode=True)).decode()
    parts.append(item)
print(json.dumps({
    "headers": [[k, str(v)] for k, v in m.items()],
    "parts": parts,
    "date": parsedate_to_datetime(m["Date"]).timestamp() if m["Date"] else None,
    "longest": max(len(l) for l in raw.split(b"\r\n")),
    "defects": len(m.defects),
}))
)",
                                              content, "email");
  if (!out) return nullptr;
  return nlohmann::json::parse(*out);
}

inline std::vector<std::string> header_names(const nlohmann::json& j) {
  std::vector<std::string> names;
  for (const auto& h : j["headers"]) names.push_back(h[0]);
  return names;
}

inline std::string header_value(const nlohmann::json& j, const std::string& name) {
  for (const auto& h : j["headers"])
    if (h[0] == name) return h[1];
  return "<none>";
}

inline std::string decoded_payload(const nlohmann::json& part) {
  return tidewing::base64_decode(part["payload"].get<std::string>()).value_or("?");
}

// Every error of a target's last attempt, joined by "; ".
inline std::string errors_of(const TargetResult& result) {
  std::string out;
  for (const auto& outcome : result.last_outcomes)
    if (outcome.error) out += (out.empty() ? "" : "; ") + outcome.error->display();
  return out;
}

}  // namespace tidewing::test::mail
