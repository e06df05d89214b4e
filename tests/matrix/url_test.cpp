// Matrix URLs into settings: modes, tokens, targets, paths and the refusals.
#include <gtest/gtest.h>

#include "matrix_support.hpp"

namespace url_test {

namespace mx = tidewing::services::matrix;
using tidewing::test::matrix::config_of;
using tidewing::test::matrix::refusal_of;

namespace {

const std::string kHook64(64, 'a');
const std::string kHookMixed = std::string(32, 'A') + std::string(32, '7');

TEST(MatrixUrl, Refusals) {
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"matrixs://abc/", "an invalid T2Bot/Matrix Webhook ID was specified"},
      {"matrixs://" + std::string(63, 'a') + "/",
       "an invalid T2Bot/Matrix Webhook ID was specified"},
      // a token and a host, no targets and no mode: read as t2bot, so the host is the hook id
      {"matrix://tok@matrix.example.org", "an invalid T2Bot/Matrix Webhook ID was specified"},
      {"matrix://u:p@host.example/?mode=teams", "the mode specified is invalid"},
      {"matrix://u:p@host.example/?v=v3", "the version specified is invalid"},
      {"matrix://u:p@host.example/?version=4", "the version specified is invalid"},
      {"matrix://u:p@host.example/?msgtype=emote", "the msgtype specified is invalid"},
      {"matrix://u:p@bad*host/!room", "an invalid Matrix hostname was specified"},
      {"matrix://u:p@host.example:0/!room", "an invalid Matrix port was specified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(c.url), "Matrix: " + c.message) << c.url;
  }
}

TEST(MatrixUrl, ModesAndTokens) {
  auto t2 = config_of("matrixs://" + kHookMixed + "/");
  EXPECT_EQ(t2.mode, mx::WebhookMode::T2bot);
  EXPECT_EQ(t2.t2bot_token, kHookMixed);
  EXPECT_EQ(t2.password, kHookMixed);

  // The user-and-host form without targets is t2bot too: the host is the hook id.
  auto user_host = config_of("matrix://someone@" + kHook64);
  EXPECT_EQ(user_host.mode, mx::WebhookMode::T2bot);
  EXPECT_EQ(user_host.t2bot_token, kHook64);

  auto not_set = config_of("matrix://u:p@host.example/?mode=");
  EXPECT_EQ(not_set.mode, mx::WebhookMode::NotSet);

  auto slack = config_of("matrix://u:p@host.example/?mode=SLACK&msgtype=Notice&discovery=yes");
  EXPECT_EQ(slack.mode, mx::WebhookMode::Slack);
  EXPECT_EQ(slack.msgtype, "notice");
  EXPECT_FALSE(slack.discovery);

  auto api = config_of("matrixs://u:p@host.example/!room?discovery=yes&v=2");
  EXPECT_EQ(api.mode, mx::WebhookMode::Off);
  EXPECT_TRUE(api.discovery);
  EXPECT_EQ(api.version, mx::MatrixVersion::V2);

  // "{schema}://{token}@{host}": the lone user is the access token.
  auto token_form = config_of("matrixs://T0ken@host.example/!room");
  EXPECT_FALSE(token_form.user);
  EXPECT_EQ(token_form.password, "T0ken");
  // The query token replaces the password.
  auto query_token = config_of("matrixs://u:p@host.example/!room?token=Qu%2Ftok");
  EXPECT_EQ(query_token.user, "u");
  EXPECT_EQ(query_token.password, "Qu/tok");

  // e2ee: a word that is no yes/no turns it off; absent leaves it on.
  EXPECT_TRUE(config_of("matrixs://u:p@host.example/!r").e2ee);
  EXPECT_FALSE(config_of("matrixs://u:p@host.example/!r?e2ee=maybe").e2ee);
  EXPECT_TRUE(config_of("matrixs://u:p@host.example/!r?e2ee=yes").e2ee);
  // discovery and hsreq: an unreadable value is false.
  auto odd = config_of("matrixs://u:p@host.example/!r?discovery=maybe&hsreq=maybe");
  EXPECT_FALSE(odd.discovery);
  EXPECT_FALSE(odd.hsreq);
}

TEST(MatrixUrl, WebhookPaths) {
  const struct {
    std::string query;
    std::string path;
  } cases[] = {
      {"", "/webhook"},         {"&path=", "/webhook"}, {"&path=%20", "/webhook"},
      {"&path=hook/", "/hook"}, {"&path=///", "/"},     {"&path=%2Fhooks%2F", "/hooks"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config_of("matrix://u:p@host.example/?mode=hookshot" + c.query).webhook_path, c.path)
        << c.query;
}

TEST(MatrixUrl, TargetsSortedOnceAndSplitIntoUsersAndRooms) {
  auto cfg = config_of(
      "matrixs://u:p@host.example/%23general/@zed:example.org/!abc:example.org/plain"
      "?to=@amy:example.org,%23general,%40bob");
  EXPECT_EQ(cfg.users, (std::vector<std::string>{"@amy:example.org", "@bob", "@zed:example.org"}));
  EXPECT_EQ(cfg.rooms, (std::vector<std::string>{"!abc:example.org", "#general", "plain"}));
}

TEST(MatrixUrl, IdentityTextsAndKeystoreNamespace) {
  EXPECT_EQ(mx::matrix_identity_parts(config_of("matrixs://u:p@host.example/!r")),
            (std::vector<std::string>{"matrixs", "off", "host.example", "443", "", "u", "p"}));
  EXPECT_EQ(mx::matrix_identity_parts(config_of("matrix://tok@host.example:8008/!r")),
            (std::vector<std::string>{"matrix", "off", "host.example", "8008", "", "", "tok"}));
  EXPECT_EQ(mx::matrix_identity_parts(config_of("matrix://u:p@h.example/?mode=hookshot&path=x")),
            (std::vector<std::string>{"matrix", "hookshot", "h.example", "80", "/x", "u", "p"}));
  EXPECT_EQ(mx::matrix_identity_parts(config_of("matrixs://" + kHook64 + "/")),
            (std::vector<std::string>{"matrixs", "t2bot", kHook64, "443", "", "", ""}));
  // SHA-256 of "matrixs|off|host.example|443||u|p", first 16 hexadecimal characters.
  auto cfg = config_of("matrixs://u:p@host.example/!r");
  EXPECT_EQ(mx::matrix_keystore_namespace(cfg), "c42fbe5315c44f14");
  EXPECT_EQ(config_of("matrixs://u:p@host.example/!r?keystore=/var/keys").keystore, "/var/keys");
  EXPECT_FALSE(config_of("matrixs://u:p@host.example/!r?keystore=").keystore);
}

TEST(MatrixUrl, NativeT2botLinks) {
  const std::string tok = "abc_DEF-123";
  const struct {
    std::string link;
    std::optional<std::string> url;
  } cases[] = {
      {"https://webhooks.t2bot.io/api/v1/matrix/hook/" + tok, "matrixs://" + tok + "/?mode=t2bot"},
      {"HTTP://WEBHOOKS.T2BOT.IO/api/v2/matrix/hook/" + tok + "/",
       "matrixs://" + tok + "/?mode=t2bot"},
      {"https://webhooks.t2bot.io/api/v1/matrix/hook/" + tok + "?image=yes",
       "matrixs://" + tok + "/?image=yes&mode=t2bot"},
      {"https://example.org/api/v1/matrix/hook/" + tok, std::nullopt},
      {"https://webhooks.t2bot.io/api/v1/matrix/hook/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mx::parse_matrix_native_url(c.link), c.url) << c.link;
}

TEST(MatrixUrl, DebugHidesSecrets) {
  auto cfg = config_of("matrixs://u:Pa55w0rd@host.example/!r");
  const auto text = cfg.debug();
  EXPECT_EQ(text.find("Pa55w0rd"), std::string::npos) << text;
  EXPECT_NE(text.find("password: Some(\"***\")"), std::string::npos) << text;
}

}  // namespace

}  // namespace url_test
