#include "core/attachment.hpp"

#include <gtest/gtest.h>

#include "core/asset.hpp"
#include "support/recording_platform.hpp"

namespace attachment_test {

namespace tw = tidewing;

namespace {

tw::Result<tw::Attachment> load(std::string_view text, tw::test::RecordingPlatform& platform,
                                tw::Asset asset = tw::default_asset()) {
  auto source = tw::load_attachment(text);
  if (!source) return std::unexpected(source.error());
  return tw::run_sync(tw::load_attachments(*source, platform, asset));
}

std::string error_of(const tw::Result<tw::Attachment>& r) {
  return r ? "<loaded>" : r.error().display();
}

TEST(AttachmentParse, Forms) {
  auto path = tw::load_attachment("/tmp/a b.txt");
  ASSERT_TRUE(path);
  EXPECT_EQ(std::get<tw::AttachmentSource::Path>(path->kind).path, "/tmp/a b.txt");
  for (const char* odd : {"x:\\y", "./a?b"}) {
    const auto source = tw::load_attachment(odd);
    ASSERT_TRUE(source) << odd;
    EXPECT_TRUE(std::holds_alternative<tw::AttachmentSource::Path>(source->kind)) << odd;
  }

  auto file = tw::load_attachment("file:///tmp/x.PDF?name=dir/y.bin&mime=TEXT/CSV");
  ASSERT_TRUE(file);
  EXPECT_EQ(std::get<tw::AttachmentSource::Path>(file->kind).path, "/tmp/x.PDF");
  EXPECT_EQ(file->name, "y.bin");
  EXPECT_EQ(file->mime, "text/csv");

  const std::pair<const char*, std::optional<std::string>> named[] = {
      {"memory://a/b/c.txt", "c.txt"},
      {"memory://a/b/", std::nullopt},
      {"memory://", std::nullopt}};
  for (const auto& [text, name] : named) {
    const auto source = tw::load_attachment(text);
    ASSERT_TRUE(source) << text;
    EXPECT_EQ(source->name, name) << text;
  }

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"file://", "invalid URL: file://..."},
      {"file://?x", "invalid URL: file://..."},
      {"ftp://host/x", "unsupported URL scheme: ftp://"},
      {"file:///a?mime=text/foo", "invalid message: an invalid mime-type (text/foo) was specified"},
      {"file:///a?cache=-007", "invalid message: a negative cache value (-7) was specified"},
  };
  for (const auto& b : bad) {
    auto parsed = tw::load_attachment(b.text);
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_EQ(parsed.error().display(), b.error);
  }
}

TEST(AttachmentParse, CacheOption) {
  struct Case {
    const char* value;
    tw::CachePolicy policy;
  };
  const Case cases[] = {
      {"0", tw::CachePolicy::never()},          {"-0", tw::CachePolicy::never()},
      {"no", tw::CachePolicy::never()},         {"", tw::CachePolicy::never()},
      {"+", tw::CachePolicy::never()},          {"yes", tw::CachePolicy::forever()},
      {"30", tw::CachePolicy::for_seconds(30)}, {"+30", tw::CachePolicy::for_seconds(30)},
      {"1", tw::CachePolicy::for_seconds(1)}};
  for (const auto& c : cases)
    EXPECT_EQ(tw::parse_cache_option(c.value).value(), c.policy) << c.value;
  const auto plain = tw::load_attachment("/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->cache, std::nullopt);
}

TEST(AttachmentParse, Remote) {
  auto source = tw::load_attachment(
      "https://127.0.0.1:8443/a.png?mime=image/png&size=2&-X-Key=k&name=n.png&verify=no");
  ASSERT_TRUE(source) << source.error().display();
  const auto& remote = std::get<tw::RemoteAttachment>(source->kind);
  EXPECT_EQ(tw::remote_attachment_url(remote), "https://127.0.0.1:8443/a.png");
  EXPECT_EQ(remote.query, (std::vector<std::pair<std::string, std::string>>{{"size", "2"}}));
  EXPECT_EQ(remote.headers, (tw::HeaderList{{"X-Key", "k"}}));
  EXPECT_FALSE(remote.verify);
  EXPECT_EQ(source->mime, "image/png");
  EXPECT_EQ(source->name, "n.png");
}

TEST(AttachmentLoad, PathsAndMemory) {
  auto platform = tw::test::RecordingPlatform::make();
  platform->put_file("/tmp/a b.txt", "hello");
  auto a = load("/tmp/a b.txt", *platform);
  ASSERT_TRUE(a) << error_of(a);
  EXPECT_EQ(a->name, "a b.txt");
  EXPECT_EQ(a->mime, "text/plain");
  EXPECT_EQ(a->bytes(), "hello");
  auto f = load("file:///tmp/a%20b.txt?name=x.csv", *platform);
  ASSERT_TRUE(f) << error_of(f);
  EXPECT_EQ(f->name, "x.csv");
  EXPECT_EQ(f->mime, "text/csv");
  EXPECT_EQ(error_of(load("/tmp/missing", *platform)),
            "invalid message: attachment file:///tmp/missing is not a readable file");
  EXPECT_EQ(error_of(load("memory://", *platform)),
            "invalid message: attachment memory:// is empty");

  auto memory = tw::AttachmentSource::from_memory("bytes");
  auto m = tw::run_sync(tw::load_attachments(memory, *platform, tw::default_asset()));
  ASSERT_TRUE(m) << error_of(m);
  EXPECT_EQ(m->name, "tidewing-attachment.bin");
  EXPECT_EQ(m->mime, "application/octet-stream");
}

TEST(AttachmentLoad, SizeLimitIsCheckedBeforeReading) {
  auto platform = tw::test::RecordingPlatform::make();
  platform->put_file("/data/big.bin", std::string(2049, 'x'));
  auto asset = tw::default_asset();
  asset.attachment_max_bytes = 2048;
  EXPECT_EQ(error_of(load("/data/big.bin", *platform, asset)),
            "invalid message: attachment file:///data/big.bin exceeds the maximum size (2KB)");
  EXPECT_EQ(platform->file_ops.size(), 1u);  // the probe only
  asset.attachment_max_bytes = 0;
  EXPECT_TRUE(load("/data/big.bin", *platform, asset));
}

TEST(AttachmentLoad, CacheReusesTheLastLoad) {
  auto platform = tw::test::RecordingPlatform::make();
  platform->put_file("/f.txt", "v1");
  const auto source = tw::load_attachment("/f.txt");
  ASSERT_TRUE(source);
  auto first = tw::run_sync(tw::load_attachments(*source, *platform, tw::default_asset()));
  platform->put_file("/f.txt", "v2");
  auto second = tw::run_sync(tw::load_attachments(*source, *platform, tw::default_asset()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes(), "v1");
  EXPECT_EQ(second->data.get(), first->data.get());  // shared, not copied
  tw::run_sync(platform->sleep(std::chrono::seconds(601)));
  const auto third = tw::run_sync(tw::load_attachments(*source, *platform, tw::default_asset()));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->bytes(), "v2");
  const auto never = tw::load_attachment("file:///f.txt?cache=no");
  ASSERT_TRUE(never);
  tw::run_sync(tw::load_attachments(*never, *platform, tw::default_asset()));
  platform->put_file("/f.txt", "v3");
  const auto fresh = tw::run_sync(tw::load_attachments(*never, *platform, tw::default_asset()));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bytes(), "v3");
}

TEST(AttachmentLoad, Downloads) {
  struct Case {
    std::string url;
    tw::Result<tw::HttpResponse> answer;
    std::string name;  // or the error text
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/dir/",
       tw::test::http_response(200, "x", {{"Content-Type", "text/html; charset=UTF-8"}}),
       "tidewing-attachment.obj", "text/html; charset=UTF-8"},
      {"http://127.0.0.1/get",
       tw::test::http_response(200, "a,b", {{"Content-Disposition", "attachment; filename=r.csv"}}),
       "r.csv", "text/csv"},
      {"http://127.0.0.1/get",
       tw::test::http_response(
           200, "x", {{"Content-Disposition", "attachment; filename=\"../../etc/\r\npasswd\""}}),
       "passwd", "application/octet-stream"},
      {"http://127.0.0.1/get",
       tw::test::http_response(200, "x",
                               {{"Content-Disposition", "attachment; filename=\"a\\\\b.txt\""}}),
       "b.txt", "text/plain"},
      {"http://127.0.0.1/f.png", tw::test::http_response(200, "x"), "f.png", "image/png"},
      {"http://127.0.0.1/x", tw::test::http_response(404),
       "HTTP 404: attachment http://127.0.0.1/...", ""},
      {"http://127.0.0.1/x", tw::test::http_response(302),
       "invalid message: attachment http://127.0.0.1/...: redirect encountered but redirects are "
       "disabled",
       ""},
      {"http://127.0.0.1/x", tw::test::http_response(200, "x", {{"Content-Length", "+5000"}}),
       "invalid message: attachment http://127.0.0.1/... exceeds the maximum size (4KB)", ""},
      {"http://127.0.0.1/x",
       tw::Result<tw::HttpResponse>(
           std::unexpect,
           tw::NotifyError::transient("the response body is larger than request limit: 4096")),
       "invalid message: attachment http://127.0.0.1/... exceeds the maximum size (4KB)", ""},
      {"http://127.0.0.1/x",
       tw::Result<tw::HttpResponse>(std::unexpect, tw::NotifyError::transient("boom")),
       "transport error: attachment http://127.0.0.1/...: boom", ""},
  };
  for (const auto& c : cases) {
    auto platform = tw::test::RecordingPlatform::make();
    platform->respond(c.answer);
    auto asset = tw::default_asset();
    asset.attachment_max_bytes = 4096;
    auto loaded = load(c.url, *platform, asset);
    if (c.mime.empty()) {
      EXPECT_EQ(error_of(loaded), c.name) << c.url;
      continue;
    }
    ASSERT_TRUE(loaded) << c.url << ": " << error_of(loaded);
    EXPECT_EQ(loaded->name, c.name);
    EXPECT_EQ(loaded->mime, c.mime);
    ASSERT_EQ(platform->requests.size(), 1u);
    EXPECT_EQ(platform->requests[0].header("User-Agent"), asset.app_id);
    EXPECT_EQ(platform->requests[0].request.body_limit, 4096u);
  }
}

TEST(AttachmentLoad, DownloadRequestCarriesQueryHeadersAndLogin) {
  auto platform = tw::test::RecordingPlatform::make();
  auto loaded =
      load("https://me:pw@127.0.0.1/a.png?mime=image/png&size=2&+X-Token=t&cto=3", *platform);
  ASSERT_TRUE(loaded) << error_of(loaded);
  const auto& request = platform->requests.at(0);
  // Only the attachment options stay behind; every other key goes to the server.
  EXPECT_EQ(request.url(), "https://127.0.0.1/a.png?size=2&cto=3");
  EXPECT_EQ(request.header("X-Token"), "t");
  EXPECT_EQ(request.header("Authorization"), "Basic bWU6cHc=");
  EXPECT_EQ(request.request.connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(loaded->mime, "image/png");
}

TEST(AttachmentLoad, AnAssetWithoutANameWritesNoEmptyUserAgent) {
  auto platform = tw::test::RecordingPlatform::make();
  tw::Asset nameless = tw::default_asset();
  nameless.app_id.clear();
  ASSERT_TRUE(load("http://127.0.0.1/a.txt", *platform, nameless));
  ASSERT_EQ(platform->requests.size(), 1u);
  // The header is left out, so the client's own user agent goes out instead.
  EXPECT_EQ(platform->requests[0].header("User-Agent"), std::nullopt);
}

TEST(Mime, TypesAndExtensions) {
  const auto path = tw::load_attachment("/x");
  ASSERT_TRUE(path);
  EXPECT_EQ(tw::mime_type_for(*path, std::nullopt, "archive.tar.gz"), "application/gzip");
  EXPECT_EQ(tw::mime_type_for(*path, std::nullopt, ".bashrc"), "application/octet-stream");
  EXPECT_EQ(tw::mime_type_for(*path, "  ", "a.JPG"), "image/jpeg");
  EXPECT_EQ(tw::extension_for_mime("image/tiff"), ".tiff");
  EXPECT_EQ(tw::extension_for_mime("IMAGE/JPEG"), ".jpg");
  EXPECT_EQ(tw::extension_for_mime("application/pdf"), ".pdf");
  EXPECT_EQ(tw::extension_for_mime("text/html; charset=UTF-8"), std::nullopt);
}

}  // namespace

}  // namespace attachment_test
