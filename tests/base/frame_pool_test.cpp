#include "base/frame_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace frame_pool_test {

namespace tw = tidewing;

namespace {

TEST(FramePool, ReusesFreedBlocksOfTheSameSizeClass) {
  void* a = tw::detail::allocate_frame(100);
  void* b = tw::detail::allocate_frame(100);
  ASSERT_NE(a, b);
  tw::detail::free_frame(a, 100);
  EXPECT_EQ(tw::detail::allocate_frame(120), a);  // 100 and 120 share a 128-byte class
  void* other = tw::detail::allocate_frame(300);  // another class does not take it
  tw::detail::free_frame(b, 100);
  EXPECT_NE(other, b);
  EXPECT_EQ(tw::detail::allocate_frame(64 * 2), b);
  for (void* p : {a, b}) tw::detail::free_frame(p, 100);
  tw::detail::free_frame(other, 300);

  // A large frame goes to the heap and back; the whole block of a pooled one is usable.
  void* big = tw::detail::allocate_frame(1 << 20);
  std::memset(big, 0xab, 1 << 20);
  tw::detail::free_frame(big, 1 << 20);
  auto* small = static_cast<unsigned char*>(tw::detail::allocate_frame(65));
  std::memset(small, 1, 128);
  tw::detail::free_frame(small, 65);
}

TEST(FramePool, AFrameFreedOnAnotherThreadJoinsThatThreadsCache) {
  void* frame = tw::detail::allocate_frame(200);
  void* reused = nullptr;
  std::thread other([&] {
    tw::detail::free_frame(frame, 200);
    reused = tw::detail::allocate_frame(200);
    tw::detail::free_frame(reused, 200);
  });
  other.join();
  EXPECT_EQ(reused, frame);
}

}  // namespace

}  // namespace frame_pool_test
