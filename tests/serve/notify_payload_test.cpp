// Payload mapping of the notify routes (rules, body kinds, checks, templates, headers), the
// alert-manager conversion, and the request readers of the notify endpoints: tags, fields,
// recursion count and MIME types.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/api/notify.hpp"
#include "serve/payload.hpp"

namespace tidewing::app::serve {
namespace notify_payload_test {

using Json = nlohmann::json;

// Runs tables of hand-built requests through the payload mapping, then tests the readers that work
// on its result. An Input becomes an ApiRequest in make_request, and map_payload turns that into
// fields, template variables, attach values and uploads, or into an error response. Alert
// conversion is tested on bare JSON first and then through map_payload. The tag and field readers
// get a MappedPayload filled in directly, so their cases do not depend on the mapping. Mapping
// takes the body out of the request, so a request serves for one call only.
struct Input {
  std::string content_type;  // "" for none
  std::string body;
  QueryPairs query = {};
  HeaderList headers = {};
};

// An empty content type adds no header at all, which is how the rows reach the rule that such a
// body is read as a form.
ApiRequest make_request(const Input& in) {
  ApiRequest r;
  r.method = "POST";
  if (!in.content_type.empty()) r.headers.emplace_back("content-type", in.content_type);
  for (const auto& h : in.headers) r.headers.push_back(h);
  r.query = in.query;
  r.body->set(in.body);
  return r;
}

// Each part brings its own headers, blank line and content. The boundary is fixed, so the caller's
// content type has to say boundary=XB.
std::string multipart(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "--XB\r\n" + p + "\r\n";
  return out + "--XB--\r\n";
}

// A query key with a leading colon is a rule for the payload field it names. {":message", "body"}
// moves the value, so message is gone afterwards; {":title", "body"} swaps the two when both are
// present. A value that is no known field name is literal text: "Disk full" is set as the title
// even though the payload had none, but "high" is set on the unknown field severity only when the
// payload already holds it. An empty value removes the field.
TEST(NotifyPayload, MappingTable) {
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  struct Row {
    std::string name;
    Input in;
    // Compared as a whole, so a leftover or extra field fails the row. Dotted and indexed paths
    // copy rather than move: alert.labels.host puts h1 in the title and alert stays intact. Rules
    // do not touch a text body, as the markdown row shows, and a ":x" key inside a form body is an
    // ordinary field, not a rule.
    Json fields;             // expected fields when it passes
    // One path that cannot be resolved fails the request, even if another rule would have worked.
    // Checks differ by body kind: type "urgent" passes in JSON but is refused in a form, where an
    // empty type is dropped and an empty format is kept.
    std::string error = {};  // expected message when it fails
    // When false, the row runs with the key k1, which then appears in the mapping error. The type
    // of urls is checked only for stateless calls, so the number 3 passes with a key.
    bool stateless = true;
    // The most steps a path may take, with names and indexes both counted: a.b[0][1] is a, b, 0
    // and 1, so it just fits a depth of 4. Six names exceed the default of 5 and the mapping
    // fails.
    std::uint64_t depth = 5;
  } rows[] = {
      {"move to a known field",
       {json, R"({"message":"hi"})", {{":message", "body"}}},
       {{"body", "hi"}}},
      {"exchange",
       {json, R"({"title":"a","body":"b"})", {{":title", "body"}}},
       {{"title", "b"}, {"body", "a"}}},
      {"literal on a known field",
       {json, R"({"body":"x"})", {{":title", "Disk full"}}},
       {{"body", "x"}, {"title", "Disk full"}}},
      {"literal on an absent unknown field",
       {json, R"({"body":"x"})", {{":severity", "high"}}},
       {{"body", "x"}}},
      {"literal on a present field",
       {json, R"({"body":"x","severity":"low"})", {{":severity", "high"}}},
       {{"body", "x"}, {"severity", "high"}}},
      {"removal", {json, R"({"body":"x","debug":1})", {{":debug", ""}}}, {{"body", "x"}}},
      {"dotted path",
       {json,
        R"({"body":"x","alert":{"labels":{"host":"h1"}}})",
        {{":alert.labels.host", "title"}}},
       {{"body", "x"}, {"title", "h1"}, {"alert", {{"labels", {{"host", "h1"}}}}}}},
      {"index",
       {json, R"({"items":["a","b"]})", {{":items[1]", "body"}}},
       {{"items", {"a", "b"}}, {"body", "b"}}},
      {"index steps count",
       {json, R"({"a":{"b":[[0,"y"]]}})", {{":a.b[0][1]", "body"}}},
       {{"a", {{"b", {{0, "y"}}}}}, {"body", "y"}},
       "",
       true,
       4},
      {"five steps",
       {json, R"({"a":{"b":{"c":{"d":{"e":"v"}}}}})", {{":a.b.c.d.e", "body"}}},
       {{"a", {{"b", {{"c", {{"d", {{"e", "v"}}}}}}}}}, {"body", "v"}}},
      {"six steps",
       {json, R"({"a":{"b":{"c":{"d":{"e":{"f":"v"}}}}}})", {{":a.b.c.d.e.f", "body"}}},
       {},
       "Payload field mapping failed"},
      {"dotted onto an unknown field",
       {json, R"({"body":"x","a":{"b":"c"}})", {{":a.b", "other"}}},
       {{"body", "x"}, {"a", {{"b", "c"}}}}},
      {"not found fails all rules",
       {json, R"({"message":"x"})", {{":message", "body"}, {":a.b", "title"}}},
       {},
       "Payload field mapping failed"},
      {"keyed failure names the key",
       {json, R"({"body":"x"})", {{":a..b", "title"}}},
       {},
       "Payload field mapping failed using KEY: k1",
       false},
      {"a[]", {json, R"({"a":[1]})", {{":a[]", "body"}}}, {}, "Payload field mapping failed"},
      {"a[x]", {json, R"({"a":[1]})", {{":a[x]", "body"}}}, {}, "Payload field mapping failed"},
      {"a]", {json, R"({"a":[1]})", {{":a]", "body"}}}, {}, "Payload field mapping failed"},
      {"a[0]b", {json, R"({"a":[1]})", {{":a[0]b", "body"}}}, {}, "Payload field mapping failed"},
      {"markdown text",
       {"text/markdown", "# hi", {{":body", "title"}}},
       {{"body", "# hi"}, {"format", "markdown"}}},
      {"format query",
       {"text/plain; charset=utf-8", "hi", {{"format", "html"}}},
       {{"body", "hi"}, {"format", "html"}}},
      {"text not UTF-8", {"text/plain", "a\xff"}, {}, "The message body could not be decoded"},
      {"JSON array", {json, "[1]"}, {}, "The JSON payload must be an object"},
      {"JSON null body", {json, R"({"body":null})"}, {}, "The body field must be a string"},
      {"JSON numeric title",
       {json, R"({"body":"x","title":3})"},
       {},
       "The title field must be a string"},
      {"JSON format number",
       {json, R"({"body":"x","format":3})"},
       {},
       "The format field must be a string or null"},
      {"JSON urls number",
       {json, R"({"body":"x","urls":3})"},
       {},
       "The urls field must be a string or list of strings"},
      {"urls unchecked when keyed",
       {json, R"({"body":"x","urls":3})"},
       {{"body", "x"}, {"urls", 3}},
       "",
       false},
      {"JSON type passes unchecked",
       {json, R"({"body":"x","type":"urgent"})"},
       {{"body", "x"}, {"type", "urgent"}}},
      {"form bad type", {form, "body=x&type=urgent"}, {}, "Bad FORM Payload provided"},
      {"form bad format", {form, "body=x&format=HTML"}, {}, "Bad FORM Payload provided"},
      {"form empty type removed", {form, "body=x&type=&format="}, {{"body", "x"}, {"format", ""}}},
      {"no content type is a form", {"", "body=a+b&:x=1"}, {{"body", "a b"}, {":x", "1"}}},
      {"form rules", {form, "message=m", {{":message", "body"}}}, {{"body", "m"}}},
      {"header title fills an empty title",
       {json, R"({"body":"x","title":""})", {}, {{"x-bellcry-title", "H"}}},
       {{"body", "x"}, {"title", "H"}}},
      {"payload title wins",
       {json, R"({"body":"x","title":"P"})", {}, {{"x-bellcry-title", "H"}}},
       {{"body", "x"}, {"title", "P"}}},
      {"tag header ignored with tags",
       {json, R"({"body":"x","tags":["a"]})", {}, {{"x-bellcry-tag", "t"}}},
       {{"body", "x"}, {"tags", {"a"}}}},
      {"type header on text",
       {"text/plain", "x", {}, {{"x-bellcry-type", "failure"}}},
       {{"body", "x"}, {"format", "text"}, {"type", "failure"}}},
      {"template header invalid",
       {json, R"({"body":"x"})", {}, {{"x-bellcry-template", "room"}}},
       {},
       "The X-Bellcry-Template header is invalid"},
      {"template header bad escape",
       {json, R"({"body":"x"})", {}, {{"x-bellcry-template", "a=%zz"}}},
       {},
       "The X-Bellcry-Template header is invalid"},
      {"template same name",
       {json, R"({"body":"x","template":{"Room":"1","room":"2"}})"},
       {},
       "The template field must be an object of name/value pairs"},
      {"template long name",
       {json, R"({"body":"x","template":{")" + std::string(33, 'n') + R"(":"1"}})"},
       {},
       "The template field must be an object of name/value pairs"},
      {"template number",
       {json, R"({"body":"x","template":5})"},
       {},
       "The template field must be an object of name/value pairs"},
      {"form template twice",
       {form, "body=x&template[room]=1&template[room]=2"},
       {},
       "Bad FORM Payload provided"},
      {"form template unclosed", {form, "body=x&template[room=1"}, {}, "Bad FORM Payload provided"},
  };
  for (const auto& row : rows) {
    const ApiRequest request = make_request(row.in);
    auto got = map_payload(request, row.stateless,
                           row.stateless ? std::nullopt : std::optional<std::string_view>("k1"),
                           row.depth);
    if (row.error.empty()) {
      // The message after the macro is evaluated only on failure, so got.error() is not touched
      // when a value is present. The opposite check below relies on the same rule for got->fields.
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().body;
      EXPECT_EQ(got->fields, row.fields) << row.name << ": " << got->fields.dump();
    } else {
      ASSERT_FALSE(got.has_value()) << row.name << ": " << got->fields.dump();
      EXPECT_EQ(got.error().status, 400) << row.name;
      // A JSON body asks for a JSON error.
      const std::string& body = got.error().body;
      // Parsing without exceptions gives a discarded value for plain text, so a body such as "Bad
      // FORM Payload provided" is compared as it is, while a JSON body is compared by its "error"
      // member.
      const Json error = Json::parse(body, nullptr, false);
      EXPECT_EQ(error.is_object() ? error.value("error", "") : body, row.error) << row.name;
    }
    // Holds for failed rows too: the mapping consumes the body before it can refuse it.
    EXPECT_TRUE(take_body(request).empty()) << row.name << ": the body is taken";
  }
}

// An absent list and an empty one look the same in the result.
std::vector<std::pair<std::string, std::string>> vars_of(const MappedPayload& p) {
  std::vector<std::pair<std::string, std::string>> out;
  if (p.template_vars)
    for (const auto& v : *p.template_vars) out.emplace_back(v.name, v.value);
  return out;
}

TEST(NotifyPayload, TemplatesAttachValuesAndUploads) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // JSON values become text: 5 is "5" and true is "yes", while blank and null values are dropped;
  // f comes before n because the JSON object keeps its keys sorted. List entries split at the
  // first equals sign, so "a=b=c" gives a and "b=c", and the entry 3 is skipped. The header is
  // percent-decoded and used only when the payload has no template or a null one.
  struct Row {
    Input in;
    Vars vars;
  } rows[] = {
      {{"application/json", R"({"body":"x","template":{"n":5,"f":true,"e":" ","z":null}})"},
       {{"f", "yes"}, {"n", "5"}}},
      {{"application/json", R"({"body":"x","template":["room = ops",3,"a=b=c"]})"},
       {{"room", "ops"}, {"a", "b=c"}}},
      {{"application/json", R"({"body":"x"})", {}, {{"x-bellcry-template", "room=ops&team=a%2Bb"}}},
       {{"room", "ops"}, {"team", "a+b"}}},
      {{"application/json",
        R"({"body":"x","template":"room=mine"})",
        {},
        {{"x-bellcry-template", "room=ops"}}},
       {{"room", "mine"}}},
      {{"application/json",
        R"({"body":"x","template":null})",
        {},
        {{"x-bellcry-template", "room=ops"}}},
       {{"room", "ops"}}},
      {{"application/x-www-form-urlencoded", "body=x&template[Room]=a&template[b]=+"},
       {{"Room", "a"}}},
      {{"application/x-www-form-urlencoded", "body=x&template=room%3Dops"}, {{"room", "ops"}}},
  };
  for (const auto& row : rows) {
    auto got = map_payload(make_request(row.in), true, std::nullopt, 5);
    ASSERT_TRUE(got.has_value()) << row.in.body << ": " << got.error().body;
    EXPECT_EQ(vars_of(*got), row.vars) << row.in.body;
    EXPECT_FALSE(got->template_vars && got->template_vars->empty());
  }

  // The attach values win over attachment, so u1 does not appear. The value %20 decodes to a blank
  // and is dropped; the others keep their order.
  auto form = map_payload(make_request({"", "body=x&attachment=u1&attach=u2&attach=%20&attach=u3"}),
                          true, std::nullopt, 5);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->attach_values, (std::vector<std::string>{"u2", "u3"}));
  auto no_attach = map_payload(make_request({"", "body=x"}), true, std::nullopt, 5);
  // No attach field leaves the value unset rather than giving an empty list.
  EXPECT_FALSE(no_attach->attach_values.has_value());

  // A part with a filename becomes an upload whatever its field name is. Its filename is trimmed
  // and its content type lowercased. The title that is not UTF-8 is left out of the fields,
  // whereas a text/plain body with such bytes fails the request.
  const std::string body = multipart({
      "Content-Disposition: form-data; name=\"body\"\r\n\r\nhello",
      "Content-Disposition: form-data; name=\"anything\"; filename=\" r.pdf \"\r\n"
      "Content-Type: Application/PDF\r\n\r\n%PDF",
      "Content-Disposition: form-data; name=\"title\"\r\n\r\nbad\xff",
  });
  auto mp =
      map_payload(make_request({"multipart/form-data; boundary=XB", body}), true, std::nullopt, 5);
  ASSERT_TRUE(mp.has_value()) << mp.error().body;
  EXPECT_EQ(mp->fields, (Json{{"body", "hello"}}));
  ASSERT_EQ(mp->uploads.size(), 1u);
  EXPECT_EQ(mp->uploads[0].filename, "r.pdf");
  EXPECT_EQ(mp->uploads[0].content_type, "application/pdf");
  EXPECT_EQ(mp->uploads[0].data, "%PDF");
}

// The title counts the alerts whose own status is firing, two of the three here, then adds the
// group label and the common severity in parentheses. The body has one entry per alert: status in
// capitals, alert name and summary, with the description on a line of its own. An alert without a
// name is called "alert", and one without a status is UNKNOWN.
TEST(NotifyPayload, AlertManager) {
  const Json firing = Json::parse(R"({
    "status": "firing",
    "groupLabels": {"alertname": "DiskFull"},
    "commonLabels": {"alertname": "DiskFull", "severity": "critical"},
    "alerts": [
      {"status": "firing", "labels": {"alertname": "DiskFull"},
       "annotations": {"summary": "disk / at 95%", "description": "host a"}},
      {"status": "firing", "labels": {"alertname": "DiskFull"}},
      {"status": "resolved"}
    ]})");
  struct Row {
    std::string name;
    Json in;
    // Replaces whole top-level members, so a patched "alerts" drops all three original alerts.
    // With "Firing" the count is 0 because it matches the lowercase word exactly, though the alert
    // line still reads [FIRING].
    Json patch;  // members replaced before the conversion
    // The type follows the most serious severity found: an alert's "page" outranks the common
    // "low" and gives failure, and "INFO" matches in any case. Firing without a severity is a
    // warning, resolved is success. The sender's own title, message and format are kept, but an
    // empty type is replaced.
    std::string title, body, type, format = "text";
  } rows[] = {
      {"firing",
       firing,
       {},
       "[FIRING:2] DiskFull (critical)",
       "[FIRING] DiskFull: disk / at 95%\nhost a\n[FIRING] DiskFull\n[RESOLVED] alert",
       "failure"},
      {"capitalised",
       firing,
       {{"status", "Firing"}, {"alerts", {{{"status", "Firing"}}}}},
       "[FIRING:0] DiskFull (critical)",
       "[FIRING] alert",
       "failure"},
      {"resolved",
       firing,
       {{"status", "resolved"}, {"alerts", Json::array()}},
       "[RESOLVED] DiskFull (critical)",
       "",
       "success"},
      {"pending without severity",
       Json{{"status", "pending"}, {"alerts", {Json::object()}}},
       {},
       "[PENDING]",
       "[UNKNOWN] alert",
       "warning"},
      {"highest severity wins",
       Json{{"status", "firing"},
            {"commonLabels", {{"severity", "low"}}},
            {"alerts", {{{"labels", {{"severity", "page"}}}}}}},
       {},
       "[FIRING:0] (low)",
       "[UNKNOWN] alert",
       "failure"},
      {"info",
       Json{{"status", "firing"}, {"alerts", {{{"labels", {{"severity", "INFO"}}}}}}},
       {},
       "[FIRING:0]",
       "[UNKNOWN] alert",
       "info"},
      {"sender's texts",
       firing,
       {{"title", "T"}, {"message", "M"}, {"type", ""}, {"format", "markdown"}},
       "T",
       "M",
       "failure",
       "markdown"},
      {"number label",
       Json{{"status", "firing"}, {"groupLabels", {{"n", 3}}}, {"alerts", Json::array()}},
       {},
       "[FIRING:0] 3",
       "",
       "warning"},
  };
  for (const auto& row : rows) {
    // Works on a copy because the conversion writes into its argument. A row with an empty patch
    // holds a null value, whose items() loop runs zero times.
    Json object = row.in;
    for (const auto& [k, v] : row.patch.items()) object[k] = v;
    map_alert_payload(object);
    EXPECT_EQ(object["title"], row.title) << row.name;
    EXPECT_EQ(object["body"], row.body) << row.name;
    EXPECT_EQ(object["type"], row.type) << row.name;
    EXPECT_EQ(object["format"], row.format) << row.name;
  }
  // Through the mapping: only a payload without "body" is converted.
  auto mapped = map_payload(make_request({"application/json", firing.dump()}), false, "k", 5);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->fields["title"], "[FIRING:2] DiskFull (critical)");
  // The same alert with a body added keeps its fields as sent, so no title is built.
  Json with_body = firing;
  with_body["body"] = "b";
  mapped = map_payload(make_request({"application/json", with_body.dump()}), false, "k", 5);
  EXPECT_FALSE(mapped->fields.contains("title"));
}

TagGroups groups_of(const std::string& json_fields, QueryPairs query = {}) {
  MappedPayload p;
  p.fields = Json::parse(json_fields);
  ApiRequest r;
  r.query = std::move(query);
  return request_tag_groups(r, p);
}

// In a string, spaces and & join tags into one group, while commas and | start a new one: "a b,
// c|d&e" gives {a, b}, {c} and {d, e}. In a list each item is a group and a nested list holds the
// tags of one group. List items are not split, so "a b" is valid as a string but not as an item.
TEST(NotifyRequest, TagGroups) {
  using L = TagGroupList;
  EXPECT_EQ(std::get<L>(groups_of(R"({"tag":"a b, c|d&e"})")), (L{{"a", "b"}, {"c"}, {"d", "e"}}));
  EXPECT_EQ(std::get<L>(groups_of(R"({"tags":["a",["b","c"]]})")), (L{{"a"}, {"b", "c"}}));
  // An empty list or string in the payload counts as no tags, so the query is read instead; there,
  // an empty tag gives way to tags.
  EXPECT_EQ(std::get<L>(groups_of(R"({"tags":[]})", {{"tag", "x"}})), (L{{"x"}}));
  EXPECT_EQ(std::get<L>(groups_of(R"({"tag":""})", {{"tag", ""}, {"tags", "1:p:2"}})),
            (L{{"1:p:2"}}));
  EXPECT_EQ(std::get<L>(groups_of(R"({"tag":"a\u00a0b"})")), (L{{"a", "b"}}));
  for (const char* invalid :
       {R"({"tag":"a;b"})", R"({"tags":["a b"]})", R"({"tags":[[]]})", R"({"tags":[3]})",
        R"({"tag":true})", R"({"tag":"a,&+"})", R"({"tag":"x:y"})"})
    EXPECT_TRUE(std::holds_alternative<InvalidTags>(groups_of(invalid))) << invalid;
  // Separators alone mean no tags, which is a different answer from invalid tags.
  EXPECT_TRUE(std::holds_alternative<NoTags>(groups_of(R"({"tag":" , |"})")));
  EXPECT_TRUE(std::holds_alternative<NoTags>(groups_of("{}")));
  Json many = Json::array();
  for (int i = 0; i < 257; ++i) many.push_back("t");
  // The same tag 257 times is still refused, so duplicates count towards the limit.
  EXPECT_TRUE(std::holds_alternative<InvalidTags>(groups_of(Json{{"tags", many}}.dump())));

  // A tag may have a number before it, after it, or both. "5:3" passes since a tag may itself be
  // digits; "a:b" has no number on either side. A leading number may have nine digits but not ten.
  for (const char* ok : {"a", "a-b_c", "5:3", "1:a", "a:2", "1:a:2", "123456789:a"})
    EXPECT_TRUE(is_valid_tag_spec(ok)) << ok;
  for (const char* bad : {"", "-a", "a:b", "1:2:3:4", "1234567890:a", "a:", ":a", "a.b"})
    EXPECT_FALSE(is_valid_tag_spec(bad)) << bad;

  // Tags within a group come out sorted and without duplicates, so {b, a, b} becomes {a, b}.
  const auto filter = tag_filter_from_groups(L{{"b", "a", "b"}, {"2:x:3"}});
  ASSERT_TRUE(filter && filter->groups);
  EXPECT_EQ(*filter->groups, (L{{"a", "b"}, {"2:x:3"}}));
  EXPECT_TRUE(filter->always);
  // Without tags there is no filter at all, not a filter with an empty list.
  EXPECT_FALSE(tag_filter_from_groups(NoTags{}).has_value());
}

TEST(NotifyRequest, FieldsRecursionAndMimeTypes) {
  SharedState shared;
  shared.settings.recursion_max = 3;
  shared.settings.default_format = BodyFormat::Markdown;
  // A missing format takes the configured default, Markdown here, but an empty or null one is a
  // choice of no format and leaves it unset. Surrounding spaces are trimmed, while case matters:
  // "HTML" and the type "Info" are both refused.
  struct Row {
    std::string fields;
    std::string error;
    std::optional<BodyFormat> format = std::nullopt;
  } rows[] = {
      {R"({"body":"x"})", "", BodyFormat::Markdown},
      {R"({"body":"x","format":" html "})", "", BodyFormat::Html},
      {R"({"body":"x","format":""})", ""},
      {R"({"body":"x","format":null})", ""},
      {R"({"body":"x","format":"HTML"})", "An invalid body input format was specified"},
      {R"({"body":""})", "Payload lacks minimum requirements"},
      {R"({"body":"x","type":"Info"})", "Payload lacks minimum requirements"},
  };
  for (const auto& row : rows) {
    MappedPayload p;
    p.fields = Json::parse(row.fields);
    ApiRequest r;
    auto got = notification_fields(shared, r, p, {});
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << row.fields;
      EXPECT_EQ(got->body, "x");
      EXPECT_EQ(got->body_format, row.format) << row.fields;
      // The fields are moved out of the payload, so p cannot be read a second time for the same
      // notification.
      EXPECT_FALSE(p.fields.contains("body"));
    } else {
      ASSERT_FALSE(got.has_value()) << row.fields;
      EXPECT_EQ(got.error().body, row.error) << row.fields;
    }
  }
  MappedPayload only_attachment;
  // An attachment stands in for the missing body, which on its own would fail the minimum
  // requirements.
  only_attachment.fields = Json{{"type", "failure"}, {"title", "T"}};
  ApiRequest plain;
  auto attached =
      notification_fields(shared, plain, only_attachment,
                          {attachment_from_parts("a.txt", "text/plain", std::string("x"))});
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(attached->notify_type, NotifyType::Failure);
  EXPECT_EQ(attached->title, "T");

  // With the maximum set to 3, a count of 3 passes and 4 gets 406. A missing or blank header
  // counts as 0. Text that is no whole number gets 400, and so does one too large for the type,
  // instead of wrapping to a small count.
  struct Count {
    std::optional<std::string> header;
    std::uint16_t status;  // 0: passes
    std::uint32_t count = 0;
  } counts[] = {{std::nullopt, 0, 0}, {" ", 0, 0}, {"3", 0, 3},
                {"+2", 0, 2},         {"4", 406},  {"-1", 400},
                {"1.5", 400},         {"x", 400},  {"99999999999999999999", 400}};
  for (const auto& c : counts) {
    ApiRequest r;
    if (c.header) r.headers.emplace_back("x-bellcry-recursion-count", *c.header);
    auto got = recursion_count(shared, r);
    if (c.status == 0) {
      ASSERT_TRUE(got.has_value()) << c.header.value_or("-");
      EXPECT_EQ(*got, c.count);
    } else {
      ASSERT_FALSE(got.has_value()) << c.header.value_or("-");
      EXPECT_EQ(got.error().status, c.status) << *c.header;
    }
  }

  // The last extension decides, in any case, so archive.tar.gz is gzip. A name without a dot is
  // itself looked up as an extension, which makes "md" Markdown; an empty extension falls back to
  // application/octet-stream.
  for (const auto& [name, mime] :
       std::vector<std::pair<std::string, std::string>>{{"report.PDF", "application/pdf"},
                                                        {"md", "text/markdown"},
                                                        {"archive.tar.gz", "application/gzip"},
                                                        {"name.", "application/octet-stream"},
                                                        {"x.LOG", "text/plain"},
                                                        {"", "application/octet-stream"}})
    EXPECT_EQ(attachment_mime_type(name), mime) << name;
}

}  // namespace notify_payload_test
}  // namespace tidewing::app::serve
