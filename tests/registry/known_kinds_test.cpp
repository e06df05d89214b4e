/*
 * Compares the registry's built table with a hand-written list of kinds and their schemas, in both
 * directions. The list is a map from id to an ordered schema vector, and the test walks the table,
 * looking each record up by id and noting it in a set. A second walk over the list then uses that
 * set to name the kinds that no record provided. A kind added, removed or renamed in the registry
 * therefore needs the same change in the map and, if the number changes, in the literal count.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/registry.hpp"

namespace tidewing {
namespace known_kinds_test {

// Every kind the system will know, with its schemas in order. A kind added to the registry
// must appear here exactly as listed, so a typo in a service file's record shows up at once.
const std::map<std::string, std::vector<std::string>>& known_kinds() {
  // Built once, on the first call, and kept until the program ends, so the returned reference and
  // the iterators taken from it stay valid through the whole test. The rows are kept in id order
  // for the reader only, since the map sorts its keys itself. The order inside each schema vector
  // does matter, because vectors are compared element by element: {"qt", "kde", "dbus"} would not
  // equal {"dbus", "qt", "kde"}.
  static const std::map<std::string, std::vector<std::string>> kinds = {
      {"africastalking", {"atalk"}},
      {"aprs", {"aprs"}},
      {"bark", {"bark", "barks"}},
      {"bellcryapi", {"bellcry", "bellcrys"}},
      {"blink1", {"blink1"}},
      {"bluesky", {"bsky", "bluesky"}},
      {"brevo", {"brevo"}},
      {"bulksms", {"bulksms"}},
      {"bulkvs", {"bulkvs"}},
      {"burstsms", {"burstsms"}},
      {"chanify", {"chanify"}},
      {"clickatell", {"clickatell"}},
      {"clicksend", {"clicksend"}},
      {"courier", {"courier"}},
      {"d7networks", {"d7sms"}},
      {"dapnet", {"dapnet"}},
      {"dbus", {"qt", "kde", "dbus"}},
      {"deltachat", {"deltachat", "deltachats"}},
      {"dingtalk", {"dingtalk"}},
      {"discord", {"discord"}},
      {"dot", {"dot"}},
      {"eighthundredcom", {"eight00com"}},
      {"email", {"mailto", "mailtos"}},
      {"emby", {"emby", "embys"}},
      {"enigma2", {"enigma2", "enigma2s"}},
      {"evolution", {"evolution", "evolutions"}},
      {"exotel", {"exotel"}},
      {"fcm", {"fcm"}},
      {"feishu", {"feishu"}},
      {"file", {"file"}},
      {"flock", {"flock"}},
      {"flowtriq", {"flowtriq", "flowtriqs"}},
      {"fluxer", {"fluxer", "fluxers"}},
      {"form", {"form", "forms"}},
      {"fortysixelks", {"46elks", "elks"}},
      {"freemobile", {"freemobile"}},
      {"glib", {"glib", "gio"}},
      {"gnome", {"gnome"}},
      {"goalert", {"goalert", "goalerts"}},
      {"googlechat", {"gchat"}},
      {"gotify", {"gotify", "gotifys"}},
      {"groupme", {"groupme"}},
      {"homeassistant", {"hassio", "hassios"}},
      {"httpsms", {"httpsms"}},
      {"humhub", {"humhub", "humhubs"}},
      {"ifttt", {"ifttt"}},
      {"irc", {"irc", "ircs"}},
      {"jellyfin", {"jellyfin", "jellyfins"}},
      {"jira", {"jira", "opsgenie"}},
      {"join", {"join"}},
      {"json", {"json", "jsons"}},
      {"kavenegar", {"kavenegar"}},
      {"knock", {"knock"}},
      {"kodi", {"kodi", "xbmc", "kodis", "xbmcs"}},
      {"kook", {"kook"}},
      {"lametric", {"lametric", "lametrics"}},
      {"lark", {"lark"}},
      {"lauther", {"lauther"}},
      {"line", {"line"}},
      {"logger", {"logger"}},
      {"macosx", {"macosx"}},
      {"mailersend", {"mailersend"}},
      {"mailgun", {"mailgun"}},
      {"mastodon", {"mastodon", "toot", "mastodons", "toots"}},
      {"matrix", {"matrix", "matrixs"}},
      {"mattermost", {"mmost", "mmosts"}},
      {"messagebird", {"msgbird"}},
      {"misskey", {"misskey", "misskeys"}},
      {"mobilemessage", {"mobilemessage", "mobilemsg"}},
      {"mqtt", {"mqtt", "mqtts"}},
      {"msg91", {"msg91"}},
      {"nextcloud", {"ncloud", "nclouds"}},
      {"nextcloudtalk", {"nctalk", "nctalks"}},
      {"notica", {"notica", "noticas"}},
      {"notifiarr", {"notifiarr"}},
      {"notifyre", {"notifyre"}},
      {"novu", {"novu"}},
      {"ntfy", {"ntfy", "ntfys"}},
      {"octopush", {"octopush"}},
      {"office365", {"azure", "o365"}},
      {"onebot", {"onebot", "onebots"}},
      {"onesignal", {"onesignal"}},
      {"pagerduty", {"pagerduty"}},
      {"pagertree", {"pagertree"}},
      {"parseplatform", {"parsep", "parseps"}},
      {"pinglet", {"pinglet", "pinglets"}},
      {"pingram", {"pingram"}},
      {"plivo", {"plivo"}},
      {"postmark", {"postmark"}},
      {"prowl", {"prowl"}},
      {"pushbullet", {"pbul"}},
      {"pushdeer", {"pushdeer", "pushdeers"}},
      {"pushme", {"pushme"}},
      {"pushover", {"pover"}},
      {"pushplus", {"pushplus", "wecom"}},
      {"pushsafer", {"psafer", "psafers"}},
      {"pushward", {"pushward"}},
      {"pushy", {"pushy"}},
      {"qq", {"qq"}},
      {"reddit", {"reddit"}},
      {"resend", {"resend"}},
      {"revolt", {"revolt"}},
      {"ringcentral", {"ringc"}},
      {"rocketchat", {"rocket", "rockets"}},
      {"rsyslog", {"rsyslog"}},
      {"ryver", {"ryver"}},
      {"sendgrid", {"sendgrid"}},
      {"sendpulse", {"sendpulse"}},
      {"serverchan", {"schan"}},
      {"serwersms", {"serwersms"}},
      {"ses", {"ses"}},
      {"seven", {"seven"}},
      {"sfr", {"sfr"}},
      {"signalapi", {"signal", "signals"}},
      {"signalgrid", {"signalgrid"}},
      {"signl4", {"signl4"}},
      {"simplepush", {"spush", "simplepush"}},
      {"sinch", {"sinch"}},
      {"slack", {"slack"}},
      {"smpp", {"smpp", "smpps"}},
      {"smsc", {"smsc"}},
      {"smseagle", {"smseagle", "smseagles"}},
      {"smsmanager", {"smsmgr", "smsmanager"}},
      {"smtp2go", {"smtp2go"}},
      {"sns", {"sns"}},
      {"sogs", {"session", "sessions", "sogs"}},
      {"sparkpost", {"sparkpost"}},
      {"spike", {"spike"}},
      {"splunk", {"splunk", "victorops"}},
      {"spugpush", {"spugpush"}},
      {"stackfield", {"stackfield"}},
      {"streamlabs", {"strmlabs"}},
      {"synology", {"synology", "synologys"}},
      {"syslog", {"syslog"}},
      {"techuluspush", {"push"}},
      {"telegram", {"tgram"}},
      {"telnyx", {"telnyx"}},
      {"threema", {"threema"}},
      {"trigv", {"trigv", "trigvs"}},
      {"twilio", {"twilio"}},
      {"twist", {"twist"}},
      {"twitter", {"x", "twitter", "tweet"}},
      {"vapid", {"vapid"}},
      {"viber", {"viber"}},
      {"voipms", {"voipms"}},
      {"vonage", {"vonage", "nexmo"}},
      {"webexteams", {"wxteams", "webex"}},
      {"wechat", {"wechat"}},
      {"wecombot", {"wecombot"}},
      {"whatsapp", {"whatsapp"}},
      {"windows", {"windows"}},
      {"workflows", {"workflow", "workflows"}},
      {"wpush", {"wpush"}},
      {"wxpusher", {"wxpusher"}},
      {"xml", {"xml", "xmls"}},
      {"xmpp", {"xmpp", "xmpps"}},
      {"youlmk", {"youlmk"}},
      {"zoom", {"zoom"}},
      {"zulip", {"zulip"}},
  };
  return kinds;
}

TEST(KnownKinds, EveryKnownKindIsBuiltWithItsSchemas) {
  // Guards the list itself. A map silently keeps one of two rows with the same id, so a pasted row
  // whose id was not changed would lower the size instead of failing to build. ASSERT ends the
  // test here, as comparing against a damaged list would only give misleading failures.
  ASSERT_EQ(known_kinds().size(), 159u);
  // EXPECT rather than ASSERT, so that on a mismatch the loops below still run and name the kinds
  // involved.
  EXPECT_EQ(SERVICE_DETAILS_TABLE.size(), known_kinds().size());
  std::set<std::string> built;
  for (const ServiceDetails* record : SERVICE_DETAILS_TABLE) {
    // emplace reports false in its second member when the id is already in the set, which catches
    // two records with one id. Equal sizes alone would not: one kind built twice and another left
    // out gives the same total.
    EXPECT_TRUE(built.emplace(record->id).second) << "built twice: " << record->id;
    const auto known = known_kinds().find(std::string(record->id));
    // Must stop the test when it fails, because the end iterator is dereferenced two lines further
    // down otherwise.
    ASSERT_NE(known, known_kinds().end()) << record->id;
    // Copied into owned strings so that the record's schemas have the same type as the expected
    // vector and can be compared with it directly, order included.
    const std::vector<std::string> schemes(record->schemes.begin(), record->schemes.end());
    EXPECT_EQ(schemes, known->second) << record->id;
    EXPECT_FALSE(record->name.empty()) << record->id;
    // The table could hold a record with correct schemas and still no way to build a service from
    // it, so the constructor is checked separately.
    EXPECT_NE(record->constructor, nullptr) << record->id;
  }
  // The reverse direction: the loop above sees only ids that have a record, so a listed kind
  // without one is found here and printed by name.
  for (const auto& [id, schemes] : known_kinds())
    EXPECT_TRUE(built.contains(id)) << "not built: " << id;
}

}  // namespace known_kinds_test
}  // namespace tidewing
