#include "http/multipart.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/digest.hpp"
#include "python_check.hpp"

namespace tidewing {
namespace multipart_test {

TEST(Multipart, WrittenLayout) {
  MultipartForm form{"B", {}};
  form = add_form_part(std::move(form), "a", std::nullopt, std::nullopt, std::string("1"));
  EXPECT_EQ(write_multipart(form),
            "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n");

  form = add_form_part(std::move(form), "q\"uote", "f\"ile\r\n.txt", "", std::string("x"));
  form =
      add_form_part(std::move(form), "doc", "d.json", "application/json", make_shared_bytes("{}"));
  const std::string written = write_multipart(form);
  EXPECT_NE(written.find("name=\"q%22uote\"; filename=\"f%22ile%0D%0A.txt\"\r\n\r\nx\r\n"),
            std::string::npos);
  EXPECT_NE(
      written.find(
          "name=\"doc\"; filename=\"d.json\"\r\nContent-Type: application/json\r\n\r\n{}\r\n"),
      std::string::npos);

  // The shared and owned forms write the same bytes.
  OwnedMultipartForm owned{"B", {}};
  owned = add_form_field(std::move(owned), "a", "1");
  owned = owned_form_add_file(std::move(owned), "q\"uote", "f\"ile\r\n.txt", "", "x");
  owned = owned_form_add_text(std::move(owned), "doc", "{}", "application/json");
  owned.parts.back().filename = "d.json";
  EXPECT_EQ(write_multipart(owned), written);
}

TEST(Multipart, BodyReplacesTheContentType) {
  auto r = append_header(new_request(HttpMethod::Post, "http://h/"), "CONTENT-TYPE", "text/plain");
  r = multipart_body(std::move(r), add_form_part(MultipartForm{"0123abcd", {}}, "a", std::nullopt,
                                                 std::nullopt, std::string("1")));
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "multipart/form-data; boundary=0123abcd"}}));
  auto w = multipart_write(
      add_form_field(OwnedMultipartForm{"zz", {}}, "k", "v"),
      append_header(new_request(HttpMethod::Post, "http://h/"), "content-type", "x/y"));
  EXPECT_EQ(w.headers, (HeaderList{{"Content-Type", "multipart/form-data; boundary=zz"}}));
  EXPECT_EQ(w.body_view(),
            "--zz\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--zz--\r\n");
}

TEST(Multipart, Parse) {
  const std::string body =
      "preamble\r\n--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
      "--xyz\r\ncontent-disposition: form-data; NAME=\"no\"; filename=\"f.txt\"; name=b\r\n"
      "CONTENT-TYPE:  Text/Plain \r\n\r\ntwo\r\nlines\r\n"
      "--xyz\r\nX-Other: 1\r\n"
      "--xyz--\r\nepilogue";
  auto parts = parse_multipart("multipart/form-data; boundary=\"xyz\"", body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].data, "one");
  EXPECT_EQ(parts[1].name, "b");
  EXPECT_EQ(parts[1].filename, "f.txt");
  EXPECT_EQ(parts[1].content_type, "Text/Plain");
  EXPECT_EQ(parts[1].data, "two\r\nlines");
  EXPECT_EQ(parts[2].name, std::nullopt);
  EXPECT_EQ(parts[2].data, "");  // no empty line after the headers

  const std::string unclosed = body.substr(0, body.find("--xyz\r\nX-Other"));
  EXPECT_EQ(parse_multipart("multipart/form-data; boundary=xyz", unclosed).size(), 1u);
  EXPECT_TRUE(parse_multipart("multipart/form-data", body).empty());
  EXPECT_TRUE(parse_multipart("multipart/form-data; Boundary=xyz", body).empty());
  EXPECT_TRUE(parse_multipart("multipart/form-data; boundary=abc", body).empty());
}

MultipartForm sample_form() {
  MultipartForm form{"6f1d2c3b4a5e6f708192a3b4c5d6e7f8", {}};
  form = add_form_part(std::move(form), "title", std::nullopt, std::nullopt,
                       std::string("Hi \xC3\xA9"));
  form = add_form_part(std::move(form), "payload", std::nullopt, "application/json",
                       std::string(R"({"a":1})"));
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  binary += "\r\n--not-the-boundary\r\n";
  form = add_form_part(std::move(form), "file", "image.png", "image/png", binary);
  form = add_form_part(std::move(form), "odd\"name", "line\r\nbreak.txt", "text/plain",
                       std::string("t"));
  return form;
}

// Our bodies, read by Python's e-mail parser and by python-multipart.
TEST(Multipart, PythonParsersReadWhatWeWrite) {
  const MultipartForm form = sample_form();
  const std::string body = write_multipart(form);
  const std::string input =
      nlohmann::json{{"boundary", form.boundary}, {"body", base64_encode(body)}}.dump();
  const std::string email_program = R"(
import sys, json, base64
from email.parser import BytesParser
from email import policy
req = json.load(sys.stdin)
raw = ("Content-Type: multipart/form-data; boundary=" + req["boundary"] + "\r\n\r\n").encode() + base64.b64decode(req["body"])
msg = BytesParser(policy=policy.HTTP).parsebytes(raw)
assert not msg.defects, msg.defects
out = []
for part in msg.iter_parts():
    out.append({"name": part.get_param("name", header="content-disposition"),
                "filename": part.get_filename(),
                "type": part.get("content-type"),
                "data": base64.b64encode(part.get_payload(decode=True)).decode()})
print(json.dumps(out))
)";
  auto out = test::run_python(email_program, input, "email");
  ASSERT_TRUE(out.has_value());
  const auto parts = nlohmann::json::parse(*out);
  ASSERT_EQ(parts.size(), form.parts.size());
  for (std::size_t i = 0; i < form.parts.size(); ++i) {
    const auto& want = form.parts[i];
    std::string name = want.name;
    if (auto q = name.find('"'); q != std::string::npos) name.replace(q, 1, "%22");
    EXPECT_EQ(parts[i]["name"], name) << i;
    if (want.filename) {
      std::string f = *want.filename;
      if (auto p = f.find("\r\n"); p != std::string::npos) f.replace(p, 2, "%0D%0A");
      EXPECT_EQ(parts[i]["filename"], f) << i;
    } else {
      EXPECT_TRUE(parts[i]["filename"].is_null()) << i;
    }
    EXPECT_EQ(parts[i]["type"].is_null() ? "" : parts[i]["type"].get<std::string>(),
              want.content_type.value_or(""))
        << i;
    EXPECT_EQ(base64_decode(parts[i]["data"].get<std::string>()), *want.data) << i;
  }

  const std::string multipart_program = R"(
import sys, json, base64, io, multipart
req = json.load(sys.stdin)
body = base64.b64decode(req["body"])
out = []
def on_field(f):
    out.append({"name": f.field_name.decode(), "data": base64.b64encode(f.value or b"").decode()})
def on_file(f):
    f.file_object.seek(0)
    out.append({"name": f.field_name.decode(), "filename": f.file_name.decode(),
                "data": base64.b64encode(f.file_object.read()).decode()})
headers = {"Content-Type": "multipart/form-data; boundary=" + req["boundary"],
           "Content-Length": str(len(body))}
multipart.parse_form(headers, io.BytesIO(body), on_field, on_file)
print(json.dumps(out))
)";
  auto out2 = test::run_python(multipart_program, input, "multipart");
  if (!out2) {
    if (test::under_ci()) FAIL() << "python3-multipart is missing";
    GTEST_SKIP() << "python3-multipart is missing";
  }
  const auto parts2 = nlohmann::json::parse(*out2);
  ASSERT_EQ(parts2.size(), form.parts.size());
  for (std::size_t i = 0; i < form.parts.size(); ++i)
    EXPECT_EQ(base64_decode(parts2[i]["data"].get<std::string>()), *form.parts[i].data) << i;
  EXPECT_EQ(parts2[2]["filename"], "image.png");
}

// curl's own multipart bodies, captured by a loopback sink, read by our parser.
TEST(Multipart, WeReadWhatCurlWrites) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    if (test::under_ci()) FAIL() << "curl is missing";
    GTEST_SKIP() << "curl is missing";
  }
  const std::string dir = test::temp_dir();
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(255 - i);
  test::write_file(dir + "/upload.bin", binary);
  const std::string start = std::string(test::kPython) + " " + test::source_dir() +
                            "/tests/http/multipart_sink.py " + dir + "/port " + dir +
                            "/request > /dev/null 2>&1 &";
  ASSERT_EQ(std::system(start.c_str()), 0);
  for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const std::string port = test::read_file(dir + "/port");
  ASSERT_FALSE(port.empty());
  const std::string curl =
      "curl -s -o /dev/null --max-time 30 -F 'text=hello world' "
      "-F 'json={\"k\":1};type=application/json' "
      "-F 'upload=@" +
      dir +
      "/upload.bin;type=application/octet-stream;filename=data.bin' "
      "http://127.0.0.1:" +
      port + "/";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/request"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const std::string request = test::read_file(dir + "/request");
  std::system(("rm -rf " + dir).c_str());
  const auto split = request.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string content_type;
  const std::string head = request.substr(0, split);
  for (std::size_t pos = 0; pos < head.size();) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(pos, eol - pos);
    if (line.size() > 13 &&
        (line.starts_with("Content-Type:") || line.starts_with("content-type:")))
      content_type = line.substr(14);
    pos = eol + 2;
  }
  ASSERT_NE(content_type.find("multipart/form-data"), std::string::npos) << head;
  const std::string body = request.substr(split + 4);
  const auto parts = parse_multipart(content_type, body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "text");
  EXPECT_EQ(parts[0].data, "hello world");
  EXPECT_EQ(parts[1].name, "json");
  EXPECT_EQ(parts[1].content_type, "application/json");
  EXPECT_EQ(parts[1].data, "{\"k\":1}");
  EXPECT_EQ(parts[2].name, "upload");
  EXPECT_EQ(parts[2].filename, "data.bin");
  EXPECT_EQ(parts[2].content_type, "application/octet-stream");
  EXPECT_EQ(parts[2].data, binary);
}

}  // namespace multipart_test
}  // namespace tidewing
