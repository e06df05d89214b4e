// Message sizing: escaped lengths, the event budgets, and the body limit over a body.
#include <gtest/gtest.h>

#include "matrix_support.hpp"
#include "services/matrix/sizing.hpp"

namespace sizing_test {

namespace tw = tidewing;
namespace mx = tidewing::services::matrix;
using tw::test::matrix::config_of;

namespace {

TEST(MatrixSizing, EscapedCharacterLengths) {
  const struct {
    char32_t c;
    unsigned len;
  } cases[] = {{U'a', 1}, {U'"', 2}, {U'\\', 2}, {U'\n', 2}, {U'\b', 2},  {0x01, 6},   {0x1f, 6},
               {0x7f, 1}, {0xe9, 2}, {0x7ff, 2}, {0x800, 3}, {0xffff, 3}, {0x1f600, 4}};
  for (const auto& c : cases) EXPECT_EQ(mx::json_escaped_char_len(c.c), c.len) << int(c.c);
  EXPECT_EQ(mx::json_escaped_len("a\"\x01\xc3\xa9"), 1u + 2 + 6 + 2);
}

TEST(MatrixSizing, FourBudgets) {
  const struct {
    bool html, e2ee;
    std::uint64_t budget;
  } cases[] = {
      {false, false, 61336}, {true, false, 30668}, {false, true, 45335}, {true, true, 22667}};
  for (const auto& c : cases) {
    auto context = mx::make_sizing_context("", c.html, c.e2ee, std::nullopt);  // before sign-in
    EXPECT_EQ(mx::matrix_escaped_budget(context), c.budget) << c.html << c.e2ee;
    EXPECT_LE(mx::matrix_size_budget(context, c.budget), mx::kEventBudget);
    EXPECT_GT(mx::matrix_size_budget(context, c.budget + 1), mx::kEventBudget);
  }
}

TEST(MatrixSizing, BodyLimits) {
  auto plain = mx::make_sizing_context("", false, false, std::nullopt);
  EXPECT_EQ(mx::matrix_body_limit(plain, std::string(100000, 'x')), 61336u);
  EXPECT_EQ(mx::matrix_body_limit(plain, std::string(100000, '"')), 30668u);
  std::string accents;
  for (int i = 0; i < 40000; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(mx::matrix_body_limit(plain, accents), 30668u);
  EXPECT_EQ(mx::matrix_body_limit(plain, std::string(20000, '\x01')), 10222u);
  EXPECT_EQ(mx::matrix_body_limit(plain, "fits"), 4u);
  EXPECT_EQ(mx::matrix_body_limit(plain, "x"), 1u);
  EXPECT_EQ(mx::matrix_body_limit(plain, ""), 1u);
  // A run of quotes in the middle decides: the shortest run over the budget is 30,669 quotes.
  std::string mixed = std::string(10, 'x') + std::string(40000, '"') + std::string(10, 'x');
  EXPECT_EQ(mx::matrix_body_limit(plain, mixed), 30668u);
  // A title costs its escaped heading.
  auto titled = mx::make_sizing_context("  Title  ", false, false, std::nullopt);
  EXPECT_EQ(titled.title, "Title");
  EXPECT_EQ(mx::matrix_escaped_budget(titled), 61336u - 11);  // "# Title\r\n" escapes to 11
}

TEST(MatrixSizing, DeviceIdFromStoreAndEncryptionOnlyWhenSecure) {
  auto platform = tw::test::RecordingPlatform::make();
  auto store = tw::open_store(std::nullopt, "s", platform->env_handle());
  // Before sign-in 512 bytes are kept for the device id.
  auto before =
      mx::sizing_context(config_of("matrixs://u:p@h.example/!r"), "", tw::BodyFormat::Text, store);
  EXPECT_TRUE(before.e2ee);
  EXPECT_FALSE(before.device_id);
  store->set("device_id", "ABCDEFGHIJ");
  auto after =
      mx::sizing_context(config_of("matrixs://u:p@h.example/!r"), "", tw::BodyFormat::Text, store);
  EXPECT_EQ(after.device_id, "ABCDEFGHIJ");
  EXPECT_EQ(mx::matrix_size_budget(before, 1000) - mx::matrix_size_budget(after, 1000), 512u - 10);
  // e2ee on a plain "matrix" URL sends unencrypted: the plain budget.
  auto insecure = mx::sizing_context(config_of("matrix://u:p@h.example/!r?e2ee=yes"), "",
                                     tw::BodyFormat::Text, store);
  EXPECT_FALSE(insecure.e2ee);
  EXPECT_EQ(mx::matrix_escaped_budget(insecure), 61336u);
}

}  // namespace

}  // namespace sizing_test
