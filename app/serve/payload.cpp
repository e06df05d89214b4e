/*
 * Turns the body, query and headers of a notify request into one set of fields, with template
 * variables, uploads and attachment values beside it. A plain text, Markdown or HTML body becomes
 * the message as it is; a JSON or form body first goes through the mapping rules of the query,
 * then through the checks for its kind. Headers come last and fill only what is still unset. Alert
 * payloads in JSON that have no body get a title, body, type and format derived from their labels
 * and annotations. Failures travel back as ready error responses, so a caller can return them
 * unchanged.
 */
#include "serve/payload.hpp"

#include <memory>
#include <utility>

#include "base/json_read.hpp"
#include "base/parse.hpp"
#include "base/utf8.hpp"
#include "http/multipart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cwctype>
#include <set>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "config/template.hpp"

namespace tidewing::app::serve {

// The discarded test comes first because a failed parse is not an object either and would
// otherwise get the second message.
std::expected<nlohmann::json, ApiResponse> json_object_body(const ApiRequest& request) {
  const std::string body = take_body(request);
  nlohmann::json value = read_json(body);
  if (value.is_discarded())
    return std::unexpected(error_response(request, 400, "Invalid JSON Payload provided"));
  if (!value.is_object()) {
    return std::unexpected(error_response(request, 400, "The JSON payload must be an object"));
  }
  return value;
}

namespace {

// These names are also kept as pairs, since they can matter more than once in a form, while the
// object built from it holds one value for a name.
bool is_kept_name(std::string_view name) {
  return (name.size() >= 9 && name.starts_with("template[")) || name == "attach" ||
         name == "attachment" || name == "attachments";
}

}  // namespace

FormPayload form_payload(const ApiRequest& request) {
  FormPayload out;
  QueryPairs pairs;
  if (content_type_essence(request) == "multipart/form-data") {
    // The body is shared rather than copied: an upload's data refers to bytes inside it, so each
    // upload also holds the buffer and keeps it alive after this function returns.
    const SharedBytes body = std::make_shared<const std::string>(take_body(request));
    const std::string content_type = header_value(request, "content-type").value_or("");
    for (const ReceivedFormPart& part : parse_multipart(content_type, *body)) {
      if (part.filename) {
        Upload upload;
        upload.filename = std::string(trim_text(*part.filename));
        if (part.content_type) upload.content_type = utf8::to_ascii_lower(*part.content_type);
        upload.buffer = body;
        upload.data = part.data;
        out.uploads.push_back(std::move(upload));
      } else if (utf8::is_valid(part.data)) {
        // A part without a file name is taken as text. One that is not valid UTF-8 is dropped
        // without an error, and one without a name is stored under the empty name.
        pairs.emplace_back(part.name.value_or(""), std::string(part.data));
      }
    }
  } else {
    const std::string body = take_body(request);
    // Unlike a multipart text part, a body with invalid UTF-8 is not dropped here but decoded with
    // losses.
    if (!body.empty()) pairs = split_form_pairs(utf8::decode_lossy(body));
  }
  for (auto& [name, value] : pairs) {
    // The pair must be copied before the next line moves the value away. In the object the last
    // value wins: "attach=a&attach=b" leaves "b" there, but both stay in the kept pairs.
    if (is_kept_name(name)) out.kept_pairs.emplace_back(name, value);
    out.object[name] = std::move(value);
  }
  return out;
}

}  // namespace tidewing::app::serve

// Payload mapping of the notify routes.

namespace tidewing::app::serve {

namespace {

constexpr std::string_view kPayloadLog = "tidewing::serve::payload";

using Json = nlohmann::json;

// Decides which names a mapping rule may write to as a destination. "urls" counts only for
// stateless requests; for others it is an ordinary name, so a rule cannot move a value onto it.
bool is_known_field(std::string_view name, bool stateless) {
  static constexpr std::string_view kKnown[] = {"format",     "type", "title", "body",
                                                "attachment", "tag",  "tags"};
  if (stateless && name == "urls") return true;
  return std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
}

// With `member` set the step enters an object by name and `index` is unused; without it the step
// enters an array at `index`.
struct PathStep {
  std::optional<std::string> member;
  std::size_t index = 0;
};

// A dotted path's steps; none when malformed.
std::optional<std::vector<PathStep>> parse_path(std::string_view path) {
  // For example, "alerts[0].labels.host" gives member "alerts", index 0, member "labels" and
  // member "host". A segment may hold several indexes, as in "grid[1][2]", or begin with one, as
  // in "[0]".
  std::vector<PathStep> steps;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty path, a leading or trailing dot and two dots in a row.
    if (segment.empty()) return std::nullopt;
    const auto open = segment.find('[');
    const std::string_view name = segment.substr(0, open);
    if (name.find(']') != std::string_view::npos) return std::nullopt;
    if (!name.empty()) steps.push_back(PathStep{std::string(name), 0});
    std::string_view rest =
        open == std::string_view::npos ? std::string_view() : segment.substr(open);
    while (!rest.empty()) {
      // After an index only another one may follow, so "a[0]b" is malformed.
      if (rest[0] != '[') return std::nullopt;
      const auto close = rest.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view digits = rest.substr(1, close - 1);
      // Nine digits at most keep the index at 999999999 or below, so the sum below cannot overflow
      // even a 32-bit size.
      if (digits.empty() || digits.size() > 9) return std::nullopt;
      std::size_t n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      steps.push_back(PathStep{std::nullopt, n});
      rest.remove_prefix(close + 1);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return steps;
}

// The result points into `fields`, so it must be used before that part of the tree is changed. A
// member holding JSON null counts as found; a null pointer means a missing member, an index past
// the end or a value of the wrong kind.
const Json* walk_path(const Json& fields, const std::vector<PathStep>& steps) {
  const Json* at = &fields;
  for (const auto& step : steps) {
    if (step.member) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(*step.member);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else {
      if (!at->is_array() || step.index >= at->size()) return nullptr;
      at = &(*at)[step.index];
    }
  }
  return at;
}

// A simple rule: removal, move or exchange onto a known field, or a literal assignment.
void apply_simple_rule(Json& fields, const std::string& p, const std::string& d, bool stateless) {
  // The first case that fits decides. With {"subject":"Hi"}, the rule subject=title gives
  // {"title":"Hi"}, subject= removes the member, and subject=other, whose destination is not a
  // known field, sets subject to "other". A known field can be assigned even when absent, so
  // type=warning adds it. A rule whose source is neither known nor present does nothing.
  const bool has_p = fields.contains(p);
  if (has_p && d.empty()) {
    fields.erase(p);
    return;
  }
  if (is_known_field(d, stateless) && has_p) {
    // Two known fields that are both present trade values, so neither is lost. An unknown source
    // replaces the destination's value instead and disappears.
    if (is_known_field(p, stateless) && fields.contains(d)) {
      std::swap(fields[p], fields[d]);
    } else {
      Json value = std::move(fields[p]);
      fields.erase(p);
      fields[d] = std::move(value);
    }
    return;
  }
  if (is_known_field(p, stateless) || has_p) fields[p] = d;
}

// The failure text of a dotted rule, or none when it applied.
std::optional<std::string> apply_dotted_rule(Json& fields, const std::string& p,
                                             const std::string& d, bool stateless,
                                             std::uint64_t max_depth) {
  // Unlike a simple rule, this one copies, so the source stays where it was. When the destination
  // is not a known field the path must still resolve, but nothing is written.
  const auto steps = parse_path(p);
  if (!steps) return fmt::format("Payload mapping path '{}' is malformed", p);
  // Indexes count towards the depth as well as names: "alerts[0].labels.host" has four steps.
  if (steps->size() > max_depth)
    return fmt::format("Payload mapping path '{}' exceeds the maximum depth of {}", p, max_depth);
  const Json* found = walk_path(fields, *steps);
  if (!found) return fmt::format("Payload mapping path '{}' not found in payload", p);
  if (is_known_field(d, stateless)) {
    // `found` may lie inside the very field being replaced, as when "body.text" is mapped onto
    // "body", so the value is copied before the write.
    Json copy = *found;
    fields[d] = std::move(copy);
  }
  return std::nullopt;
}

using TemplateList = std::vector<TemplateVar>;

// Collects variables under one set of rules for all template sources. After a refused item the
// whole template is to be given up, not just that item; the callers do this.
struct TemplateBuilder {
  TemplateList vars;
  std::set<std::string> seen;  // lower-cased names

  // One (name, value); false when it makes the template invalid.
  bool add(std::string_view name, const Json& value) {
    if (!is_template_var_name(name)) return false;
    // Names are compared without ASCII case, so "City" and "city" together are refused. The name
    // is recorded before the value is looked at, so even a null or blank value uses it up.
    if (!seen.insert(utf8::to_ascii_lower(name)).second) return false;
    std::string text;
    // Null, like text that is blank after trimming, is accepted but adds no variable.
    if (value.is_null()) return true;
    if (value.is_boolean()) {
      text = value.get<bool>() ? "yes" : "no";
    } else if (value.is_number()) {
      text = value.dump();
    } else if (value.is_string()) {
      text = std::string(trim_text(value.get_ref<const std::string&>()));
      if (text.empty()) return true;
    } else {
      return false;
    }
    // The text stored is the one the validation hands back, not the one passed in.
    auto checked = config::validate_template_value(name, std::move(text));
    if (!checked) return false;
    vars.push_back(TemplateVar{std::string(name), std::move(*checked)});
    return true;
  }

  // One "NAME=VALUE" item.
  bool add_item(std::string_view item) {
    // Only the first "=" splits, so "A=b=c" gives A the value "b=c". An item without "=" is an
    // error, while "A=" is merely skipped as blank.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    return add(trim_text(item.substr(0, eq)), Json(std::string(item.substr(eq + 1))));
  }

  // Moves the list out, hence callable only on a builder that is being given up. An empty list
  // becomes none, which later lets the template header take effect.
  std::optional<TemplateList> result() && {
    if (vars.empty()) return std::nullopt;
    return std::move(vars);
  }
};

// A JSON value as a template: none for no variables; an error for an invalid one.
std::expected<std::optional<TemplateList>, bool> template_from_json(const Json& value) {
  TemplateBuilder b;
  bool ok = true;
  if (value.is_null()) return std::optional<TemplateList>();
  // A lone boolean or number cannot name a variable and is an error, whereas items of an array
  // that are not strings are passed over.
  if (value.is_boolean() || value.is_number()) return std::unexpected(false);
  if (value.is_string()) {
    ok = b.add_item(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string() && !b.add_item(item.get_ref<const std::string&>())) ok = false;
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (!b.add(name, member)) ok = false;
  }
  if (!ok) return std::unexpected(false);
  return std::move(b).result();
}

std::expected<std::optional<TemplateList>, bool> template_from_pairs(const QueryPairs& pairs) {
  TemplateBuilder b;
  for (const auto& [name, value] : pairs)
    if (!b.add(name, Json(value))) return std::unexpected(false);
  return std::move(b).result();
}

// Holds only a non-empty string to the list, comparing it exactly, case included. A missing, empty
// or non-string member passes.
bool text_member_is(const Json& fields, std::string_view name,
                    std::initializer_list<std::string_view> allowed) {
  auto it = fields.find(name);
  if (it == fields.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return true;
  const auto& text = it->get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

std::optional<ApiResponse> json_checks(const ApiRequest& request, MappedPayload& out,
                                       bool stateless) {
  Json& f = out.fields;
  // Runs before the checks below so that they see the derived values. Any "body" member, even
  // null, keeps the payload from being treated as an alert.
  if (!f.contains("body") && f.contains("alerts") && f["alerts"].is_array() &&
      f.contains("status") && f["status"].is_string())
    map_alert_payload(f);
  // Null is refused for these three, while the format check below lets it through.
  for (std::string_view name : {"body", "title", "type"}) {
    auto it = f.find(name);
    if (it != f.end() && !it->is_string())
      return field_error_response(request, 400, fmt::format("The {} field must be a string", name),
                                  name);
  }
  if (auto it = f.find("format"); it != f.end() && !it->is_string() && !it->is_null())
    return field_error_response(request, 400, "The format field must be a string or null",
                                "format");
  if (auto it = f.find("urls"); stateless && it != f.end()) {
    const bool ok = it->is_string() ||
                    (it->is_array() && std::all_of(it->begin(), it->end(),
                                                   [](const Json& e) { return e.is_string(); }));
    if (!ok)
      return field_error_response(request, 400,
                                  "The urls field must be a string or list of strings", "urls");
  }
  if (auto it = f.find("template"); it != f.end()) {
    auto vars = template_from_json(*it);
    if (!vars)
      return field_error_response(
          request, 400, "The template field must be an object of name/value pairs", "template");
    out.template_vars = std::move(*vars);
  }
  return std::nullopt;
}

std::optional<ApiResponse> form_checks(const ApiRequest& request, MappedPayload& out,
                                       const QueryPairs& kept) {
  Json& f = out.fields;
  QueryPairs named;
  bool valid = true;
  std::set<std::string> field_names;
  for (const auto& [name, value] : kept) {
    // Only bracketed names are read here; the attachment names in the same list are handled
    // further down.
    if (!name.starts_with("template[")) continue;
    // The length test keeps `size() - 10` from wrapping below zero. In "template[City]", 14
    // characters long, the name starts at 9 and has 14 - 10 = 4 characters.
    if (!name.ends_with("]") || name.size() < 10 || !field_names.insert(name).second) {
      valid = false;
      continue;
    }
    named.emplace_back(name.substr(9, name.size() - 10), value);
  }
  std::optional<TemplateList> vars;
  if (valid) {
    // Bracketed fields win over a plain "template" field, which is then not read at all.
    auto got = !field_names.empty()     ? template_from_pairs(named)
               : f.contains("template") ? template_from_json(f["template"])
                                        : std::optional<TemplateList>();
    if (got)
      vars = std::move(*got);
    else
      valid = false;
  }
  // A bad type, a bad format and a bad template share one answer, so the caller is not told which
  // of them failed.
  if (!text_member_is(f, "type", {"info", "success", "warning", "failure"}) ||
      !text_member_is(f, "format", {"text", "markdown", "html"}) || !valid) {
    log::warn(kPayloadLog, "NOTIFY - {} - Invalid FORM Payload provided", request.client_ip);
    return error_response(request, 400, "Bad FORM Payload provided");
  }
  out.template_vars = std::move(vars);
  // The first of these names that is present supplies all the values, and the others are ignored.
  // If its values are all blank the list is set but empty, which differs from no list at all.
  for (std::string_view chosen : {"attach", "attachment", "attachments"}) {
    const bool present =
        std::any_of(kept.begin(), kept.end(), [&](const auto& p) { return p.first == chosen; });
    if (!present) continue;
    std::vector<std::string> values;
    for (const auto& [name, value] : kept)
      if (name == chosen && !trim_text(value).empty()) values.push_back(value);
    out.attach_values = std::move(values);
    break;
  }
  // An empty type passed the check above; removing it makes it count as not given.
  if (auto it = f.find("type");
      it != f.end() && it->is_string() && it->get_ref<const std::string&>().empty())
    f.erase(it);
  return std::nullopt;
}

// A "%" not followed by two hexadecimal digits.
bool has_bad_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // At least two characters must follow the "%": "%4" at the end is bad, "%41" is complete.
    if (i + 2 >= text.size()) return true;
    if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return true;
  }
  return false;
}

}  // namespace

// Tells whether a field is filled in enough to keep a header from replacing it. Any number counts,
// even 0, while false, null, an empty string and an empty array or object do not.
bool json_field_is_true(const nlohmann::json& fields, std::string_view name) {
  if (!fields.is_object()) return false;
  auto it = fields.find(name);
  if (it == fields.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return true;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

std::expected<MappedPayload, ApiResponse> header_fields(const ApiRequest& request,
                                                        MappedPayload payload) {
  Json& f = payload.fields;
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"title", "Title"}, {"type", "Type"}, {"tag", "Tag"}};
  for (const auto& [field, header] : pairs) {
    auto value = bellcry_header(request, header);
    if (!value || json_field_is_true(f, field)) continue;
    // The body may give its tags under either name, so a filled "tags" also shuts out the Tag
    // header.
    if (field == "tag" && json_field_is_true(f, "tags")) continue;
    f[std::string(field)] = *value;
  }
  // Variables from the body win as a whole: the two sources are not merged, and the header is then
  // not even parsed.
  if (payload.template_vars) return payload;
  auto header = bellcry_header(request, "Template");
  if (!header) return payload;
  auto invalid = [&] {
    return std::unexpected(
        field_error_response(request, 400, "The X-Bellcry-Template header is invalid", "template"));
  };
  QueryPairs parts;
  std::string_view rest = *header;
  for (;;) {
    // The header is split before it is decoded, so an escaped "%26" or "%3D" stays part of a name
    // or value. A trailing "&" leaves an empty part without "=", which makes the header invalid.
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return invalid();
    const std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
    if (has_bad_escape(name) || has_bad_escape(value)) return invalid();
    parts.emplace_back(form_decode(name), form_decode(value));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  auto vars = template_from_pairs(parts);
  if (!vars) return invalid();
  payload.template_vars = std::move(*vars);
  return payload;
}

std::expected<MappedPayload, ApiResponse> map_payload(const ApiRequest& request, bool stateless,
                                                      std::optional<std::string_view> key,
                                                      std::uint64_t max_depth) {
  // A query item ":subject=title" becomes the rule subject onto title. Rules run in query order,
  // and each sees what the earlier ones changed.
  std::vector<std::pair<std::string, std::string>> rules;
  for (const auto& [name, value] : request.query)
    if (name.starts_with(':')) rules.emplace_back(name.substr(1), value);

  MappedPayload out;
  const std::string essence = content_type_essence(request);
  // With these types the whole body is the message, so the mapping rules and field checks are not
  // applied to it.
  if (essence == "text/plain" || essence == "text/markdown" || essence == "text/html") {
    std::string body = take_body(request);
    if (!utf8::is_valid(body))
      return std::unexpected(error_response(request, 400, "The message body could not be decoded"));
    std::string format = essence == "text/plain"      ? "text"
                         : essence == "text/markdown" ? "markdown"
                                                      : "html";
    if (auto q = api_query_value(request, "format"); q && !q->empty()) format = *q;
    // Each inner pair begins with a string, so the JSON library builds an object here and not an
    // array of arrays.
    out.fields = Json{{"body", std::move(body)}, {"format", std::move(format)}};
    return header_fields(request, std::move(out));
  }

  const bool json = is_json_request(request);
  QueryPairs kept;
  if (json) {
    auto object = json_object_body(request);
    if (!object) return std::unexpected(std::move(object.error()));
    out.fields = std::move(*object);
  } else {
    FormPayload form = form_payload(request);
    // The pairs are set aside before the rules run, so mapping changes neither the attachment
    // values nor the bracketed template fields taken from them.
    kept = std::move(form.kept_pairs);
    out.uploads = std::move(form.uploads);
    out.fields = std::move(form.object);
  }

  // The rules come before the checks so that a foreign payload can be brought into shape first;
  // the checks then judge the mapped fields.
  for (const auto& [path, destination] : rules) {
    if (path.find_first_of(".[]") == std::string::npos) {
      apply_simple_rule(out.fields, path, destination, stateless);
      continue;
    }
    // The first failing rule ends the request. Its details go to the log only, and the caller gets
    // a general message.
    if (auto failure = apply_dotted_rule(out.fields, path, destination, stateless, max_depth)) {
      log::warn(kPayloadLog, "{}", *failure);
      return std::unexpected(
          error_response(request, 400,
                         key ? fmt::format("Payload field mapping failed using KEY: {}", *key)
                             : std::string("Payload field mapping failed")));
    }
  }

  const auto failure =
      json ? json_checks(request, out, stateless) : form_checks(request, out, kept);
  if (failure) return std::unexpected(*failure);
  return header_fields(request, std::move(out));
}

// Alert-manager payloads.

namespace {

// A string whose text is not blank, unchanged.
std::optional<std::string> text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (trim_text(text).empty()) return std::nullopt;
  return text;
}

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A missing or non-string value gives the empty string, so callers need test only for emptiness.
std::string nonempty_string(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The values of `labels`' members not named in `exclude`, by member name.
std::vector<std::string> label_values(const Json* labels, const Json* exclude) {
  std::vector<std::string> out;
  if (!labels || !labels->is_object()) return out;
  for (const auto& [name, value] : labels->items()) {
    if (exclude && exclude->is_object() && exclude->contains(name)) continue;
    // The replacing error handler matters: by default the dump throws on text that is not valid
    // UTF-8.
    out.push_back(value.is_string() ? value.get<std::string>()
                                    : value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return out;
}

// Gives 2 for high, 0 for low and 1 for any other word, such as "warning". None means there is no
// severity string, which callers must keep apart from level 0.
std::optional<int> severity_level(const Json* labels) {
  const Json* s = labels ? member(*labels, "severity") : nullptr;
  if (!s || !s->is_string()) return std::nullopt;
  const std::string v = unicode_lower(s->get_ref<const std::string&>());
  for (std::string_view high : {"critical", "error", "emergency", "page", "high"})
    if (v == high) return 2;
  for (std::string_view low : {"low", "info", "none", "informational"})
    if (v == low) return 0;
  return 1;
}

// Unicode simple upper-casing (invalid UTF-8 kept as it is).
std::string upper_text(std::string_view text) {
  // Created once and kept for the life of the process, so the result does not depend on the
  // process locale. If it cannot be created, characters outside ASCII are copied unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_next(text, pos);
    if (c < 0x80) {
      out += utf8::ascii_upper(static_cast<char>(c));
    } else if (c == utf8::kReplacement || !loc) {
      // Copies the original bytes, not the decoded character, so invalid input comes out exactly
      // as it went in.
      out.append(text.substr(start, pos - start));
    } else {
      utf8::append(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)));
    }
  }
  return out;
}

// The title of an alert payload without one: "[FIRING:n]" or "[STATUS]", the group's label
// values, then the common labels' other values in parentheses.
std::string alert_title(const Json& object, const std::string& status, const Json& list) {
  // For example, two firing alerts, group label alertname "DiskFull" and common labels alertname
  // "DiskFull" and severity "page" give "[FIRING:2] DiskFull (page)". The alertname is not
  // repeated because names in the group are left out of the parentheses.
  if (auto given = text_member(object, "title")) return *given;
  std::string title;
  if (status == "firing") {
    // Counts by each alert's own status, so resolved alerts in a group that is still firing are
    // not included.
    const auto firing = std::count_if(list.begin(), list.end(), [](const Json& a) {
      const Json* s = member(a, "status");
      return s && s->is_string() && s->get_ref<const std::string&>() == "firing";
    });
    title = fmt::format("[FIRING:{}]", firing);
  } else {
    title = fmt::format("[{}]", upper_text(status));
  }
  const Json* group = member(object, "groupLabels");
  if (auto values = label_values(group, nullptr); !values.empty())
    title = fmt::format("{} {}", title, fmt::join(values, " "));
  if (auto values = label_values(member(object, "commonLabels"), group); !values.empty())
    title = fmt::format("{} ({})", title, fmt::join(values, " "));
  return title;
}

// The body of an alert payload without a message: a line for each alert, with its
// description on the next.
std::string alert_body(const Json& object, const Json& list) {
  if (auto given = text_member(object, "message")) return *given;
  std::vector<std::string> lines;
  // A firing alert "DiskFull" with summary "95% used" gives "[FIRING] DiskFull: 95% used". A
  // missing status reads "UNKNOWN" and a missing name "alert".
  for (const auto& alert : list) {
    const Json* s = member(alert, "status");
    const std::string state = upper_text(s && s->is_string() ? s->get<std::string>() : "unknown");
    const Json* labels = member(alert, "labels");
    std::string name =
        labels && labels->is_object() ? nonempty_string(member(*labels, "alertname")) : "";
    if (name.empty()) name = "alert";
    const Json* notes = member(alert, "annotations");
    const std::string summary =
        notes && notes->is_object() ? nonempty_string(member(*notes, "summary")) : "";
    const std::string description =
        notes && notes->is_object() ? nonempty_string(member(*notes, "description")) : "";
    lines.push_back(summary.empty() ? fmt::format("[{}] {}", state, name)
                                    : fmt::format("[{}] {}: {}", state, name, summary));
    if (!description.empty()) lines.push_back(description);
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  return body;
}

// The type by the highest severity of the common labels and the alerts; success once resolved.
std::string alert_type(const Json& object, const std::string& status, const Json& list) {
  if (status == "resolved") return "success";
  // Starts from the common labels and lets an alert only raise the level: common "info" (0) with
  // one alert "critical" (2) ends as "failure". With no severity anywhere the type is "warning".
  std::optional<int> level = severity_level(member(object, "commonLabels"));
  for (const auto& alert : list)
    if (auto l = severity_level(member(alert, "labels")); l && (!level || *l > *level)) level = l;
  return !level ? "warning" : *level == 0 ? "info" : *level == 1 ? "warning" : "failure";
}

}  // namespace

void map_alert_payload(nlohmann::json& object) {
  const std::string status = unicode_lower(nonempty_string(member(object, "status")));
  const Json* alerts = member(object, "alerts");
  // A static empty array gives `list` something lasting to refer to, so the alerts need not be
  // copied.
  static const Json kEmpty = Json::array();
  const Json& list = alerts && alerts->is_array() ? *alerts : kEmpty;
  // All four values are worked out before the first write, so each is derived from the payload as
  // it was sent.
  const std::pair<std::string_view, std::string> derived[] = {
      {"title", alert_title(object, status, list)},
      {"body", alert_body(object, list)},
      {"type", alert_type(object, status, list)},
      {"format", "text"}};
  for (const auto& [name, value] : derived) {
    // Only a non-empty string is kept. A title of another kind, such as a number, is replaced by
    // the derived one and so passes the string check that follows in the JSON route.
    auto it = object.find(name);
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      continue;
    object[std::string(name)] = value;
  }
}

}  // namespace tidewing::app::serve
