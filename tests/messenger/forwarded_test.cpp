// Telegram and Viber over the real HTTP client, forwarded to a loopback HTTPS sink.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/attachment.hpp"
#include "services/messenger/telegram.hpp"
#include "services/messenger/viber.hpp"
#include "support/forwarding_platform.hpp"
#include "support/notify_harness.hpp"
#include "support/peers.hpp"

namespace forwarded_test {

namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

// The request lines the sink logged, in order.
std::vector<std::string> requests_logged(const tw::test::HttpsSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.log_lines()) {
    // The request line is the first quoted field of a log entry: with quotes at 0 and 15 around
    // GET / HTTP/1.1, substr(1, 14) returns just the text. With no quote at all, start is npos and
    // start + 1 wraps to 0, so the second find misses too and the entry is skipped.
    const auto start = line.find('"');
    const auto end = line.find('"', start + 1);
    if (start != std::string::npos && end != std::string::npos)
      out.push_back(line.substr(start + 1, end - start - 1));
  }
  return out;
}

TEST(Forwarded, TelegramMessageThenDocument) {
  for (const bool before : {true, false}) {
    // Built anew for each ordering, because the exact list comparison below would fail if the log
    // still held the other pass's requests.
    tw::test::ForwardingHarness h;
    NEED_HTTPS_SINK(h.sink);
    h.add(std::string("tgram://123456789:abcdefgh/-42?content=") + (before ? "before" : "after"));
    // 1100 characters exceed Telegram's 1024-character caption limit, so the text cannot travel as
    // the document's caption and needs its own sendMessage.
    auto n = tw::test::text_notification(std::string(1100, 'x'));
    n.attachments.push_back(tw::attachment_from_parts("report.pdf", "application/pdf", "%PDF-1.4"));
    const auto results = h.run(n);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].delivered());
    const std::string message = "POST /bot123456789:abcdefgh/sendMessage HTTP/1.1";
    const std::string document = "POST /bot123456789:abcdefgh/sendDocument HTTP/1.1";
    const std::vector<std::string> expected = before ? std::vector<std::string>{message, document}
                                                     : std::vector<std::string>{document, message};
    EXPECT_EQ(requests_logged(h.sink), expected);
    const auto sent = h.platform->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].url().starts_with(std::string(sv::kTelegramApiBase)));
  }
}

TEST(Forwarded, ViberReceiversInOrder) {
  // Viber reports the outcome in the JSON body, where status 0 means success, so HTTP 200 alone
  // would not be enough.
  tw::test::ForwardingHarness h(
      "    location / { default_type application/json; return 200 '{\"status\":0}'; }");
  NEED_HTTPS_SINK(h.sink);
  h.add("viber://tok/r3/r1/r2");
  const auto results = h.run_text("hi");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].delivered());
  const auto sent = h.platform->requests();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> receivers;
  for (const auto& r : sent) receivers.push_back(r.json()["receiver"]);
  // The URL lists r3, r1, r2, yet the requests are expected in sorted order, one per receiver.
  EXPECT_EQ(receivers, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(requests_logged(h.sink), std::vector<std::string>(3, "POST /pa/send_message HTTP/1.1"));
}

}  // namespace

}  // namespace forwarded_test
