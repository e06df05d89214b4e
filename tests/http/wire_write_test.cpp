/*
 * Checks the exact bytes the HTTP/1.1 client code puts on the wire for a request. Hand-written
 * tables pin down header validation, the generated headers, the proxy and CONNECT forms and the
 * kinds of the errors, comparing whole strings so that header order and spelling count too. The
 * last test takes the opposite route: it writes a set of requests, passes them through a Python
 * h11 server parser and compares what the parser understood with what went in. The tests share no
 * state beyond the url_of helper; each builds its own tables.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "http/wire.hpp"
#include "python_check.hpp"

namespace tidewing {
namespace wire_write_test {

// User and password keep their defaults here, so a test that wants credentials in the URL sets
// those fields on the returned value.
RequestUrl url_of(std::string host, std::uint16_t port, std::string path, bool https = false) {
  RequestUrl u;
  u.https = https;
  u.host = std::move(host);
  u.port = port;
  u.path_and_query = std::move(path);
  return u;
}

TEST(RequestHead, HeaderValidation) {
  struct Case {
    HeaderList headers;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {{{"X-Ok", "any value \x01 with\ttab"}, {"!#$%&'*+-.^_`|~09az", ""}}, ""},
      {{{"Bad Name", "v"}}, "invalid header name \"Bad Name\""},
      {{{"", "v"}}, "invalid header name \"\""},
      {{{"a\"b\\c", "v"}}, "invalid header name \"a\\\"b\\\\c\""},
      {{{"x\r\ny\t", "v"}}, "invalid header name \"x\\r\\ny\\t\""},
      {{{"esc\x1b", "v"}}, "invalid header name \"esc\\u{1b}\""},
      {{{"caf\xC3\xA9", "v"}}, "invalid header name \"caf\xC3\xA9\""},
      {{{"X-A", std::string("nul\0", 4)}}, "invalid value for header X-A"},
      {{{"X-A", "ok"}, {"X-B", "line\nfeed"}}, "invalid value for header X-B"},
      {{{"X-A", "carriage\rreturn"}}, "invalid value for header X-A"},
      // The name is reported even when another header's value comes first.
      {{{"X-A", "bad\r"}, {"bad name", "v"}}, "invalid header name \"bad name\""},
  };
  for (const auto& c : cases) {
    auto r = validate_request_headers(c.headers);
    if (c.error.empty()) {
      // The message operand runs only when the check fails, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RequestHead, ClientWritesAreValidatedAndCoalesced) {
  const auto url = url_of("h", 80, "/");
  // The value carries a CRLF that would start a second header line if it were written out.
  // Validation runs before any bytes are produced, so the caller gets an error in place of the
  // writes.
  auto bad =
      request_writes("UA", HttpMethod::Post, url, {{"X-A", "v\r\nInjected: 1"}}, "b", nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "transport error: bad request: invalid value for header X-A");
  EXPECT_TRUE(bad.error().is<error::TransportTransient>());
  auto bad_name = request_writes("UA", HttpMethod::Get, url, {{"X A", "v"}}, "", nullptr);
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().display(),
            "transport error: bad request: invalid header name \"X A\"");

  // The body sizes sit on both sides of the limit. At kInlineBodyMax (16384) head and body share
  // one string; one byte more, 16385, and the head ends at its blank line with the body as a
  // second string.
  const std::string small(kInlineBodyMax, 's');
  auto one = request_writes("UA", HttpMethod::Post, url, {}, small, nullptr);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE(one->front().ends_with("\r\n\r\n" + small));
  const std::string large(kInlineBodyMax + 1, 'l');
  auto two = request_writes("UA", HttpMethod::Post, url, {}, large, nullptr);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE(two->front().ends_with("Content-Length: 16385\r\n\r\n"));
  EXPECT_EQ(two->back(), large);
}

TEST(RequestHead, GeneratedHeaders) {
  struct Case {
    std::string name;
    HttpMethod method;
    RequestUrl url;
    HeaderList headers;
    std::string body;
    std::string expected;
  };
  RequestUrl with_user = url_of("h", 8080, "/p?q=1");
  with_user.user = "a b";
  // The port is left out of Host when it is the scheme's default, so http on 80 and https on 443
  // give "Host: h", while 8443 stays, and an IPv6 host gets brackets. Caller headers keep their
  // spelling and order and suppress the generated header of the same name, compared without case.
  // Content-Length and Transfer-Encoding from the caller are dropped, since the length must come
  // from the real body: "body" gives 4, not 99. A user without a password is still encoded with
  // the colon, as "a b:".
  const std::vector<Case> cases = {
      {"plain GET",
       HttpMethod::Get,
       url_of("h", 80, "/"),
       {},
       "",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nAccept: */*\r\n\r\n"},
      {"empty POST has length 0",
       HttpMethod::Post,
       url_of("::1", 8443, "/x", true),
       {},
       "",
       "POST /x HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: UA/1\r\nAccept: */*\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"empty DELETE has none",
       HttpMethod::Delete,
       url_of("h", 443, "/", true),
       {},
       "",
       "DELETE / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nAccept: */*\r\n\r\n"},
      {"own host, agent, accept; framing headers dropped",
       HttpMethod::Put,
       url_of("h", 80, "/"),
       {{"HOST", "other"},
        {"content-length", "99"},
        {"Transfer-Encoding", "chunked"},
        {"user-agent", "Mine"},
        {"ACCEPT", "text/html"}},
       "body",
       "PUT / HTTP/1.1\r\nHOST: other\r\nuser-agent: Mine\r\nACCEPT: text/html\r\n"
       "Content-Length: 4\r\n\r\n"},
      {"user information",
       HttpMethod::Get,
       with_user,
       {},
       "",
       "GET /p?q=1 HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: UA/1\r\nAccept: */*\r\n"
       "Authorization: Basic " +
           base64_encode("a b:") + "\r\n\r\n"},
      {"own authorization wins",
       HttpMethod::Get,
       with_user,
       {{"authorization", "Bearer t"}},
       "",
       "GET /p?q=1 HTTP/1.1\r\nHost: h:8080\r\nauthorization: Bearer t\r\nUser-Agent: UA/1\r\n"
       "Accept: */*\r\n\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_request_head("UA/1", c.method, c.url, c.headers, c.body, nullptr), c.expected)
        << c.name;
}

TEST(RequestHead, ProxyFormsAndConnect) {
  const ProxyServer proxy{"proxy", 3128, false, "Basic dTpw"};
  // Through a proxy the request target becomes the absolute URL, while Host stays that of the
  // target server and not of the proxy.
  const auto head =
      write_request_head("UA", HttpMethod::Get, url_of("h", 8080, "/a?b"), {}, "", &proxy);
  EXPECT_EQ(head,
            "GET http://h:8080/a?b HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: UA\r\nAccept: */*\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
  // A Proxy-Authorization header from the caller replaces the proxy's own credentials; the two are
  // not sent together.
  const auto own = write_request_head("UA", HttpMethod::Get, url_of("h", 80, "/"),
                                      {{"Proxy-Authorization", "mine"}}, "", &proxy);
  EXPECT_EQ(own.find("Basic dTpw"), std::string::npos);
  // CONNECT names the port even when it is the https default, unlike the Host header of an
  // ordinary request. The second call shows that a proxy without credentials adds no
  // Proxy-Authorization line.
  EXPECT_EQ(connect_head(url_of("::1", 443, "/", true), proxy),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(connect_head(url_of("h", 8443, "/", true), ProxyServer{"p", 80, false, {}}),
            "CONNECT h:8443 HTTP/1.1\r\nHost: h:8443\r\n\r\n");
}

TEST(RequestHead, ErrorConstructors) {
  // A timeout puts the context in parentheses and drops the system's own text, whereas other kinds
  // read as context, colon, text.
  EXPECT_EQ(io_error_context(IoError{IoErrorKind::TimedOut, "whatever"}, "send request").display(),
            "transport error: timed out (send request)");
  const auto e = io_error_context(IoError{IoErrorKind::BrokenPipe, "Broken pipe"}, "receive body");
  EXPECT_EQ(e.display(), "transport error: receive body: Broken pipe");
  EXPECT_TRUE(e.is<error::TransportUnknown>());
  EXPECT_TRUE(body_limit_error(1, 0).is<error::TransportTransient>());
}

// Every head we write must be accepted by a strict HTTP/1.1 server parser, with the body
// framed exactly by the Content-Length we computed.
TEST(RequestHead, StrictParserAcceptsWhatWeWrite) {
  struct Case {
    HttpMethod method;
    RequestUrl url;
    HeaderList headers;
    std::string body;
    const ProxyServer* proxy;
  };
  const ProxyServer proxy{"proxy", 3128, false, "Basic dTpw"};
  RequestUrl user_url = url_of("example.test", 8080, "/a%20b?x=%3C1%3E");
  user_url.user = "user";
  user_url.password = "p@ss";
  // Several cases carry headers that would break the framing if they were copied: a content-length
  // of 1 on a 12-byte body, and a chunked Transfer-Encoding on a DELETE without a body.
  const std::vector<Case> cases = {
      {HttpMethod::Get, url_of("h", 80, "/"), {}, "", nullptr},
      {HttpMethod::Post,
       url_of("h", 80, "/submit"),
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       nullptr},
      {HttpMethod::Post, url_of("h", 80, "/empty"), {}, "", nullptr},
      {HttpMethod::Put,
       url_of("::1", 9000, "/x"),
       {{"content-length", "1"}},
       "twelve bytes",
       nullptr},
      {HttpMethod::Patch, user_url, {{"X-Dup", "1"}, {"X-Dup", "2"}}, "p", nullptr},
      {HttpMethod::Delete, url_of("h", 80, "/d"), {{"Transfer-Encoding", "chunked"}}, "", nullptr},
      {HttpMethod::Update, url_of("h", 8080, "/u?q"), {}, std::string(70000, 'z'), &proxy},
      {HttpMethod::Options, url_of("h", 443, "/", true), {{"Host", "h"}}, "", nullptr},
  };
  std::string input;
  for (const auto& c : cases) {
    ASSERT_TRUE(validate_request_headers(c.headers).has_value());
    const std::string bytes =
        write_request_head("Tidewing/0.2.5", c.method, c.url, c.headers, c.body, c.proxy) + c.body;
    // Base64 keeps each request on one line of input, since the raw bytes contain line breaks of
    // their own.
    input += base64_encode(bytes) + "\n";
  }
  // Each line gets a fresh server connection, so one request cannot affect the next. The empty
  // receive_data call tells h11 that the peer has closed, so a body shorter than its
  // Content-Length cannot pass as still arriving.
  const std::string program = R"(
import sys, json, base64, h11
for line in sys.stdin:
    data = base64.b64decode(line.strip())
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    conn.receive_data(b"")
    out = {"body": ""}
    while True:
        ev = conn.next_event()
        if isinstance(ev, h11.Request):
            out["method"] = ev.method.decode()
            out["target"] = ev.target.decode()
            out["headers"] = [[n.decode(), v.decode()] for n, v in ev.headers]
        elif isinstance(ev, h11.Data):
            out["body"] += ev.data.decode()
        elif isinstance(ev, h11.EndOfMessage):
            out["end"] = True
            break
        elif ev is h11.NEED_DATA or isinstance(ev, h11.ConnectionClosed):
            out["end"] = False
            break
    print(json.dumps(out))
)";
  auto out = test::run_python(program, input, "h11");
  if (!out) {
    // A missing module fails the test under CI, where a skip could go unnoticed, and only skips it
    // elsewhere.
    if (test::under_ci()) FAIL() << "python3-h11 is missing";
    GTEST_SKIP() << "python3-h11 is missing";
  }
  std::istringstream lines(*out);
  std::string line;
  // Declared outside the loop so that the count can be compared with the table afterwards;
  // otherwise a script that printed too few lines would pass.
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, cases.size());
    const auto& c = cases[i];
    const auto got = nlohmann::json::parse(line);
    EXPECT_EQ(got["method"], std::string(method_text(c.method))) << i;
    const std::string target =
        c.proxy ? "http://" + format_authority(c.url) + c.url.path_and_query : c.url.path_and_query;
    EXPECT_EQ(got["target"], target) << i;
    EXPECT_EQ(got["body"], c.body) << i;
    EXPECT_TRUE(got["end"].get<bool>()) << i;
    // Stays empty when the parser saw no Content-Length, which is the expected result for a GET
    // without a body. h11 reports header names in lower case, so plain comparisons are enough.
    std::string length;
    int hosts = 0;
    for (const auto& h : got["headers"]) {
      if (h[0] == "content-length") length = h[1];
      if (h[0] == "host") ++hosts;
      EXPECT_NE(h[0], "transfer-encoding") << i;
    }
    EXPECT_EQ(hosts, 1) << i;
    // POST, PUT and PATCH state a length even for an empty body, so the empty POST expects "0";
    // other methods do so only with a body, as the UPDATE case does with 70000.
    const bool needs_length = !c.body.empty() || c.method == HttpMethod::Post ||
                              c.method == HttpMethod::Put || c.method == HttpMethod::Patch;
    EXPECT_EQ(length, needs_length ? std::to_string(c.body.size()) : "") << i;
  }
  EXPECT_EQ(i, cases.size());
}

}  // namespace wire_write_test
}  // namespace tidewing
