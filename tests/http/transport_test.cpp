/*
 * Checks the lowest layer of reading: filling a buffer exactly from a transport, and cutting
 * received bytes into lines. MemoryTransport plays back scripted reads, texts or errors, in order,
 * and run_sync runs a read to its end. LineReader needs no transport: bytes go in with append,
 * next hands out finished lines until none is left, and the rest waits for the next append.
 */
#include "http/transport.hpp"

#include <gtest/gtest.h>

#include "memory_transport.hpp"

namespace tidewing {
namespace transport_test {

TEST(Transport, ReadExactFillsAcrossReadsAndRetriesInterrupted) {
  test::MemoryTransport t;
  t.reads = {std::string("abc"), IoError{IoErrorKind::Interrupted, ""}, std::string("defg")};
  std::string buf(7, '\0');
  auto r = run_sync(t.read_exact(buf));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(buf, "abcdefg");
  // An empty buffer is full already, so this succeeds with no scripted read left.
  std::string none;
  EXPECT_TRUE(run_sync(t.read_exact(none)).has_value());
}

TEST(Transport, ReadExactEarlyEndAndErrors) {
  test::MemoryTransport t;
  t.reads = {std::string("abcd")};
  std::string buf(10, '\0');
  auto r = run_sync(t.read_exact(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().text(), "failed to fill whole buffer");
  // What arrived before the end is in the buffer even though the read failed.
  EXPECT_EQ(buf.substr(0, 4), "abcd");

  test::MemoryTransport u;
  u.reads = {IoError{IoErrorKind::ConnectionReset, "reset by peer"}};
  auto e = run_sync(u.read_exact(buf));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "reset by peer");
}

TEST(Transport, NextLine) {
  struct Case {
    std::string buffer;
    std::optional<std::string> line;
    std::string left;
  };
  // A line ends at LF, and a single CR before it goes too, so of two CRs one stays. Without an LF
  // there is no line, and the bytes stay pending, CR included. Invalid UTF-8 becomes U+FFFD in the
  // line.
  const std::vector<Case> cases = {
      {"one\r\ntwo", "one", "two"},
      {"no line feed\r", std::nullopt, "no line feed\r"},
      {"cr\r\r\n", "cr\r", ""},
      {"a\rb\nrest", "a\rb", "rest"},
      {"\nx", "", "x"},
      {"\r\n", "", ""},
      {"bad\xFF\n", "bad\xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    LineReader lines;
    lines.append(c.buffer);
    EXPECT_EQ(lines.next(), c.line) << c.buffer;
    EXPECT_EQ(lines.pending(), c.left) << c.buffer;
    EXPECT_FALSE(lines.too_long()) << c.buffer;
  }
}

TEST(Transport, LineReaderAcrossPiecesAndTheRest) {
  // Lines cut anywhere come out whole and in order, the CR of a CR LF split from its LF too.
  const std::string stream = "first\r\nsecond\n\nfourth\r\ntail";
  // With pieces of 6 the first append ends at the CR, and its LF opens the second.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    LineReader lines;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      lines.append(std::string_view(stream).substr(at, piece));
      while (auto line = lines.next()) got.push_back(*line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "", "fourth"})) << piece;
    EXPECT_EQ(lines.take_rest(), "tail") << piece;
    EXPECT_EQ(lines.pending(), "") << piece;
  }
}

TEST(Transport, LineReaderLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> appends;
    std::vector<std::string> lines;  // taken before the reader stops or runs dry
    bool too_long;
  };
  const std::string full(14, 'a');  // with CR LF, the limit of 16 exactly
  // The line end counts: 14 bytes and CR LF make 16 and pass, 15 make 17 and fail. An unfinished
  // line is judged as well, so 14, CR and xy stop the reader before an LF comes. A finished line
  // ahead of a long one is still handed out.
  const std::vector<Case> cases = {
      {"a line of the limit", {full + "\r\n"}, {full}, false},
      {"one byte more", {full + "a\r\n"}, {}, true},
      {"the limit unfinished", {full, "\r"}, {}, false},
      {"past the limit unfinished", {full, "\r", "xy"}, {}, true},
      {"a long line after a short one", {"ok\n" + full + "abc"}, {"ok"}, true},
      {"bytes after the stop are dropped", {std::string(20, 'b'), "\nmore\n"}, {}, true},
  };
  for (const auto& c : cases) {
    LineReader lines(16);
    std::vector<std::string> got;
    for (const auto& bytes : c.appends) {
      lines.append(bytes);
      while (auto line = lines.next()) got.push_back(*line);
    }
    // An LF arriving after the stop yields nothing, not even the line that follows it.
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(lines.too_long(), c.too_long) << c.name;
  }
  LineReader lines(16);
  EXPECT_EQ(lines.too_long_text(), "line longer than 16 bytes");
  EXPECT_EQ(LineReader().too_long_text(), "line longer than 16384 bytes");
}

TEST(Transport, IoErrorTexts) {
  EXPECT_EQ((IoError{IoErrorKind::TimedOut, ""}).text(), "timed out");
  // A given detail replaces the text of the kind.
  EXPECT_EQ((IoError{IoErrorKind::TimedOut, "timed out (receive)"}).text(), "timed out (receive)");
}

}  // namespace transport_test
}  // namespace tidewing
