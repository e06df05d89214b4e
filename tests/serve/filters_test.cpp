// The address rules: rule lists, the wildcard matcher, host spellings as the connection sees
// them and the public-address test, the last two cross-checked with Python's socket and
// ipaddress modules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "http/address.hpp"
#include "http/request_url.hpp"
#include "serve/filters.hpp"
#include "serve/settings.hpp"
#include "shell.hpp"

namespace filters_test {

namespace tw = tidewing;
namespace sv = tidewing::app::serve;

namespace {

// Runs the script with the input on its standard input and returns what it prints. The callers
// send one item a line and read one answer a line, so the answers pair up by position.
std::string run_python(const std::string& script, const std::string& input) {
  // Each test runs in its own process, in parallel with the others: one script file per process.
  const std::string py = ::testing::TempDir() + "/filters_" + std::to_string(::getpid()) + ".py";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before Python opens it.
  std::ofstream(py) << script;
  return tidewing::test::command_output("/usr/bin/python3 " + py, input);
}

bool allowed(const sv::ServerFetchPolicy& p, std::string_view url) {
  return sv::url_text_permitted(p, url);
}

TEST(Filters, RuleTable) {
  struct Row {
    std::string allow, reject, url;
    bool ok;
  } rows[] = {
      // The Parts' own default reject list.
      {"*", "127.0.* localhost*", "http://127.0.0.1/a", false},
      {"*", "127.0.* localhost*", "http://localhost/a", false},
      {"*", "127.0.* localhost*", "http://localhost:8080/a", false},
      {"*", "127.0.* localhost*", "https://example.com/a", true},
      // Numeric spellings of loopback are written the resolver's way first.
      {"*", "127.0.* localhost*", "http://127.1/", false},
      {"*", "127.0.* localhost*", "http://0x7f.1/", false},
      {"*", "127.0.* localhost*", "http://2130706433/", false},
      {"*", "127.0.* localhost*", "http://0177.0.0.1/", false},
      {"*", "127.0.* localhost*", "http://LOCALHOST./", false},
      {"*", "127.0.* localhost*", "http://user@127.0.0.1@example.com/", true},
      {"*", "127.0.* localhost*", "http://example.com@127.0.0.1/", false},
      // URL rules and host-and-path rules.
      {"https://h.test/*", "", "https://h.test/x", true},
      {"https://h.test/*", "", "http://h.test/x", false},
      {"https://h.test/*", "", "https://other.test/x", false},
      {"h.test/docs", "", "http://h.test/docs", true},
      {"h.test/docs", "", "https://h.test/docs/a/b", true},
      {"h.test/docs", "", "http://h.test/docsx", false},
      {"h.test/docs", "", "ftp://h.test/docs", false},
      // Wildcards.
      {"*.n.test", "", "http://a.n.test/", true},
      {"*.n.test", "", "http://n.test/", false},
      {"h?st", "", "http://host/", true},
      {"h?st", "", "http://hoost/", false},
      // Letter case is ignored.
      {"*", "LOCALHOST", "http://localhost/", false},
      {"", "", "http://example.com/", false},
  };
  for (const auto& r : rows) {
    sv::ServerFetchPolicy p(sv::split_url_rules(r.allow), sv::split_url_rules(r.reject));
    EXPECT_EQ(allowed(p, r.url), r.ok) << r.allow << " | " << r.reject << " | " << r.url;
  }
}

TEST(Filters, InternalRuleJudgesEveryAddress) {
  sv::ServerFetchPolicy p(sv::split_url_rules("*"), sv::split_url_rules("internal"));
  const auto url = tw::parse_request_url("http://h.test/").value();
  EXPECT_TRUE(p.url_allowed(url));  // decided on the addresses
  for (std::string_view a : {"10.1.2.3", "fd00::1", "127.0.0.1", "::ffff:192.168.1.1"})
    EXPECT_FALSE(p.address_allowed(url, tw::parse_ip_literal(a).value())) << a;
  for (std::string_view a : {"93.184.216.34", "2606:4700::1111"})
    EXPECT_TRUE(p.address_allowed(url, tw::parse_ip_literal(a).value())) << a;
}

// A lookup is accepted or refused as a whole. Under a reject list of internal, one internal
// address among public ones refuses the name, whatever its position, and a lookup with no address
// is refused even though the allow list is "*".
TEST(Filters, InternalRuleJudgesALookupWhole) {
  const auto url = tw::parse_request_url("http://h.test/").value();
  const auto ips = [](std::initializer_list<std::string_view> texts) {
    std::vector<tw::IpAddress> out;
    for (auto t : texts) out.push_back(tw::parse_ip_literal(t).value());
    return out;
  };
  // In the last row h.test is also allowed by its name, so a public address is enough there, while
  // internal alone refuses the same address.
  struct Row {
    std::string allow, reject;
    std::vector<tw::IpAddress> addresses;
    bool ok;
  } rows[] = {
      {"*", "internal", ips({"93.184.216.34", "2606:4700::1111"}), true},
      {"*", "internal", ips({"93.184.216.34", "127.0.0.1"}), false},
      {"*", "internal", ips({"::1", "93.184.216.34"}), false},
      {"*", "internal", {}, false},
      // An allow list of internal admits a name with any internal address, and no other.
      {"internal", "", ips({"93.184.216.34", "10.0.0.1"}), true},
      {"internal", "", ips({"93.184.216.34"}), false},
      {"internal h.test", "", ips({"93.184.216.34"}), true},
  };
  for (const auto& r : rows) {
    sv::ServerFetchPolicy p(sv::split_url_rules(r.allow), sv::split_url_rules(r.reject));
    EXPECT_EQ(p.addresses_allowed(url, r.addresses), r.ok)
        << r.allow << " | " << r.reject << " | " << r.addresses.size();
  }
}

TEST(Filters, SplitIntoRules) {
  // Spaces, commas, tabs and line breaks all separate rules, and runs of them, or those at the
  // ends, must not yield empty rules.
  const auto rules = sv::split_url_rules(" internal,\tHTTPS://H/p\nh/x  host ");
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].kind, sv::UrlRule::Kind::Internal);
  // Scheme and host are stored in lower case.
  EXPECT_EQ(rules[1], (sv::UrlRule{sv::UrlRule::Kind::Url, {"https"}, "h", "/p"}));
  // A rule with a path but no scheme stands for both http and https.
  EXPECT_EQ(rules[2], (sv::UrlRule{sv::UrlRule::Kind::Url, {"http", "https"}, "h", "/x"}));
  // A bare host has its own kind, with the schemes and the path left empty.
  EXPECT_EQ(rules[3], (sv::UrlRule{sv::UrlRule::Kind::Host, {}, "host", ""}));
}

TEST(Filters, WildcardCountsCodePoints) {
  // The letter between h and st is one code point in two bytes, c3 b6. A matcher that counted
  // bytes would let ? take only the first of them and fail.
  EXPECT_TRUE(sv::wildcard_match("h?st", "h\xc3\xb6st"));
  EXPECT_TRUE(sv::wildcard_match("*", ""));
  // The first star takes xx and the second yy. Without the closing c in the next line, nothing is
  // left for the pattern's last letter.
  EXPECT_TRUE(sv::wildcard_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(sv::wildcard_match("a*b*c", "axxbyy"));
}

// Every spelling Python's inet_aton accepts gives the same address, and none it refuses is
// taken for an address.
TEST(Filters, Ipv4SpellingsAgreeWithInetAton) {
  const std::vector<std::string> spellings = {
      "127.1",      "0x7f.1",       "2130706433",  "0177.0.0.1", "127.0.0.1",    "1.2.3",
      "0x7f000001", "017700000001", "256.1.1.1",   "1.2.3.4.5",  "0x",           "08.1.1.1",
      "1.2.65536",  "1.16777215",   "4294967295",  "4294967296", "1..2",         "a.b.c.d",
      "0",          "0.0.0.0",      "1.2.3.0x100", "0xffffffff", "00000000001.1"};
  std::string input;
  for (const auto& s : spellings) input += s + "\n";
  const std::string out = run_python(
      "import socket,sys\n"
      "for l in sys.stdin.read().split():\n"
      "    try: print(socket.inet_ntoa(socket.inet_aton(l)))\n"
      "    except OSError: print('-')\n",
      input);
  std::istringstream lines(out);
  for (const auto& s : spellings) {
    std::string expected;
    // A missing line means that the script failed or stopped early; going on would compare against
    // empty text.
    ASSERT_TRUE(std::getline(lines, expected)) << "python3 gave no answer for " << s;
    auto ours = tw::parse_ipv4_literal(s);
    // Both sides write "-" for a refusal, so spellings that must not be read as addresses are
    // compared as well.
    EXPECT_EQ(ours ? ours->text() : "-", expected) << s;
  }
}

// ipaddress's is_global counts the 6to4 relay range 192.88.99.0/24, multicast (224.0.0.0/4,
// ff00::/8), the rest of ::/96 and the old site-local fec0::/10 as global; here they are not
// public (listed in kDiffers). It also judges ::ffff:a.b.c.d, 64:ff9b::/96 and 2002::/16 as
// IPv6 ranges, where here the IPv4 address inside decides (checked apart below).
TEST(Filters, PublicAddressesAgreeWithIpaddress) {
  const std::vector<std::string> addresses = {
      "0.1.2.3",      "10.0.0.1",      "100.64.0.1",  "100.128.0.1", "127.0.0.1",
      "169.254.1.1",  "172.16.0.1",    "172.32.0.1",  "192.0.0.1",   "192.0.2.1",
      "192.88.99.1",  "192.168.1.1",   "198.18.0.1",  "198.20.0.1",  "198.51.100.1",
      "203.0.113.1",  "224.0.0.1",     "239.1.1.1",   "240.0.0.1",   "255.255.255.255",
      "8.8.8.8",      "93.184.216.34", "::",          "::1",         "::2",
      "64:ff9b:1::1", "100::1",        "2001:db8::1", "2001::1",     "fc00::1",
      "fd00::1",      "fe80::1",       "fec0::1",     "ff02::1",     "2606:4700::1111",
      "2a00:1450::1"};
  std::string input;
  for (const auto& a : addresses) input += a + "\n";
  const std::string out = run_python(
      "import ipaddress,sys\n"
      "for l in sys.stdin.read().split():\n"
      "    print(1 if ipaddress.ip_address(l).is_global else 0)\n",
      input);
  std::istringstream lines(out);
  for (const auto& a : addresses) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << "python3 gave no answer for " << a;
    static const std::set<std::string> kDiffers = {"192.88.99.1", "224.0.0.1", "239.1.1.1",
                                                   "::2",         "fec0::1",   "ff02::1"};
    // The answer is flipped instead of set to "0", so an address listed here also fails the test
    // if Python stops calling it global.
    if (kDiffers.contains(a)) expected = expected == "1" ? "0" : "1";
    EXPECT_EQ(sv::is_public_address(tw::parse_ip_literal(a).value()) ? "1" : "0", expected) << a;
  }
  // Carried IPv4 addresses decide.
  struct Carried {
    std::string text;
    bool is_public;
  } carried[] = {{"::ffff:192.168.1.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false},
                 {"64:ff9b::808:808", true},    {"2002:a00:1::", false},  {"2002:808:808::", true}};
  for (const auto& c : carried)
    EXPECT_EQ(sv::is_public_address(tw::parse_ip_literal(c.text).value()), c.is_public) << c.text;
}

TEST(Filters, ConnectionHost) {
  // Two parts: 0x7f is the first byte and 1 fills the other three.
  EXPECT_EQ(tw::connection_host("0x7f.1"), "127.0.0.1");
  // The dot that ends a fully qualified name is dropped.
  EXPECT_EQ(tw::connection_host("example.com."), "example.com");
  EXPECT_EQ(tw::connection_host("0:0:0:0:0:0:0:1"), "::1");
  // Written out, this is 2001:db8:0:0:1:0:0:1, with two runs of two zeros. The first run is the
  // one shortened, wherever the input had its "::".
  EXPECT_EQ(tw::connection_host("2001:DB8:0:0:1::1"), "2001:db8::1:0:0:1");
}

}  // namespace

}  // namespace filters_test
