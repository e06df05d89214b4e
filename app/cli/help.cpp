/*
 * Builds the two reference texts that build_tree attaches as help footers, one for the top level
 * and one for `serve`. Each text comes from constant tables whose rows are padded into columns and
 * appended section by section. The tables are plain wording, not derived from the options or the
 * server, so a change in behaviour has to be entered here by hand. Both texts end in a line feed,
 * which footer_text takes off again.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "cli/grammar.hpp"

namespace tidewing::app {

namespace {

// The views point at string literals, which live for the whole run, so rows can be constexpr and
// own nothing.
struct Row2 {
  std::string_view a, b;
};
struct Row3 {
  std::string_view a, b, c;
};

// Pads on the right; never cuts a longer text.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  // The comparison guards the unsigned subtraction, which would wrap to a huge count for a text
  // longer than `width`. Width is counted in bytes, which equals columns only for ASCII text such
  // as the first columns here.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::string top_level_after_help() {
  static constexpr Row2 kEnvironment[] = {
      {"BELLCRY_URLS", "URLs to notify when none are given and there is no -c"},
      {"BELLCRY_CONFIG_PATH",
       "configuration files instead of the defaults (separated by ; or newlines)"},
      {"BELLCRY_TEMPLATE_<NAME>", "value for ${NAME} when -tv and the configuration give none"},
  };
  static constexpr Row2 kExitCodes[] = {
      {"0", "every selected service was notified (or -d, check, services, storage succeeded)"},
      {"1", "every selected service failed, or a source, attachment or stdin could not be read"},
      {"2", "usage error, or no URLs given or configured"},
      {"3", "services were loaded but none matched the tags (-g)"},
      {"4", "some services were notified and some failed"},
  };
  std::string out = "Environment:\n";
  // The longest name, `BELLCRY_TEMPLATE_<NAME>`, has 23 characters, so a width of 26 keeps the
  // descriptions aligned.
  for (const auto& row : kEnvironment) out += fmt::format("  {} {}\n", pad(row.a, 26), row.b);
  out += "\nExit codes:\n";
  // No padding is needed while each code is a single digit.
  for (const auto& row : kExitCodes) out += fmt::format("  {}  {}\n", row.a, row.b);
  out += "\nDefault configuration files (.yaml instead of .conf for YAML):\n";
  out += "  ~/.config/bellcry/bellcry.conf\n";
  out += "  /etc/bellcry/bellcry.conf\n";
  return out;
}

std::string serve_after_help() {
  static constexpr Row3 kEndpoints[] = {
      {"/status, /status/{key}", "GET",
       "health check: OK or the problems found (JSON with Accept: application/json)"},
      {"/details", "GET", "supported services as JSON; ?all=yes includes disabled ones"},
      {"/metrics", "GET", "request counters in the Prometheus text format"},
      {"/notify", "POST", "stateless: send to the URLs in the request"},
      {"/notify/{key}", "POST", "send through the stored configuration"},
      {"/add/{key}", "POST", "store a configuration"},
      {"/get/{key}, /cfg/{key}", "POST", "return the stored configuration"},
      {"/del/{key}", "POST", "delete the stored configuration (and its login)"},
      {"/move/{key}", "POST", "move a configuration and its login to the free key `to`"},
      {"/json/urls/{key}", "GET", "the stored URLs, their tags and template names"},
      {"/cfg", "GET", "the stored keys (simple mode)"},
      {"/auth/{key}", "GET, POST, DELETE", "read, set or remove the key's login"},
  };
  // `format` is listed twice because its meaning depends on the request; the second column tells
  // the two apart.
  static constexpr Row3 kFields[] = {
      {"urls", "/notify, /add", "URLs separated by commas or whitespace; a JSON list works too"},
      {"body", "notify", "message body; required unless there is an attachment"},
      {"title", "notify", "message title"},
      {"type", "notify", "info (default), success, warning, failure"},
      {"format", "notify", "input format: text, html, markdown"},
      {"tag, tags", "notify", "tag expression"},
      {"template", "notify",
       "${NAME} values: a JSON object, template[name]=value fields or NAME=VALUE strings"},
      {"attach, attachment, attachments", "notify",
       "http(s):// URLs to download; in JSON also {url, filename} or {base64, filename} objects"},
      {"config", "/add", "TEXT or YAML configuration"},
      {"format", "/add", "text, yaml, or empty / auto to detect"},
      {"to (JSON), from + to (form)", "/move", "destination key (form: also the source)"},
  };
  static constexpr Row2 kHeaders[] = {
      {"X-Bellcry-Title", "the title"},
      {"X-Bellcry-Type", "the type"},
      {"X-Bellcry-Tag", "the tag expression"},
      {"X-Bellcry-Template", "template values as URL-encoded pairs (api_key=abc&room=ops)"},
      {"X-Bellcry-Config-ID", "the key, instead of the path (kept out of access logs)"},
      {"X-Bellcry-Log-Level",
       "detail of the returned logs: trace, debug, info, warning, error, critical"},
      {"X-Bellcry-Recursion-Count",
       "servers this call already went through; above --recursion-max is 406"},
      {"X-Bellcry-ID", "id of the call chain, passed on by bellcry:// targets"},
  };
  std::string out = "Endpoints:\n";
  // Widths are set by hand for the longest entries: 22 characters of 24 for the paths and 17 of 18
  // for the methods. A longer entry is not cut but pushes the rest of its row to the right.
  for (const auto& r : kEndpoints)
    out += fmt::format("  {} {} {}\n", pad(r.a, 24), pad(r.b, 18), r.c);
  out += "\nRequest fields:\n";
  // The longest field list takes 31 of the 33 columns and the longest request list 13 of 14.
  for (const auto& r : kFields) out += fmt::format("  {} {} {}\n", pad(r.a, 33), pad(r.b, 14), r.c);
  out += "\nHeaders:\n";
  // `X-Bellcry-Recursion-Count` fills 25 of the 26 columns, so a header name longer by two
  // characters needs a greater width.
  for (const auto& r : kHeaders) out += fmt::format("  {} {}\n", pad(r.a, 26), r.b);
  return out;
}

}  // namespace tidewing::app
