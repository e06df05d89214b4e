/*
 * Gathers the secrets of a table row, produces the texts a user or log could see, and searches the
 * second for the first. The texts come from two sources: in-process deliveries, repeated for an
 * accepted, a refused and an unreachable service, and a dry run of the real program. They are
 * flattened to single lines prefixed with their origin, so a hit tells where the secret came out.
 * secret_leaks() drives both halves and adds test failures for rows that could not prove anything.
 */
#include "support/secret_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/registry.hpp"
#include "support/notify_harness.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"

namespace tidewing::test {

namespace {

constexpr std::size_t kShortestSecret = 6;

bool names_key(const ArgSpec& spec, std::string_view key) {
  if (utf8::iequals(spec.key, key)) return true;
  return std::any_of(spec.aliases.begin(), spec.aliases.end(),
                     [&](std::string_view alias) { return utf8::iequals(alias, key); });
}

// Details may be null when the schema has no static service; then only the common parameters can
// mark a key as secret.
bool secret_key(const ServiceDetails* details, std::string_view key) {
  auto marked = [&](std::span<const ArgSpec> specs) {
    return std::any_of(specs.begin(), specs.end(),
                       [&](const ArgSpec& s) { return s.secret && names_key(s, key); });
  };
  if (marked(COMMON_URL_PARAMS)) return true;
  return details && (marked(details->tokens) || marked(details->params));
}

void add_value(std::vector<std::string>& out, std::string_view raw) {
  if (raw.empty()) return;
  // Both spellings are searched for, since output may show either: "a%20b" adds "a%20b" and "a b".
  // A value without escapes decodes to itself and is added once.
  for (std::string value : {std::string(raw), percent_decode(raw)}) {
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
}

void add_lines(std::vector<std::string>& out, const std::string& where, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(where + ": " + line);
}

// How the recording platform answers every request of one run.
struct Answer {
  const char* name;
  RecordingPlatform::Responder respond;
};

// The three answers lead delivery down different paths: success, an HTTP error status, and a send
// that fails without a response. Each path may write different messages.
const std::vector<Answer>& answers() {
  static const std::vector<Answer> all = {
      {"accepted",
       [](const OutgoingRequest&) -> Result<HttpResponse> {
         return http_response(200, "{}", {{"content-type", "application/json"}});
       }},
      {"refused",
       [](const OutgoingRequest&) -> Result<HttpResponse> {
         return http_response(401, R"({"error":"denied"})", {{"content-type", "application/json"}});
       }},
      {"unreachable",
       [](const OutgoingRequest&) -> Result<HttpResponse> {
         return std::unexpected(NotifyError::transient("connection refused"));
       }},
  };
  return all;
}

void add_error(std::vector<std::string>& out, const std::string& where,
               const std::optional<NotifyError>& error) {
  if (error) add_lines(out, where, error->display());
}

}  // namespace

std::vector<std::string> secret_values(const SecretCase& row) {
  std::vector<std::string> out;
  for (const auto& secret : row.secrets) add_value(out, secret);
  const auto url = parse_url(row.url);
  // For a URL that does not parse, only the secrets listed in the row are returned.
  if (!url) return out;
  if (url->password) add_value(out, *url->password);
  const ServiceDetails* details = static_service_for_schema(url->schema);
  for (const auto& [key, value] : url->query_pairs) {
    if (secret_key(details, key)) add_value(out, value);
  }
  return out;
}

std::vector<std::string> secret_check_texts(const SecretCase& row) {
  std::vector<std::string> out;
  for (const auto& answer : answers()) {
    // A new harness per answer keeps the log events and results of one run out of the next.
    NotifyHarness h;
    // Nothing is scripted, so the fallback answers all requests of the run, retries included.
    h.platform->set_fallback(answer.respond);
    h.add(row.url);
    const auto results = h.run_text("secret check body", "secret check title");
    const std::string run = std::string("[") + answer.name + "] ";
    for (const auto& event : h.sink->events()) {
      std::string line = event.target + " " + event.message;
      // Fields are joined to the message because a secret may sit in a field while the message
      // itself is harmless.
      for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
      add_lines(out, run + "log", line);
    }
    for (const auto& result : results) {
      add_lines(out, run + "result label", result.label);
      for (const auto& warning : result.warnings) add_lines(out, run + "result warning", warning);
      // Errors of earlier attempts are collected as well as the last outcomes below; a text may
      // appear twice, which does not affect the search.
      for (const auto& attempt : result.attempts) {
        for (const auto& outcome : attempt.outcomes) add_error(out, run + "error", outcome.error);
      }
      for (const auto& outcome : result.last_outcomes) {
        if (outcome.label) add_lines(out, run + "outcome label", *outcome.label);
        add_error(out, run + "error", outcome.error);
      }
    }
  }
  // Points the child's home, config and cache at an empty temporary directory, so the user's own
  // configuration plays no part. It must outlive the run.
  TempDir home;
  const auto listed = run_tidewing({"--dry-run", "-vvvv", "-b", "secret check body", row.url},
                                   {{"HOME", home.path},
                                    {"XDG_CONFIG_HOME", home.file("config")},
                                    {"XDG_CACHE_HOME", home.file("cache")}});
  EXPECT_EQ(listed.code, 0) << row.url << ": the dry run failed: " << listed.err;
  add_lines(out, "dry-run stdout", listed.out);
  add_lines(out, "dry-run stderr", listed.err);
  return out;
}

std::vector<std::string> secret_leaks(const SecretCase& row) {
  const auto secrets = secret_values(row);
  // An empty list would make the search below pass without testing anything. EXPECT lets the check
  // go on and report further problems.
  EXPECT_FALSE(secrets.empty()) << row.url << ": the row names no secret, so it checks nothing";
  for (const auto& secret : secrets) {
    EXPECT_GE(secret.size(), kShortestSecret)
        << row.url << ": secret \"" << secret << "\" is too short to search for";
  }
  std::vector<std::string> leaks;
  for (const auto& text : secret_check_texts(row)) {
    for (const auto& secret : secrets) {
      // A line that holds two secrets is reported twice, once for each.
      if (text.find(secret) != std::string::npos) leaks.push_back(text + "  <- " + secret);
    }
  }
  return leaks;
}

}  // namespace tidewing::test
