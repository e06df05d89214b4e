/*
 * Sends a notification as named form fields to a webhook. Parsing sorts the URL's settings into
 * query parameters, renamed standard fields, extra fields and a name template for file parts.
 * Building a plan lays the fields out in a fixed order, then picks one of three carriers: the
 * query for GET, a URL-encoded body without attachments, or a multipart body with them.
 */
#include "services/webhook/form.hpp"

#include <fmt/format.h>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/notify_type.hpp"
#include "http/multipart.hpp"
#include "services/common/form_boundary.hpp"

namespace tidewing::services {

namespace form {

constexpr std::string_view kSchemes[] = {"form", "forms"};
constexpr BodyFormat kFormats[] = {BodyFormat::Text, BodyFormat::Html, BodyFormat::Markdown};
// The order is a contract: a key's position here is its slot in field_names, and build_plan lists
// its values in the same order.
constexpr std::array<std::string_view, 4> kDefaultNames = {"version", "title", "message", "type"};

// The shared webhook parameters are copied one by one, so the array size and these entries must
// change together when that list does.
constexpr std::array<ArgSpec, 5> kParams = {{
    {.key = "attach-as",
     .name = "Attach File As",
     .type = ArgType::String,
     .default_value = "file*"},
    kWebhookParams[0],
    kWebhookParams[1],
    kWebhookParams[2],
    kWebhookParams[3],
}};

// The first alternative needs a name after the wildcards ("a*b", "*x"); the second needs one
// before an optional single wildcard ("file*", "file"). A lone "*" fits neither.
const Regex& attach_as_pattern() {
  static const Regex re = Regex::fixed(
      R"((?i)^(?:(?P<match1>(?P<id1a>[a-z0-9_-]+)?(?P<wc1>[*?+$:.%]+)(?P<id1b>[a-z0-9_-]+))|(?P<match2>(?P<id2>[a-z0-9_-]+)(?P<wc2>[*?+$:.%]?))))");
  return re;
}

std::string names_debug(const std::array<std::string, 4>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + debug_quote(names[i]);
  return out + "]";
}

// Without numbering, every file part gets the same name. Otherwise each "{}" becomes the position,
// padded to two digits: "file{}" at position 3 gives "file03".
std::string part_name(const Form& form, std::size_t position) {
  if (!form.attach_multi) return form.attach_as;
  std::string out;
  const std::string number = fmt::format("{:02}", position);
  std::size_t from = 0;
  for (std::size_t at; (at = form.attach_as.find("{}", from)) != std::string::npos; from = at + 2) {
    out.append(form.attach_as, from, at - from);
    out += number;
  }
  out.append(form.attach_as, from);
  return out;
}

}  // namespace form

constinit const ServiceDetails form_details = {
    .id = "form",
    .name = "Form",
    .schemes = form::kSchemes,
    .service_url = kProjectUrl,
    .constructor = construct_service<Form, parse_form_url>,
    .formats = form::kFormats,
    .templates = kWebhookTemplates,
    .tokens = kWebhookTokens,
    .params = form::kParams,
    .title_maxlen = 250,
    .body_maxlen = 32768,
    .attachments = true,
};

Result<Form> parse_form_url(const ParsedUrl& url) {
  auto endpoint = parse_webhook_endpoint(form_details, url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  Form form;
  form.endpoint = std::move(*endpoint);
  form.params = url.minus_pairs;
  // A key equal to a standard name renames that field, so "message" with the value "text" sends
  // the message as "text", and an empty value drops it. For a repeated standard key the last one
  // wins. Other keys become extra fields, in order.
  for (const auto& [key, value] : url.colon_pairs) {
    const auto standard = std::find(form::kDefaultNames.begin(), form::kDefaultNames.end(), key);
    if (standard == form::kDefaultNames.end())
      form.extras.emplace_back(key, value);
    else
      form.field_names[static_cast<std::size_t>(standard - form::kDefaultNames.begin())] = value;
  }
  // A missing or empty value keeps the default "file{}" with numbering on.
  if (const auto raw = query_value(url, "attach-as"); raw && !raw->empty()) {
    const auto match = form::attach_as_pattern().match_at(trim_text(*raw));
    if (!match)
      return std::unexpected(
          NotifyError::config(form_details.name, fmt::format("invalid attach-as {}", *raw)));
    if (match->named("match1")) {
      // Doubled braces print a literal "{}", the marker part_name looks for: "a*b" is stored as
      // "a{}b", whatever the wildcard was.
      form.attach_as = fmt::format("{}{{}}{}", match->named("id1a").value_or(""),
                                   match->named("id1b").value_or(""));
      form.attach_multi = true;
    } else {
      const std::string id = std::string(match->named("id2").value_or(""));
      const auto wildcard = match->named("wc2");
      // The wildcard group may match empty text, so it must also be non-empty to count: "file*"
      // gives "file{}", while "file" stays a fixed name.
      form.attach_multi = wildcard && !wildcard->empty();
      form.attach_as = form.attach_multi ? id + "{}" : id;
    }
  }
  return form;
}

std::string Form::debug() const {
  DebugStruct out("Form");
  webhook_debug_fields(out, endpoint)
      .raw("params", debug_pairs(params))
      .raw("field_names", form::names_debug(field_names))
      .raw("extras", debug_pairs(extras))
      .field("attach_as", attach_as)
      .field("attach_multi", attach_multi);
  return out.finish();
}

PlanStep Form::build_plan(const PreparedMessage& message, const SendContext& context) const {
  // Must stay in the order of field_names, since both are read with the same index below.
  const std::string_view values[] = {"1.0", message.title, message.body,
                                     notify_type_name(message.notify_type)};
  HeaderList fields;
  for (std::size_t i = 0; i < 4; ++i)
    if (!field_names[i].empty()) fields.emplace_back(field_names[i], values[i]);
  // Extras are appended without comparing names, so one that repeats a renamed field's name is
  // sent beside it.
  fields.insert(fields.end(), extras.begin(), extras.end());

  OutgoingRequest request = webhook_request(endpoint, context, std::nullopt);
  // For GET everything goes into the query, the fields first and the "-" list after them. This
  // branch returns before the attachments are reached, so it sends text fields only.
  if (endpoint.method == HttpMethod::Get) {
    fields.insert(fields.end(), params.begin(), params.end());
    request = add_query(std::move(request), fields);
    return webhook_send(endpoint, std::move(request));
  }
  // For other methods only the "-" list goes into the query; the fields travel in the body.
  request = add_query(std::move(request), params);
  if (message.attachments.empty()) {
    request = form_body(std::move(request), fields);
    return webhook_send(endpoint, std::move(request));
  }
  MultipartForm multipart = new_multipart_form(*context.env);
  for (const auto& [name, value] : fields)
    multipart = add_form_part(std::move(multipart), name, std::nullopt, std::nullopt, value);
  // File parts come after all text fields, and positions passed to part_name start at one.
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const Attachment& attachment = message.attachments[i];
    multipart =
        add_form_part(std::move(multipart), form::part_name(*this, i + 1),
                      attachment_file_name(attachment, i, "dat"), attachment.mime, attachment.data);
  }
  request = multipart_body(std::move(request), std::move(multipart));
  return webhook_send(endpoint, std::move(request));
}

}  // namespace tidewing::services
