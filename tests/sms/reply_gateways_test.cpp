// The gateways whose outcome depends on the reply body: Notifyre, SMS Eagle, SFR, SerwerSMS,
// SMSC and Africas Talking.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/asset.hpp"
#include "core/attachment.hpp"
#include "core/plan.hpp"
#include "core/prepared.hpp"
#include "core/url.hpp"
#include "services/sms/notifyre.hpp"
#include "sms_support.hpp"

namespace reply_gateways_test {

namespace tw = tidewing;
namespace sms = tidewing::test::sms;
using nlohmann::json;
using sms::Carried;

namespace {

// One notification to `url` whose requests are all answered so.
sms::Sent send_answered(const std::string& url, std::uint16_t status, std::string body) {
  return sms::send_text(url, "b", {}, [&](tw::test::RecordingPlatform& p) {
    p.set_fallback([status, body](const tw::OutgoingRequest&) {
      return tw::test::http_response(status, body);
    });
  });
}
std::vector<std::string> answered(const std::string& url, std::uint16_t status, std::string body) {
  return send_answered(url, status, std::move(body)).outcomes();
}
bool accepted(const std::string& url, std::uint16_t status, std::string body) {
  return send_answered(url, status, std::move(body)).delivered();
}

TEST(ReplyGateways, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"notifyre://key/15550001111?mode=text", "Notifyre: the Notifyre mode specified is invalid"},
      {"notifyre://key/15550001111?from=555",
       "Notifyre: the Notifyre source (From) phone # is invalid"},
      {"smseagle://%20@gw.local/15550001111",
       "SMS Eagle: an invalid SMSEagle Access Token was specified"},
      {"smseagle://tok@gw.local/15550001111?priority=2",
       "SMS Eagle: an invalid SMSEagle priority was specified"},
      {"smseagle://tok@gw.local/15550001111?priority=low",
       "SMS Eagle: an invalid SMSEagle priority was specified"},
      {"sfr://user@space/15550001111",
       "Société Française du Radiotéléphone: a SFR user (serviceId) and password (servicePassword) "
       "combination was not provided"},
      {"sfr://user:pw@/15550001111",
       "Société Française du Radiotéléphone: a SFR Space ID is required"},
      {"sfr://user:pw@space/555000111",
       "Société Française du Radiotéléphone: no receiver phone number has been provided"},
      {"serwersms://:pw@Alerts/15550001111", "SerwerSMS: a SerwerSMS username must be specified"},
      {"serwersms://user@Alerts/15550001111", "SerwerSMS: a SerwerSMS password must be specified"},
      {"serwersms://user:pw@Alerts12345678/15550001111",
       "SerwerSMS: a SerwerSMS sender name is invalid"},
      {"serwersms://user:pw@_alerts/15550001111", "SerwerSMS: a SerwerSMS sender name is invalid"},
      {"smsc://:pw@15550001111", "SMSC: an SMSC login must be specified"},
      {"smsc://user@15550001111", "SMSC: an SMSC password must be specified"},
      {"smsc://user:pw@15550001111?sender=%2520", "SMSC: the SMSC sender ID specified is invalid"},
      {"atalk://us.er@key/15550001111",
       "Africas Talking: the Africas Talking appuser specified is invalid"},
      {"atalk://user@k.ey/15550001111",
       "Africas Talking: the Africas Talking apikey specified is invalid"},
      {"atalk://user@key/15550001111?mode=x",
       "Africas Talking: the Africas Talking mode specified is invalid"},
  };
  sms::expect_refusals(cases);
  for (const auto* ok :
       {"smseagle://tok@gw.local/1?priority=1", "smseagle://tok@gw.local/1?priority=h",
        "smseagle://tok@gw.local/1?priority=%2B", "serwersms://user:pw@ALERTS/1",
        "notifyre://key/1?mode=F"})
    EXPECT_EQ(sms::refusal(ok), "") << ok;
}

TEST(ReplyGateways, NotifyreSmsAndFax) {
  const tw::HeaderList headers = {
      {"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}, {"x-api-token", "key"}};
  sms::expect_plan("notifyre://key/15550001111/555?from=15551234567", Carried::Json,
                   {{tw::HttpMethod::Post,
                     "https://api.notifyre.com/20220711/sms/send",
                     headers,
                     {{"body", "hello"},
                      {"campaignName", "Tidewing"},
                      {"from", "+15551234567"},
                      {"recipients", {{{"type", "mobile_number"}, {"value", "+15550001111"}}}}}}},
                   {""});
  tw::Notification n = tw::test::text_notification("", "");
  n.attachments.push_back(tw::attachment_from_parts("a.pdf", "application/pdf", "%PDF"));
  auto fax =
      sms::send("notifyre://key/15550001111?mode=fax&hq=no&campaign=c1&header=%2520h&ref=r", n);
  ASSERT_EQ(fax.requests.size(), 1u);
  EXPECT_EQ(fax.requests[0].url(), "https://api.notifyre.com/20220711/fax/send");
  EXPECT_EQ(
      sms::py_fields(Carried::Json, fax.requests)[0],
      (json{{"campaignName", "c1"},
            {"clientReference", "r"},
            {"documents",
             {{{"base64Str", tw::base64_encode("%PDF")}, {"contentType", "application/pdf"}}}},
            {"header", "h"},
            {"isHighQuality", false},
            {"recipients", {{{"type", "fax_number"}, {"value", "+15550001111"}}}},
            {"scheduledDate", nullptr},
            {"sendFrom", ""},
            {"subject", ""},
            {"templateName", ""}}));
  // The core refuses a notification without body or attachment before any plan; a prepared
  // piece with an empty body and no attachment is refused by the plan itself.
  auto parsed = tw::parse_url("notifyre://key/15550001111?mode=fax&hq=");
  ASSERT_TRUE(parsed);
  auto service = tidewing::services::parse_notifyre_url(*parsed);
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->hq);
  tw::Asset asset;
  const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env()};
  auto empty = service->build_plan(tw::PreparedMessage{}, context);
  ASSERT_TRUE(empty.as<tw::plan::Failed>());
  EXPECT_EQ(empty.as<tw::plan::Failed>()->error.display(),
            "invalid message: there is no content to fax");
  EXPECT_EQ(sms::send_text("notifyre://key/555").outcomes(),
            std::vector<std::string>{": Notifyre: there are no valid Notifyre targets to notify"});
}

TEST(ReplyGateways, NotifyreAnswers) {
  const std::string url = "notifyre://key/15550001111";
  EXPECT_EQ(
      answered(url, 200, R"({"success":false,"message":"no \"credit\""})"),
      std::vector<std::string>{R"(: service error: Notifyre reported failure: "no \"credit\"")"});
  EXPECT_EQ(answered(url, 200, R"({"success":0})"),
            std::vector<std::string>{": service error: Notifyre reported failure: "});
  EXPECT_TRUE(accepted(url, 200, "not json"));
  EXPECT_TRUE(accepted(url, 200, R"({"success":true})"));
  EXPECT_EQ(answered(url, 403, "denied"), std::vector<std::string>{": HTTP 403: denied"});
}

TEST(ReplyGateways, SmsEagleTargetKindsAndBodies) {
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"}, {"Content-Type", "application/json"}};
  auto params = [](std::string key, std::string value) {
    return json{{"access_token", "tok"},      {key, value},         {"flash", 0},
                {"highpriority", 0},          {"message", "hello"}, {"message_type", "sms"},
                {"responsetype", "extended"}, {"test", 0},          {"unicode", 1}};
  };
  const std::string ok = R"({"result":{"status":"ok"}})";
  auto sent = sms::send_text("smseagles://tok@gw.local:8443/%2B15550001111/5550001/%23ops", "hello",
                             {}, [&](tw::test::RecordingPlatform& p) {
                               p.set_fallback([ok](const tw::OutgoingRequest&) {
                                 return tw::test::http_response(200, ok);
                               });
                             });
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 3u);
  const auto fields = sms::py_fields(Carried::Json, sent.requests);
  EXPECT_EQ(sent.requests[0].url(), "https://gw.local:8443/jsonrpc/sms");
  EXPECT_EQ(sent.requests[0].request.headers, headers);
  EXPECT_EQ(fields[0],
            (json{{"method", "sms.send_sms"}, {"params", params("to", "+15550001111")}}));
  EXPECT_EQ(fields[1],
            (json{{"method", "sms.send_togroup"}, {"params", params("groupname", "ops")}}));
  EXPECT_EQ(fields[2],
            (json{{"method", "sms.send_tocontact"}, {"params", params("contactname", "5550001")}}));
  EXPECT_EQ(sent.outcomes(), (std::vector<std::string>{"+15550001111", "ops", "5550001"}));

  auto batch =
      sms::send_text("smseagle://tok@gw.local/" + sms::numbers_path(12) + "?batch=yes&status=yes",
                     "b", {}, [&](tw::test::RecordingPlatform& p) {
                       p.set_fallback([ok](const tw::OutgoingRequest&) {
                         return tw::test::http_response(200, ok);
                       });
                     });
  ASSERT_EQ(batch.requests.size(), 2u);
  EXPECT_EQ(batch.requests[0].url(), "http://gw.local/jsonrpc/sms");
  const std::string to = batch.requests[0].json()["params"]["to"];
  EXPECT_EQ(std::count(to.begin(), to.end(), ','), 9);
  EXPECT_EQ(batch.requests[0].json()["params"]["message"], "[i] b");

  tw::Notification n = tw::test::text_notification("pic");
  n.attachments.push_back(tw::attachment_from_parts("a.pdf", "application/pdf", "%PDF"));
  auto pdf = sms::send("smseagle://tok@gw.local/15550001111", n);
  EXPECT_EQ(pdf.requests.at(0).json()["params"]["message_type"], "sms");
  EXPECT_FALSE(pdf.requests[0].json()["params"].contains("attachments"));
  n.attachments.push_back(tw::attachment_from_parts("b.png", "image/png", "PNG"));
  auto mms = sms::send("smseagle://tok@gw.local/15550001111", n);
  EXPECT_EQ(mms.requests.at(0).json()["params"]["message_type"], "mms");
  EXPECT_EQ(mms.requests[0].json()["params"]["attachments"],
            (json{{{"content", tw::base64_encode("PNG")}, {"content_type", "image/png"}}}));
}

TEST(ReplyGateways, SmsEagleAnswers) {
  const std::string url = "smseagle://tok@gw.local/15550001111";
  EXPECT_TRUE(accepted(url, 201, R"({"result":[{"status":"ok"},"x",{"status":"ok"}]})"));
  EXPECT_TRUE(accepted(url, 200, R"({"result":[]})"));
  EXPECT_EQ(
      answered(url, 200, R"({"result":{"status":"error","error_text":"no"}})"),
      std::vector<std::string>{
          R"(15550001111: service error: SMSEagle error: {"error_text":"no","status":"error"})"});
  EXPECT_EQ(answered(url, 200, R"({"result":[{"status":"error"}]})"),
            std::vector<std::string>{
                R"(15550001111: service error: SMSEagle error: [{"status":"error"}])"});
  EXPECT_EQ(answered(url, 200, R"({"id":1})"),
            std::vector<std::string>{"15550001111: HTTP 200: {\"id\":1}"});
}

TEST(ReplyGateways, SfrDocumentsInTheQuery) {
  auto sent = sms::send_text(
      "sfr://svc:pw@space1/%2B1%20(555)%20000-1111?timeout=soon&media=MMS&from=Ops", "hello", {},
      [](tw::test::RecordingPlatform& p) { p.respond(200, R"({"success":true})"); });
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 1u);
  const auto& r = sent.requests[0];
  EXPECT_EQ(r.url().substr(0, r.url().find('?')),
            "https://www.dmc.sfr-sh.fr/DmcWS/1.5.8/JsonService/MessagesUnitairesWS/addSingleCall");
  EXPECT_TRUE(r.request.headers.empty());
  EXPECT_TRUE(r.body().empty());
  const std::string out = sms::python(
      "import sys, json, urllib.parse\n"
      "url = sys.stdin.read()\n"
      "pairs = urllib.parse.parse_qsl(url.split('?', 1)[1], keep_blank_values=True)\n"
      "print(json.dumps([[k, list(json.loads(v).items()), v == json.dumps(json.loads(v), "
      "sort_keys=True, "
      "separators=(',', ':'), ensure_ascii=False)] for k, v in pairs]))\n",
      r.url());
  const json docs = json::parse(out);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0][0], "authenticate");
  EXPECT_EQ(
      docs[0][1],
      json::parse(
          R"([["lang","fr_FR"],["serviceId","svc"],["servicePassword","pw"],["spaceId","space1"]])"));
  EXPECT_EQ(docs[1][0], "messageUnitaire");
  EXPECT_EQ(docs[1][1],
            json::parse(R"([["from","Ops"],["media","MMS"],["textMsg","hello"],["timeout",2880],)"
                        R"(["to","15550001111"],["ttsVoice","claire08s"]])"));
  EXPECT_TRUE(docs[0][2].get<bool>());
  EXPECT_TRUE(docs[1][2].get<bool>());
  const std::string url = "sfr://svc:pw@space1/15550001111";
  EXPECT_EQ(
      answered(url, 204, ""),
      std::vector<std::string>{
          R"(15550001111: service error: SFR notification was not sent: server_error="UNKNOWN")"});
  EXPECT_EQ(answered(url, 200, R"({"success":false,"errorCode":12})"),
            std::vector<std::string>{
                "15550001111: service error: SFR notification was not sent: server_error=12"});
  EXPECT_EQ(answered(url, 500, "x"), std::vector<std::string>{"15550001111: HTTP 500: x"});
}

TEST(ReplyGateways, SerwerSmsSortedTargetsAndMms) {
  const std::string ok = R"({"success":true})";
  auto sent = sms::send_text(
      "serwersms://user:pw@Alerts/15550002222/%2399/15550001111/15550001111?from=Other&sender=Ops",
      "hello", {}, [&](tw::test::RecordingPlatform& p) {
        p.set_fallback(
            [ok](const tw::OutgoingRequest&) { return tw::test::http_response(200, ok); });
      });
  ASSERT_TRUE(sent.delivered());
  EXPECT_EQ(sent.outcomes(),
            (std::vector<std::string>{"+15550001111", "+15550002222", "group 99"}));
  const auto fields = sms::py_fields(Carried::Json, sent.requests);
  EXPECT_EQ(sent.requests[0].url(), "https://api2.serwersms.pl/messages/send_sms");
  EXPECT_EQ(fields[0], (json{{"password", "pw"},
                             {"phone", "+15550001111"},
                             {"sender", "Ops"},
                             {"text", "hello"},
                             {"username", "user"}}));
  EXPECT_EQ(fields[2]["group_id"], "99");

  tw::Notification n = tw::test::text_notification("pic");
  n.attachments.push_back(tw::attachment_from_parts("a.png", "image/png", "PNG"));
  auto mms = sms::send("serwersms://user:pw@Alerts/15550001111/15550002222/%23ab", n,
                       [&](tw::test::RecordingPlatform& p) {
                         p.set_fallback([ok](const tw::OutgoingRequest&) {
                           return tw::test::http_response(200, ok);
                         });
                       });
  ASSERT_EQ(mms.requests.size(), 2u);
  EXPECT_EQ(mms.requests[1].url(), "https://api2.serwersms.pl/messages/send_mms");
  const auto parts =
      sms::py_multipart(*mms.requests[1].header("Content-Type"), mms.requests[1].body())["parts"];
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[4]["name"], "phone");
  EXPECT_EQ(parts[4]["data"], "+15550002222");
  EXPECT_EQ(parts[5]["name"], "file");
  EXPECT_EQ(parts[5]["filename"], "a.png");

  const std::string url = "serwersms://user:pw@Alerts/15550001111";
  EXPECT_EQ(answered(url, 200, R"({"success":false,"error":{"code":5,"message":"x"}})"),
            std::vector<std::string>{
                R"(+15550001111: service error: SerwerSMS error: {"code":5,"message":"x"})"});
  EXPECT_EQ(answered(url, 200, "{}"),
            std::vector<std::string>{"+15550001111: service error: SerwerSMS reported failure"});
  EXPECT_EQ(
      sms::send_text("serwersms://user:pw@Alerts/%23ab").outcomes(),
      std::vector<std::string>{": SerwerSMS: there are no valid SerwerSMS targets to notify"});
}

TEST(ReplyGateways, SmscOneRequestAndFileParts) {
  auto sent = sms::send_text(
      "smsc://user:pw@15550001111/15550002222/15550003333?translit=yes&sender=Ops", "hello");
  ASSERT_TRUE(sent.delivered());
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0].url(), "https://smsc.ru/sys/send.php");
  EXPECT_EQ(sent.requests[0].request.headers,
            (tw::HeaderList{{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(sms::py_fields(Carried::Form, sent.requests)[0],
            sms::pairs({{"login", "user"},
                        {"psw", "pw"},
                        {"phones", "15550001111,15550002222,15550003333"},
                        {"fmt", "3"},
                        {"sender", "Ops"},
                        {"translit", "1"},
                        {"mes", "hello"}}));

  tw::Notification n = tw::test::text_notification("pic");
  n.attachments.push_back(tw::attachment_from_parts("a.png", "image/png", "PNG"));
  n.attachments.push_back(tw::attachment_from_parts("", "application/octet-stream", "RAW"));
  auto mms = sms::send("smsc://user:pw@15550001111", n);
  const auto parts = sms::py_multipart(*mms.requests.at(0).header("Content-Type"),
                                       mms.requests[0].body())["parts"];
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(parts[5]["name"], "mms");
  EXPECT_EQ(parts[5]["data"], "1");
  EXPECT_EQ(parts[6]["name"], "mes0");
  EXPECT_EQ(parts[6]["filename"], "a.png");
  EXPECT_EQ(parts[7]["name"], "mes1");
  EXPECT_EQ(parts[7]["filename"], "attachment.dat");

  const std::string url = "smsc://user:pw@15550001111";
  EXPECT_EQ(answered(url, 200, R"({"error_code":2,"error":"bad login"})"),
            std::vector<std::string>{R"(: service error: SMSC error 2: "bad login")"});
  EXPECT_EQ(answered(url, 200, R"({"error_code":2})"),
            std::vector<std::string>{": service error: SMSC error 2: Unknown error."});
  EXPECT_TRUE(accepted(url, 200, "OK - 1 SMS"));
  EXPECT_EQ(sms::send_text("smsc://user:pw@555").outcomes(),
            std::vector<std::string>{": SMSC: there are no valid SMSC targets to notify"});
}

TEST(ReplyGateways, AfricasTalkingRequestsAndModes) {
  const tw::HeaderList headers = {{"User-Agent", "Tidewing"},
                                  {"Content-Type", "application/x-www-form-urlencoded"},
                                  {"Accept", "application/json"},
                                  {"apiKey", "key1"}};
  // With `apikey` in the query the host is a target; targets are not checked.
  sms::expect_plan(
      "atalk://user@254700000001/abc?apikey=key1&mode=PREMIUM", Carried::Form,
      {{tw::HttpMethod::Post, "https://content.africastalking.com/version1/messaging", headers,
        sms::pairs({{"username", "user"},
                    {"to", "254700000001"},
                    {"from", "AFRICASTKNG"},
                    {"message", "hello"}})},
       {tw::HttpMethod::Post, "https://content.africastalking.com/version1/messaging", headers,
        sms::pairs(
            {{"username", "user"}, {"to", "abc"}, {"from", "AFRICASTKNG"}, {"message", "hello"}})}},
      {"254700000001", "abc"});
  for (const auto& [mode, host] : {std::pair{"p", "content"}, std::pair{"prem", "content"},
                                   std::pair{"s", "api.sandbox"}, std::pair{"b", "api"}}) {
    auto sent = sms::send_text(std::string("atalk://user@key1/254700000001?mode=") + mode);
    EXPECT_EQ(sent.requests.at(0).url(),
              std::string("https://") + host + ".africastalking.com/version1/messaging");
  }
  auto batch =
      sms::send_text("atalk://user@key1/" + sms::numbers_path(120) + "?batch=yes&from=Ops");
  ASSERT_EQ(batch.requests.size(), 3u);
  const auto fields = sms::py_fields(Carried::Form, batch.requests);
  std::string last = fields[2][1][1];
  EXPECT_EQ(std::count(last.begin(), last.end(), ',') + 1, 20);
  EXPECT_EQ(fields[0][2][1], "Ops");
}

TEST(ReplyGateways, AfricasTalkingRecipientMatching) {
  auto report = [](std::vector<std::pair<json, json>> recipients) {
    json list = json::array();
    for (auto& [number, code] : recipients) {
      json r = {{"statusCode", code}};
      if (!number.is_null()) r["number"] = number;
      list.push_back(r);
    }
    return json{{"SMSMessageData", {{"Recipients", list}}}}.dump();
  };
  struct Case {
    std::string targets;
    std::uint16_t status;
    std::string body;
    bool delivered;
  };
  const Case cases[] = {
      {"00254700000001", 201, report({{"+254700000001", 101}}), true},
      {"00254700000001", 201, report({{"+254700000001", 403}}), false},
      {"0700000001", 201, report({{"+254700000001", "100"}}), true},  // matched by its end
      {"0700000001/254800000001", 201, report({{"+254700000001", 100}, {"+254800000001", 102}}),
       true},
      {"254700000001", 201, "", true},
      {"254700000001", 201, "not json", true},
      {"254700000001", 200, report({}), false},
      // An accepted recipient without a number matches the one number left unreported.
      {"254700000001/254800000001", 200, report({{"+254700000001", 101}, {nullptr, 101}}), true},
      {"254700000001", 500, "x", false},
  };
  for (const auto& c : cases) {
    auto sent =
        sms::send_text("atalk://user@key1/" + c.targets + "?batch=yes", "b", {},
                       [&](tw::test::RecordingPlatform& p) { p.respond(c.status, c.body); });
    EXPECT_EQ(sent.delivered(), c.delivered) << c.targets << " " << c.body;
    if (!c.delivered && c.status < 300) {
      EXPECT_TRUE(sent.outcomes().at(0).ends_with("one or more recipients were rejected"))
          << sent.outcomes().at(0);
    }
  }
}

}  // namespace

}  // namespace reply_gateways_test
