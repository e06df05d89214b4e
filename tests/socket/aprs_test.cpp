// The APRS-IS service: URLs to records, the message text rules and lines, the login exchange
// against scripted servers, and the whole delivery against a Python stand-in server that
// records each line with its arrival time.
#include <gtest/gtest.h>

#include "base/warnings.hpp"
#include "core/url.hpp"
#include "core/version.hpp"
#include "error_text.hpp"
#include "live.hpp"
#include "redirect_platform.hpp"
#include "scripted.hpp"
#include "services/socket/aprs.hpp"
#include "support/paths.hpp"

namespace aprs_test {

namespace tw = tidewing;
namespace t = tidewing::test;
namespace ap = tidewing::services::aprs;
using namespace std::chrono_literals;

namespace {

tw::Result<ap::Aprs> parse(const std::string& url) {
  auto parsed = tw::parse_url(url);
  if (!parsed) return std::unexpected(tw::NotifyError::invalid_url(url));
  return ap::parse_aprs_url(*parsed);
}

// The APRS-IS passcode of a call sign (the public hash of its letters, SSID ignored).
int passcode(std::string call) {
  call = call.substr(0, call.find('-'));
  int value = 0x73E2;
  for (std::size_t i = 0; i < call.size(); i += 2) {
    value ^= std::toupper(static_cast<unsigned char>(call[i])) << 8;
    if (i + 1 < call.size()) value ^= std::toupper(static_cast<unsigned char>(call[i + 1]));
  }
  return value & 0x7FFF;
}

TEST(AprsUrl, RecordsFromUrls) {
  auto got = parse("aprs://dk1abc-1:12345@n0abc/dl2xyz-10?to=w1aw&locale=roTa&delay=%201.5%20");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->user, "DK1ABC-1");
  EXPECT_EQ(got->server, "rotate.aprs2.net");
  EXPECT_DOUBLE_EQ(got->delay, 1.5);
  EXPECT_EQ(got->targets, (std::vector<std::string>{"N0ABC", "DL2XYZ-10", "W1AW"}));
  EXPECT_EQ(got->debug().find("12345"), std::string::npos) << got->debug();
  auto plain = parse("aprs://dk1abc:12345@n0abc");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->server, "euro.aprs2.net");
  EXPECT_DOUBLE_EQ(plain->delay, 0.0);

  auto warnings = std::make_shared<tw::WarningsList>();
  const auto previous = tw::install_warnings(warnings);
  auto dropped = parse("aprs://dk1abc:12345@n0abc/x");
  tw::restore_warnings(previous);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->targets, std::vector<std::string>{"N0ABC"});
  EXPECT_EQ(warnings->take(),
            std::vector<std::string>{"Dropping invalid Amateur radio call sign (x)."});
}

TEST(AprsUrl, Refusals) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"aprs://dk1abc@n0abc", "An APRS user/pass was not provided."},
      {"aprs://:12345@n0abc", "An APRS user/pass was not provided."},
      {"aprs://dk1abc:-1@n0abc", "APRS read-only passwords are not supported."},
      {"aprs://dk1abc:12a45@n0abc", "Invalid APRS-IS password"},
      {"aprs://dk1abc:12345@n0abc?locale=XX", "Unsupported APRS-IS server locale. Received: XX."},
      {"aprs://dk1abc:12345@n0abc?delay=5", "Unsupported APRS-IS delay (5) specified."},
      {"aprs://dk1abc:12345@n0abc?delay=-0.1", "Unsupported APRS-IS delay (-0.1) specified."},
      {"aprs://dk1abc:12345@n0abc?delay=soon", "Unsupported APRS-IS delay (soon) specified."},
      // The sender goes into the login line: a line break there would add lines of its own.
      {"aprs://dk1abc%0D%0Auser%20x:12345@n0abc",
       "An invalid APRS call sign (dk1abc\r\nuser x) was specified."},
      {"aprs://not_a_call:12345@n0abc", "An invalid APRS call sign (not_a_call) was specified."},
  };
  for (const auto& c : cases) {
    auto got = parse(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(t::error_text(got.error()), c.error) << c.url;
  }
  // What the call-sign check lets trail a call sign stays out of the record.
  auto trailing = parse("aprs://dk1abc%0D%0A:12345@n0abc");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->user, "DK1ABC");
}

TEST(AprsText, MessageRulesAndLines) {
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {"Grüße aus Köln, Ärger über Öl", "Gruesse aus Koeln, Aerger ueber Oel\r\n"},
      {"a|b{c}d~e", "abcde\r\n"},
      {"\r\n first line  \r\n\r\n\t second line\n", " first line second line\r\n"},
      {std::string(80, 'x'), std::string(67, 'x') + "\r\n"},
      // Cut after the line break became a blank: the blank stays.
      {std::string(66, 'x') + "\nmore", std::string(66, 'x') + " \r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ap::aprs_message_text(c.body), c.text) << c.body;
  }
  EXPECT_EQ(ap::format_aprs_message("DK1ABC", {"N0CALL", "DL2XYZ-10"}, "hi\r\n"),
            (std::vector<std::string>{"DK1ABC>BELLCR::N0CALL   :hi\r\n",
                                      "DK1ABC>BELLCR::DL2XYZ-10:hi\r\n"}));
  auto record = parse("aprs://dk1abc:12345@n0abc?delay=0.5");
  ASSERT_TRUE(record);
  tw::PreparedMessage message;
  message.body = "hi";
  const auto s = ap::aprs_settings(*record, message);
  EXPECT_EQ(s.login,
            "user DK1ABC pass 12345 vers tidewing " + std::string(tw::kTidewingVersion) + "\r\n");
  EXPECT_EQ(s.pause, std::chrono::milliseconds(1300));
}

// ---- the login exchange against a scripted server ----

ap::AprsSettings settings(std::size_t addressees) {
  ap::AprsSettings s;
  s.callsign = "DK1ABC";
  s.login = "user DK1ABC pass 12345 vers tidewing 0\r\n";
  for (std::size_t i = 0; i < addressees; ++i)
    s.lines.push_back("DK1ABC>BELLCR::N" + std::to_string(i) + "CALL   :hi\r\n");
  s.pause = 800ms;
  return s;
}

TEST(AprsExchange, LoginResponsesToOutcomes) {
  const struct {
    const char* name;
    std::string greeting;
    std::string answer;  // to the login line
    std::string error;
    std::size_t chunk = 4096;
  } cases[] = {
      {"verified", "# aprsc\r\n", "# logresp DK1ABC verified, server T2\r\n", ""},
      {"unverified", "# aprsc\r\n", "# logresp DK1ABC unverified, server T2\r\n",
       "invalid APRS-IS password for the given call sign"},
      {"another call sign", "# aprsc\r\n", "# logresp N0OTHER verified, server T2\r\n",
       "APRS-IS call signs differ: N0OTHER"},
      {"no line feed at all", "# aprsc", "", "APRS-IS login response is too short"},
      {"banner only", "# aprsc\r\n", "", "received an invalid login response from APRS-IS"},
      {"four fields", "# aprsc\r\n", "# logresp DK1ABC verified,\r\n",
       "received an invalid login response from APRS-IS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ap::AprsLogin login(settings(3));
    const auto run = t::drive_script(
        login,
        {.answer = [&](const std::string& w) { return w.starts_with("user ") ? c.answer : ""; },
         .greeting = c.greeting,
         .chunk = c.chunk});
    EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(run.writes.size(), c.error.empty() ? 4u : 1u);
    EXPECT_EQ(run.sleeps.size(), c.error.empty() ? 2u : 0u);
  }
  // The response is read in at most two portions: a server that trickles its banner is judged
  // on what two reads brought.
  ap::AprsLogin login(settings(1));
  const auto run =
      t::drive_script(login, {.greeting = "# aprsc 2.1.10 trickling banner", .chunk = 10});
  EXPECT_EQ(run.error(), "APRS-IS login response is too short");
}

// ---- the whole delivery against the stand-in ----

struct StandIn {
  t::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<t::PortedProcess> proc;
  bool ready = false;

  explicit StandIn(const std::string& mode) {
    proc = std::make_unique<t::PortedProcess>(
        std::vector<std::string>{t::kPython, t::source_dir() + "/tests/socket/aprs_server.py", mode,
                                 dir.file("lines.txt")},
        dir.file("server.log"));
    port = proc->port();
    ready = port != 0;
  }
  // (arrival seconds, line) of every line received.
  std::vector<std::pair<double, std::string>> lines(std::size_t count) const {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& line : t::wait_lines(dir.file("lines.txt"), count)) {
      const auto bar = line.find('|');
      out.emplace_back(std::stod(line.substr(0, bar)), line.substr(bar + 1));
    }
    return out;
  }
};

std::string send_to(const StandIn& server, const std::string& url,
                    std::shared_ptr<t::RedirectPlatform>* seen = nullptr) {
  std::shared_ptr<t::RedirectPlatform> redirect;
  t::LiveNotifier live([&](tw::PlatformHandle real) {
    redirect = std::make_shared<t::RedirectPlatform>(std::move(real), server.port);
    return redirect;
  });
  const std::string errors = live.send(url, "Grüße | from\n the test");
  if (seen) *seen = redirect;
  return errors;
}

TEST(AprsStandIn, LoginPausesAndLines) {
  NEED_PEER(t::kPython);
  StandIn server("check");
  ASSERT_TRUE(server.ready);
  const std::string pass = std::to_string(passcode("DK1ABC"));
  std::shared_ptr<t::RedirectPlatform> redirect;
  EXPECT_EQ(send_to(server, "aprs://dk1abc:" + pass + "@n0abc/dl2xyz-10/w1aw?delay=0.2&locale=NOAM",
                    &redirect),
            "");
  ASSERT_TRUE(redirect);
  ASSERT_EQ(redirect->connections().size(), 1u);
  EXPECT_EQ(redirect->connections()[0].host, "noam.aprs2.net");
  EXPECT_EQ(redirect->connections()[0].port, ap::kAprsIsPort);
  EXPECT_FALSE(redirect->connections()[0].tls);
  const auto got = server.lines(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].second,
            "user DK1ABC pass " + pass + " vers tidewing " + std::string(tw::kTidewingVersion));
  EXPECT_EQ(got[1].second, "DK1ABC>BELLCR::N0ABC    :Gruesse  from the test");
  EXPECT_EQ(got[2].second, "DK1ABC>BELLCR::DL2XYZ-10:Gruesse  from the test");
  EXPECT_EQ(got[3].second, "DK1ABC>BELLCR::W1AW     :Gruesse  from the test");
  // The first line follows the login at once; every further one waits 0.8 s plus the delay.
  EXPECT_GE(got[2].first - got[1].first, 0.95);
  EXPECT_GE(got[3].first - got[2].first, 0.95);
}

TEST(AprsStandIn, RefusedLogins) {
  NEED_PEER(t::kPython);
  const struct {
    const char* mode;
    std::string pass;
    std::string error;
  } cases[] = {
      {"check", "1", "service error: invalid APRS-IS password for the given call sign"},
      {"other", std::to_string(passcode("DK1ABC")),
       "service error: APRS-IS call signs differ: N0OTHER"},
      {"short", std::to_string(passcode("DK1ABC")),
       "service error: APRS-IS login response is too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StandIn server(c.mode);
    ASSERT_TRUE(server.ready);
    EXPECT_EQ(send_to(server, "aprs://dk1abc:" + c.pass + "@n0abc"), c.error);
    const auto got = server.lines(1);
    EXPECT_EQ(got.size(), 1u);  // the login line only
  }
}

}  // namespace

}  // namespace aprs_test
