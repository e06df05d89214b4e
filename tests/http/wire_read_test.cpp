// Response bytes read through the head and body machines, delivered in one piece and one
// byte at a time: both ways must give the same result, with the same error texts.
#include <gtest/gtest.h>

#include "base/overloaded.hpp"
#include "http/wire.hpp"
#include "memory_transport.hpp"

namespace tidewing {
namespace wire_read_test {

// What came of one reading, with status, framing, headers and body in one text so that two
// deliveries compare easily. limit_error is set when the body failed with a TransportTransient
// error. After a failure leftover stays empty.
struct Outcome {
  std::string summary;  // "status framing close | body" or the error display
  bool limit_error = false;
  std::string leftover;  // the bytes left after the body, unread ones included
  bool cut = false;
};

// Writes a fixed GET and reads one reply: the head machine first, then the body machine with the
// head and the bytes read beyond it. method decides how the reply is understood, not what is
// written. A limit of 0 means none, and a keep of 0 keeps the whole body.
Outcome read_response(const std::vector<std::string>& chunks, HttpMethod method,
                      std::uint64_t limit, std::uint64_t keep = 0, ReplyBudget* budget = nullptr) {
  test::MemoryTransport t;
  // Reads suspend here, so run_sync is given drive to move the transport on.
  t.suspend_reads = true;
  const auto drive = [&t] { return t.drive(); };
  for (const auto& c : chunks) t.reads.emplace_back(c);
  std::vector<char> buffer(65536, '\0');
  ResponseHeadMachine head_machine({"GET / HTTP/1.1\r\n\r\n"}, ByteQueue(), method);
  auto head = run_sync(run_exchange(head_machine, t, buffer, nullptr), drive);
  if (!head) return {head.error().display(), false, {}};
  if (std::holds_alternative<head_outcome::Closed>(*head))
    return {"closed before response", false, {}};
  if (std::holds_alternative<head_outcome::WriteFailed>(*head)) return {"write failed", false, {}};
  const auto& h = std::get<ResponseHead>(*head);
  // The head machine may already hold the start of the body: in one piece, hello arrives with the
  // head. Without take_buffer those bytes would be lost and the body would seem cut short.
  ResponseBodyMachine body_machine(h, limit, limit, head_machine.take_buffer(), keep, budget);
  auto body = run_sync(run_exchange(body_machine, t, buffer, nullptr), drive);
  if (!body) return {body.error().display(), body.error().is<error::TransportTransient>(), {}};
  // Indexed by the number of the BodyFraming value, so the order must match the enum.
  static const char* framing[] = {"none", "length", "chunked", "until-close"};
  std::string headers;
  for (const auto& [n, v] : h.headers) headers += " " + n + "=" + v;
  // Bytes the body didn't use are either still in the machine or never read. For 101 followed by
  // rest, one piece leaves rest in the buffer, while bytewise it stays in t.reads. Joining both
  // gives the same text either way.
  std::string rest = body_machine.take_buffer().take();
  for (const auto& c : t.reads) rest += std::get<std::string>(c);
  return {fmt::format("{} {}{}{} |{}", h.status, framing[static_cast<int>(h.framing)],
                      h.close ? " close" : "", headers, *body),
          false, rest, body_machine.cut()};
}

// Makes one read per byte: ok gives o, then k. That puts a read boundary at each place in the
// stream, inside CR LF and chunk sizes too.
std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// With limit 0 the body has no bound, and an empty leftover means it isn't compared, not that
// nothing may remain.
struct CorpusCase {
  std::string name;
  std::string bytes;
  std::string expected;
  HttpMethod method = HttpMethod::Get;
  std::uint64_t limit = 0;
  std::string leftover = "";
};

TEST(ResponseReading, CorpusGivesTheSameResultInOnePieceAndBytewise) {
  const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a');
  // Interim replies are skipped with their headers, but 101 is final. Chunked counts only as the
  // last coding, so chunked, gzip falls back to the length. A HEAD reply has no body whatever its
  // length says. Header names come out in lower case, and folded lines are dropped. Chunk sizes
  // are hex, so 1a covers the 26 letters, and text after a semicolon is ignored. Trailers don't
  // join the headers.
  const std::vector<CorpusCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "200 length content-length=5 |hello"},
      {"interim 100 then 200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "200 length content-length=2 |ok"},
      {"interim 103 with headers",
       "HTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 201 Created\r\ncontent-length: 0\r\n\r\n",
       "201 length content-length=0 |"},
      {"101 ends the head", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nrest",
       "101 none upgrade=x |", HttpMethod::Get, 0, "rest"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n3 ; x=\"y\"\r\n123\r\n0\r\nTrailer: "
       "t\r\nMore: m\r\n\r\n",
       "200 chunked transfer-encoding=chunked |abcdefghijklmnopqrstuvwxyz123"},
      {"chunked upper-case size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\nNEXT",
       "200 chunked transfer-encoding=gzip, chunked |0123456789", HttpMethod::Get, 0, "NEXT"},
      {"chunked then gzip is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\nabc",
       "200 length transfer-encoding=chunked, gzip content-length=3 |abc"},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nuntil the end",
       "200 until-close close connection=Close |until the end"},
      {"close-delimited empty", "HTTP/1.0 200 OK\r\n\r\n", "200 until-close close |"},
      {"http/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
       "200 length connection=keep-alive content-length=1 |x"},
      {"no reason phrase, folded line and trimmed values",
       "HTTP/1.1 204\r\nX-Name :  v  \r\n\tfolded\r\n continued\r\n\r\n", "204 none x-name=v |"},
      {"plus status", "HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\n",
       "200 length content-length=0 |"},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
       "200 length content-length=5, 5 |hello"},
      {"HEAD ignores the length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
       "200 none content-length=1000 |", HttpMethod::Head},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       "transport error: bad response: conflicting content-length"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello",
       "transport error: bad response: content-length"},
      {"not HTTP/1.x", "HTTP/2 200 OK\r\n\r\n", "transport error: bad response: not HTTP/1.x"},
      {"status 99", "HTTP/1.1 99 Low\r\n\r\n", "transport error: bad response: status"},
      {"status 1000", "HTTP/1.1 1000 High\r\n\r\n", "transport error: bad response: status"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n",
       "transport error: bad response: header"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "transport error: bad chunk size"},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n",
       "transport error: bad chunk size"},
      {"signed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
       "transport error: bad chunk size"},
      {"chunk data overrun",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "transport error: bad chunk"},
      {"lone LF does not end a chunk line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n",
       "transport error: bad chunk size"},
      {"over-limit length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
       "transport error: the response body is larger than request limit: 10", HttpMethod::Get, 10},
      {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
       "200 length content-length=10 |0123456789", HttpMethod::Get, 10},
      {"over-limit chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n",
       "transport error: the response body is larger than request limit: 10", HttpMethod::Get, 10},
      {"over-limit close-delimited", "HTTP/1.1 200 OK\r\n\r\n0123456789X",
       "transport error: the response body is larger than request limit: 10", HttpMethod::Get, 10},
      {"early close in length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "transport error: connection closed before the body ended"},
      {"early close in chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "transport error: connection closed before the body ended"},
      {"early close in trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n",
       "transport error: connection closed before the body ended"},
      {"close mid-head", "HTTP/1.1 200 OK\r\nContent-",
       "transport error: connection closed mid-response"},
      {"close before any byte", "", "closed before response"},
      {"head too large", big_head, "transport error: the response head is too large"},
  };
  // The limit is inclusive: 10 bytes pass at 10, while chunks of 6 and 5 fail. Chunk lines need CR
  // LF, so 2, LF and ab are read as one size line and refused. After a chunk of 2, abc has c where
  // CR LF belongs: a bad chunk, not a bad size. A close before the first byte is no error; later
  // it is, unless the close itself ends the body.
  for (const auto& c : cases) {
    const Outcome whole = read_response({c.bytes}, c.method, c.limit);
    const Outcome bytes = read_response(bytewise(c.bytes), c.method, c.limit);
    EXPECT_EQ(whole.summary, c.expected) << c.name;
    EXPECT_EQ(bytes.summary, whole.summary) << c.name;
    // The text doesn't show the kind of error, so rows that hit the limit must also give
    // TransportTransient both ways.
    if (c.expected.find("limit") != std::string::npos && c.expected.starts_with("transport")) {
      EXPECT_TRUE(whole.limit_error && bytes.limit_error) << c.name;
    }
    if (!c.leftover.empty()) {
      EXPECT_EQ(whole.leftover, c.leftover) << c.name;
      EXPECT_EQ(bytes.leftover, c.leftover) << c.name;
    }
  }
}

// Four replies on one stream, each read by a new pair of machines. Bytes read too far travel
// along: from the head machine to its body machine, then through leftover to the next head
// machine.
TEST(ResponseReading, KeepAliveResponsesFollowEachOther) {
  std::string stream;
  for (int i = 0; i < 3; ++i)
    stream += fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n{}", i);
  stream += "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nc\r\n0\r\n\r\n";
  for (bool bytewise_reads : {false, true}) {
    test::MemoryTransport t;
    for (const auto& c : bytewise_reads ? bytewise(stream) : std::vector<std::string>{stream})
      t.reads.emplace_back(c);
    std::vector<char> buffer(65536, '\0');
    ByteQueue leftover;
    std::string bodies;
    for (int i = 0; i < 4; ++i) {
      ResponseHeadMachine hm({}, std::move(leftover), HttpMethod::Get);
      auto head = run_sync(run_exchange(hm, t, buffer, nullptr));
      ASSERT_TRUE(head.has_value());
      ResponseBodyMachine bm(std::get<ResponseHead>(*head), 0, 0, hm.take_buffer());
      auto body = run_sync(run_exchange(bm, t, buffer, nullptr));
      ASSERT_TRUE(body.has_value());
      bodies += *body;
      // In one piece the first read takes in all four replies, so dropping this queue would leave
      // the next head nothing to read.
      leftover = bm.take_buffer();
    }
    EXPECT_EQ(bodies, "012c");
    // The last body was used up to its final byte, the closing CR LF after the zero chunk
    // included.
    EXPECT_TRUE(leftover.empty());
  }
}

TEST(ResponseReading, ReadFailuresAndWriteFailures) {
  struct Case {
    std::vector<std::variant<std::string, IoError>> reads;
    std::string expected;
  };
  // A reset or an end before the first byte gives Closed, a value rather than an error. Once
  // HTTP/1.1 has come in, the same reset is an error. A time-out and the Other kind are errors
  // even with nothing read.
  const std::vector<Case> cases = {
      {{IoError{IoErrorKind::ConnectionReset, "reset"}}, "closed"},
      {{IoError{IoErrorKind::UnexpectedEof, ""}}, "closed"},
      {{IoError{IoErrorKind::TimedOut, ""}}, "transport error: timed out (receive response)"},
      {{std::string("HTTP/1.1"), IoError{IoErrorKind::ConnectionReset, "reset"}},
       "transport error: receive response: reset"},
      {{IoError{IoErrorKind::Other, "boom"}}, "transport error: receive response: boom"},
  };
  for (const auto& c : cases) {
    test::MemoryTransport t;
    for (const auto& r : c.reads) t.reads.push_back(r);
    std::vector<char> buffer(1024, '\0');
    ResponseHeadMachine m({}, ByteQueue(), HttpMethod::Get);
    auto r = run_sync(run_exchange(m, t, buffer, nullptr));
    const std::string got =
        r ? (std::holds_alternative<head_outcome::Closed>(*r) ? "closed" : "other")
          : r.error().display();
    EXPECT_EQ(got, c.expected);
  }

  test::MemoryTransport t;
  t.write_failures = {IoError{IoErrorKind::BrokenPipe, "broken pipe"}};
  std::vector<char> buffer(1024, '\0');
  // Two pieces to write, of which the first fails. The exchange reports this as WriteFailed in its
  // value, so has_value alone doesn't mean that a reply came.
  ResponseHeadMachine m({"head", "body"}, ByteQueue(), HttpMethod::Post);
  auto r = run_sync(run_exchange(m, t, buffer, nullptr));
  ASSERT_TRUE(r.has_value());
  auto* failed = std::get_if<head_outcome::WriteFailed>(&*r);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.text(), "broken pipe");
  EXPECT_TRUE(t.written.empty());  // the body is not written after the head failed

  test::MemoryTransport b;
  b.reads = {std::string("ab"), IoError{IoErrorKind::TimedOut, ""}};
  ResponseHead head;
  // A head filled in by hand lets the body machine run alone: 5 bytes are due, 2 arrive, then the
  // time-out.
  head.framing = BodyFraming::Length;
  head.content_length = 5;
  ResponseBodyMachine bm(head, 0, 0, ByteQueue());
  auto body = run_sync(run_exchange(bm, b, buffer, nullptr));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().display(), "transport error: timed out (receive body)");
  EXPECT_TRUE(body.error().is<error::TransportUnknown>());
}

TEST(ResponseReading, LimitMessageShowsTheRequestedLimit) {
  // The second number is the one shown, unless it is 0; then it is the first.
  EXPECT_EQ(body_limit_error(100, 0).display(),
            "transport error: the response body is larger than request limit: 100");
  EXPECT_EQ(body_limit_error(100, 7).display(),
            "transport error: the response body is larger than request limit: 7");
  ResponseHead head;
  head.framing = BodyFraming::Length;
  head.content_length = 1ull << 40;
  ResponseBodyMachine m(head, 0, 0, ByteQueue());  // no limit: nothing reserved up front
  EXPECT_TRUE(std::holds_alternative<action::Read>(m.next_action()));
}

// A kind that uses only a few bytes of a reply: the body is cut to them as soon as they are in
// (the limit no longer matters), the rest left unread; one that fits is read as before.
TEST(ResponseReading, KeepCutsALongBodyWithoutReadingOn) {
  // 1048576 bytes, the number in the Content-Length row and, as 100000 in hex, in the chunk size.
  const std::string megabyte(1 << 20, 'x');
  struct Case {
    std::string name, bytes, expected;
    bool cut;
  };
  // The rows are read with limit 10 and keep 4. In the long chunked row, ab comes from the first
  // chunk and xx from the second. A body of exactly 4 isn't cut. The length 99999999999 is far
  // above the limit, yet four bytes are enough to finish, so no limit error comes.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + megabyte,
       "200 length content-length=1048576 |xxxx", true},
      {"length over the limit", "HTTP/1.1 500 No\r\nContent-Length: 99999999999\r\n\r\nwhy?!",
       "500 length content-length=99999999999 |why?", true},
      {"length that fits", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour",
       "200 length content-length=4 |four", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n100000\r\n" + megabyte,
       "200 chunked transfer-encoding=chunked |abxx", true},
      {"chunked that fits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "200 chunked transfer-encoding=chunked |abc", false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + megabyte, "200 until-close |xxxx", true},
  };
  for (const auto& c : cases) {
    // Bytewise the script stops after 200 bytes, so a machine that read on in the long length and
    // chunked rows would meet the end and report a closed connection instead of the cut body.
    for (const bool whole : {true, false}) {
      // Bytewise, only the head and a little more: the rest must stay unread either way.
      const Outcome out = read_response(
          whole ? std::vector<std::string>{c.bytes} : bytewise(c.bytes.substr(0, 200)),
          HttpMethod::Get, 10, 4);
      EXPECT_EQ(out.summary, c.expected) << c.name;
      EXPECT_EQ(out.cut, c.cut) << c.name;
      if (c.bytes.size() > megabyte.size() && whole) {
        EXPECT_GT(out.leftover.size(), 1000u) << c.name;
      }
    }
  }
}

// Trailers are bounded like a head: endless short lines end the body, whether they come at
// once or a byte at a time.
TEST(ResponseReading, TrailersAreBoundedLikeAHead) {
  const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  // Each line is 8 bytes: 10000 make 80000 and exceed the bound, 8000 make 64000 and stay under
  // it. The endless text has no empty line at its end, so the trailers never finish by themselves.
  const auto with_lines = [&](int n) {
    std::string out = start;
    for (int i = 0; i < n; ++i) out += "X-T: y\r\n";
    return out;
  };
  const std::string endless = with_lines(10000);
  for (const auto& chunks : {std::vector<std::string>{endless}, bytewise(endless)}) {
    EXPECT_EQ(read_response(chunks, HttpMethod::Get, 0).summary,
              "transport error: the response trailers are too large");
  }
  EXPECT_EQ(read_response({with_lines(8000) + "\r\n"}, HttpMethod::Get, 0).summary,
            "200 chunked transfer-encoding=chunked |ok");
}

TEST(ResponseReading, BudgetBoundsWhatBodiesHoldAtOnce) {
  // The machines get a pointer to the budget, so it is declared outside their block and outlives
  // them.
  ReplyBudget budget(10);
  ResponseHead head;
  head.framing = BodyFraming::Length;
  head.content_length = 6;
  std::vector<char> buffer(64, '\0');
  {
    test::MemoryTransport a, b;
    a.reads = {std::string("123456")};
    b.reads = {std::string("abcdef")};
    ResponseBodyMachine first(head, 0, 0, ByteQueue(), 0, &budget);
    auto one = run_sync(run_exchange(first, a, buffer, nullptr));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, "123456");
    // The 6 bytes stay charged while first exists, even though its body was already handed over.
    // That leaves 4, too few for the 6 of second.
    EXPECT_EQ(budget.left(), 4u);
    ResponseBodyMachine second(head, 0, 0, ByteQueue(), 0, &budget);
    auto two = run_sync(run_exchange(second, b, buffer, nullptr));
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().display(),
              "transport error: the response bodies of this run would hold more than 10 bytes at "
              "once");
    EXPECT_TRUE(two.error().is<error::TransportTransient>());
  }
  // Leaving the block destroyed both machines, and that gave the bytes back.
  EXPECT_EQ(budget.left(), 10u);
  // What a cut body keeps is all it takes.
  EXPECT_EQ(
      read_response({"HTTP/1.1 200 OK\r\n\r\n0123456789abcdef"}, HttpMethod::Get, 0, 8, &budget)
          .summary,
      "200 until-close |01234567");
  // The full 16 bytes would not have fitted into 10; the 8 kept did, and they were back once
  // read_response returned.
  EXPECT_EQ(budget.left(), 10u);
}

}  // namespace wire_read_test
}  // namespace tidewing
