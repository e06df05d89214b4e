#include "http/proxy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/digest.hpp"

namespace tidewing {
namespace proxy_test {

struct MapEnv : Env {
  std::map<std::string, std::string, std::less<>> vars;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> v) : vars(std::move(v)) {}
  std::string debug() const override { return "MapEnv"; }
  SystemTime now() const override { return {}; }
  void fill_random(std::span<std::uint8_t> out) const override {
    std::fill(out.begin(), out.end(), 0);
  }
  std::optional<std::string> env_var(std::string_view name) const override {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

RequestUrl url(std::string_view text) { return parse_request_url(text).value(); }

std::string chosen(const ProxySettings& s, std::string_view target) {
  auto p = select_proxy(s, url(target));
  return p ? fmt::format("{}{}:{}", p->https ? "https://" : "", p->host, p->port) : "direct";
}

TEST(Proxies, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string http_choice, https_choice;
  };
  const std::vector<Case> cases = {
      {{}, "direct", "direct"},
      {{{"HTTP_PROXY", "p:3128"}}, "p:3128", "direct"},
      {{{"http_proxy", "http://lower:1"}}, "lower:1", "direct"},
      {{{"HTTP_PROXY", "  "}, {"http_proxy", "lower:1"}}, "lower:1", "direct"},
      {{{"ALL_PROXY", "all:9"}}, "all:9", "all:9"},
      {{{"ALL_PROXY", "all:9"}, {"HTTPS_PROXY", "http://[bad"}}, "all:9", "all:9"},
      {{{"ALL_PROXY", "all:9"}, {"HTTPS_PROXY", "https://secure"}}, "all:9", "https://secure:443"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "direct", "direct"},
      {{{"HTTPS_PROXY", "p:1"}, {"REQUEST_METHOD", ""}}, "direct", "direct"},
      {{{"HTTP_PROXY", "\xFF:1"}, {"http_proxy", "valid:2"}}, "valid:2", "direct"},
  };
  for (const auto& c : cases) {
    const auto s = proxy_from_env(MapEnv(c.vars));
    EXPECT_EQ(chosen(s, "http://h/"), c.http_choice);
    EXPECT_EQ(chosen(s, "https://h/"), c.https_choice);
  }
}

TEST(Proxies, AuthorizationFromUserInformation) {
  auto p = parse_proxy_url(" http://us%40er:p%3Ass@proxy:8080/ignored?x ");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->host, "proxy");
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(p->authorization, "Basic " + base64_encode("us@er:p:ss"));
  EXPECT_EQ(parse_proxy_url("user@proxy").value().authorization, "Basic " + base64_encode("user:"));
  EXPECT_EQ(parse_proxy_url("proxy").value().authorization, std::nullopt);
  EXPECT_EQ(parse_proxy_url("https://proxy").value().port, 443);
}

TEST(Proxies, NoProxyEntries) {
  struct Case {
    std::string no_proxy;
    std::string target;
    bool bypassed;
  };
  const std::vector<Case> cases = {
      {".h", "http://h/", true},
      {".h", "http://a.h/", true},
      {".h", "http://ah/", false},
      {"*.h", "http://h/", true},
      {"*.h", "http://a.h/", true},
      {"*.h", "http://ah/", false},
      {"*.*.h", "http://b.a.h/", true},
      {"*", "http://anything.example/", true},
      {"H", "http://h/", true},
      {" other , h ", "http://h:8080/", true},
      {"a.h", "http://h/", false},
      {"10.0.0.0/8", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"10.0.0.0/8", "http://[::1]/", false},
      {"10.1.2.3", "http://10.1.2.3/", true},
      {"10.1.2.3", "http://10.1.2.4/", false},
      {"10.1.2.3/40", "http://10.1.2.4/", false},
      {"10.9.9.9/+0", "http://192.168.1.1/", true},
      {"0.0.0.0/0", "http://[::1]/", false},
      {"[::1]", "http://[::1]/", true},
      {"::1/128", "http://[::1]/", true},
      {"fe80::/10", "http://[fe80::1]/", true},
      {"fe80::/10", "http://[fec0::1]/", false},
      {"10.0.0.0/x", "http://10.0.0.0/", false},
      {"10.0.0.0/x", "http://10.0.0.0/x", false},
      // An IP entry that does not match is not tried as a name.
      {"127.0.0.1", "http://127.0.0.2/", false},
  };
  for (const auto& c : cases) {
    const auto s = proxy_from_env(MapEnv({{"ALL_PROXY", "p:1"}, {"NO_PROXY", c.no_proxy}}));
    EXPECT_EQ(chosen(s, c.target), c.bypassed ? "direct" : "p:1") << c.no_proxy << " " << c.target;
  }
  // A non-IP entry spelled like a network only matches a host named exactly that.
  ProxySettings named{{"10.0.0.0/x"}, ProxyServer{"p", 1, false, {}}, std::nullopt};
  RequestUrl odd = url("http://h/");
  odd.host = "10.0.0.0/x";
  EXPECT_EQ(select_proxy(named, odd), std::nullopt);
  const auto s = proxy_from_env(MapEnv({{"ALL_PROXY", "p:1"}, {"no_proxy", ",, ,"}}));
  EXPECT_TRUE(s.bypass.empty());
}

}  // namespace proxy_test
}  // namespace tidewing
