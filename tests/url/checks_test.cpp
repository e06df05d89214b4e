/*
 * Runs the small text checks and parsers over tables of inputs and expected results, from booleans
 * and integers to host names, phone numbers, call signs and e-mail addresses. Most of them answer
 * bad input with an empty optional, while the host and port check returns an error that carries a
 * message and a service. The last tests cover pattern matching and its cache, whose contents
 * outlive a single call, so the steps of the cache test must stay in their order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "core/checks.hpp"
#include "core/url.hpp"

namespace checks_test {

namespace tw = tidewing;
using Opt = std::optional<std::string>;

namespace {

TEST(TextToBool, ReadsWordsByTheirFirstCharacters) {
  struct Case {
    std::string text;
    int expected;  // 0 false, 1 true, -1 the fallback
  };
  // Case does not matter, but a leading blank does: " yes" gives the fallback. A digit has to
  // stand alone, so "1" is true while "10" is not read.
  const std::vector<Case> cases = {
      {"Yes", 1},
      {"TRUE", 1},
      {"on", 1},
      {"Enabled", 1},
      {"allow", 1},
      {"1", 1},
      {"t", 1},
      {"y", 1},
      {"No", 0},
      {"False", 0},
      {"OFF", 0},
      {"disabled", 0},
      {"deny", 0},
      {"never", 0},
      {"0", 0},
      {"n", 0},
      {"f", 0},
      {"2", -1},
      {"10", -1},
      {"maybe", -1},
      {"", -1},
      {" yes", -1},
      {"\xc3\xa9t", -1},
      // U+0130 lower-cases to "i" and a combining dot, so it never reads as a word...
      {"\xc4\xb0", -1},
      // ...but after "d" its "i" completes "di".
      {"d\xc4\xb0sable", 0},
  };
  for (const auto& c : cases) {
    // Both fallbacks are tried: a row marked -1 has to follow the argument, and a decided row has
    // to ignore it.
    for (const bool fallback : {false, true}) {
      const bool want = c.expected < 0 ? fallback : c.expected == 1;
      EXPECT_EQ(tw::text_to_bool(c.text, fallback), want) << c.text << " fallback " << fallback;
    }
  }
}

TEST(TextToInt, ReadsSignedDecimals) {
  // Blanks round the number are dropped, U+00A0 and U+3000 included, but one inside it makes the
  // text invalid. The digits 9223372036854775808 are one past INT64_MAX, so they are accepted only
  // behind a minus sign.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"  -42 ", -42},
      {"+7", 7},
      {"\xc2\xa0"
       "5\xe3\x80\x80",
       5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tw::text_to_int(text), want) << text;
}

// The whole unsigned range, and not one past it (a sum that wraps round is no number).
TEST(TextToU64, ReadsUnsignedDecimals) {
  // The two rows just past the maximum wrap at different steps. For 18446744073709551616 the
  // multiplication by ten still fits and adding the 6 wraps to 0; for 18446744073709551620 the
  // multiplication itself wraps, to 4. A minus sign is refused even before zero.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {" +7\t", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551620", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tw::text_to_u64(text), want) << text;
}

TEST(PortNumber, AcceptsOneTo65535) {
  // Digits only: a plus sign or an inner blank is refused, while leading zeros do not count, so
  // "00443" passes as 443.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", false}, {"65536", false}, {"443", true},   {"+443", false}, {"", false},
      {"1", true},  {"65535", true},  {"00443", true}, {"4 43", false}, {"999999", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tw::is_port_number(text), want) << text;
}

// One row of the host name table. The flags are passed on in the order IPv4, IPv6, underscore; the
// expected text may differ from the input, and no text means that the host is refused.
struct HostCase {
  std::string host;
  bool ipv4, ipv6, underscore;
  Opt expected;
};

// Holds no state; it only makes each row run and report as a test of its own.
class Hostname : public testing::TestWithParam<HostCase> {};

TEST_P(Hostname, Checks) {
  const auto& c = GetParam();
  EXPECT_EQ(tw::hostname_check(c.host, c.ipv4, c.ipv6, c.underscore), c.expected) << c.host;
}

// A trailing dot is dropped and a bare IPv6 address gains brackets. Length is judged by label as
// well as in total: 253 letters without a dot are refused, while 62 + 1 + 62 + 1 + 62 + 1 + 63 =
// 252 bytes in four labels pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hostname,
    testing::Values(HostCase{"example.com.", true, true, true, "example.com"},
                    HostCase{"my_host.example", true, true, true, "my_host.example"},
                    HostCase{"my_host.example", true, true, false, std::nullopt},
                    HostCase{"host-.example", true, true, true, std::nullopt},
                    HostCase{"host_", true, true, true, std::nullopt},
                    HostCase{"a.7.com", true, true, true, std::nullopt},
                    HostCase{"a.b.c", true, true, true, "a.b.c"},
                    HostCase{"-", true, true, true, std::nullopt},
                    HostCase{"", true, true, true, std::nullopt},
                    HostCase{std::string(253, 'a'), true, true, true, std::nullopt},
                    HostCase{std::string(62, 'a') + "." + std::string(62, 'b') + "." +
                                 std::string(62, 'c') + "." + std::string(62, 'd') + "x",
                             true, true, true,
                             std::string(62, 'a') + "." + std::string(62, 'b') + "." +
                                 std::string(62, 'c') + "." + std::string(62, 'd') + "x"},
                    HostCase{std::string(254, 'a'), true, true, true, std::nullopt},
                    HostCase{"10.0.0.1", true, true, true, "10.0.0.1"},
                    HostCase{"10.0.0.1", false, true, true, std::nullopt},
                    HostCase{"999.1.1.1", true, true, true, std::nullopt},
                    HostCase{"::1", true, true, true, "[::1]"},
                    HostCase{"::1", true, false, true, std::nullopt},
                    HostCase{"[2001:db8::1]", true, true, true, "[2001:db8::1]"},
                    HostCase{"a..b", true, true, true, std::nullopt}));

TEST(IpAddress, Checks) {
  struct Case {
    std::string text;
    bool ipv4, ipv6;
    Opt expected;
  };
  // Brackets must come as a pair with an address between them. An accepted IPv6 address comes back
  // in brackets whether it had them or not, with a zone such as %eth0 kept inside, while IPv4
  // comes back bare.
  const std::vector<Case> cases = {
      {"[fe80::1", true, true, std::nullopt},
      {"fe80::1]", true, true, std::nullopt},
      {"[2001:db8::1]", true, true, "[2001:db8::1]"},
      {"2001:db8::1", true, true, "[2001:db8::1]"},
      {"fe80::1%eth0", true, true, "[fe80::1%eth0]"},
      {"::ffff:10.0.0.1", true, true, "[::ffff:10.0.0.1]"},
      {"1.2.3.4", true, false, "1.2.3.4"},
      {"1.2.3.4", false, true, std::nullopt},
      {"256.1.1.1", true, true, std::nullopt},
      {"1:2:3:4:5:6:7:8:9", true, true, std::nullopt},
      {"[]", true, true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tw::ip_address_check(c.text, c.ipv4, c.ipv6), c.expected) << c.text;
}

TEST(HostPort, RejectsBadHostOrPort) {
  const auto ok = tw::parse_url("json://example.com:8080/x");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(tw::host_port_check(*ok, "JSON"));
  // parse_url takes all three texts, even with port 70000 or -5, so it is host_port_check that has
  // to refuse them.
  for (const char* text : {"json://example.com:70000/x", "json://bad-/x", "json://host:-5"}) {
    const auto url = tw::parse_url(text);
    ASSERT_TRUE(url) << text;
    const auto result = tw::host_port_check(*url, "JSON");
    ASSERT_FALSE(result) << text;
    // The pointer is null when the error is of another kind, so it is checked before its fields
    // are read.
    const auto* config = result.error().as<tw::error::Config>();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->message, "an invalid hostname or port was specified");
    EXPECT_EQ(config->service, "JSON");
  }
}

TEST(PhoneNumber, SplitsDigits) {
  struct Case {
    std::string text;
    // Fewest digits accepted: "12345" passes with 5, while the seven digits of "555-1234" fail
    // with 10.
    std::size_t min;
    std::optional<tw::PhoneNumber> expected;
  };
  // The digits are cut from the right: the last seven, then up to three, then what is left. So
  // 442079460958 gives 9460958, 207 and 44, and 123456789 gives 3456789 and 12 with nothing left
  // over. Fourteen digits pass and fifteen do not, and a letter makes the whole text invalid.
  const std::vector<Case> cases = {
      {"+1 (555) 123-4567", 10,
       tw::PhoneNumber{"15551234567", "1234567", "555", "1", "+1 555-123-4567"}},
      {"5551234567", 10, tw::PhoneNumber{"5551234567", "1234567", "555", "", "555-123-4567"}},
      {"12345", 5, tw::PhoneNumber{"12345", "12345", "", "", "12345"}},
      {"123456789", 9, tw::PhoneNumber{"123456789", "3456789", "12", "", "12-345-6789"}},
      {"+44 20 7946 0958 ", 10,
       tw::PhoneNumber{"442079460958", "9460958", "207", "44", "+44 207-946-0958"}},
      {"555-1234", 10, std::nullopt},
      {"555-123-4567x", 10, std::nullopt},
      {"123456789012345", 10, std::nullopt},
      {"12345678901234", 10,
       tw::PhoneNumber{"12345678901234", "8901234", "567", "1234", "+1234 567-890-1234"}},
  };
  for (const auto& c : cases) {
    const auto got = tw::phone_number_check(c.text, c.min);
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(AprsCallsign, Checks) {
  // The sign comes back in upper case with the part after the dash held apart, or empty where
  // there is none. Two digits after the dash pass, three do not.
  EXPECT_EQ(tw::aprs_callsign_check("dl1abc-12"), (tw::AprsCallsign{"DL1ABC", "12"}));
  EXPECT_EQ(tw::aprs_callsign_check("n0cal "), (tw::AprsCallsign{"N0CAL", ""}));
  EXPECT_EQ(tw::aprs_callsign_check("w1a"), (tw::AprsCallsign{"W1A", ""}));
  // A suffix has at most three characters, so the placeholder N0CALL is no call sign.
  EXPECT_EQ(tw::aprs_callsign_check("n0call"), std::nullopt);
  EXPECT_EQ(tw::aprs_callsign_check("abc"), std::nullopt);
  EXPECT_EQ(tw::aprs_callsign_check("dl1abc-123"), std::nullopt);
}

TEST(EmailParse, ReadsNamesLabelsAndAddresses) {
  EXPECT_EQ(tw::e_mail_parse("no address here"), std::nullopt);
  EXPECT_EQ(tw::e_mail_parse("@"), std::nullopt);
  // What stands before the plus is the label and what follows it the user: news+jane gives "news"
  // and "jane". The email field leaves the label out, full_email keeps it.
  const auto a = tw::e_mail_parse(R"("Jane Doe" <news+jane@example.com>)");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "Jane Doe");
  EXPECT_EQ(a->label, "news");
  EXPECT_EQ(a->userid, "jane");
  EXPECT_EQ(a->domain, "example.com");
  EXPECT_EQ(a->email, "jane@example.com");
  EXPECT_EQ(a->full_email, "news+jane@example.com");
  const auto b = tw::e_mail_parse("user@example.org trailing text");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->email, "user@example.org");
  EXPECT_EQ(b->name, "");
  EXPECT_EQ(b->label, "");
  const auto c = tw::e_mail_parse("root@localhost");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->domain, "localhost");
  EXPECT_EQ(tw::e_mail_parse("root@host"), std::nullopt);  // too short for a bare domain
}

TEST(RegexCheck, AnchorsAtTheStartAndTrims) {
  // Log events reach this sink while scope lives. That tells a plain mismatch, which logs nothing,
  // from a pattern that does not compile, which logs an error; both return no value.
  auto sink = std::make_shared<tw::log::CapturingSink>();
  tw::log::ScopedSink scope(sink);
  EXPECT_EQ(tw::regex_check(" 123", "^[0-9]+$", ""), std::nullopt);
  // Matching is tied to the start but not to the end: "123abc" passes on its leading digits and
  // comes back whole, while "abc123" fails although it holds digits.
  EXPECT_EQ(tw::regex_check("123abc", "[0-9]+", ""), "123abc");
  EXPECT_EQ(tw::regex_check("abc123", "[0-9]+", ""), std::nullopt);
  // The "q" among the flags does not stop the "i" from taking effect.
  EXPECT_EQ(tw::regex_check("ABC ", "[a-z]+", "iq"), "ABC");
  EXPECT_EQ(tw::regex_check("ABC", "[a-z]+", ""), std::nullopt);
  EXPECT_TRUE(sink->messages().empty());
  EXPECT_EQ(tw::regex_check("x", "([a-z", ""), std::nullopt);
  const auto errors = sink->messages(tw::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // rfind from position 0 tests for a prefix, which leaves the engine's own wording after the
  // colon open.
  EXPECT_EQ(errors[0].rfind("bad validate regex ([a-z: ", 0), 0u) << errors[0];
  EXPECT_EQ(sink->events()[0].target, "tidewing::parse");
}

TEST(RegexCache, SharesAndClearsAt256) {
  // Fill the cache to its bound with fresh patterns, whatever it held before.
  const auto first = tw::regex_cache("cache-first", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(tw::regex_cache("cache-first", ""), first);  // the same compiled pattern
  // The flags belong to the key, so the same pattern with "i" is a second entry.
  EXPECT_NE(tw::regex_cache("cache-first", "i"), first);
  std::size_t n = 0;
  while (tw::regex_cache_size() < 256) {
    ASSERT_TRUE(tw::regex_cache("fill" + std::to_string(n++), ""));
    // Ends the test if the size never reaches 256, where the loop would otherwise run for ever.
    ASSERT_LE(n, 300u);
  }
  EXPECT_EQ(tw::regex_cache_size(), 256u);
  // An insert into a full cache empties it first, so the size becomes 1 and not 257.
  ASSERT_TRUE(tw::regex_cache("one-more", ""));
  EXPECT_EQ(tw::regex_cache_size(), 1u);
  EXPECT_NE(tw::regex_cache("cache-first", ""), first);  // compiled again after the clear
}

TEST(RegexCache, IsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. It also shifts
    // the pattern numbers, so the threads ask for the same 80 patterns at different moments.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const auto value = std::to_string(i % 50);
        EXPECT_EQ(tw::regex_check(value, "[a-z]+" + std::to_string((i + t) % 80), ""),
                  std::nullopt);
        EXPECT_EQ(tw::regex_check(value, "[0-9]+", std::to_string(t)), value);
      }
    });
  }
  // A std::thread that is still joinable ends the program when it is destroyed, so each one is
  // joined before the vector goes.
  for (auto& th : threads) th.join();
}

}  // namespace

}  // namespace checks_test
