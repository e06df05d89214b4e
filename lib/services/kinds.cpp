// The list of the built service kinds, handed to the registry (core/registry.hpp) as the
// program starts. It is built as an object of its own (tidewing_kinds), linked into each
// program that delivers: the registry in core/ names no kind, so a program that leaves this
// object out (a test of base/, http/ or convert/) links none of the kinds.
//
// One line "  X(<id>) \\" per kind, in id order, naming the record that
// lib/services/<family>/<id>.cpp defines as tidewing::services::<id>_details.
#include <span>

#include "core/registry.hpp"

// An X-macro: the list applies whatever macro it is given to one id at a time, so the declarations
// and the pointer table below come from the same entries and cannot drift apart. Nothing separates
// the entries, so the macro passed in brings its own semicolon or comma. An id is pasted in front
// of _details, so it cannot start with a digit. The closing block comment lets the last entry keep
// its backslash. A // comment among the entries would swallow the rest, since lines are joined
// before comments are removed.
#define TIDEWING_SERVICE_KINDS(X) \
  X(africastalking)               \
  X(aprs)                         \
  X(bark)                         \
  X(bellcryapi)                   \
  X(blink1)                       \
  X(bluesky)                      \
  X(brevo)                        \
  X(bulksms)                      \
  X(bulkvs)                       \
  X(burstsms)                     \
  X(chanify)                      \
  X(clickatell)                   \
  X(clicksend)                    \
  X(courier)                      \
  X(d7networks)                   \
  X(dapnet)                       \
  X(dbus)                         \
  X(deltachat)                    \
  X(dingtalk)                     \
  X(discord)                      \
  X(dot)                          \
  X(eighthundredcom)              \
  X(email)                        \
  X(emby)                         \
  X(enigma2)                      \
  X(evolution)                    \
  X(exotel)                       \
  X(fcm)                          \
  X(feishu)                       \
  X(file)                         \
  X(flock)                        \
  X(flowtriq)                     \
  X(fluxer)                       \
  X(form)                         \
  X(fortysixelks)                 \
  X(freemobile)                   \
  X(glib)                         \
  X(gnome)                        \
  X(goalert)                      \
  X(googlechat)                   \
  X(gotify)                       \
  X(groupme)                      \
  X(homeassistant)                \
  X(httpsms)                      \
  X(humhub)                       \
  X(ifttt)                        \
  X(irc)                          \
  X(jellyfin)                     \
  X(jira)                         \
  X(join)                         \
  X(json)                         \
  X(kavenegar)                    \
  X(knock)                        \
  X(kodi)                         \
  X(kook)                         \
  X(lametric)                     \
  X(lark)                         \
  X(lauther)                      \
  X(line)                         \
  X(logger)                       \
  X(macosx)                       \
  X(mailersend)                   \
  X(mailgun)                      \
  X(mastodon)                     \
  X(matrix)                       \
  X(mattermost)                   \
  X(messagebird)                  \
  X(misskey)                      \
  X(mobilemessage)                \
  X(mqtt)                         \
  X(msg91)                        \
  X(nextcloud)                    \
  X(nextcloudtalk)                \
  X(notica)                       \
  X(notifiarr)                    \
  X(notifyre)                     \
  X(novu)                         \
  X(ntfy)                         \
  X(octopush)                     \
  X(office365)                    \
  X(onebot)                       \
  X(onesignal)                    \
  X(pagerduty)                    \
  X(pagertree)                    \
  X(parseplatform)                \
  X(pinglet)                      \
  X(pingram)                      \
  X(plivo)                        \
  X(postmark)                     \
  X(prowl)                        \
  X(pushbullet)                   \
  X(pushdeer)                     \
  X(pushme)                       \
  X(pushover)                     \
  X(pushplus)                     \
  X(pushsafer)                    \
  X(pushward)                     \
  X(pushy)                        \
  X(qq)                           \
  X(reddit)                       \
  X(resend)                       \
  X(revolt)                       \
  X(ringcentral)                  \
  X(rocketchat)                   \
  X(rsyslog)                      \
  X(ryver)                        \
  X(sendgrid)                     \
  X(sendpulse)                    \
  X(serverchan)                   \
  X(serwersms)                    \
  X(ses)                          \
  X(seven)                        \
  X(sfr)                          \
  X(signalapi)                    \
  X(signalgrid)                   \
  X(signl4)                       \
  X(simplepush)                   \
  X(sinch)                        \
  X(slack)                        \
  X(smpp)                         \
  X(smsc)                         \
  X(smseagle)                     \
  X(smsmanager)                   \
  X(smtp2go)                      \
  X(sns)                          \
  X(sogs)                         \
  X(sparkpost)                    \
  X(spike)                        \
  X(splunk)                       \
  X(spugpush)                     \
  X(stackfield)                   \
  X(streamlabs)                   \
  X(synology)                     \
  X(syslog)                       \
  X(techuluspush)                 \
  X(telegram)                     \
  X(telnyx)                       \
  X(threema)                      \
  X(trigv)                        \
  X(twilio)                       \
  X(twist)                        \
  X(twitter)                      \
  X(vapid)                        \
  X(viber)                        \
  X(voipms)                       \
  X(vonage)                       \
  X(webexteams)                   \
  X(wechat)                       \
  X(wecombot)                     \
  X(whatsapp)                     \
  X(windows)                      \
  X(workflows)                    \
  X(wpush)                        \
  X(wxpusher)                     \
  X(xml)                          \
  X(xmpp)                         \
  X(youlmk)                       \
  X(zoom)                         \
  X(zulip)                        \
  /* end of the list */

namespace tidewing::services {

// X(blink1) becomes "extern const ServiceDetails blink1_details;". The extern is needed because a
// const object at namespace scope otherwise has internal linkage, and the line would then define a
// separate object here instead of referring to the record in the kind's own source file. No kind's
// header is included for this, so the compiler cannot notice a misspelt id: it shows up as an
// unresolved symbol when the program is linked.
#define TIDEWING_DECLARE_KIND(id) extern const ServiceDetails id##_details;
// The expansion has to stand directly in tidewing::services, the namespace in which the records
// are defined; inside kinds it would declare other objects with the same short names. The table
// below still finds the records, because name lookup goes outwards from kinds to the enclosing
// namespace. No semicolon follows, since the helper macro ends each declaration itself, and the
// helper is undefined at once so that its name stays local to this use.
TIDEWING_SERVICE_KINDS(TIDEWING_DECLARE_KIND)
#undef TIDEWING_DECLARE_KIND

namespace kinds {

// Holds addresses, not copies, so the registry is given the same records that the kinds define.
// The address of an object with static storage is a constant, and constinit makes the build fail
// if the table ever needs code to fill it. That matters for kInstalled, which passes the table on
// during dynamic initialization: the pointers are already in place whatever order the source files
// are initialized in. kInstalled exists for its initializer; the comma operator drops the call's
// result and stores true.
constinit const ServiceDetails* const kBuiltKinds[] = {
#define TIDEWING_LIST_KIND(id) &id##_details,
    TIDEWING_SERVICE_KINDS(TIDEWING_LIST_KIND)
#undef TIDEWING_LIST_KIND
};

// Runs before main, in the program that links this object.
const bool kInstalled = (install_service_kinds(kBuiltKinds), true);

}  // namespace kinds

}  // namespace tidewing::services
