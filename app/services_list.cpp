/*
 * Turns a table of service records into a listing, as plain text or as JSON. `list_services`
 * drives it: it sorts pointers to the records by lower-cased name, then passes that one order to
 * either renderer, so both formats list services alike. Each renderer builds its whole output as a
 * string before a single write. The pointers refer to the caller's records, which must outlive the
 * sorted vector.
 */
#include "services_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <locale>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/args.hpp"

namespace tidewing::app {

namespace {

// Lower case by the C.UTF-8 locale's case table; ASCII folding where that locale is missing.
std::string unicode_lower(std::string_view text) {
  // Looked up once, on the first call. The locale is static as well because the facet reference
  // stays valid only while some locale object holds the facet.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `decode_next` moves `pos` forward, which is what ends the loop.
    char32_t c = utf8::decode_next(text, pos);
    if (facet)
      c = char32_t(facet->tolower(wchar_t(c)));
    else if (c < 0x80)
      c = char32_t(utf8::ascii_lower(char(c)));
    utf8::append(out, c);
  }
  return out;
}

nlohmann::json details_json(const ServiceDetails& d) {
  nlohmann::json o = nlohmann::json::object();
  o["attachments"] = d.attachments;
  o["body_max_line_count"] = d.body_max_line_count;
  o["body_maxlen"] = d.body_maxlen;
  // The reference survives the later insertions because the JSON object keeps its members in a
  // `std::map`, whose nodes do not move.
  auto& formats = o["formats"] = nlohmann::json::array();
  for (BodyFormat f : d.formats) formats.push_back(std::string(format_name(f)));
  o["id"] = std::string(d.id);
  o["name"] = std::string(d.name);
  // Only whether a native URL exists is published, not its text.
  o["native_url"] = d.native_url != nullptr;
  auto& params = o["params"] = nlohmann::json::array();
  for (const ArgSpec& a : d.params) params.push_back(arg_spec_json(a));
  auto& schemes = o["schemes"] = nlohmann::json::array();
  for (auto s : d.schemes) schemes.push_back(std::string(s));
  o["service_url"] = std::string(d.service_url);
  auto& templates = o["templates"] = nlohmann::json::array();
  for (auto t : d.templates) templates.push_back(std::string(t));
  // Clamped before the cast: -5 becomes 0 instead of wrapping to a huge unsigned number.
  o["throttle_ms"] = std::uint64_t(std::max<std::int64_t>(0, d.throttle.count()));
  o["title_maxlen"] = d.title_maxlen;
  auto& tokens = o["tokens"] = nlohmann::json::array();
  for (const ArgSpec& a : d.tokens) tokens.push_back(arg_spec_json(a));
  return o;
}

}  // namespace

std::vector<const ServiceDetails*> services_by_name(std::span<const ServiceDetails* const> table) {
  // Each name is folded once here, not at every comparison. Without folding, "Z" (0x5A) would sort
  // before "a" (0x61).
  std::vector<std::pair<std::string, const ServiceDetails*>> keyed;
  keyed.reserve(table.size());
  for (const ServiceDetails* d : table) keyed.emplace_back(unicode_lower(d->name), d);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const ServiceDetails*> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

std::string services_text(std::span<const ServiceDetails* const> records) {
  std::string out;
  for (const ServiceDetails* d : records) {
    std::string schemes;
    for (auto s : d->schemes) {
      if (!schemes.empty()) schemes += ' ';
      schemes += fmt::format("{}://", s);
    }
    // Names shorter than 34 columns are padded; longer ones are not cut, they push their schemes
    // to the right.
    out += fmt::format("{:<34} {}\n", d->name, schemes);
  }
  out += fmt::format("\n{} services\n", records.size());
  return out;
}

std::expected<std::string, std::string> services_json_text(
    std::span<const ServiceDetails* const> records) {
  nlohmann::json doc = nlohmann::json::array();
  for (const ServiceDetails* d : records) doc.push_back(details_json(*d));
  try {
    // `dump` throws on a string that is not valid UTF-8; the catch turns that into the error
    // value.
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

int list_services(const Opts& opts, Output& out, std::span<const ServiceDetails* const> table) {
  const std::vector<const ServiceDetails*> records = services_by_name(table);
  if (!opts.json) {
    out.write(services_text(records));
    return 0;
  }
  auto text = services_json_text(records);
  // Returns before anything reaches `out`, so a failure leaves no partial document there.
  if (!text) {
    write_stderr(fmt::format("error: {}\n", text.error()));
    return 1;
  }
  out.write(*text);
  return 0;
}

}  // namespace tidewing::app
