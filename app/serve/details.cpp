/*
 * Answers a details request with one JSON object: asset settings, an entry per listed service, and
 * the version. api_details judges the configuration key when its header is present, then hands the
 * service table and the denied ids to service_detail_objects, which filters, builds and sorts the
 * entries. Each entry comes from service_object, which describes its arguments through
 * service_arg_descriptor; there the text of a default becomes a typed JSON value.
 */
#include "serve/details.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "serve/auth.hpp"

namespace tidewing::app::serve {

namespace {

// Text that does not parse as the declared number comes back unchanged as a string: for Int, "+5"
// gives 5, while "5s" stays "5s", as does a run of digits too long for 64 bits.
nlohmann::json default_value(const ArgSpec& spec) {
  const std::string_view text = spec.default_value;
  switch (spec.type) {
    case ArgType::Int: {
      // from_chars takes a minus sign but no plus, so a leading plus is dropped. The digits are
      // checked on the original text with one sign removed, which keeps "+-5" a string instead of
      // -5.
      const std::string_view signed_text = text.starts_with('+') ? text.substr(1) : text;
      const std::string_view digits =
          text.starts_with('+') || text.starts_with('-') ? text.substr(1) : text;
      const bool decimal = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      std::int64_t n = 0;
      const char* last = signed_text.data() + signed_text.size();
      if (decimal) {
        const auto [end, ec] = std::from_chars(signed_text.data(), last, n);
        if (ec == std::errc() && end == last) return n;
      }
      return std::string(text);
    }
    case ArgType::Float: {
      const std::string_view t = trim_text(text);
      std::string_view number = t.starts_with('+') ? t.substr(1) : t;
      double d = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
      if (number.empty() || end != number.data() + number.size()) return std::string(text);
      // Out of range reads as infinity (or zero) and is still a number.
      if (ec == std::errc::result_out_of_range)
        d = std::strtod(std::string(number).c_str(), nullptr);
      else if (ec != std::errc())
        return std::string(text);
      // JSON has no infinity or NaN, so a default of "inf" or "1e999" becomes null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case ArgType::Bool:
      return text_to_bool(text, false);
    default:
      return std::string(text);
  }
}

std::string type_text(ArgType type) {
  switch (type) {
    case ArgType::Choice:
      return "choice:string";
    case ArgType::List:
      return "list:string";
    default:
      return std::string(arg_type_name(type));
  }
}

nlohmann::json text_array(TextList values) {
  nlohmann::json out = nlohmann::json::array();
  for (std::string_view v : values) out.push_back(std::string(v));
  return out;
}

bool is_kwarg_prefix(std::string_view prefix) {
  return prefix == "+" || prefix == "-" || prefix == ":";
}

nlohmann::json service_object(const ServiceDetails& d) {
  nlohmann::json tokens = nlohmann::json::object();
  tokens["schema"] = {{"map_to", "schema"},      {"name", "Schema"},
                      {"private", false},        {"required", true},
                      {"type", "choice:string"}, {"values", text_array(d.schemes)}};
  for (const ArgSpec& t : d.tokens) tokens[std::string(t.key)] = service_arg_descriptor(t, true);

  nlohmann::json args = nlohmann::json::object();
  nlohmann::json kwargs = nlohmann::json::object();
  // Prefixed parameters go to kwargs, the others to args, and in both the first to claim a key
  // keeps it. In args an alias is a claim too: a later parameter whose key equals an earlier alias
  // is left out.
  auto take = [&](const ArgSpec& p) {
    if (p.ignored) return;
    const std::string key(p.key);
    if (is_kwarg_prefix(p.prefix)) {
      if (!kwargs.contains(key)) kwargs[key] = service_arg_descriptor(p, false);
      return;
    }
    if (args.contains(key)) return;
    if (!p.sets.empty() && p.name.empty()) {
      args[key] = {{"alias_of", text_array(p.sets)}};
      return;
    }
    args[key] = service_arg_descriptor(p, false);
    for (std::string_view alias : p.aliases)
      if (!args.contains(std::string(alias))) args[std::string(alias)] = {{"alias_of", key}};
  };
  // The service's own parameters go first, so that its description of a key wins over the common
  // one.
  for (const ArgSpec& p : d.params) take(p);
  for (const ArgSpec& p : COMMON_URL_PARAMS) take(p);

  nlohmann::json protocols = nlohmann::json::array(), secure = nlohmann::json::array();
  for (std::string_view schema : d.schemes) {
    // With several schemes a final s marks the secure form: of json and jsons, jsons goes to the
    // secure list. A sole scheme stays in protocols even when it ends in s.
    if (d.schemes.size() > 1 && schema.ends_with('s'))
      secure.push_back(std::string(schema));
    else
      protocols.push_back(std::string(schema));
  }
  return {{"attachment_support", d.attachments},
          {"category", "native"},
          {"details",
           {{"args", std::move(args)},
            {"kwargs", std::move(kwargs)},
            {"templates", text_array(d.templates)},
            {"tokens", std::move(tokens)}}},
          {"protocols", std::move(protocols)},
          {"secure_protocols", std::move(secure)},
          {"service_name", std::string(d.name)},
          {"service_url", std::string(d.service_url)},
          {"setup_url", fmt::format("{}/services/{}.html", kDocumentationBase, d.id)}};
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

}  // namespace

// The name falls back to the key when the spec has none. Default, min, max, values, regex and
// prefix are left out when unset, not written as null, so a reader must test for them.
nlohmann::json service_arg_descriptor(const ArgSpec& spec, bool token) {
  nlohmann::json out = {{"map_to", std::string(spec.key)},
                        {"name", std::string(spec.name.empty() ? spec.key : spec.name)},
                        {"private", spec.secret},
                        {"required", spec.required},
                        {"type", type_text(spec.type)}};
  if (!spec.default_value.empty()) out["default"] = default_value(spec);
  if (spec.min) out["min"] = *spec.min;
  if (spec.max) out["max"] = *spec.max;
  if (!spec.values.empty()) out["values"] = text_array(spec.values);
  if (spec.type == ArgType::List) {
    nlohmann::json delim = nlohmann::json::array();
    // Each character of delim is a separator of its own: ",;" becomes [",", ";"]. When it is
    // empty, a token list is described with a slash, a parameter list with a comma and a blank.
    if (!spec.delim.empty()) {
      for (char c : spec.delim) delim.push_back(std::string(1, c));
    } else if (token) {
      delim.push_back("/");
    } else {
      delim = {",", " "};
    }
    out["delim"] = std::move(delim);
    out["group"] = text_array(spec.group);
  }
  if (!spec.pattern.empty()) out["regex"] = {std::string(spec.pattern), nullptr};
  if (!spec.prefix.empty()) out["prefix"] = std::string(spec.prefix);
  return out;
}

// `disabled` holds service ids, not display names. Without `all` those services are dropped and
// entries carry no `enabled` member; with it they stay, and each entry says whether it is enabled.
nlohmann::json service_detail_objects(std::span<const ServiceDetails* const> table,
                                      const std::set<std::string>& disabled, bool all) {
  std::vector<std::pair<std::string, nlohmann::json>> keyed;
  for (const ServiceDetails* d : table) {
    const bool enabled = !disabled.contains(std::string(d->id));
    if (!all && !enabled) continue;
    nlohmann::json object = service_object(*d);
    if (all) object["enabled"] = enabled;
    keyed.emplace_back(utf8::to_ascii_upper(d->name), std::move(object));
  }
  // Names are compared in ASCII upper case, and the stable sort keeps table order among equal
  // names.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json out = nlohmann::json::array();
  for (auto& [name, object] : keyed) out.push_back(std::move(object));
  return out;
}

Task<ApiResponse> api_details(SharedState& shared, const ApiRequest& request) {
  if (auto key = bellcry_header(request, "Config-ID")) {
    // The key's form is judged before check_key_access is asked, so a malformed key is answered
    // with 400 and not as unauthorized.
    if (!is_valid_key(*key))
      co_return error_response(request, 400, "The X-Bellcry-Config-ID header provided is invalid");
    if (!co_await check_key_access(shared, request, *key, false))
      co_return unauthorized_response(shared.settings, request, *key);
  }
  const bool all = parse_flag(api_query_value(request, "all"), false);
  const Asset asset = server_asset(shared.settings, false);
  nlohmann::json body = {
      {"asset",
       {{"app_desc", asset.app_desc},
        {"app_id", asset.app_id},
        {"default_extension", asset.default_extension},
        {"image_path_mask", optional_text(asset.image_path_mask)},
        {"image_url_logo", optional_text(asset.image_url_logo)},
        {"image_url_mask", optional_text(asset.image_url_mask)},
        {"theme", asset.theme}}},
      {"schemas",
       service_detail_objects(SERVICE_DETAILS_TABLE.span(), shared.settings.denied_services, all)},
      {"version", TIDEWING_VERSION},
  };
  co_return json_response(200, body);
}

}  // namespace tidewing::app::serve
