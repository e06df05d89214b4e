// The two body readers: a JSON object, and an URL-encoded or multipart form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/payload.hpp"

namespace tidewing::app::serve {
namespace payload_test {

// Feeds hand-built requests to the two body readers and checks what each hands back: a JSON value
// or an error reply from one, a form split into an object, kept pairs and uploads from the other.
// Requests are built in memory, so no server runs. A null content type leaves that header out
// altogether, which is a case of its own for the form reader. Reading takes the body out of the
// request, so a request can be read once and each case builds a fresh one.
ApiRequest body_request(std::string body, std::optional<std::string> content_type,
                        bool accept_json = false) {
  ApiRequest r;
  r.method = "POST";
  if (content_type) r.headers.emplace_back("content-type", *content_type);
  r.headers.emplace_back("accept", accept_json ? "application/json" : "text/plain");
  r.body->set(std::move(body));
  return r;
}

// Parsing comes before the check of the kind: an empty, cut-off or doubled document is invalid
// JSON, while a well-formed array, string or null gets the message about objects.
TEST(ServePayload, JsonObjectBody) {
  struct Row {
    std::string body;
    std::optional<std::string> error;
  } rows[] = {
      {R"({"urls": "json://localhost", "n": 1})", std::nullopt},
      {"{}", std::nullopt},
      {"", "Invalid JSON Payload provided"},
      {"{\"a\": ", "Invalid JSON Payload provided"},
      {"{} {}", "Invalid JSON Payload provided"},
      {"[1, 2]", "The JSON payload must be an object"},
      {"\"text\"", "The JSON payload must be an object"},
      {"null", "The JSON payload must be an object"},
  };
  for (const auto& row : rows) {
    for (bool accept_json : {false, true}) {
      // Built anew for each accept value, because the reader empties the request it is given.
      const ApiRequest request = body_request(row.body, "application/json", accept_json);
      auto value = json_object_body(request);
      if (!row.error) {
        ASSERT_TRUE(value) << row.body;
        EXPECT_EQ(*value, nlohmann::json::parse(row.body));
        continue;
      }
      ASSERT_FALSE(value) << row.body;
      EXPECT_EQ(value.error().status, 400);
      // The accept header changes the wrapping of the error alone: the same text comes as the
      // single member "error" of an object or as the bare body, with status 400 both times.
      if (accept_json) {
        EXPECT_EQ(nlohmann::json::parse(value.error().body),
                  nlohmann::json({{"error", *row.error}}));
      } else {
        EXPECT_EQ(value.error().body, *row.error);
      }
    }
  }
}

TEST(ServePayload, JsonObjectBodyTakesTheBody) {
  // The request is const, yet its body can still be emptied, since it is held through a pointer.
  const ApiRequest request = body_request("{\"a\": 1}", "application/json");
  ASSERT_TRUE(json_object_body(request));
  EXPECT_FALSE(request.body->get());
}

TEST(ServePayload, UrlEncodedForm) {
  // No content type at all is read as an URL-encoded form too.
  for (std::optional<std::string> type :
       {std::optional<std::string>("application/x-www-form-urlencoded"),
        std::optional<std::string>()}) {
    const ApiRequest request = body_request(
        "attachment=u1&attach=u2&title=a+b%21&attach=u3&title=last&template%5Broom%5D=ops"
        "&template%5B=x&templat=y&flag",
        type);
    const FormPayload form = form_payload(request);
    // The attachment and template pairs keep their order and their duplicates here, so attach
    // appears with u2 and with u3. In the object a later value replaces an earlier one, which
    // leaves u3. The name "templat" lacks the bracket and so stays out of the pairs.
    const QueryPairs kept = {{"attachment", "u1"},
                             {"attach", "u2"},
                             {"attach", "u3"},
                             {"template[room]", "ops"},
                             {"template[", "x"}};
    EXPECT_EQ(form.kept_pairs, kept);
    EXPECT_EQ(form.object, nlohmann::json::parse(R"({"attachment": "u1", "attach": "u3",
        "title": "last", "template[room]": "ops", "template[": "x", "templat": "y",
        "flag": ""})"));
    EXPECT_TRUE(form.uploads.empty());
  }
  EXPECT_EQ(form_payload(body_request("", std::nullopt)).object, nlohmann::json::object());
  // Bytes that are not UTF-8 are replaced, never dropped.
  EXPECT_EQ(form_payload(body_request("body=a\xff", std::nullopt)).object["body"], "a\xEF\xBF\xBD");
}

TEST(ServePayload, MultipartForm) {
  // Six parts: two plain fields, a named file, a field sharing that file's name, a file without a
  // name and a part with neither name nor filename.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "Hello\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"body\"\r\n\r\n"
      "bad \xff bytes\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"attach\"; filename=\"  report.txt \"\r\n"
      "Content-Type: Text/Plain\r\n\r\n"
      "file bytes\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"attach\"\r\n\r\n"
      "http://localhost/a.png\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; filename=\"raw.bin\"\r\n\r\n"
      "\x01\xff\x02\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data\r\n\r\n"
      "nameless\r\n"
      "--XyZ--\r\n";
  const ApiRequest request = body_request(body, "Multipart/Form-Data; boundary=XyZ");
  const FormPayload form = form_payload(request);
  // The "body" field is missing from the object: a multipart text field that is not UTF-8 is left
  // out, unlike in an URL-encoded form. A part without a name is stored under the empty key.
  EXPECT_EQ(form.object, nlohmann::json::parse(
                             R"({"title": "Hello", "attach": "http://localhost/a.png",
                                 "": "nameless"})"));
  const QueryPairs kept = {{"attach", "http://localhost/a.png"}};
  EXPECT_EQ(form.kept_pairs, kept);
  ASSERT_EQ(form.uploads.size(), 2u);
  // The filename loses its outer blanks and the content type is lower-cased; the bytes of a file
  // stay as sent, even when they are not UTF-8.
  EXPECT_EQ(form.uploads[0].filename, "report.txt");
  EXPECT_EQ(form.uploads[0].content_type, "text/plain");
  EXPECT_EQ(form.uploads[0].data, "file bytes");
  EXPECT_EQ(form.uploads[1].filename, "raw.bin");
  EXPECT_FALSE(form.uploads[1].content_type);
  EXPECT_EQ(form.uploads[1].data, "\x01\xff\x02");
  // Both uploads refer to one buffer, so they do not each hold a buffer of their own.
  EXPECT_EQ(form.uploads[0].buffer, form.uploads[1].buffer);
  EXPECT_FALSE(request.body->get());
}

}  // namespace payload_test
}  // namespace tidewing::app::serve
