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
    std::string buffer = c.buffer;
    EXPECT_EQ(next_line(buffer), c.line) << c.buffer;
    EXPECT_EQ(buffer, c.left) << c.buffer;
  }
}

TEST(Transport, IoErrorTexts) {
  EXPECT_EQ((IoError{IoErrorKind::TimedOut, ""}).text(), "timed out");
  EXPECT_EQ((IoError{IoErrorKind::TimedOut, "timed out (receive)"}).text(), "timed out (receive)");
}

}  // namespace transport_test
}  // namespace tidewing
