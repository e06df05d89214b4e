// The program's test CA is trusted before its first verifying connection: the trust anchors are
// read once per process, and the servers of the tests start on first use, inside a test.
#include <gtest/gtest.h>

#include "support/peers.hpp"

namespace {

class TrustEnv : public ::testing::Environment {
 public:
  void SetUp() override { tidewing::test::test_ca(); }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new TrustEnv);

}  // namespace
