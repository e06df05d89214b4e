// The HTTP client against a loopback nginx: keep-alive reuse seen in nginx's own log, the
// redirect matrix, framing of HEAD, 204, 304, chunked and large bodies, the body limit, and
// stale pooled connections.
#include <thread>

#include "http/request.hpp"
#include "http/runtime/client/client.hpp"
#include "http/runtime/platform.hpp"
#include "support/nginx.hpp"

namespace client_test {

namespace tw = tidewing;
namespace rt = tidewing::runtime;
using namespace std::chrono_literals;

namespace {

// Echoes what arrived, so a redirect target shows what the client sent it.
const std::string kEcho =
    "    location = /echo { return 200 "
    "\"$request_method|$http_content_type|$content_length|$http_authorization|$http_cookie|"
    "$http_referer|$args\"; }\n";

struct Client : ::testing::Test {
  rt::Runtime runtime;
  rt::AsyncPlatform platform{runtime};
  tw::Result<tw::HttpResponse> send(const tw::OutgoingRequest& r) {
    return runtime.run_blocking(platform.send_http_request(r));
  }
};

#define NEED_NGINX(n) \
  NEED_PEER("nginx"); \
  ASSERT_TRUE((n).ready) << tidewing::test::read_file((n).dir.file("stderr.log"))

std::vector<std::string> fields(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

TEST_F(Client, KeepAliveReusesOneConnection) {
  tidewing::test::Nginx nginx("    location = /ok { return 200 ok; }\n");
  NEED_NGINX(nginx);
  for (int i = 0; i < 3; ++i) {
    auto r = send(tw::new_request(tw::HttpMethod::Get, nginx.base() + "/ok"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  const auto lines = nginx.log_lines();
  ASSERT_EQ(lines.size(), 3u);
  const auto conn = fields(lines[0], ' ')[0];
  for (int i = 0; i < 3; ++i) {
    auto f = fields(lines[i], ' ');
    EXPECT_EQ(f[0], conn) << lines[i];
    EXPECT_EQ(f[1], std::to_string(i + 1)) << lines[i];
  }
}

TEST_F(Client, RedirectMatrix) {
  std::string loc = kEcho;
  for (int s : {301, 302, 303, 307, 308}) {
    loc += "    location = /r" + std::to_string(s) + " { return " + std::to_string(s) +
           " /echo?from=" + std::to_string(s) + "; }\n";
  }
  tidewing::test::Nginx probe("");  // only for its ports
  const std::string other = "http://127.0.0.1:" + std::to_string(probe.port2);
  tidewing::test::Nginx nginx(
      loc + "    location = /away { return 302 $scheme://127.0.0.1:" +
          "$arg_port/echo; }\n    location = /loop { return 302 /loop; }\n" +
          "    location = /none { return 302; }\n",
      kEcho);
  NEED_NGINX(nginx);
  struct Case {
    int status;
    tw::HttpMethod method;
    std::string expect_method;
    bool keeps_body;
  };
  const std::vector<Case> cases = {
      {301, tw::HttpMethod::Post, "GET", false},  {301, tw::HttpMethod::Put, "PUT", true},
      {302, tw::HttpMethod::Post, "GET", false},  {303, tw::HttpMethod::Put, "GET", false},
      {303, tw::HttpMethod::Head, "HEAD", false}, {307, tw::HttpMethod::Post, "POST", true},
      {308, tw::HttpMethod::Post, "POST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto req = tw::new_request(c.method, nginx.base() + "/r" + std::to_string(c.status) + "?q=1");
    req = tw::set_body(std::move(req), std::string("abc"), "text/x-test");
    req = tw::append_header(std::move(req), "Authorization", "Bearer t");
    req = tw::append_header(std::move(req), "Cookie", "c=1");
    auto r = send(req);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    if (c.method == tw::HttpMethod::Head) {
      EXPECT_EQ(r->body, "");
      continue;
    }
    const auto f = fields(r->body, '|');
    ASSERT_EQ(f.size(), 7u) << r->body;
    EXPECT_EQ(f[0], c.expect_method);
    EXPECT_EQ(f[1], c.keeps_body ? "text/x-test" : "");
    EXPECT_EQ(f[2], c.keeps_body ? "3" : "");
    EXPECT_EQ(f[3], "Bearer t");  // same origin: kept
    EXPECT_EQ(f[4], "c=1");
    EXPECT_EQ(f[5], nginx.base() + "/r" + std::to_string(c.status) + "?q=1");  // full old URL
    EXPECT_EQ(f[6], "from=" + std::to_string(c.status));
  }

  // Another origin (another port): credentials dropped, Referer only the old origin.
  auto req = tw::new_request(tw::HttpMethod::Get,
                             nginx.base() + "/away?port=" + std::to_string(nginx.port2));
  req = tw::append_header(std::move(req), "Authorization", "Bearer t");
  req = tw::append_header(std::move(req), "Cookie", "c=1");
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().display();
  auto f = fields(r->body, '|');
  ASSERT_EQ(f.size(), 7u) << r->body;
  EXPECT_EQ(f[3], "");
  EXPECT_EQ(f[4], "");
  EXPECT_EQ(f[5], nginx.base() + "/");

  // Not followed: switched off, no Location, or the eleventh redirect in a row.
  auto off = tw::new_request(tw::HttpMethod::Get, nginx.base() + "/r302");
  off.follow_redirects = false;
  r = send(off);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  r = send(tw::new_request(tw::HttpMethod::Get, nginx.base() + "/none"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  const auto before = nginx.log_lines().size();
  r = send(tw::new_request(tw::HttpMethod::Get, nginx.base() + "/loop"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 302);
  EXPECT_NE(r->body.find("302"), std::string::npos);
  EXPECT_EQ(nginx.log_lines().size() - before, 11u);  // the first and ten followed
}

TEST_F(Client, FramingOfHead204304ChunkedAndLargeBodies) {
  tidewing::test::Nginx nginx(
      "    location = /nc { return 204; }\n"
      "    location = /nm { return 304; }\n"
      "    location = /chunked.txt { sub_filter 'a' 'b'; sub_filter_once off; "
      "sub_filter_types *; }\n");
  NEED_NGINX(nginx);
  std::string big;
  for (int i = 0; big.size() < 5 * 1024 * 1024; ++i) big += std::to_string(i) + "\n";
  tidewing::test::write_file(nginx.dir.file("big.bin"), big);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "aaaa line " + std::to_string(i) + "\n";
  tidewing::test::write_file(nginx.dir.file("chunked.txt"), text);

  auto head = send(tw::new_request(tw::HttpMethod::Head, nginx.base() + "/big.bin"));
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  for (const auto& [path, status] :
       std::vector<std::pair<std::string, int>>{{"/nc", 204}, {"/nm", 304}}) {
    auto r = send(tw::new_request(tw::HttpMethod::Get, nginx.base() + path));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "");
  }
  auto chunked = send(tw::new_request(tw::HttpMethod::Get, nginx.base() + "/chunked.txt"));
  ASSERT_TRUE(chunked) << chunked.error().display();
  bool was_chunked = false;
  for (const auto& [n, v] : chunked->headers)
    was_chunked |= n == "transfer-encoding" && v == "chunked";
  EXPECT_TRUE(was_chunked);
  std::string expect = text;
  std::replace(expect.begin(), expect.end(), 'a', 'b');
  EXPECT_EQ(chunked->body, expect);

  auto large = send(tw::new_request(tw::HttpMethod::Get, nginx.base() + "/big.bin"));
  ASSERT_TRUE(large) << large.error().display();
  EXPECT_EQ(large->body, big);

  for (const auto& path : {"/big.bin", "/chunked.txt"}) {
    auto limited = tw::new_request(tw::HttpMethod::Get, nginx.base() + path);
    limited.body_limit = 1000;
    auto r = send(limited);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "transport error: the response body is larger than request limit: 1000");
    EXPECT_TRUE(r.error().is<tw::error::TransportTransient>());
  }
  // Every exchange above that ended cleanly left its connection for the next.
  const auto lines = nginx.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(fields(lines[5], ' ')[0], fields(lines[0], ' ')[0]);
}

TEST_F(Client, StaleIdleConnectionIsReplacedQuietly) {
  tidewing::test::Nginx nginx("    location = /ok { return 200 ok; }\n", "",
                              "  keepalive_timeout 1s;\n");
  NEED_NGINX(nginx);
  ASSERT_TRUE(send(tw::new_request(tw::HttpMethod::Get, nginx.base() + "/ok")));
  std::this_thread::sleep_for(1500ms);  // nginx closes the idle connection
  auto r = send(tw::new_request(tw::HttpMethod::Get, nginx.base() + "/ok"));
  ASSERT_TRUE(r) << r.error().display();
  const auto lines = nginx.log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(fields(lines[0], ' ')[0], fields(lines[1], ' ')[0]);
}

TEST_F(Client, RequestSideFailures) {
  const auto closed = tidewing::test::free_port();
  struct Case {
    tw::OutgoingRequest req;
    std::string error;
  };
  auto bad_header = tw::new_request(tw::HttpMethod::Get, "http://127.0.0.1:1/");
  bad_header = tw::append_header(std::move(bad_header), "a b", "x");
  const std::vector<Case> cases = {
      {bad_header, "transport error: bad request: invalid header name \"a b\""},
      {tw::new_request(tw::HttpMethod::Get, "ftp://h/"),
       "transport error: bad request: unsupported scheme ftp"},
      {tw::new_request(tw::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(closed) + "/"),
       "transport error: 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
  };
  for (const auto& c : cases) {
    auto r = send(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_TRUE(r.error().is<tw::error::TransportTransient>());
  }
}

TEST_F(Client, SilentServerTimesOutTheResponse) {
  NEED_PEER("socat");
  const auto port = tidewing::test::free_port();
  tidewing::test::Process silent(
      {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
       "EXEC:sleep 30"});
  ASSERT_TRUE(silent.wait_port(port));
  auto req = tw::new_request(tw::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(port) + "/");
  req.read_timeout = 300ms;
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "transport error: timed out (receive response)");
  EXPECT_TRUE(r.error().is<tw::error::TransportUnknown>());
}

}  // namespace

namespace {

// A server that answers the first request of each connection and closes on the second without
// a word: the stale-connection case that only a retry can save.
TEST_F(Client, StaleReusedConnectionRetriesOnceExceptForPost) {
  NEED_PEER("socat");
  NEED_PEER("bash");
  tidewing::test::TempDir dir;
  const auto script = dir.file("once.sh");
  tidewing::test::write_file(script,
                             "while IFS= read -r l; do [[ $l == $'\\r' ]] && break; done\n"
                             "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok'\n"
                             "while IFS= read -r l; do [[ $l == $'\\r' ]] && break; done\n");
  const auto port = tidewing::test::free_port();
  tidewing::test::Process server(
      {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr",
       "EXEC:bash " + script});
  ASSERT_TRUE(server.wait_port(port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (auto method : {tw::HttpMethod::Get, tw::HttpMethod::Delete}) {
    ASSERT_TRUE(send(tw::new_request(tw::HttpMethod::Get, url)));  // leaves one idle
    auto r = send(tw::new_request(method, url));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "ok");
  }
  ASSERT_TRUE(send(tw::new_request(tw::HttpMethod::Get, url)));
  auto post = tw::set_body(tw::new_request(tw::HttpMethod::Post, url), std::string("data"));
  auto r = send(post);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "transport error: connection closed before a response");
  EXPECT_TRUE(r.error().is<tw::error::TransportUnknown>());
}

}  // namespace

}  // namespace client_test
