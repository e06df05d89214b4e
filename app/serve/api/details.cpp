/*
 * Builds the JSON description of the notification services and serves it. Each ServiceDetails
 * record becomes one object with its tokens and arguments; these are joined in name order, then
 * wrapped with the asset settings and the version. The text is appended straight to strings, so
 * the member calls stand in ascending name order by hand, and maps give the same order to keys
 * that come from the tables. The handler checks access first, then answers from a body kept in the
 * shared state for each value of "all".
 */
#include "serve/api/details.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "serve/key_access.hpp"

namespace tidewing::app::serve {

namespace {

void put_string(std::string& out, std::string_view text) { append_json_string(out, text); }

std::string json_quoted(std::string_view text) {
  std::string out;
  put_string(out, text);
  return out;
}

// Any list of texts: a record's, or one gathered here.
template <class Texts>
void put_strings(std::string& out, const Texts& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    put_string(out, values[i]);
  }
  out += ']';
}

// Writes `{"name":value,...}` from pairs already in ascending name order.
void put_members(std::string& out, const std::map<std::string, std::string>& members) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    put_string(out, name);
    out += ':';
    // Values are finished JSON text and go in raw; quoting them here would turn objects into
    // strings.
    out += value;
  }
  out += '}';
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Renders a default as JSON of the argument's own type, falling back to a quoted string when the
// text doesn't parse as that type.
std::string default_text(const ArgSpec& spec) {
  const std::string_view text = spec.default_value;
  switch (spec.type) {
    case ArgType::Int: {
      // std::from_chars takes a minus but no plus, so only the plus is cut: "+007" gives 7, "-5"
      // stays -5, and "+-5" fails the digit check and is quoted.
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
        // A number too large for 64 bits fails here and is shown as its original text.
        if (ec == std::errc() && end == last) return std::to_string(n);
      }
      return json_quoted(text);
    }
    case ArgType::Float: {
      const std::string_view t = trim_text(text);
      const std::string_view number = t.starts_with('+') ? t.substr(1) : t;
      double d = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
      // The whole text must be consumed, so "1.5x" is quoted rather than cut to 1.5.
      if (number.empty() || end != number.data() + number.size()) return json_quoted(text);
      // Out of range reads as infinity (or zero) and is still a number.
      if (ec == std::errc::result_out_of_range)
        d = std::strtod(std::string(number).c_str(), nullptr);
      else if (ec != std::errc())
        return json_quoted(text);
      // JSON has no infinity or NaN: "inf" parses, and "1e999" becomes infinity through strtod, so
      // both end as null.
      if (!std::isfinite(d)) return "null";
      return nlohmann::json(d).dump();
    }
    case ArgType::Bool:
      return flag(text_to_bool(text, false));
    default:
      return json_quoted(text);
  }
}

std::string_view type_text(ArgType type) {
  switch (type) {
    case ArgType::Choice:
      return "choice:string";
    case ArgType::List:
      return "list:string";
    default:
      return arg_type_name(type);
  }
}

// The descriptor of one URL token (`token` true) or query parameter.
std::string descriptor(const ArgSpec& spec, bool token) {
  std::string out;
  {
    ObjectText o(out);
    // An empty default is left out, so a reader can't tell it from having none.
    if (!spec.default_value.empty()) o.member("default") += default_text(spec);
    if (spec.type == ArgType::List) {
      std::string& d = o.member("delim");
      if (!spec.delim.empty()) {
        d += '[';
        // Each character is a delimiter of its own: ",;" becomes [",",";"].
        for (std::size_t i = 0; i < spec.delim.size(); ++i) {
          if (i) d += ',';
          put_string(d, spec.delim.substr(i, 1));
        }
        d += ']';
      } else {
        // Without delimiters of its own, a URL token splits on slashes and a query parameter on
        // commas and spaces.
        d += token ? R"(["/"])" : R"([","," "])";
      }
      put_strings(o.member("group"), spec.group);
    }
    put_string(o.member("map_to"), spec.key);
    if (spec.max) o.member("max") += std::to_string(*spec.max);
    if (spec.min) o.member("min") += std::to_string(*spec.min);
    put_string(o.member("name"), spec.name.empty() ? spec.key : spec.name);
    if (!spec.prefix.empty()) put_string(o.member("prefix"), spec.prefix);
    o.member("private") += flag(spec.secret);
    if (!spec.pattern.empty()) {
      std::string& r = o.member("regex");
      // The expression is the first of two array items; the second is always null.
      r += '[';
      put_string(r, spec.pattern);
      r += ",null]";
    }
    o.member("required") += flag(spec.required);
    put_string(o.member("type"), type_text(spec.type));
    if (!spec.values.empty()) put_strings(o.member("values"), spec.values);
  }
  return out;
}

bool is_kwarg_prefix(std::string_view prefix) {
  return prefix == "+" || prefix == "-" || prefix == ":";
}

std::string service_object(const ServiceDetails& d, std::optional<bool> enabled) {
  std::map<std::string, std::string> tokens;
  {
    std::string schema = R"({"map_to":"schema","name":"Schema","private":false,"required":true,)"
                         R"("type":"choice:string","values":)";
    put_strings(schema, d.schemes);
    schema += '}';
    tokens["schema"] = std::move(schema);
  }
  // Assignment overwrites, so a repeated key keeps its last token, and a token keyed "schema"
  // would replace the entry made above.
  for (const ArgSpec& t : d.tokens) tokens[std::string(t.key)] = descriptor(t, true);

  std::map<std::string, std::string> args, kwargs;
  // Files one parameter under args or kwargs. The first entry for a key wins, the opposite of the
  // tokens, which makes the order of the two loops below matter.
  auto take = [&](const ArgSpec& p) {
    if (p.ignored) return;
    std::string key(p.key);
    if (is_kwarg_prefix(p.prefix)) {
      if (!kwargs.contains(key)) kwargs.emplace(std::move(key), descriptor(p, false));
      return;
    }
    if (args.contains(key)) return;
    // A nameless parameter that sets others gets no descriptor, just "alias_of" with an array of
    // the keys it sets; plain aliases further down carry a single string instead.
    if (!p.sets.empty() && p.name.empty()) {
      std::string alias = R"({"alias_of":)";
      put_strings(alias, p.sets);
      args.emplace(std::move(key), alias + '}');
      return;
    }
    // The key is copied, not moved, because the alias entries below still quote it.
    args.emplace(key, descriptor(p, false));
    // An alias never displaces an existing argument, but once entered it blocks a later parameter
    // with the same key.
    for (std::string_view alias : p.aliases)
      if (!args.contains(std::string(alias)))
        args.emplace(std::string(alias), R"({"alias_of":)" + json_quoted(key) + '}');
  };
  for (const ArgSpec& p : d.params) take(p);
  // The common parameters come last, so a service's own parameter of the same key hides the common
  // one.
  for (const ArgSpec& p : COMMON_URL_PARAMS) take(p);

  std::vector<std::string_view> protocols, secure;
  // A final "s" marks a secure scheme only where there are several: "json" and "jsons" are split,
  // while a lone "sns" stays in protocols.
  for (std::string_view schema : d.schemes)
    (d.schemes.size() > 1 && schema.ends_with('s') ? secure : protocols).push_back(schema);

  std::string out;
  {
    ObjectText o(out);
    o.member("attachment_support") += flag(d.attachments);
    o.member("category") += R"("native")";
    {
      ObjectText details(o.member("details"));
      put_members(details.member("args"), args);
      put_members(details.member("kwargs"), kwargs);
      put_strings(details.member("templates"), d.templates);
      put_members(details.member("tokens"), tokens);
    }
    // "enabled" appears only when the caller passes a value, which is when disabled services are
    // listed too.
    if (enabled) o.member("enabled") += flag(*enabled);
    put_strings(o.member("protocols"), protocols);
    put_strings(o.member("secure_protocols"), secure);
    put_string(o.member("service_name"), d.name);
    put_string(o.member("service_url"), d.service_url);
    put_string(o.member("setup_url"), fmt::format("{}/services/{}.html", kDocumentationBase, d.id));
  }
  return out;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

}  // namespace

std::string service_detail_objects(std::span<const ServiceDetails* const> table,
                                   const std::set<std::string>& disabled, bool all) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(table.size());
  for (const ServiceDetails* d : table) {
    // Services are disabled by id, not by display name.
    const bool enabled = !disabled.contains(std::string(d->id));
    if (!all && !enabled) continue;
    keyed.emplace_back(utf8::to_ascii_upper(d->name),
                       service_object(*d, all ? std::optional<bool>(enabled) : std::nullopt));
  }
  // Sorting on the uppercased name ignores ASCII case, and services with equal names keep their
  // table order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "[";
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i) out += ',';
    out += keyed[i].second;
  }
  out += ']';
  return out;
}

namespace {

std::string details_body(const SharedState& shared, bool all) {
  const Asset asset = server_asset(shared.settings, false);
  const nlohmann::json asset_object = {
      {"app_desc", asset.app_desc},
      {"app_id", asset.app_id},
      {"default_extension", asset.default_extension},
      {"image_path_mask", optional_text(asset.image_path_mask)},
      {"image_url_logo", optional_text(asset.image_url_logo)},
      {"image_url_mask", optional_text(asset.image_url_mask)},
      {"theme", asset.theme},
  };
  std::string body = R"({"asset":)";
  // Invalid UTF-8 in the asset texts is replaced, since the default handler would throw and no
  // body would be made.
  body += asset_object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += R"(,"schemas":)";
  body +=
      service_detail_objects(SERVICE_DETAILS_TABLE.span(), shared.settings.denied_services, all);
  body += R"(,"version":)";
  body += json_quoted(TIDEWING_VERSION);
  body += '}';
  return body;
}

}  // namespace

Task<ApiResponse> api_details(NotifyServer server, const ApiRequest& request,
                              std::optional<std::string>) {
  SharedState& shared = *server.shared;
  auto key = requested_key(request, std::nullopt);
  if (!key) co_return std::move(key.error());
  // A request without a key passes unchecked; access is tested only when one is named.
  if (*key && !co_await check_key_access(shared, request, **key, false))
    co_return unauthorized_response(shared.settings, request, **key);
  const bool all = parse_flag(api_query_value(request, "all"), false);
  // The first request for each value of "all" builds the body while concurrent ones wait. Later
  // changes to the settings don't reach a body already built. If building throws, the flag stays
  // unset and the next request tries again.
  std::call_once(shared.details.made[all],
                 [&] { shared.details.body[all] = details_body(shared, all); });
  // The response gets its own copy, because moving the shared body out would leave nothing for
  // later requests.
  std::string body = shared.details.body[all];
  co_return make_response(200, "application/json", std::move(body));
}

}  // namespace tidewing::app::serve
