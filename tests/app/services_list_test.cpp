/*
 * Checks the listing of services as text and as JSON, using a small hand-made table in place of
 * the built-in one. The records are sorted by services_by_name and printed by services_text, or go
 * through list_services, which does both and picks the format from the options. One record sets
 * nearly every field, while the others leave most of them at their defaults and so show how empty
 * values are printed. The last test runs the built-in table and checks only the closing count.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services_list.hpp"

namespace tidewing::app {
namespace services_list_test {

constexpr std::string_view kOneScheme[] = {"alpha"};
constexpr std::string_view kTwoSchemes[] = {"beta", "betas"};
constexpr std::string_view kLongSchemes[] = {"long"};
constexpr std::string_view kTemplates[] = {"{schema}://{host}/{token}"};
constexpr BodyFormat kFormats[] = {BodyFormat::Markdown, BodyFormat::Text};
constexpr ArgSpec kTokens[] = {{.key = "token", .name = "Token", .required = true, .secret = true}};
constexpr ArgSpec kParams[] = {{.key = "to", .name = "Target", .type = ArgType::List}};

// Finds nothing for any text. The JSON still says "native_url": true, because that member reports
// that a function is set, not what it returns.
std::optional<std::string> no_native(std::string_view) { return std::nullopt; }

// Registry order is by id; the listing is by display name, ignoring case, stable.
const ServiceDetails kB{.id = "b", .name = "Zeta", .schemes = kTwoSchemes};
const ServiceDetails kC{.id = "c", .name = "zeta", .schemes = kOneScheme};
// The one record with its limits, templates, tokens and parameters filled in; the JSON test
// compares it member by member.
const ServiceDetails kD{.throttle = std::chrono::milliseconds(1500),
                        .id = "d",
                        .name = "Äb",
                        .schemes = kOneScheme,
                        .service_url = "https://example.invalid/",
                        .formats = kFormats,
                        .templates = kTemplates,
                        .tokens = kTokens,
                        .params = kParams,
                        .native_url = no_native,
                        .title_maxlen = 250,
                        .body_maxlen = 4000,
                        .body_max_line_count = 3,
                        .attachments = true};
// A long name is printed whole and pushes its schemes to the right instead of being cut.
const ServiceDetails kE{
    .id = "e", .name = "A name of exactly thirty-four chars", .schemes = kLongSchemes};
// "Zet" is a prefix of "Zeta", and the shorter name comes first.
const ServiceDetails kF{.id = "f", .name = "Zet", .schemes = kOneScheme};
// Sorts before "Äb" only once both are lower-cased.
const ServiceDetails kG{.id = "g", .name = "äa", .schemes = kOneScheme};
// kB stands before kC here, and their names are equal once case is ignored, so this order decides
// that "Zeta" is listed before "zeta".
const ServiceDetails* const kTable[] = {&kB, &kC, &kD, &kE, &kF, &kG};

TEST(ServicesList, TextLinesSortedByNameWithCount) {
  const auto sorted = services_by_name(kTable);
  // Both names with an umlaut come after the ones with z, since the first byte of "ä" in UTF-8 is
  // above every ASCII letter. Lower-cased they are "äa" and "äb", so the second letter decides
  // between them.
  EXPECT_EQ(services_text(sorted),
            "A name of exactly thirty-four chars long://\n"
            "Zet                                alpha://\n"
            "Zeta                               beta:// betas://\n"
            "zeta                               alpha://\n"
            "äa                                 alpha://\n"
            "Äb                                 alpha://\n"
            "\n6 services\n");
}

TEST(ServicesList, JsonDocumentHasEveryMemberInOrder) {
  Opts opts;
  opts.json = true;
  StringOutput out;
  ASSERT_EQ(list_services(opts, out, kTable), 0);
  ASSERT_TRUE(out.text().ends_with("]\n"));
  const auto doc = nlohmann::json::parse(out.text());
  ASSERT_EQ(doc.size(), 6u);
  EXPECT_EQ(doc[0]["id"], "e");
  // "Äb" sorts last, so kD is the sixth element, as in the text listing.
  const auto& d = doc[5];
  // Comparing whole objects makes an extra or a missing member fail. `required` and `secret`
  // appear for the token, where they are true, and are left out for the parameter, where they are
  // not set. Member order does not count in this comparison; the searches in the raw text below
  // look at the layout.
  EXPECT_EQ(d, nlohmann::json::parse(R"({
    "attachments": true, "body_max_line_count": 3, "body_maxlen": 4000,
    "formats": ["markdown", "text"], "id": "d", "name": "Äb", "native_url": true,
    "params": [{"key": "to", "name": "Target", "type": "list"}],
    "schemes": ["alpha"], "service_url": "https://example.invalid/",
    "templates": ["{schema}://{host}/{token}"], "throttle_ms": 1500, "title_maxlen": 250,
    "tokens": [{"key": "token", "name": "Token", "type": "string", "required": true,
                "secret": true}]})"));
  // Pretty-printed, two blanks a level; an empty list stays on its member's line.
  EXPECT_NE(out.text().find("\n    \"tokens\": []\n"), std::string::npos);
  EXPECT_NE(out.text().find("[\n  {\n    \"attachments\": false,\n"), std::string::npos);
  EXPECT_EQ(doc[2]["name"], "Zeta");
  EXPECT_EQ(doc[3]["name"], "zeta");
}

TEST(ServicesList, BuiltInTableListsEveryRecord) {
  Opts opts;
  StringOutput out;
  ASSERT_EQ(list_services(opts, out), 0);
  EXPECT_TRUE(out.text().ends_with(fmt::format("\n{} services\n", SERVICE_DETAILS_TABLE.size())));
}

}  // namespace services_list_test
}  // namespace tidewing::app
