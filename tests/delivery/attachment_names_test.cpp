#include <gtest/gtest.h>

#include <memory>

#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/plan.hpp"
#include "core/store.hpp"

namespace attachment_names_test {

namespace tw = tidewing;

namespace {

TEST(AttachmentNames, FileName) {
  const auto unnamed = tw::attachment_from_parts("", "image/png", "x");
  EXPECT_EQ(tw::attachment_file_name(unnamed, 0, "png"), "file001.png");
  EXPECT_EQ(tw::attachment_file_name(unnamed, 11, "bin"), "file012.bin");
  EXPECT_EQ(
      tw::attachment_file_name(tw::attachment_from_parts("a.txt", "text/plain", "x"), 3, "bin"),
      "a.txt");
}

TEST(AttachmentNames, QueryKey) {
  for (const char* key : {"cache", "mime", "name", "verify", "+h", "-h", ":t"})
    EXPECT_FALSE(tw::attachment_query_key(key));
  EXPECT_TRUE(tw::attachment_query_key("size"));
}

TEST(AttachmentNames, NotDelivered) {
  auto asset = tw::default_asset();
  auto memory = std::make_shared<tw::DeliveryMemory>();
  const tw::SendContext context{asset, nullptr, memory, {}, {}, tw::system_env(), nullptr};
  EXPECT_TRUE(tw::attachment_not_delivered(context, 1, "+15551234567"));
  tw::record_delivery(memory, "attachment:1:+15551234567");
  EXPECT_FALSE(tw::attachment_not_delivered(context, 1, "+15551234567"));
}

}  // namespace

}  // namespace attachment_names_test
