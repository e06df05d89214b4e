// Deliveries and attachment downloads through the real HTTP client against a loopback nginx.
#include <gtest/gtest.h>

#include "core/args.hpp"
#include "core/notifier.hpp"
#include "http/runtime/platform.hpp"
#include "support/nginx.hpp"
#include "support/notify_harness.hpp"

namespace nginx_e2e_test {

namespace tw = tidewing;

namespace {

const char* kLocations = R"(
    location = /ok { return 200 "ok"; }
    location = /fail { return 500; }
    location = /auth { return 401; }
    location = /slow-down { add_header Retry-After 1 always; return 429; }
    location /files/ { add_header Content-Disposition 'attachment; filename="../r.csv"'; }
    location /stream/ { ssi on; ssi_types text/plain; }
)";

struct Live {
  tidewing::test::Nginx nginx{kLocations};
  tw::runtime::Runtime runtime{2};
  tw::PlatformHandle platform = tw::runtime::new_platform(runtime);
  tw::AsyncTidewing notifier = tw::notifier_new(platform);
  std::shared_ptr<tw::log::CapturingSink> sink = std::make_shared<tw::log::CapturingSink>();
  tw::log::ScopedSink scope{sink};

  Live() {
    notifier.asset.storage_mode = tw::StoreMode::Memory;
    notifier.custom.push_back(tw::test::make_kind({.id = "jlive", .schema = "jlive"}));
  }
  std::vector<tw::TargetResult> run(const std::string& path, const std::string& query) {
    auto added = tw::add_target_url(notifier, fmt::format("jlive://127.0.0.1:{}{}{}{}", nginx.port,
                                                          path, query.empty() ? "" : "?", query));
    EXPECT_TRUE(added) << added.error().display();
    return runtime.run_blocking(
        tw::run_notify_async(notifier, tw::test::text_notification("hello")));
  }
  std::size_t hits(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& line : nginx.log_lines())
      n += line.find("POST " + path + " ") != std::string::npos;
    return n;
  }
};

#define NEED_NGINX(live)                                      \
  do {                                                        \
    NEED_PEER("nginx");                                       \
    ASSERT_TRUE((live).nginx.ready) << "nginx did not start"; \
  } while (0)

TEST(LiveDelivery, ServerErrorsAreRetriedThenReported) {
  Live live;
  NEED_NGINX(live);
  auto results = live.run("/fail", "retry=2&wait=0.1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].attempts.size(), 3u);
  EXPECT_EQ(live.hits("/fail"), 3u);
  const auto warnings = live.sink->messages(tw::log::Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "jlive service: attempt 2/3 failed; trying again"),
            warnings.end());
  EXPECT_EQ(tw::delivery_outcome_code(results), 2);
}

TEST(LiveDelivery, AuthFailureIsNotRetriedAndSuccessIsCodeZero) {
  Live live;
  NEED_NGINX(live);
  auto results = live.run("/auth", "retry=3");
  EXPECT_EQ(results.at(0).attempts.size(), 1u);
  EXPECT_EQ(live.hits("/auth"), 1u);
  EXPECT_TRUE(live.sink->messages(tw::log::Level::Warn)
                  .back()
                  .starts_with("jlive service: not retrying (auth): HTTP 401: <html>"));
  Live ok;
  auto delivered = ok.run("/ok", "");
  EXPECT_EQ(tw::delivery_outcome_code(delivered), 0);
}

TEST(LiveDelivery, RetryAfterIsHonoured) {
  Live live;
  NEED_NGINX(live);
  const auto start = std::chrono::steady_clock::now();
  auto results = live.run("/slow-down", "retry=1&wait=0");
  EXPECT_EQ(results.at(0).attempts.size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(LiveAttachments, DownloadNameTypeAndLimits) {
  Live live;
  NEED_NGINX(live);
  std::filesystem::create_directories(live.nginx.dir.file("files"));
  std::filesystem::create_directories(live.nginx.dir.file("stream"));
  tidewing::test::write_file(live.nginx.dir.file("files/data.txt"), "a,b\n");
  tidewing::test::write_file(live.nginx.dir.file("files/big.txt"), std::string(5000, 'x'));
  tidewing::test::write_file(live.nginx.dir.file("stream/big.txt"), std::string(5000, 'y'));
  auto load = [&](const std::string& path, std::uint64_t limit) {
    auto source = tw::load_attachment(live.nginx.base() + path);
    EXPECT_TRUE(source);
    auto asset = tw::default_asset();
    asset.attachment_max_bytes = limit;
    return live.runtime.run_blocking(tw::load_attachments(*source, *live.platform, asset));
  };
  auto csv = load("/files/data.txt", 0);
  ASSERT_TRUE(csv) << csv.error().display();
  EXPECT_EQ(csv->name, "r.csv");  // the server's "../" is not part of the name
  EXPECT_EQ(csv->mime, "text/plain");
  EXPECT_EQ(csv->bytes(), "a,b\n");
  auto declared = load("/files/big.txt", 4096);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().display(),
            tw::NotifyError::invalid_message(
                fmt::format("attachment {} exceeds the maximum size (4KB)",
                            tw::redact_url(live.nginx.base() + "/files/big.txt")))
                .display());
  auto streamed = load("/stream/big.txt", 4096);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().display(),
            tw::NotifyError::invalid_message(
                fmt::format("attachment {} exceeds the maximum size (4KB)",
                            tw::redact_url(live.nginx.base() + "/stream/big.txt")))
                .display());
  auto missing = load("/files/none.txt", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<tw::error::HttpStatus>());
}

}  // namespace

}  // namespace nginx_e2e_test
