// The curl form the pages teach for the server: `--data-urlencode` keeps a service URL as it
// is written, so a percent-encoded secret and a query with `&` reach the service intact, where
// a plain `-d` form is decoded once by the server and cut at `&`. The service is nginx, which
// answers 200 only for the right Basic password and the whole query.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/nginx.hpp"
#include "support/peers.hpp"

namespace {

namespace t = tidewing::test;

// The password holds every character a URL must encode: % # / ? @.
constexpr const char* kPassword = "p%a#s/?@";
constexpr const char* kEncoded = "p%25a%23s%2F%3F%40";

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(DocumentedCurlForm, KeepsEncodedSecretsAndAmpersands) {
  NEED_PEER("nginx");
  NEED_PEER("curl");
  // The hook asks for a login and for b=2 in its query; /ok answers for it.
  t::Nginx service(
      "location /hook {\n  if ($arg_b != \"2\") { return 418; }\n  auth_basic hook;\n"
      "  auth_basic_user_file users;\n  proxy_pass http://127.0.0.1:$server_port/ok;\n}\n"
      "location /ok { return 200 'ok'; }\n");
  ASSERT_TRUE(service.ready);
  // nginx reads the user file at each request, relative to its configuration.
  t::write_file(service.dir.file("users"),
                std::string("user:{PLAIN}") + kPassword + "\nplain:{PLAIN}plain\n");

  t::TempDir dir;
  t::PortedProcess server({"/usr/bin/env", "-C", dir.path, t::tidewing_bin(), "serve", "--bind",
                           "127.0.0.1:0", "--log-format", "json"},
                          dir.file("serve.log"));
  ASSERT_NE(server.port(), 0) << t::read_file(dir.file("serve.log"));
  const std::string notify = "http://127.0.0.1:" + std::to_string(server.port()) + "/notify";
  const std::string hook = "@127.0.0.1:" + std::to_string(service.port) + "/hook?-a=1&-b=2";

  struct Case {
    const char* form;   // curl's option for each field
    std::string login;  // user:password as the URL writes it
    const char* status;
  };
  const Case cases[] = {
      {"--data-urlencode", std::string("user:") + kEncoded, "200"},
      // Decoded once by the form, the password no longer makes a URL.
      {"-d", std::string("user:") + kEncoded, "400"},
      // Cut at `&` by the form, the query loses b=2 without a word.
      {"-d", "plain:plain", "424"},
  };
  for (const Case& c : cases) {
    const std::string got = command_output(
        std::string("curl -sS -o /dev/null -w '%{http_code}' --max-time 20 ") + c.form +
        " 'urls=json://" + c.login + hook + "' " + c.form + " 'body=hi' '" + notify + "'");
    EXPECT_EQ(got, c.status) << c.form << " " << c.login;
  }
  // What went through arrived with both query parameters and the right login.
  int through = 0;
  for (const auto& line : service.log_lines()) {
    if (line.find("/hook?a=1&b=2") != std::string::npos && line.ends_with(" 200")) ++through;
  }
  EXPECT_EQ(through, 1) << t::read_file(service.dir.file("access.log"));
}

}  // namespace
