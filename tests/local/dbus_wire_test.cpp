// The session-bus client on byte fixtures: the bus address rules, the Hello message as the
// bus must see it, and the reply reader on what a real bus will not send on demand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_check.hpp"
#include "services/local/dbus_client.hpp"
#include "support/recording_platform.hpp"

namespace dbus_wire_test {

using namespace std::string_literals;
namespace tw = tidewing;
namespace sv = tidewing::services;

namespace {

// A message as a bus would send it, built here independently of the library's writer.
struct Fixture {
  // Selects both the leading byte-order mark and the order of the integers that message() writes.
  // The body is copied as it stands, so it must already be built in the same order.
  bool big = false;
  std::uint8_t type = 2;  // method return
  std::uint32_t serial = 100;
  // Serial of the call this message answers. When unset, the field is left out of the header
  // entirely, as happens with the other optional fields and with an empty signature.
  std::optional<std::uint32_t> reply_serial{};
  std::optional<std::string> error_name{};
  std::string signature{};
  std::string body{};
  std::optional<std::string> member{};
};

// Counts from the start of the string, so alignment comes out right only if the string begins
// where the message or the body begins.
void pad(std::string& out, std::size_t n) {
  while (out.size() % n != 0) out.push_back('\0');
}
// Aligns to 4 before writing. For 0x01020304 the big-endian shifts are 24, 16, 8, 0 and give 01 02
// 03 04; the little-endian ones run the other way and give 04 03 02 01.
void u32(std::string& out, std::uint32_t v, bool big) {
  pad(out, 4);
  for (int i = 0; i < 4; ++i) {
    const int shift = big ? 8 * (3 - i) : 8 * i;
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}
// The length leaves out the closing NUL: "abc" becomes 3, the three letters and a NUL, 8 bytes in
// all.
void str(std::string& out, std::string_view s, bool big) {
  u32(out, static_cast<std::uint32_t>(s.size()), big);
  out.append(s);
  out.push_back('\0');
}
// Unlike a string, a signature has a one-byte length and so needs no alignment.
void sig(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size()));
  out.append(s);
  out.push_back('\0');
}

// Writes the 16 fixed bytes, then the header fields that are set, then padding to 8 and the body.
// The length of the field array is known only after the fields are written, so it goes in as 0 and
// is patched at offset 12.
std::string message(const Fixture& f) {
  std::string out;
  out.push_back(f.big ? 'B' : 'l');
  out.push_back(static_cast<char>(f.type));
  out.push_back(0);
  out.push_back(1);
  u32(out, static_cast<std::uint32_t>(f.body.size()), f.big);
  u32(out, f.serial, f.big);
  u32(out, 0, f.big);
  // Each header field starts on an 8-byte boundary and consists of a code, the signature of its
  // value and the value. The codes used here are 3 for member, 4 for error name, 5 for reply
  // serial and 8 for signature.
  if (f.member) {
    pad(out, 8);
    out.push_back(3);
    sig(out, "s");
    str(out, *f.member, f.big);
  }
  if (f.error_name) {
    pad(out, 8);
    out.push_back(4);
    sig(out, "s");
    str(out, *f.error_name, f.big);
  }
  if (f.reply_serial) {
    pad(out, 8);
    out.push_back(5);
    sig(out, "u");
    u32(out, *f.reply_serial, f.big);
  }
  if (!f.signature.empty()) {
    pad(out, 8);
    out.push_back(8);
    sig(out, "g");
    sig(out, f.signature);
  }
  std::string length;
  // Taken before the final padding, which the array length must not include. With only a reply
  // serial set, the field ends at byte 24, so the length is 8.
  u32(length, static_cast<std::uint32_t>(out.size() - 16), f.big);
  out.replace(12, 4, length);
  pad(out, 8);
  return out + f.body;
}

// Builds a body holding a single string, the form in which an error reply carries its text. Its
// alignment may start at zero because message() places the body on an 8-byte boundary.
std::string error_body(std::string_view text, bool big = false) {
  std::string body;
  str(body, text, big);
  return body;
}

// A call without arguments. It has neither body nor signature, which is enough to follow the
// exchange and lets tests compare it with write_dbus_message directly.
sv::DbusMessage notify_call() {
  return sv::DbusMessage{.body = "",
                         .destination = "org.freedesktop.Notifications",
                         .path = "/org/freedesktop/Notifications",
                         .interface = "org.freedesktop.Notifications",
                         .member = "Notify"};
}

// Drives the machine: takes what it writes, feeds it the given reads.
struct Drive {
  sv::DbusExchange exchange = sv::start_dbus_exchange(notify_call());
  std::vector<std::string> written;

  // Collects writes until the machine asks for something else. That other action is dropped, which
  // does no harm because next_action gives it again when asked.
  void pump() {
    for (;;) {
      auto next = exchange.next_action();
      if (auto* w = std::get_if<tw::action::Write>(&next)) {
        written.push_back(w->bytes);
        continue;
      }
      return;
    }
  }
  void feed(std::string_view bytes) {
    // Pending writes are taken first, so the machine is waiting for input when the bytes arrive;
    // the second pump collects whatever they triggered.
    pump();
    exchange.handle(tw::event::Data{bytes});
    pump();
  }
  // Authenticated and past Hello: the call is on its way.
  void to_call_phase() {
    feed("OK 1234deadbeef\r\n");
    // Hello goes out with serial 1, so its reply must name 1; the Notify call that follows has
    // serial 2.
    feed(message({.serial = 1, .reply_serial = 1, .signature = "s", .body = error_body(":1.5")}));
  }
  // Call it only after pump(): a write still waiting would be taken here, lost from the record and
  // reported as not done.
  std::optional<tw::Result<void>> done() {
    auto next = exchange.next_action();
    if (auto* d = std::get_if<tw::action::Done<void>>(&next)) return std::move(d->result);
    return std::nullopt;
  }
  // The two unfinished or successful outcomes get text in brackets, so a comparison with an
  // expected error fails with a readable message.
  std::string error_text() {
    auto d = done();
    if (!d) return "(not done)";
    if (*d) return "(success)";
    return tw::test::plain_text(d->error());
  }
};

TEST(DbusAddress, Table) {
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> runtime;
    std::string expected;  // the path, or the error text
  };
  // The first usable unix entry wins, so the tcp entry and the guid key are passed over. Percent
  // escapes are decoded, and an abstract name gets a leading NUL, which is why that expected value
  // states its 14 bytes. A broken escape spoils only its own key, so a later path in the same
  // entry still counts. The runtime directory is used only when the address is unset or empty:
  // with /tmp/%zzbus the result is an error even though the directory is set.
  const std::vector<Case> cases = {
      {"tcp:host=127.0.0.1,port=1;unix:guid=0123abcd,path=/run/user/7/bus", {}, "/run/user/7/bus"},
      {"unix:abstract=/tmp/dbus-a%2Cb", {}, std::string("\0/tmp/dbus-a,b", 14)},
      {"unix:path=/tmp/%zzbus", "/run/user/7",
       "no unix:path or unix:abstract D-Bus address in unix:path=/tmp/%zzbus"},
      {"unix:path=/tmp/bus%4",
       {},
       "no unix:path or unix:abstract D-Bus address in unix:path=/tmp/bus%4"},
      {"unix:path=/tmp/%FF",
       {},
       "no unix:path or unix:abstract D-Bus address in unix:path=/tmp/%FF"},
      {"unix:path=/tmp/%zz,path=/tmp/second", {}, "/tmp/second"},
      {"", "/run/user/7//", "/run/user/7/bus"},
      {{}, "/run/user/8", "/run/user/8/bus"},
      {{}, {}, "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are unset)"},
      {"unix:", {}, "no unix:path or unix:abstract D-Bus address in unix:"},
  };
  for (const auto& c : cases) {
    tw::test::FakeEnv env;
    if (c.address) env.set_var("DBUS_SESSION_BUS_ADDRESS", *c.address);
    if (c.runtime) env.set_var("XDG_RUNTIME_DIR", *c.runtime);
    auto path = sv::session_bus_path(env);
    const std::string got = path ? *path : tw::test::plain_text(path.error());
    EXPECT_EQ(got, c.expected) << c.address.value_or("(unset)");
    if (!path) {
      EXPECT_TRUE(path.error().is<tw::error::Unsupported>());
    }
  }
}

TEST(DbusWire, HelloIsExactlyTheFourFieldsPadded) {
  Drive d;
  d.pump();
  ASSERT_EQ(d.written.size(), 1u);
  // The leading NUL byte comes before the first authentication line, and the explicit length of 16
  // keeps it in the expected string.
  EXPECT_EQ(d.written[0], std::string("\0AUTH EXTERNAL\r\n", 16));
  d.feed("OK 0123\r\n");
  ASSERT_EQ(d.written.size(), 2u);
  const std::string& out = d.written[1];
  ASSERT_TRUE(out.starts_with("BEGIN\r\n"));
  // BEGIN and Hello share one write. The 7 bytes of "BEGIN\r\n" are cut off because alignment
  // inside the message counts from its own first byte.
  const std::string hello = out.substr(7);
  // Little-endian, method call, no flags, protocol version 1. The s suffix keeps the zero byte,
  // where a plain literal would end.
  std::string expected = "l\x01\x00\x01"s;
  u32(expected, 0, false);
  u32(expected, 1, false);
  u32(expected, 0, false);
  auto field = [&](char code, std::string_view type, std::string_view value) {
    pad(expected, 8);
    expected.push_back(code);
    sig(expected, type);
    str(expected, value, false);
  };
  // The order matters, since the whole message is compared byte for byte: path, interface, member,
  // destination.
  field(1, "o", "/org/freedesktop/DBus");
  field(2, "s", "org.freedesktop.DBus");
  field(3, "s", "Hello");
  field(6, "s", "org.freedesktop.DBus");
  std::string length;
  u32(length, static_cast<std::uint32_t>(expected.size() - 16), false);
  expected.replace(12, 4, length);
  pad(expected, 8);
  EXPECT_EQ(hello, expected);
  EXPECT_EQ(sv::write_dbus_message(1, sv::DbusMessage{.destination = "org.freedesktop.DBus",
                                                      .path = "/org/freedesktop/DBus",
                                                      .interface = "org.freedesktop.DBus",
                                                      .member = "Hello"}),
            expected);
}

TEST(DbusWire, SignatureFieldOnlyWithABody) {
  auto call = notify_call();
  call.signature = "s";
  call.body = error_body("x");
  const std::string out = sv::write_dbus_message(2, call);
  // Field code 8, the type "g", then the value "s"; the length is given because the pattern
  // contains NULs.
  EXPECT_NE(out.find(std::string("\x08\x01g\x00\x01s\x00", 7)), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - call.body.size()), call.body);
  // Holds when everything before the body is a multiple of 8 long. The body here is 6 bytes, so
  // the whole message leaves a remainder of 6.
  EXPECT_EQ(out.size() % 8, call.body.size() % 8);
  EXPECT_EQ(sv::write_dbus_message(2, notify_call()).find(std::string("\x08\x01g", 3)),
            std::string::npos);
}

TEST(DbusExchange, Authentication) {
  {
    Drive d;
    d.feed("REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n");
    EXPECT_EQ(d.error_text(), "D-Bus authentication failed: REJECTED EXTERNAL DBUS_COOKIE_SHA1");
  }
  {
    Drive d;  // a challenge first: an empty answer, then OK
    d.feed("DATA\r\n");
    ASSERT_EQ(d.written.back(), "DATA\r\n");
    d.feed("OK 99\r\n");
    EXPECT_TRUE(d.written.back().starts_with("BEGIN\r\n"));
    EXPECT_EQ(d.exchange.phase, sv::DbusPhase::AwaitHelloReply);
  }
  {
    Drive d;  // a second challenge is not answered
    d.feed("DATA\r\nDATA\r\n");
    EXPECT_EQ(d.error_text(), "D-Bus authentication failed: DATA");
  }
  {
    Drive d;  // the OK line and the Hello reply in one read
    // Bytes after the OK line must be kept and read as a message, or the Hello reply would be
    // lost.
    d.feed("OK 1\r\n" + message({.serial = 1, .reply_serial = 1}));
    EXPECT_EQ(d.exchange.phase, sv::DbusPhase::AwaitCallReply);
  }
  {
    Drive d;  // a line without an end, in reads of 4 KiB
    // Four reads make exactly 16384 bytes, which is still within the limit; the fifth goes past
    // it.
    for (int i = 0; i < 5 && d.exchange.phase != sv::DbusPhase::Finished; ++i)
      d.feed(std::string(4096, 'a'));
    EXPECT_EQ(d.error_text(), "D-Bus: the bus sent a line longer than 16384 bytes");
  }
}

TEST(DbusExchange, SkipsWhatIsNotTheReplyAndReadsBothByteOrders) {
  Drive d;
  d.feed("OK 1\r\n");
  // A signal before the Hello reply, then a return with reply serial 7: both skipped.
  d.feed(message({.type = 4, .serial = 2, .member = "NameAcquired"}) +
         message({.serial = 3, .reply_serial = 7}));
  EXPECT_EQ(d.exchange.phase, sv::DbusPhase::AwaitHelloReply);
  // The Hello reply split across reads, big-endian.
  const std::string hello = message({.big = true, .serial = 4, .reply_serial = 1});
  // Ten bytes are fewer than the 16 fixed header bytes, so the machine cannot even know the
  // message size yet and must wait.
  d.feed(hello.substr(0, 10));
  EXPECT_EQ(d.exchange.phase, sv::DbusPhase::AwaitHelloReply);
  d.feed(hello.substr(10));
  ASSERT_EQ(d.exchange.phase, sv::DbusPhase::AwaitCallReply);
  EXPECT_EQ(d.written.back(), sv::write_dbus_message(2, notify_call()));
  // A big-endian error reply with a body longer than 255 bytes: lengths byte-swapped.
  const std::string detail(300, 'z');
  // The string length 300 is 0x012C and fills two bytes, so reading it in the wrong order could
  // not give the right result by chance. The error text keeps only the first 200 characters of the
  // detail.
  d.feed(message({.big = true,
                  .type = 3,
                  .serial = 0x01020304,
                  .reply_serial = 2,
                  .error_name = "org.example.Big",
                  .signature = "s",
                  .body = error_body(detail, true)}));
  EXPECT_EQ(d.error_text(), "D-Bus Notify failed: org.example.Big: " + std::string(200, 'z'));
}

TEST(DbusExchange, TwoMessagesInOneRead) {
  Drive d;
  d.feed("OK 1\r\n");
  // The second message is already buffered when the first completes the Hello phase, so the
  // machine must go on reading without waiting for more input.
  d.feed(message({.serial = 5, .reply_serial = 1}) + message({.serial = 6, .reply_serial = 2}));
  auto result = d.done();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(DbusExchange, ErrorReplies) {
  {
    Drive d;  // Hello refused without a name or a body
    d.feed("OK 1\r\n");
    d.feed(message({.type = 3, .serial = 2, .reply_serial = 1}));
    EXPECT_EQ(d.error_text(), "D-Bus Hello failed: unknown error");
  }
  {
    Drive d;
    d.to_call_phase();
    d.feed(message({.type = 3,
                    .serial = 9,
                    .reply_serial = 2,
                    .error_name = "org.freedesktop.DBus.Error.ServiceUnknown",
                    .signature = "s",
                    .body = error_body("The name is not activatable")}));
    EXPECT_EQ(d.error_text(),
              "D-Bus Notify failed: org.freedesktop.DBus.Error.ServiceUnknown: The name is not "
              "activatable");
    // Asking again after error_text() works because the finished machine keeps returning its
    // result.
    auto result = d.done();
    EXPECT_TRUE(result->error().is<tw::error::Service>());
  }
}

TEST(DbusExchange, TransportFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // With only a reply serial set, the field begins at byte 16: code, signature length, 'u', NUL,
  // then the value from byte 20. Raising the length to 2 makes the signature "uX", and the byte
  // where its NUL is due is then the 2 of the serial.
  std::string bad_field = message({.serial = 3, .reply_serial = 2});
  bad_field[16 + 1] = 2;  // the REPLY_SERIAL field's signature now "uX"
  bad_field[16 + 3] = 'X';
  std::string unknown_type = message({.serial = 3, .reply_serial = 2});
  unknown_type[16 + 2] = 'x';  // signature "x": not one the reader knows
  std::string huge = message({.serial = 3, .reply_serial = 2});
  huge[4] = 0;
  huge[5] = 0;
  // Little-endian bytes 00 00 10 00 make 0x100000. With the 24 header bytes that gives the 1048600
  // in the expected text. The body itself is never sent, so the refusal rests on the announced
  // size alone.
  huge[6] = 0x10;  // body length 1048576
  huge[7] = 0;
  const std::vector<Case> cases = {
      {"byte order", std::string("X\x02\x00\x01", 4) + std::string(12, '\0'),
       "D-Bus: bad byte order 0x58"},
      {"malformed field", bad_field, "D-Bus: malformed message header"},
      {"unknown signature", unknown_type, "D-Bus: malformed message header"},
      {"over 1 MiB", huge, "D-Bus: message of 1048600 bytes"},
      {"closed", "", "D-Bus: connection closed by the bus"},
  };
  // Every case starts from a fresh exchange waiting for the Notify reply, because a failure ends
  // the exchange. The empty read in the last case stands for the bus closing the connection.
  for (const auto& c : cases) {
    Drive d;
    d.to_call_phase();
    d.feed(c.bytes);
    EXPECT_EQ(d.error_text(), c.expected) << c.name;
    auto result = d.done();
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(!*result && result->error().is<tw::error::TransportTransient>()) << c.name;
  }
  Drive d;
  d.to_call_phase();
  d.exchange.handle(tw::event::ReadFailed{tw::IoError{tw::IoErrorKind::ConnectionReset, "reset"}});
  EXPECT_NE(d.error_text().find("reset"), std::string::npos);
  // An empty read would normally report a closed connection, so finding "reset" again shows that
  // the first error is kept.
  d.exchange.handle(tw::event::Data{""});  // a later failure does not replace the first
  EXPECT_NE(d.error_text().find("reset"), std::string::npos);
}

TEST(DbusWire, StringReaderRefusesWhatDoesNotFit) {
  std::string bytes;
  str(bytes, "abc", false);
  sv::DbusReader ok{bytes, 0, bytes.size(), false};
  EXPECT_EQ(sv::read_dbus_string(ok), "abc");
  EXPECT_EQ(ok.position, bytes.size());
  // The reader's third value is where it must stop. At 7 of the 8 bytes the text still fits but
  // its NUL does not, and that is enough to refuse the string.
  sv::DbusReader short_end{bytes, 0, bytes.size() - 1, false};  // the NUL at the end
  EXPECT_EQ(sv::read_dbus_string(short_end), std::nullopt);
  std::string bad;
  str(bad, "\xff\xfe", false);
  sv::DbusReader not_utf8{bad, 0, bad.size(), false};
  EXPECT_EQ(sv::read_dbus_string(not_utf8), std::nullopt);
  std::string s;
  sig(s, "a{sv}");
  sv::DbusReader signature{s, 0, s.size(), false};
  EXPECT_EQ(sv::read_dbus_signature(signature), "a{sv}");
  sv::DbusReader cut{s, 0, s.size() - 1, false};
  EXPECT_EQ(sv::read_dbus_signature(cut), std::nullopt);
}

}  // namespace

}  // namespace dbus_wire_test
