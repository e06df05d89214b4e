// Every kind's secrets stay out of trace logs, delivery errors and dry-run listings. One row
// per kind; a kind whose secrets sit in its host or path lists them in `secrets`.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/secret_check.hpp"

namespace secret_check_test {

namespace {

using tidewing::test::SecretCase;

const SecretCase kCases[] = {
    {.url = "46elks://user1:Pa55-elks@15551234567/15550001111"},
    {.url = "aprs://dk1abc:876543@n0abc/w1aw"},
    {.url = "atalk://appuser@Key-atalk99/254700000001", .secrets = {"Key-atalk99"}},
    {.url = "azure://ops@example.org/tenant1/client-1/Azure-secret-1/to@example.org",
     .secrets = {"Azure-secret-1"}},
    {.url = "barks://hookuser:Pa55word-bark@example.com/devicekey-secret1/devicekey-secret2"
            "?key=0123456789abcdef",
     .secrets = {"devicekey-secret1", "devicekey-secret2"}},
    {.url = "brevo://xkeysib-Brevo-key-1:mailbox-owner@example.org/to@example.org",
     .secrets = {"xkeysib-Brevo-key-1"}},
    {.url = "bsky://alice@App-pass-bsky1", .secrets = {"App-pass-bsky1"}},
    {.url = "bulksms://tokid:Secr3t-bulk@15550001111"},
    {.url = "bulkvs://user:Pa55-bulkvs@15551234567/15550001111"},
    {.url = "burstsms://key1abc:secret99x@Alerts/15550001111", .secrets = {"key1abc"}},
    {.url = "chanify://Tok3n-chanify", .secrets = {"Tok3n-chanify"}},
    {.url = "clickatell://Tok3n-click/15550001111", .secrets = {"Tok3n-click"}},
    {.url = "clicksend://user:Key-clicksend@15550001111"},
    {.url = "courier://Auth0tokencourier/ops@example.com", .secrets = {"Auth0tokencourier"}},
    {.url = "d7sms://Tok3n-d7net@15550001111", .secrets = {"Tok3n-d7net"}},
    {.url = "dapnet://user:Pa55-dapnet@n0call"},
    {.url = "dingtalk://Secr3tsign@Tok3ndingtalk/15551234567/", .secrets = {"Tok3ndingtalk"}},
    {.url = "discord://1234567890/Hook-T0ken_5ecret?avatar=no",
     .secrets = {"1234567890", "Hook-T0ken_5ecret"}},
    {.url = "eight00com://Tok3n-800@15551234567/15550001111", .secrets = {"Tok3n-800"}},
    {.url = "evolution://Apik3yevolution@127.0.0.1/inst/15551234567",
     .secrets = {"Apik3yevolution"}},
    {.url = "exotel://SID-exotel:Tok3n-exotel@5551234567?apikey=Key-exotel",
     .secrets = {"SID-exotel"}},
    {.url = "fcm://project-x/devtoken1?keyfile=/nonexistent/sa-secret-file.json"},
    {.url = "feishu://Tok3n-feishu", .secrets = {"Tok3n-feishu"}},
    {.url = "flock://Fl0ck-access-key-5ecret/u:ABC", .secrets = {"Fl0ck-access-key-5ecret"}},
    {.url = "fluxer://1234567890/abcdefghij_SECRET-tok",
     .secrets = {"1234567890", "abcdefghij_SECRET-tok"}},
    {.url = "fluxers://127.0.0.1:9/9876543210/zyxwvutsrq_SECRET-tok",
     .secrets = {"9876543210", "zyxwvutsrq_SECRET-tok"}},
    {.url = "freemobile://user:Pa55-free@host"},
    {.url = "gchat://Wsp4ce-gchat/Key-gchat-5ecret/Tok3n-gchat-5ecret/Thr3ad-gchat",
     .secrets = {"Wsp4ce-gchat", "Key-gchat-5ecret", "Tok3n-gchat-5ecret", "Thr3ad-gchat"}},
    {.url = "gotifys://example.com/dir/gotifytoken-secret", .secrets = {"gotifytoken-secret"}},
    {.url = "join://J0insecretkey0123456789abcdefghi/phone",
     .secrets = {"J0insecretkey0123456789abcdefghi"}},
    {.url = "humhub://Tok3n-humhub@127.0.0.1/5", .secrets = {"Tok3n-humhub"}},
    {.url = "humhubs://alice:Pa55-humhub@127.0.0.1/5"},
    {.url = "irc://bot:Irc-Pa55word@example.org/%23ops/bob"},
    {.url = "irc://bot:Irc-Nickserv5@example.org/%23ops?mode=nickserv"},
    {.url = "json://hookuser:Pa55word-json@example.com/hook?-x=1"},
    {.url = "jsons://example.com:8443/hook?user=hookuser&password=Pa55word-query"},
    {.url = "jsons://hookuser:Pa%2Fss%40word@example.com/hook"},
    {.url = "knock://sk_Secr3tknock/flow/user1", .secrets = {"sk_Secr3tknock"}},
    {.url = "lauther://lat_Secr3tlauther", .secrets = {"lat_Secr3tlauther"}},
    {.url = "bellcry://relay:Pa55-bellcry@example.com/Tok3n-bellcry", .secrets = {"Tok3n-bellcry"}},
    {.url = "dot://Ap1key-dot@SN0001/?image=QUJD", .secrets = {"Ap1key-dot"}},
    {.url = "emby://alice:Pa55-emby@example.com"},
    {.url = "enigma2://recv:Pa55-enigma2@example.com/web"},
    {.url = "form://hookuser:Pa55word-form@example.com/hook"},
    {.url = "hassio://ha:Pa55-hassio@example.com/Tok3n-hassio.part2.part3/notify.phone",
     .secrets = {"Tok3n-hassio.part2.part3"}},
    {.url = "ifttt://Hook1d-ifttt/event1", .secrets = {"Hook1d-ifttt"}},
    {.url = "jellyfin://alice:Pa55-jellyfin@example.com"},
    {.url = "kodi://kodi:Pa55-kodi@example.com"},
    {.url = "lametric://Ap1key-lametric@example.com", .secrets = {"Ap1key-lametric"}},
    {.url =
         "lametric://"
         "CloudTok3n0000000000000000000000000000000000000000000000000000000000000000000000==@myapp",
     .secrets =
         {"CloudTok3n0000000000000000000000000000000000000000000000000000000000000000000000=="}},
    {.url = "xml://hookuser:Pa55word-xml@example.com/hook"},
    {.url = "mqtt://user:Mqtt-Pa55word@example.org/topic/a?qos=1"},
    {.url = "mastodon://Tok3n-mastodon@127.0.0.1/@alice", .secrets = {"Tok3n-mastodon"}},
    {.url = "misskey://Tok3n-misskey@127.0.0.1", .secrets = {"Tok3n-misskey"}},
    {.url = "nclouds://admin:Pa55word-nc@example.com/bob/%23staff"},
    {.url = "nctalk://alice:Pa55-nctalk@127.0.0.1/room1"},
    {.url = "nctalks://127.0.0.1/room1?secret=Secr3t-nctalk", .secrets = {"Secr3t-nctalk"}},
    {.url = "noticas://user:Pa55word-notica@example.com/noticatoken-secret",
     .secrets = {"noticatoken-secret"}},
    {.url = "notifiarr://Ap1keynotifiarr/123", .secrets = {"Ap1keynotifiarr"}},
    {.url = "novu://Ap1keynovu/wf/sub1", .secrets = {"Ap1keynovu"}},
    {.url = "ntfys://user:Pa55word-ntfy@example.com/topic1"},
    {.url = "ntfys://tk_ntfyaccesstoken@example.com/topic1", .secrets = {"tk_ntfyaccesstoken"}},
    {.url = "onesignal://Tpl-onesignal:App-onesignal@Ap1keyonesignal/abc",
     .secrets = {"Tpl-onesignal", "Ap1keyonesignal"}},
    {.url = "parseps://parseappid-secret:Pa55word-master@example.com",
     .secrets = {"parseappid-secret"}},
    {.url = "pingram://pingram_sk_Secr3tpingram/u1", .secrets = {"pingram_sk_Secr3tpingram"}},
    {.url = "pinglets://pingletkey-secret@example.com/team/ops", .secrets = {"pingletkey-secret"}},
    {.url = "reddit://bob:Pa55-reddit@appid-secret1/appsecret-secret2/news",
     .secrets = {"appid-secret1", "appsecret-secret2"}},
    {.url = "pover://userkey-secret1@apptoken-secret1/dev1?key=" + std::string(64, 'a'),
     .secrets = {"userkey-secret1", "apptoken-secret1"}},
    {.url = "groupme://Bot1dgroupme/Tok3ngroupme", .secrets = {"Bot1dgroupme", "Tok3ngroupme"}},
    {.url = "httpsms://Key-httpsms@15551234567", .secrets = {"Key-httpsms"}},
    {.url = "kavenegar://abc123key456/15550001111", .secrets = {"abc123key456"}},
    {.url = "kook://Kook-bot-tok3n/100/@200", .secrets = {"Kook-bot-tok3n"}},
    {.url = "kook://x?mode=webhook&token=Kook-hook-k3y", .secrets = {"Kook-hook-k3y"}},
    {.url = "lark://tok3n-lark", .secrets = {"tok3n-lark"}},
    {.url = "line://Tok3nline=/U1", .secrets = {"Tok3nline="}},
    {.url = "matrix://hookuser:Pa55-matrix@example.com/?mode=matrix"},
    {.url = "matrixs://Tok3n-hookshot@example.com/?mode=hookshot", .secrets = {"Tok3n-hookshot"}},
    {.url = "matrixs://0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/",
     .secrets = {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}},
    {.url = "matrixs://apiuser:Pa55-matrixapi@example.com/!room?token=Tok3n-query",
     .secrets = {"Tok3n-query"}},
    {.url = "mmost://example.com/Mm-hook-k3y?to=dev", .secrets = {"Mm-hook-k3y"}},
    {.url = "mmosts://example.com/Mm-bot-tok3n?team=ops&to=%23dev,ch1",
     .secrets = {"Mm-bot-tok3n"}},
    {.url = "mobilemsg://user:Pa55-mobile@Alerts/0412345678"},
    {.url = "msg91://tpl_secret1@authkey123/15550001111", .secrets = {"tpl_secret1", "authkey123"}},
    {.url = "msgbird://bk_eu_secretkey1/15551234567", .secrets = {"bk_eu_secretkey1"}},
    {.url = "notifyre://Key-notifyre/15550001111", .secrets = {"Key-notifyre"}},
    {.url = "octopush://ops@example.com/Key-octo99/15550001111",
     .secrets = {"Key-octo99", "ops@example.com"}},
    {.url = "onebot://Tok3nonebot@127.0.0.1/10001", .secrets = {"Tok3nonebot"}},
    {.url = "plivo://MA0123456789ABCDEFGH@tok0123456789abcdef0123456789a/15551234567",
     .secrets = {"MA0123456789ABCDEFGH", "tok0123456789abcdef0123456789a"}},
    {.url = "prowl://Pr0wlapikey0123456789abcdefghijklmnopqrs/"
            "Pr0vider0123456789abcdefghijklmnopqrstuv",
     .secrets = {"Pr0wlapikey0123456789abcdefghijklmnopqrs",
                 "Pr0vider0123456789abcdefghijklmnopqrstuv"}},
    {.url = "psafer://Priv4tekeysafer/dev1", .secrets = {"Priv4tekeysafer"}},
    {.url = "push://8e2a5b1c-0d3f-4a6b-9c7d-1e2f3a4b5c6d",
     .secrets = {"8e2a5b1c-0d3f-4a6b-9c7d-1e2f3a4b5c6d"}},
    {.url = "pushdeer://127.0.0.1:9/Pushkey0deer", .secrets = {"Pushkey0deer"}},
    {.url = "pushme://Tok3npushme", .secrets = {"Tok3npushme"}},
    {.url = "pushplus://Tok3npushplus0123456789abcdefghi/topic1",
     .secrets = {"Tok3npushplus0123456789abcdefghi"}},
    {.url = "pushward://pwi_Secr3tward", .secrets = {"pwi_Secr3tward"}},
    {.url = "pushy://Ap1keypushy/topic1?key=Ap1keyquery",
     .secrets = {"Ap1keypushy", "Ap1keyquery"}},
    {.url = "qq://Tok3nqqpushtokenabcdefgh", .secrets = {"Tok3nqqpushtokenabcdefgh"}},
    {.url = "ringc://15551234567:Pa55-ringc@client_1/Secr3t-client/15550001111",
     .secrets = {"Secr3t-client"}},
    {.url = "ringc://" + std::string(70, 'j') + "@client_1/Secr3t-client/15551234567",
     .secrets = {std::string(70, 'j'), "Secr3t-client"}},
    {.url = "rocket://bob:Rc-Pa55word@example.com/%23general/@alice"},
    {.url = "rocket://uid1:Rc-Acc3ss-tok3n-0123456789abcdefghij@example.com/room1"},
    {.url = "rocket://Hookidrocket/Hooktokenrocket@example.com/%23general",
     .secrets = {"Hookidrocket", "Hooktokenrocket"}},
    {.url = "rocket://bot:Hookidrocket3/Hooktokenrocket3@example.com",
     .secrets = {"Hookidrocket3", "Hooktokenrocket3"}},
    {.url = "rockets://Hookidrocket2%2FHooktokenrocket2@example.com",
     .secrets = {"Hookidrocket2", "Hooktokenrocket2"}},
    {.url = "schan://SCTsecret123", .secrets = {"SCTsecret123"}},
    {.url = "serwersms://user:Pa55-serwer@Alerts/15550001111"},
    {.url = "seven://Key-seven99/15550001111", .secrets = {"Key-seven99"}},
    {.url = "sfr://svc:Pa55-sfr@Space-sfr1/15550001111", .secrets = {"Space-sfr1"}},
    {.url = "signal://u:Pa55signal@127.0.0.1/15551234567"},
    {.url = "signalgrid://Cl1entkeygrid/chan1", .secrets = {"Cl1entkeygrid"}},
    {.url = "sinch://abc123:def456ab@15551234567", .secrets = {"abc123"}},
    {.url = "revolt://Bot-tok3n-revolt/chan1", .secrets = {"Bot-tok3n-revolt"}},
    {.url = "ryver://myorg/Ryv3rT0ken12345", .secrets = {"Ryv3rT0ken12345"}},
    {.url = "stackfield://5ec12e70-1234-5678-9abc-def012345678",
     .secrets = {"5ec12e70-1234-5678-9abc-def012345678"}},
    {.url = "synology://alice:Pa55-synology@127.0.0.1/Tok3n-synology",
     .secrets = {"Tok3n-synology"}},
    {.url = "webex://Acc3ss-webex-5ecret/room1", .secrets = {"Acc3ss-webex-5ecret"}},
    {.url = "wxteams://"
            "wxT0kena1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1",
     .secrets =
         {"wxT0kena1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"}},
    {.url = "zoom://Hook-id-zoom/Tok3n-zoom-verify",
     .secrets = {"Hook-id-zoom", "Tok3n-zoom-verify"}},
    {.url = "zulip://alerts@myorg/Zul1pT0ken0123456789abcdefghijkl",
     .secrets = {"Zul1pT0ken0123456789abcdefghijkl"}},
    {.url = "flowtriq://Ap1key-flowtriq@example.com/hooks/in", .secrets = {"Ap1key-flowtriq"}},
    {.url = "goalert://example.com/0a1b2c3d-0000-1111-2222-333344445555",
     .secrets = {"0a1b2c3d-0000-1111-2222-333344445555"}},
    {.url = "jira://jirauser@Ap1key-jira/%23ops", .secrets = {"Ap1key-jira"}},
    {.url = "pagerduty://Integr8-pagerduty@Ap1key-pagerduty",
     .secrets = {"Integr8-pagerduty", "Ap1key-pagerduty"}},
    {.url = "pagertree://int_Secr3tTree1", .secrets = {"int_Secr3tTree1"}},
    {.url = "signl4://S3cret-signl4", .secrets = {"S3cret-signl4"}},
    {.url = "slack://T0SECRET1/B0SECRET2/C0SECRET3/ops",
     .secrets = {"T0SECRET1", "B0SECRET2", "C0SECRET3"}},
    {.url = "slack://xoxb-5ecret-acc3ss/alerts/jo@example.com", .secrets = {"xoxb-5ecret-acc3ss"}},
    {.url = "slack://T0SECRET1/A0SECRET2/B0SECRET3/W0RKFL0WS3CRET?mode=workflow",
     .secrets = {"T0SECRET1", "A0SECRET2", "B0SECRET3", "W0RKFL0WS3CRET"}},
    {.url = "smsc://user:Pa55-smsc@15550001111"},
    {.url = "smseagle://Tok3n-eagle@127.0.0.1/15550001111", .secrets = {"Tok3n-eagle"}},
    {.url = "smsmgr://Key-smsmgr@15550001111", .secrets = {"Key-smsmgr"}},
    {.url = "spugpush://Tok3nspugpush0123456789abcdefghi",
     .secrets = {"Tok3nspugpush0123456789abcdefghi"}},
    {.url = "strmlabs://Acc3sstokenstreamlabs/", .secrets = {"Acc3sstokenstreamlabs"}},
    {.url = "telnyx://Key-telnyx@15551234567", .secrets = {"Key-telnyx"}},
    {.url = "trigv://trgv_abcd1234_Secr3ttrigv0123456789abcdefghijk/ops",
     .secrets = {"trgv_abcd1234_Secr3ttrigv0123456789abcdefghijk"}},
    {.url = "twist://Tw-Pa55word:twistuser@example.com/%23dev/123", .secrets = {"Tw-Pa55word"}},
    {.url = "twist://me@example.com/Tw-Pa55word2/dev", .secrets = {"Tw-Pa55word2"}},
    {.url = "twilio://ACabc123def:Auth7oken99@15551234567/15550001111?apikey=SKab12cd34",
     .secrets = {"ACabc123def"}},
    {.url = "twitter://Ck3y-twitter/Cs3cret-twitter/Ak3y-twitter/As3cret-twitter/bob",
     .secrets = {"Ck3y-twitter", "Cs3cret-twitter", "Ak3y-twitter", "As3cret-twitter"}},
    {.url = "voipms://Pa55-voipms:opsteam@example.com/15551234567", .secrets = {"Pa55-voipms"}},
    {.url = "vonage://key1abc:sec1xyz9@15551234567", .secrets = {"key1abc"}},
    {.url = "workflow://127.0.0.1:9/W0rkfl0wId/S1gnatureSecret",
     .secrets = {"W0rkfl0wId", "S1gnatureSecret"}},
    {.url = "deltachat://me:Pa55word-delta@example.org/friend@example.org"},
    {.url = "mailersend://mlsn.Mailer-key-1:mailbox-owner@example.org/to@example.org",
     .secrets = {"mlsn.Mailer-key-1"}},
    {.url = "mailgun://me@example.org/Mailgun-key-1/to@example.org", .secrets = {"Mailgun-key-1"}},
    {.url = "mailto://me:Pa55word-mail@example.org/to@example.org"
            "?pgpprv=/keys/Private-key-path.asc&pgppub=https://example.org/Public-key-url"},
    {.url = "mailtos://me:Pa55word-mails@example.org?mode=ssl"},
    {.url = "o365://me@outlook.com/client-1/Refresh-token-1", .secrets = {"Refresh-token-1"}},
    {.url = "postmark://Postmark-token-1:mailbox-owner@example.org/to@example.org",
     .secrets = {"Postmark-token-1"}},
    {.url = "resend://re_Resend-key-1:mailbox-owner@example.org/to@example.org",
     .secrets = {"re_Resend-key-1"}},
    {.url = "sendgrid://SG.Sendgrid-key-1:mailbox-owner@example.org/to@example.org",
     .secrets = {"SG.Sendgrid-key-1"}},
    {.url = "sendpulse://me@example.org/Pulse-id-1/Pulse-secret-1/to@example.org",
     .secrets = {"Pulse-id-1", "Pulse-secret-1"}},
    {.url = "ses://me@example.org/AKIDSECRETKEY1/Secret-access-1/us-east-1/to@example.org"
            "?token=Session-tok3n-1",
     .secrets = {"AKIDSECRETKEY1", "Secret-access-1"}},
    {.url = "smtp2go://me@example.org/Smtp2go-key-1/to@example.org", .secrets = {"Smtp2go-key-1"}},
    {.url = "sns://Session-tok3n-2@AKIDSECRETKEY2/Secret/access-2/us-east-1/15551234567",
     .secrets = {"AKIDSECRETKEY2", "Secret/access-2", "Session-tok3n-2"}},
    {.url = "sogs://f1c6ac3ac2b3d8e15e5e31d2a3e8a4bfb4a2b3c9c8c0b6a1a0e4d5c6b7a8f9e0:"
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60@127.0.0.1/lobby"},
    {.url = "sparkpost://me@example.org/Spark-key-1/to@example.org", .secrets = {"Spark-key-1"}},
    {.url = "spush://secret-password@tokensecret1/news?topic_auth_token=topicauth-secret",
     .secrets = {"tokensecret1", "secret-password"}},
    {.url = "tgram://123456789:Tok3nhalf-telegram/-42?template=https://127.0.0.1/Tpl-secret.json",
     .secrets = {"Tok3nhalf-telegram"}},
    {.url = "threema://*GATEWAY@S3cretthreema/ECHOECHO", .secrets = {"S3cretthreema"}},
    {.url = "vapid://subscriber-secret@example.com/u1?keyfile=/nonexistent/key-secret.pem"
            "&subfile=/nonexistent/subs-secret.json",
     .secrets = {"subscriber-secret"}},
    {.url = "viber://Tok3nviber/r1", .secrets = {"Tok3nviber"}},
    {.url = "wechat://corp:S3cretwechat@1000002/alice"},
    {.url = "wecombot://Tok3n-wecombot", .secrets = {"Tok3n-wecombot"}},
    {.url = "whatsapp://Tok3nwhatsapp@1234/15551234567", .secrets = {"Tok3nwhatsapp"}},
    {.url = "smpp://smppuser:Smpp-Pa55@example.org/15551234567/15550001111"},
    {.url = "spike://Sp1keKey0123456789abcdef01234567",
     .secrets = {"Sp1keKey0123456789abcdef01234567"}},
    {.url = "splunk://route1@Ap1Key-splunk", .secrets = {"Ap1Key-splunk"}},
    {.url = "wpush://WPUSHSecr3twpush0123456789abcdef/t1",
     .secrets = {"WPUSHSecr3twpush0123456789abcdef"}},
    {.url = "wxpusher://AT_Secr3twxpusher/UID_a", .secrets = {"AT_Secr3twxpusher"}},
    {.url = "xmpp://alice:Xmpp-Pa55word@example.org/bob/%23room"},
    {.url = "youlmk://ylm_Secr3tyoulmk0123456789abcdefghij",
     .secrets = {"ylm_Secr3tyoulmk0123456789abcdefghij"}},
};

class SecretCheck : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretCheck, SecretsNeverShow) {
  const auto leaks = tidewing::test::secret_leaks(GetParam());
  EXPECT_TRUE(leaks.empty()) << GetParam().url << " leaks:\n" << ::testing::PrintToString(leaks);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecretCheck, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.url.substr(0, info.param.url.find(':'));
  return name + "_" + std::to_string(info.index);
});

}  // namespace

namespace {

// The check looks where a leak would show: the recorded trace log, every run's error texts
// and the program's listing all carry the target.
TEST(SecretCheckItself, LooksThroughLogsErrorsAndListing) {
  const auto texts = tidewing::test::secret_check_texts({.url = "json://example.com/hook"});
  auto has = [&](std::string_view where, std::string_view part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.starts_with(where) && t.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("[accepted] log", "tidewing::")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("[refused] error", "401")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("[unreachable] error", "connection refused")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(has("dry-run stdout", "json://")) << ::testing::PrintToString(texts);
}

TEST(SecretCheckItself, SecretValuesFromTheUrl) {
  using V = std::vector<std::string>;
  const struct {
    SecretCase row;
    V expected;
  } cases[] = {
      {{.url = "json://u:Pa%2Fss@example.com/"}, V{"Pa%2Fss", "Pa/ss"}},
      {{.url = "json://example.com/?pass=Query-pass&user=someone"}, V{"Query-pass"}},
      {{.url = "json://example.com/?-token=header-value", .secrets = {"in-the-path"}},
       V{"in-the-path"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tidewing::test::secret_values(c.row), c.expected) << c.row.url;
  }
}

}  // namespace

}  // namespace secret_check_test
