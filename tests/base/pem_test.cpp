#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace pem_test {

namespace tw = tidewing;

namespace {

TEST(Pem, PemBody) {
  const auto body = tw::base64_encode("secret bytes");
  auto pem = tw::pem_body("-----BEGIN  PRIVATE KEY -----\n" + body.substr(0, 4) + "\n" +
                          body.substr(4) + "\n-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->first, "PRIVATE KEY");
  EXPECT_EQ(pem->second, "secret bytes");
  EXPECT_FALSE(tw::pem_body("-----BEGIN A-----\n" + body + "\n-----END B-----"));
  EXPECT_FALSE(tw::pem_body("-----BEGIN A-----\n!!!\n-----END A-----"));
}

}  // namespace

}  // namespace pem_test
