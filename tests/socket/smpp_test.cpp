// The SMPP service: URLs to records, GSM 7-bit and UCS-2 encoding and the cut into parts, the
// exchange against scripted SMSCs, and whole deliveries to a Python SMSC stand-in that decodes
// every PDU field by field and reassembles concatenated messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/warnings.hpp"
#include "core/url.hpp"
#include "error_text.hpp"
#include "live.hpp"
#include "scripted.hpp"
#include "services/socket/smpp.hpp"
#include "support/paths.hpp"

namespace smpp_test {

namespace tw = tidewing;
namespace t = tidewing::test;
namespace sm = tidewing::services::smpp;

namespace {

tw::Result<sm::Smpp> parse(const std::string& url) {
  auto parsed = tw::parse_url(url);
  if (!parsed) return std::unexpected(tw::NotifyError::invalid_url(url));
  return sm::parse_smpp_url(*parsed);
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(SmppUrl, RecordsAndRefusals) {
  auto got = parse(
      "smpp://user:pass@smsc.example.org/+1%20555%20123%204567/15550001111/123?to=15550002222");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->source, "15551234567");
  EXPECT_EQ(got->targets, (std::vector<std::string>{"15550001111", "15550002222"}));
  EXPECT_EQ(got->port, 2775);
  EXPECT_FALSE(got->tls);
  EXPECT_EQ(got->debug().find("pass\""), std::string::npos) << got->debug();
  auto secure = parse("smpps://user:pass@smsc.example.org/15550001111?from=15551234567");
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->source, "15551234567");
  EXPECT_EQ(secure->targets, std::vector<std::string>{"15550001111"});
  EXPECT_EQ(secure->port, 3550);
  EXPECT_TRUE(secure->tls);

  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"smpp://user@smsc.example.org/15551234567/15550001111",
       "no SMPP user/pass combination was provided"},
      {"smpp://user:pass@smsc.example.org/555123456/15550001111",
       "the Account (From) Phone # specified is invalid"},
      {"smpp://user:pass@smsc.example.org", "the Account (From) Phone # specified is invalid"},
  };
  for (const auto& c : cases) {
    auto refused = parse(c.url);
    ASSERT_FALSE(refused) << c.url;
    EXPECT_EQ(t::error_text(refused.error()), c.error) << c.url;
  }
  auto warnings = std::make_shared<tw::WarningsList>();
  const auto previous = tw::install_warnings(warnings);
  auto dropped = parse("smpp://user:pass@smsc.example.org/15551234567/123");
  tw::restore_warnings(previous);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->targets.empty());
  EXPECT_EQ(warnings->take(), std::vector<std::string>{"SMPP: dropped invalid phone # (123)"});
}

TEST(SmppEncoding, PartsBySizeAndAlphabet) {
  const struct {
    const char* name;
    std::string body;
    std::uint8_t coding;
    std::vector<std::size_t> payloads;  // octets after the header of each part
  } cases[] = {
      {"160 GSM characters", std::string(160, 'a'), 0, {160}},
      {"161 GSM characters", std::string(161, 'a'), 0, {153, 8}},
      {"the euro sign counts two", std::string(159, 'a') + "€", 0, {153, 8}},
      {"70 UCS-2 characters", repeat("ж", 70), 8, {140}},
      {"71 UCS-2 characters", repeat("ж", 71), 8, {134, 8}},
      // A part never ends between the escape and its code, nor inside a surrogate pair.
      {"euro across a boundary", std::string(152, 'a') + "€" + std::string(10, 'b'), 0, {152, 12}},
      {"emoji across a boundary", repeat("ж", 66) + "😀" + repeat("ж", 4), 8, {132, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = sm::split_sms(sm::encode_sms(c.body), 0x42);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->data_coding, c.coding);
    ASSERT_EQ(parts->parts.size(), c.payloads.size());
    const bool several = c.payloads.size() > 1;
    EXPECT_EQ(parts->esm_class, several ? 0x40 : 0);
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      const std::string& part = parts->parts[i];
      EXPECT_EQ(part.size(), c.payloads[i] + (several ? 6 : 0));
      if (several) {
        EXPECT_EQ(part.substr(0, 6),
                  std::string({0x05, 0x00, 0x03, 0x42, static_cast<char>(c.payloads.size()),
                               static_cast<char>(i + 1)}));
      }
    }
  }
  EXPECT_EQ(sm::encode_sms("@\n£à€{").bytes, std::string("\x00\x0A\x01\x7F\x1B\x65\x1B\x28", 8));
  EXPECT_EQ(sm::encode_sms("a😀").bytes, std::string("\x00\x61\xD8\x3D\xDE\x00", 6));
  EXPECT_TRUE(sm::split_sms(sm::encode_sms(std::string(255 * 153, 'a')), 1));
  EXPECT_FALSE(sm::split_sms(sm::encode_sms(std::string(255 * 153 + 1, 'a')), 1));
}

TEST(SmppPdu, StatusTexts) {
  EXPECT_EQ(sm::smpp_status_text(0x0B), "status 0xb (Invalid Dest Addr)");
  EXPECT_EQ(sm::smpp_status_text(0x58), "status 0x58 (Throttling error)");
  EXPECT_EQ(sm::smpp_status_text(0x400), "status 0x400");
  EXPECT_EQ(sm::smpp_pdu(0x15, 7, "ab"), std::string("\0\0\0\x12\0\0\0\x15\0\0\0\0\0\0\0\x07"
                                                     "ab",
                                                     18));
}

// ---- the exchange against scripted SMSCs ----

sm::SmppSettings settings(std::vector<std::string> targets = {"15550001111"}) {
  return {.system_id = "user",
          .password = "pass",
          .source = "15551234567",
          .targets = std::move(targets),
          .message = sm::split_sms(sm::encode_sms("hi"), 1).value()};
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// Answers every request PDU in a write with its response carrying `status(command)`.
std::function<std::string(const std::string&)> answering(
    std::function<std::uint32_t(std::uint32_t command)> status) {
  return [status](const std::string& write) {
    std::string out;
    for (std::size_t pos = 0; pos + 16 <= write.size(); pos += u32_at(write, pos)) {
      const std::uint32_t command = u32_at(write, pos + 4);
      if (command & 0x80000000u) continue;
      out += sm::smpp_pdu(command | 0x80000000u, u32_at(write, pos + 12), {});
      const std::uint32_t s = status(command);
      for (int shift = 24; shift >= 0; shift -= 8)
        out[out.size() - 8 + (3 - shift / 8)] = static_cast<char>((s >> shift) & 0xFF);
    }
    return out;
  };
}

TEST(SmppExchange, SmscAnswersToOutcomes) {
  const auto ok = [](std::uint32_t) { return 0u; };
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string error;
  } cases[] = {
      {"delivered", answering(ok), ""},
      {"bind refused", answering([](std::uint32_t c) { return c == 2 ? 0x0Eu : 0u; }),
       "SMPP bind_transmitter failed: status 0xe (Invalid Password)"},
      {"generic_nack to the bind",
       [](const std::string& w) { return sm::smpp_pdu(0x80000000u, u32_at(w, 12), {}); },
       "SMPP bind_transmitter failed: status 0x0"},
      {"PDU length past 64 KiB, judged by the header alone",
       [](const std::string&) { return std::string("\0\1\0\1", 4) + std::string(12, '\0'); },
       "invalid SMPP PDU length 65537"},
      {"PDU length too small", [](const std::string&) { return std::string(16, '\0'); },
       "invalid SMPP PDU length 0"},
      {"64 unrelated PDUs",
       [](const std::string&) { return repeat(sm::smpp_pdu(0x80000004u, 999, {}), 64); },
       "no SMPP response"},
      {"closed before the bind answer", [](const std::string&) { return std::string(); },
       "failed to fill whole buffer"},
      {"closed after unbind is sent",
       [](const std::string& w) {
         return u32_at(w, 4) == 6 ? std::string() : answering([](std::uint32_t) { return 0u; })(w);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = sm::build_smpp_bind(settings());
    const auto run = t::drive_script(exchange, {.answer = c.answer, .chunk = 7});
    EXPECT_EQ(run.error(), c.error);
  }
}

// ---- whole deliveries to the SMSC stand-in ----

struct Smsc {
  t::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<t::PortedProcess> proc;
  bool ready = false;

  explicit Smsc(const std::string& mode = "ok") {
    proc = std::make_unique<t::PortedProcess>(
        std::vector<std::string>{t::kPython, t::source_dir() + "/tests/socket/smpp_smsc.py", mode,
                                 dir.file("pdus.txt")},
        dir.file("smsc.log"));
    port = proc->port();
    ready = port != 0;
  }
  // The records up to and including the unbind.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : t::wait_lines(dir.file("pdus.txt"), 1)) {
      out.push_back(nlohmann::json::parse(line));
    }
    for (int i = 0; i < 200 && (out.empty() || out.back().value("pdu", "") != "unbind"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      out.clear();
      for (const auto& line : t::file_lines(dir.file("pdus.txt")))
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  std::string log() const { return t::read_file(dir.file("smsc.log")); }
  std::string url(const std::string& targets) const {
    return "smpp://tideuser:Pa55word@127.0.0.1:" + std::to_string(port) + "/15551234567/" + targets;
  }
};

std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& records,
                                    const std::string& key) {
  std::vector<nlohmann::json> out;
  for (const auto& r : records) {
    if (r.contains(key) || r.value("pdu", "") == key) out.push_back(r);
  }
  return out;
}

TEST(SmppStandIn, BindSubmitFieldsAndReassembly) {
  NEED_PEER(t::kPython);
  const struct {
    const char* name;
    std::string body;
    int parts;
    int coding;
  } cases[] = {
      {"160 GSM", std::string(160, 'g'), 1, 0},
      {"161 GSM with euro", "€" + std::string(160, 'g'), 2, 0},
      {"71 UCS-2", repeat("ж", 71), 2, 8},
      {"euro on a boundary", std::string(152, 'a') + "€[]" + std::string(10, 'b'), 2, 0},
      {"emoji on a boundary", repeat("ж", 66) + "😀 end", 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Smsc smsc;
    ASSERT_TRUE(smsc.ready);
    EXPECT_EQ(t::LiveNotifier().send(smsc.url("15550001111"), c.body), "") << smsc.log();
    const auto records = smsc.records();
    const auto bind = of_kind(records, "bind_transmitter");
    ASSERT_EQ(bind.size(), 1u) << smsc.log();
    EXPECT_EQ(bind[0]["seq"], 2);
    EXPECT_EQ(bind[0]["system_id"], "tideuser");
    EXPECT_EQ(bind[0]["password"], "Pa55word");
    EXPECT_EQ(bind[0]["system_type"], "");
    EXPECT_EQ(bind[0]["interface_version"], 0x34);
    EXPECT_EQ(bind[0]["rest"], 0);
    const auto submits = of_kind(records, "submit_sm");
    ASSERT_EQ(submits.size(), static_cast<std::size_t>(c.parts));
    for (std::size_t i = 0; i < submits.size(); ++i) {
      const auto& s = submits[i];
      EXPECT_EQ(s["seq"], 3 + static_cast<int>(i));
      EXPECT_EQ(s["source"], "15551234567");
      EXPECT_EQ(s["source_ton"], 1);
      EXPECT_EQ(s["dest"], "15550001111");
      EXPECT_EQ(s["dest_ton"], 1);
      EXPECT_EQ(s["esm_class"], c.parts > 1 ? 0x40 : 0);
      EXPECT_EQ(s["registered_delivery"], 1);
      EXPECT_EQ(s["data_coding"], c.coding);
      EXPECT_EQ(s["rest"], 0);
    }
    const auto messages = of_kind(records, "message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["text"], c.body);
    EXPECT_EQ(messages[0]["parts"], c.parts);
    EXPECT_EQ(of_kind(records, "unbind").size(), 1u);
  }
}

TEST(SmppStandIn, RefusedTargetAndEnquireLink) {
  NEED_PEER(t::kPython);
  {
    Smsc smsc("fail_first");
    ASSERT_TRUE(smsc.ready);
    EXPECT_EQ(
        t::LiveNotifier().send(smsc.url("15550001111/15550002222"), "to both"),
        "service error: SMPP submit_sm failed for 15550001111: status 0xb (Invalid Dest Addr)");
    const auto messages = of_kind(smsc.records(), "message");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["message"], "15550002222");
  }
  {
    Smsc smsc("enquire");
    ASSERT_TRUE(smsc.ready);
    EXPECT_EQ(t::LiveNotifier().send(smsc.url("15550001111"), std::string(200, 'e')), "");
    const auto records = smsc.records();
    const auto answered = of_kind(records, "enquire_link_resp");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0]["seq"], 77);
    EXPECT_EQ(of_kind(records, "message").at(0)["text"], std::string(200, 'e'));
    EXPECT_EQ(of_kind(records, "submit_sm").at(1)["seq"], 4);
  }
}

TEST(SmppPlan, TooManyPartsFailsBeforeConnecting) {
  // Port 9 has no listener: a connection attempt would fail with another error.
  t::LiveNotifier live;
  EXPECT_EQ(live.send("smpp://u:p@127.0.0.1:9/15551234567/15550001111", repeat("ж", 17100)),
            "invalid message: message too long for SMPP concatenation (more than 255 parts)");
}

}  // namespace

}  // namespace smpp_test
