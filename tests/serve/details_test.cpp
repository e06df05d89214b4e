// The service details: descriptors by parameter type, aliases and prefixed parameters, the
// schema split into protocols, the disabled kinds and the sort by upper-cased name, over a
// small table of records; and the answer with the header key checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "serve/api/details.hpp"

namespace tidewing::app::serve {
namespace details_test {

// The first scheme is expected under protocols and the second under secure_protocols, so one
// record covers both lists.
constexpr std::string_view kTwoSchemes[] = {"demo", "demos"};
constexpr std::string_view kOneScheme[] = {"aprs"};
constexpr std::string_view kTemplates[] = {"demo://{token}/{targets}"};
constexpr std::string_view kChoices[] = {"low", "high"};
constexpr std::string_view kGroup[] = {"target_user", "target_room"};
constexpr std::string_view kAliases[] = {"to", "password"};
constexpr std::string_view kSets[] = {"mode"};

// The key targets stands here and again in kParams with another name. The two descriptors must
// stay apart: this one has the delimiter "/" and the group, the parameter has "," and " " and an
// empty group.
constexpr ArgSpec kTokens[] = {
    {.key = "token", .name = "Token", .required = true, .secret = true, .pattern = "^[a-z]+$"},
    {.key = "targets", .name = "Targets", .type = ArgType::List, .group = kGroup},
};
// The defaults are texts that must become JSON values of the declared type. "twelve" is no integer
// and stays text; big is the smallest 64-bit integer and becomes a number; over is one above the
// largest, 9223372036854775807, and stays text; 1e999 is beyond a double and becomes null; "maybe"
// becomes false. The two hdr rows share one key on purpose, to show which of them is kept.
constexpr ArgSpec kParams[] = {
    {.key = "level", .type = ArgType::Choice, .default_value = "low", .values = kChoices},
    {.key = "count", .name = "Count", .type = ArgType::Int, .default_value = "twelve"},
    {.key = "big", .name = "Big", .type = ArgType::Int, .default_value = "-9223372036854775808"},
    {.key = "over", .name = "Over", .type = ArgType::Int, .default_value = "9223372036854775808"},
    {.key = "ratio", .name = "Ratio", .type = ArgType::Float, .default_value = "1e999"},
    {.key = "loud", .name = "Loud", .type = ArgType::Bool, .default_value = "maybe"},
    {.key = "targets", .name = "Recipients", .type = ArgType::List, .aliases = kAliases},
    {.key = "fast", .sets = kSets},
    {.key = "hdr", .name = "Headers", .prefix = "+"},
    {.key = "hdr", .name = "Second", .prefix = "+"},
    {.key = "retry", .name = "Own retry", .type = ArgType::Int, .default_value = "1"},
    {.key = "skip", .name = "Skipped", .ignored = true},
};

const ServiceDetails kDemo{.id = "demo",
                           .name = "Demo",
                           .schemes = kTwoSchemes,
                           .service_url = "https://demo.example",
                           .templates = kTemplates,
                           .tokens = kTokens,
                           .params = kParams,
                           .attachments = true};
// This name and the next one are equal once upper-cased, so their order in the answer can come
// only from their order in the table.
const ServiceDetails kAprs{.id = "aprs", .name = "aprs", .schemes = kOneScheme};
const ServiceDetails kUpper{.id = "zeta", .name = "APRS", .schemes = kOneScheme};
// The id and the name differ so that the test shows a kind is disabled by its id, "off", while the
// answer lists it as "Beta".
const ServiceDetails kOff{.id = "off", .name = "Beta", .schemes = kOneScheme};

TEST(ServiceDetails, Descriptors) {
  const ServiceDetails* table[] = {&kDemo};
  const std::string text = service_detail_objects(table, {}, false);
  const nlohmann::json objects = nlohmann::json::parse(text);
  // The library keeps object members sorted and dumps without spaces, so equal texts mean the
  // answer was already compact and in ascending key order.
  EXPECT_EQ(objects.dump(), text);
  ASSERT_EQ(objects.size(), 1u);
  const nlohmann::json& o = objects[0];
  // Braces around one string make a one-element array here, not a string.
  EXPECT_EQ(o["protocols"], nlohmann::json{"demo"});
  EXPECT_EQ(o["secure_protocols"], nlohmann::json{"demos"});
  EXPECT_EQ(o["setup_url"], std::string(kDocumentationBase) + "/services/demo.html");
  EXPECT_EQ(o["attachment_support"], true);
  EXPECT_EQ(o["category"], "native");
  // The member enabled is left out altogether when disabled kinds are not asked for.
  EXPECT_FALSE(o.contains("enabled"));
  const nlohmann::json& d = o["details"];
  EXPECT_EQ(d["templates"], nlohmann::json{"demo://{token}/{targets}"});
  // No row of kTokens describes schema: it is made from the record's schemes, as a required choice
  // between them. private follows the secret flag, and a pattern becomes a pair whose second
  // element is null.
  EXPECT_EQ(d["tokens"], nlohmann::json::parse(R"({
    "schema": {"map_to":"schema","name":"Schema","private":false,"required":true,
               "type":"choice:string","values":["demo","demos"]},
    "token": {"map_to":"token","name":"Token","private":true,"required":true,"type":"string",
              "regex":["^[a-z]+$",null]},
    "targets": {"map_to":"targets","name":"Targets","private":false,"required":false,
                "type":"list:string","delim":["/"],"group":["target_user","target_room"]}})"));
  const nlohmann::json& args = d["args"];
  // The row for level gives no name, so the key takes its place.
  EXPECT_EQ(args["level"],
            nlohmann::json::parse(R"({"map_to":"level","name":"level","private":false,
      "required":false,"type":"choice:string","default":"low","values":["low","high"]})"));
  EXPECT_EQ(args["count"]["default"], "twelve");
  // Compared as a number: a default left as the text "-9223372036854775808" would fail here.
  EXPECT_EQ(args["big"]["default"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(args["over"]["default"], "9223372036854775808");
  EXPECT_TRUE(args["ratio"]["default"].is_null());
  EXPECT_EQ(args["loud"]["default"], false);
  EXPECT_EQ(args["targets"]["delim"], (nlohmann::json{",", " "}));
  EXPECT_EQ(args["targets"]["group"], nlohmann::json::array());
  // A parameter that sets others is reduced to alias_of with an array of their keys. A plain
  // alias, such as to below, has a single string instead.
  EXPECT_EQ(args["fast"], nlohmann::json::parse(R"({"alias_of":["mode"]})"));
  // The service's own alias wins over the general parameter of that key.
  EXPECT_EQ(args["to"], nlohmann::json::parse(R"({"alias_of":"targets"})"));
  EXPECT_EQ(args["password"], nlohmann::json::parse(R"({"alias_of":"targets"})"));
  // The skipped general parameter's own alias is not listed either.
  EXPECT_FALSE(args.contains("pass"));
  // A general parameter of the same key must not replace the service's own row.
  EXPECT_EQ(args["retry"]["name"], "Own retry");
  EXPECT_FALSE(args.contains("skip"));
  EXPECT_FALSE(args.contains("optional"));
  // A parameter with a prefix is listed under kwargs and not under args.
  EXPECT_FALSE(args.contains("hdr"));
  // Comparing the whole object shows that the second hdr row is dropped: the name is "Headers",
  // not "Second".
  EXPECT_EQ(d["kwargs"], nlohmann::json::parse(R"({"hdr":{"map_to":"hdr","name":"Headers",
      "prefix":"+","private":false,"required":false,"type":"string"}})"));
  // General parameters appear as themselves.
  EXPECT_EQ(args["verify"]["default"], true);
  EXPECT_EQ(args["wait"]["default"], 0.5);
}

TEST(ServiceDetails, OrderAndDisabledKinds) {
  // The table is out of order on purpose. Upper-cased, the names are APRS, BETA, DEMO and APRS;
  // the sort moves the last one up behind the first, its equal, which gives aprs, APRS, Beta,
  // Demo. A plain byte order would put aprs last.
  const ServiceDetails* table[] = {&kAprs, &kOff, &kDemo, &kUpper};
  const auto names = [](const nlohmann::json& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o["service_name"]);
    return out;
  };
  const nlohmann::json shown = nlohmann::json::parse(service_detail_objects(table, {"off"}, false));
  EXPECT_EQ(names(shown), (std::vector<std::string>{"aprs", "APRS", "Demo"}));
  EXPECT_EQ(shown[0]["protocols"], nlohmann::json{"aprs"});
  // Without a secure scheme the list is empty but still present.
  EXPECT_EQ(shown[0]["secure_protocols"], nlohmann::json::array());
  const nlohmann::json all = nlohmann::json::parse(service_detail_objects(table, {"off"}, true));
  EXPECT_EQ(names(all), (std::vector<std::string>{"aprs", "APRS", "Beta", "Demo"}));
  // With the last argument true, disabled kinds are listed too and each object says whether it is
  // enabled. Beta alone is not.
  for (const auto& o : all) EXPECT_EQ(o["enabled"], o["service_name"] != "Beta");
}

using DetailsAnswer = ApiFixture;

TEST_F(DetailsAnswer, HeaderKeyIsChecked) {
  shared.settings.auth_required = true;
  // A key may have at most 128 characters, so 129 is the shortest length that is refused.
  const ApiRequest bad =
      request(Call{.method = "GET", .headers = {{"x-bellcry-config-id", std::string(129, 'k')}}});
  expect_error(bad, run(api_details(shared, bad)), 400,
               "The X-Bellcry-Config-ID header provided is invalid");
  // This key is well formed, so the request gets past the check of its form and is turned down for
  // its role, with 401 instead of 400.
  const ApiRequest stranger = request(
      Call{.method = "GET", .role = Role::Other, .headers = {{"x-bellcry-config-id", "k"}}});
  expect_error(stranger, run(api_details(shared, stranger)), 401, "Access Denied");
  // No key is sent at all, which is allowed here, and the answer is JSON although the request does
  // not ask for it.
  const ApiResponse ok =
      run(api_details(shared, request(Call{.method = "GET", .role = Role::Admin, .json = false})));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  const nlohmann::json body = nlohmann::json::parse(ok.body);
  // Compact, with every object's members in ascending order.
  EXPECT_EQ(body.dump(), ok.body);
  EXPECT_EQ(body["version"], "0.2.5");
  // The answer must have one schema for each row of the built-in table.
  EXPECT_EQ(body["schemas"].size(), SERVICE_DETAILS_TABLE.size());
  EXPECT_EQ(body["asset"]["app_id"], "Tidewing");
}

}  // namespace details_test
}  // namespace tidewing::app::serve
