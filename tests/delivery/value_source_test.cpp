/*
 * Covers settings whose value may be a path or a URL to read the real value from. It works in two
 * passes: with a bare context the code says which file operations or requests it needs, and with
 * their results in the context value_or_file looks the value up. Nothing is read or fetched here;
 * the test supplies the outcomes itself.
 */
#include "core/value_source.hpp"

#include <gtest/gtest.h>

#include "core/asset.hpp"
#include "core/plan.hpp"
#include "support/recording_platform.hpp"

namespace value_source_test {

namespace tw = tidewing;

namespace {

TEST(ValueSource, PathOfValue) {
  EXPECT_EQ(tw::path_of_value("file:///etc/key.pem?x=1"), "/etc/key.pem");
  // A plain path is only trimmed. Percent decoding and the cutting of query and fragment apply to
  // file URLs, as the next line shows.
  EXPECT_EQ(tw::path_of_value("  /tmp/a%20b  "), "/tmp/a%20b");
  EXPECT_EQ(tw::path_of_value("file:///tmp/a%20b#frag"), "/tmp/a b");
  EXPECT_EQ(tw::path_of_value("https://example.invalid/k"), std::nullopt);
  EXPECT_EQ(tw::path_of_value("file://"), std::nullopt);
  EXPECT_EQ(tw::path_of_value("   "), std::nullopt);
}

TEST(ValueSource, ValueFromAFileOrAFetch) {
  auto asset = tw::default_asset();
  const tw::SendContext bare{asset, nullptr, nullptr, {}, {}, tw::system_env(), nullptr};
  EXPECT_TRUE(tw::value_or_file_text(bare, "https://127.0.0.1/key").empty());
  auto fetch = tw::fetch_value_request(bare, " https://127.0.0.1/key ");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].url, "https://127.0.0.1/key");
  EXPECT_EQ(fetch[0].method, tw::HttpMethod::Get);
  EXPECT_EQ(tw::header_lookup(fetch[0], "User-Agent"), asset.app_id);
  EXPECT_TRUE(tw::fetch_value_request(bare, "/etc/key").empty());

  std::vector<tw::LoadedFile> files;
  // Each requested operation is paired with a made-up outcome: a probe reports 101 bytes, anything
  // else returns them.
  for (auto& op : tw::value_or_file_text(bare, "/etc/key")) {
    tw::Result<tw::FileOutcome> outcome =
        std::holds_alternative<tw::fileop::Probe>(op)
            ? tw::FileOutcome{tw::fileoutcome::Probe{tw::FileInfo{101, true, false}}}
            : tw::FileOutcome{tw::fileoutcome::Bytes{std::string(101, 'k')}};
    files.emplace_back(op, std::move(outcome));
  }
  std::vector<tw::FetchedResource> fetches;
  fetches.emplace_back(tw::new_request(tw::HttpMethod::Get, "https://127.0.0.1/ok"),
                       tw::test::http_response(200, "body"));
  fetches.emplace_back(tw::new_request(tw::HttpMethod::Get, "https://127.0.0.1/gone"),
                       tw::test::http_response(404));
  fetches.emplace_back(
      tw::new_request(tw::HttpMethod::Get, "https://127.0.0.1/down"),
      tw::Result<tw::HttpResponse>(std::unexpect, tw::NotifyError::transient("x")));
  const tw::SendContext context{asset, nullptr, nullptr, files, fetches, tw::system_env(), nullptr};
  // The second spelling must find the same loaded file, so paths are compared in a normalised
  // form.
  for (const char* path : {"/etc/key", "/etc//./key"}) {
    const auto value = tw::value_or_file(context, path, 0);
    ASSERT_TRUE(value) << path;
    EXPECT_EQ(value->size(), 101u) << path;
  }
  // A limit of 100 rejects the 101-byte file, while 0 above let it through and so means no limit.
  EXPECT_EQ(tw::value_or_file(context, "/etc/key", 100).error(), "could not be accessed");
  EXPECT_EQ(tw::value_or_file(context, "etc/key", 0).error(), "could not be accessed");
  EXPECT_EQ(tw::value_or_file(context, "https://127.0.0.1/ok", 0), "body");
  // Three failures stay apart: an error status, a request that got no response, and a URL with no
  // result in the context.
  EXPECT_EQ(tw::value_or_file(context, "https://127.0.0.1/gone", 0).error(), "was refused");
  EXPECT_EQ(tw::value_or_file(context, "https://127.0.0.1/down", 0).error(),
            "could not be downloaded");
  EXPECT_EQ(tw::value_or_file(context, "https://127.0.0.1/never", 0).error(), "was not fetched");
}

}  // namespace

}  // namespace value_source_test
