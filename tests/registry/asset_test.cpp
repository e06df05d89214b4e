/*
 * Checks how an Asset is built, overridden and read: its image URLs, colours, storage path and
 * icon bytes. Each test starts from default_asset(), changes fields directly or through
 * asset_with_overrides, and then calls the reading functions. resolve_asset_image gets its
 * environment as a TableEnv, so the paths it returns do not depend on the machine, and scope
 * objects collect warnings for the length of a test. The warning about unusable image bytes is
 * given once per process, so the test that counts it has to be the first in its process to supply
 * such bytes.
 */
#include "core/asset.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/warnings.hpp"
#include "fake_env.hpp"
#include "support/paths.hpp"
#include "support/peers.hpp"

namespace tidewing {
namespace asset_test {

TEST(Asset, DefaultImageUrlIsTheLogoForEveryTypeAndSize) {
  // The size is an index from 0 to 3 and not a number of pixels; every type is tried with every
  // index.
  const Asset asset = default_asset();
  for (auto type :
       {NotifyType::Info, NotifyType::Success, NotifyType::Warning, NotifyType::Failure})
    for (unsigned size = 0; size < 4; ++size)
      EXPECT_EQ(asset_image_url(asset, type, size), std::string(kProjectLogoUrl));
  EXPECT_EQ(asset_logo_url(asset), std::string(kProjectLogoUrl));
  // 1048576000 is 1000 times 1024 times 1024 bytes.
  EXPECT_EQ(asset.attachment_max_bytes, 1048576000u);
  EXPECT_EQ(asset.storage_uid_length, 8u);
  // Unset is a state of its own here, distinct from false.
  EXPECT_FALSE(asset.interpret_emojis.has_value());
}

// A mask, the type and size index to fill in, and the expanded text. Index 1 stands for 72x72, 2
// for 128x128 and 3 for 256x256.
struct MaskCase {
  std::string mask;
  NotifyType type;
  unsigned size;
  std::string expected;
};

class ImageMask : public testing::TestWithParam<MaskCase> {};

TEST_P(ImageMask, ExpandsPlaceholdersInAnyCase) {
  Asset asset = default_asset();
  // Differs from the initial theme "default", so the expanded mask shows that the asset's own
  // value was used.
  asset.theme = "dark";
  const auto& c = GetParam();
  EXPECT_EQ(expand_image_mask(asset, c.mask, c.type, c.size), c.expected);
}

// Only an exact name between braces is replaced, in either case and as often as it occurs. An
// unknown name, a space inside the braces or a missing closing brace leaves the text as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageMask,
    testing::Values(MaskCase{"https://img.example/{theme}/{TYPE}-{xy}{Extension}",
                             NotifyType::Warning, 1, "https://img.example/dark/warning-72x72.png"},
                    MaskCase{"/{FOO}/{TYPE}/{type}", NotifyType::Failure, 0,
                             "/{FOO}/failure/failure"},
                    MaskCase{"{XY}{XY}", NotifyType::Info, 3, "256x256256x256"},
                    MaskCase{"{XY}", NotifyType::Success, 2, "128x128"},
                    MaskCase{"{ TYPE}{TYPE", NotifyType::Success, 2, "{ TYPE}{TYPE"}));

TEST(Asset, OverridesApplyInOrderAndLeaveTheInputAlone) {
  const Asset base = default_asset();
  const test::TableEnv env(test::TableEnv::Vars{{"HOME", "/home/u"}});
  // theme occurs twice so that the later value has to win, and unknown_key stands before app_id to
  // show that an unrecognised name does not stop the settings after it.
  const std::vector<AssetSetting> settings = {{"theme", std::string("one")},
                                              {"theme", std::string("two")},
                                              {"image_url_mask", std::string("")},
                                              {"image_url_logo", std::string("x/{TYPE}")},
                                              {"pgp_autogen", false},
                                              {"timezone", std::string("")},
                                              {"image_path_mask", std::string("")},
                                              {"unknown_key", std::string("v")},
                                              {"app_id", std::string("Bell")},
                                              {"storage_path", std::string("/var/s")}};
  const Asset out = asset_with_overrides(base, settings, SettingsTrust::Local);
  EXPECT_EQ(out.theme, "two");
  EXPECT_EQ(out.app_id, "Bell");
  EXPECT_FALSE(out.pgp_autogen);
  EXPECT_EQ(out.timezone, "");
  EXPECT_EQ(out.image_path_mask, "");
  EXPECT_EQ(out.storage_path, std::filesystem::path("/var/s"));
  // An empty URL mask switches the image URL off; it does not bring back the default logo.
  for (auto type : {NotifyType::Info, NotifyType::Failure})
    EXPECT_EQ(asset_image_url(out, type, 0), std::nullopt);
  // The logo text goes through the same expansion, with {TYPE} filled in as info.
  EXPECT_EQ(asset_logo_url(out), "x/info");
  EXPECT_EQ(base.theme, "default");
  EXPECT_TRUE(base.pgp_autogen);

  // Starts from out, where the path is /var/s, so this shows that an empty text clears a path
  // already set instead of storing an empty one.
  const Asset cleared = asset_with_overrides(
      out, std::vector<AssetSetting>{{"storage_path", std::string()}}, SettingsTrust::Local);
  EXPECT_FALSE(cleared.storage_path.has_value());
}

TEST(Asset, StoragePathExpandsHome) {
  // asset_with_overrides takes no environment argument, so the process's own HOME is changed. The
  // value is copied first because setenv may invalidate the pointer from getenv; afterwards old
  // only tells whether HOME was set at all.
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/u", 1);
  const Asset out = asset_with_overrides(
      default_asset(), std::vector<AssetSetting>{{"storage_path", std::string("~/x")}},
      SettingsTrust::Local);
  // Restored before the check, and removed again if it was not set, so later tests see the
  // environment they started with.
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_EQ(out.storage_path, std::filesystem::path("/home/u/x"));
}

TEST(Asset, RemoteSettingsCannotChooseLocalPaths) {
  // The same refusals are expected in two places: in the warnings list and as log messages of
  // level Warn. Both scopes must be alive while the settings are applied.
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  auto warnings = std::make_shared<WarningsList>();
  WarningsScope slot(warnings);
  const std::vector<AssetSetting> settings = {{"storage_path", std::string("/etc")},
                                              {"image_path_mask", std::string("/root/{TYPE}")},
                                              {"theme", std::string("dark")}};
  // The refusal works per setting: both path settings are dropped, and the theme that follows them
  // is still applied.
  const Asset out = asset_with_overrides(default_asset(), settings, SettingsTrust::Remote);
  EXPECT_FALSE(out.storage_path.has_value());
  EXPECT_FALSE(out.image_path_mask.has_value());
  EXPECT_EQ(out.theme, "dark");
  EXPECT_EQ(warnings->snapshot(),
            (std::vector<std::string>{
                "asset setting storage_path of a remote configuration is ignored",
                "asset setting image_path_mask of a remote configuration is ignored"}));
  EXPECT_EQ(sink->messages(log::Level::Warn).size(), 2u);
}

struct ColorCase {
  std::string text;
  std::uint32_t expected;
};
class AssetColor : public testing::TestWithParam<ColorCase> {};
TEST_P(AssetColor, ReadsHexAfterHashes) {
  Asset asset = default_asset();
  // Slot 2 is the one that NotifyType::Warning reads.
  asset.html_colors[2] = GetParam().text;
  EXPECT_EQ(asset_color_rgb(asset, NotifyType::Warning), GetParam().expected);
}
// All leading # signs are skipped, then one + may follow, and the rest must be hex digits that fit
// 32 bits: ffffffff just fits, 123456789 does not. A short colour is not widened, so abc stays
// 0xABC. Bad text gives 0, which is also the value of black.
INSTANTIATE_TEST_SUITE_P(Cases, AssetColor,
                         testing::Values(ColorCase{"#3AA3E3", 0x3AA3E3}, ColorCase{"##abc", 0xABC},
                                         ColorCase{"+ff", 0xFF}, ColorCase{"#+10", 0x10},
                                         ColorCase{"red", 0}, ColorCase{"", 0}, ColorCase{"#", 0},
                                         ColorCase{"+", 0}, ColorCase{"#123456789", 0},
                                         ColorCase{"#ffffffff", 0xFFFFFFFF}, ColorCase{"#-1", 0},
                                         ColorCase{"#0x10", 0}));

TEST(Asset, ResolvesImageBytesByKind) {
  const test::TableEnv env(test::TableEnv::Vars{{"TMPDIR", "/run/t"}});
  Asset asset = default_asset();
  // The leading bytes FF D8 FF mark a JPEG, so the file gets the extension .jpeg although "png"
  // was asked for.
  asset.image_bytes = std::make_shared<const std::string>("\xFF\xD8\xFF\xE0rest");
  const auto jpeg = resolve_asset_image(asset, NotifyType::Info, "png", env);
  ASSERT_TRUE(jpeg);
  // The first 8 bytes of the digest give 16 hex digits in the file name, so a changed image gets
  // another path.
  const std::string hash = hex_lower(sha256_digest(*asset.image_bytes).substr(0, 8));
  EXPECT_EQ(jpeg->path, "/run/t/tidewing/icon-" + hash + ".jpeg");
  // Compares the shared pointers, not the contents: the image is handed on without a copy.
  EXPECT_EQ(jpeg->bytes, asset.image_bytes);

  asset.image_bytes = std::make_shared<const std::string>("\xEF\xBB\xBF  <?xml?><svg/>");
  const auto svg = resolve_asset_image(asset, NotifyType::Info, "svg", env);
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->path.ends_with(".svg")) << svg->path;

  // Without TMPDIR the directory falls back to /tmp, and the built-in icon has a fixed name with
  // no hash.
  const test::TableEnv no_tmp(test::TableEnv::Vars{});
  Asset plain = default_asset();
  const auto png = resolve_asset_image(plain, NotifyType::Info, "png", no_tmp);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->path, "/tmp/tidewing/icon.png");
  ASSERT_TRUE(png->bytes);
  EXPECT_EQ(png->bytes->size(), 62891u);
  EXPECT_TRUE(png->bytes->starts_with("\x89PNG\r\n\x1a\n"));
  const auto builtin_svg = resolve_asset_image(plain, NotifyType::Info, "svg", no_tmp);
  EXPECT_EQ(builtin_svg->path, "/tmp/tidewing/icon.svg");
  EXPECT_EQ(builtin_svg->bytes->size(), 11254u);

  // A path mask takes precedence over the built-in icon and is filled in with 256x256. The bytes
  // stay null, because only the path is known at this point.
  plain.image_path_mask = "/icons/{TYPE}-{XY}.png";
  const auto masked = resolve_asset_image(plain, NotifyType::Failure, "png", no_tmp);
  EXPECT_EQ(masked->path, "/icons/failure-256x256.png");
  EXPECT_EQ(masked->bytes, nullptr);
  // An empty mask means no image at all, whereas an unset one gives the built-in icon.
  plain.image_path_mask = "";
  EXPECT_EQ(resolve_asset_image(plain, NotifyType::Failure, "png", no_tmp), std::nullopt);
}

TEST(Asset, UnusableImageBytesWarnOnceAndUseTheBuiltinIcon) {
  auto warnings = std::make_shared<WarningsList>();
  WarningsScope slot(warnings);
  const test::TableEnv env(test::TableEnv::Vars{});
  Asset asset = default_asset();
  // SVG bytes are unusable here because the caller asks for "png"; a caller asking for "svg" would
  // get them back.
  asset.image_bytes = std::make_shared<const std::string>("<svg></svg>");
  for (int i = 0; i < 2; ++i) {
    const auto image = resolve_asset_image(asset, NotifyType::Info, "png", env);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->path.ends_with("tidewing/icon.png"));
    EXPECT_EQ(*image->bytes, builtin_icon_png());
  }
  // take() empties the list, so the check at the end sees only what the third call added.
  EXPECT_EQ(warnings->take(),
            std::vector<std::string>{
                "Asset::image_bytes is not JPEG or PNG (or SVG, which only the D-Bus notifiers "
                "read); using the bundled icon."});
  // Once per process: a later delivery sees no second warning.
  resolve_asset_image(asset, NotifyType::Info, "png", env);
  EXPECT_TRUE(warnings->take().empty());
}

// Runs after the once-per-process warning above has been given.
TEST(Asset, SvgBytesAreRecognisedOnlyForSvgCallers) {
  const test::TableEnv env(test::TableEnv::Vars{});
  // Each row pairs the bytes with the expected extension, or with "builtin" when they are not
  // recognised. Byte-order marks may repeat and whitespace may follow them, but the tag has to
  // come next, so "svg <svg" fails. A PNG signature takes 8 bytes and counts even when SVG was
  // asked for.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF \n<?xml version='1.0'?><svg/>", "svg"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "svg"},
      {" \xEF\xBB\xBF<svg/>", "builtin"},  // whitespace before the byte-order mark
      {"<html><body></body></html>", "builtin"},
      {"svg <svg", "builtin"},
      {std::string(1100, ' ') + "<svg/>", "builtin"},  // beyond the first 1024 bytes
      {"\x89PNG\r\n\x1a\n", "png"},
      {"\x89PNG\r\n\x1a", "builtin"},  // too short
  };
  for (const auto& [bytes, kind] : cases) {
    Asset asset = default_asset();
    asset.image_bytes = std::make_shared<const std::string>(bytes);
    const auto image = resolve_asset_image(asset, NotifyType::Info, "svg", env);
    ASSERT_TRUE(image);
    // The fallback follows the requested format, hence icon.svg; recognised bytes come back as the
    // very same shared object.
    if (kind == "builtin") {
      EXPECT_EQ(image->path, "/tmp/tidewing/icon.svg") << bytes;
      EXPECT_EQ(*image->bytes, builtin_icon_svg());
    } else {
      EXPECT_TRUE(image->path.ends_with("." + kind)) << image->path;
      EXPECT_EQ(image->bytes, asset.image_bytes);
    }
  }
}

TEST(Asset, BuiltinIconsAreTheBytesOfTheAssetFiles) {
  const std::string png = test::read_file(test::source_dir() + "/assets/icon.png");
  const std::string svg = test::read_file(test::source_dir() + "/assets/icon.svg");
  // Checked before comparing, so that a file that is missing or empty is reported as such and not
  // as a mismatch of the icons.
  ASSERT_GT(png.size(), 8u);
  ASSERT_FALSE(svg.empty());
  // The PNG holds zero bytes early on: a copy cut at the first one would be 8 bytes long.
  EXPECT_EQ(builtin_icon_png(), png);
  EXPECT_EQ(builtin_icon_svg(), svg);
}

TEST(Asset, BuiltinPngIsAValidImage) {
  // Python's zlib and struct decode the PNG's chunks and check every CRC.
  const std::string png(builtin_icon_png());
  char path[] = "/tmp/tidewing-icon-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  close(fd);
  // The script starts after the 8-byte signature and steps over chunks of 12+n bytes: length,
  // type, n data bytes and a CRC that covers type and data. The joined IDAT data must unpack to
  // 256 rows of one filter byte plus 256 pixels of 4 bytes, 262400 bytes in all. A failed assert
  // makes Python exit with a nonzero status, which std::system reports.
  const std::string cmd = std::string(
                              "/usr/bin/python3 -c \"import zlib,struct,sys\n"
                              "d=open(sys.argv[1],'rb').read();p=8;raw=b''\n"
                              "while p<len(d):\n"
                              " n,=struct.unpack('>I',d[p:p+4]);t=d[p+4:p+8];c=d[p+8:p+8+n]\n"
                              " assert struct.unpack('>I',d[p+8+n:p+12+n])[0]==zlib.crc32(t+c)\n"
                              " raw+=c if t==b'IDAT' else b'';p+=12+n\n"
                              "assert len(zlib.decompress(raw))==256*(1+256*4)\" ") +
                          path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  unlink(path);
}

}  // namespace asset_test
}  // namespace tidewing
