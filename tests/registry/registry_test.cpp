/*
 * Covers the way from a schema in a URL to the service record, and from there to a custom
 * service's handler. SchemaMap indexes a table of records, service_by_schema_in tries that map
 * before the caller's custom registrations, and custom_entry_for leads from a custom record back
 * to its handle. Small hand-made records stand beside the built table, so rules on precedence and
 * letter case can be shown with known overlaps. The last test covers the debug text that services
 * produce, with secrets masked.
 */
#include "core/registry.hpp"

#include <gtest/gtest.h>

#include "core/asset.hpp"
#include "core/prepared.hpp"
#include "test_services.hpp"

namespace tidewing {
namespace registry_test {

using test::kHostKind;
using test::kTokenKind;

// The order is part of the test: both records list "tokn", and the map gives it to whichever comes
// first.
const ServiceDetails* const kTable[] = {&kHostKind, &kTokenKind};  // id order

TEST(Registry, BuiltTableIsSortedWithUniqueSchemes) {
  const auto table = SERVICE_DETAILS_TABLE.span();
  // Starts at 1 so that table[i - 1] exists. The strict comparison rejects equal ids as well as
  // unsorted ones.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1]->id, table[i]->id);
  // The map keeps the first record for a schema, so if two records listed the same one, the lookup
  // for the later record would return the earlier and fail.
  const SchemaMap map(table);
  for (const ServiceDetails* record : table)
    for (const auto schema : record->schemes) EXPECT_EQ(map.find(schema), record) << schema;
}

TEST(Registry, SchemaMapKeepsTheFirstRecordAndLowerCasesOnlyWhenNeeded) {
  const SchemaMap map(kTable);
  EXPECT_EQ(map.lookup("tokn"), &kHostKind);  // both list it; hostkind comes first by id
  EXPECT_EQ(map.lookup("tokns"), &kTokenKind);
  EXPECT_EQ(map.lookup("TOKNS"), &kTokenKind);
  EXPECT_EQ(map.lookup("HostKs"), &kHostKind);
  EXPECT_EQ(map.lookup("nope"), nullptr);
  EXPECT_EQ(map.find("TOKNS"), nullptr);  // find() itself does not fold
}

TEST(Registry, HandlesSchemaFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(service_handles_schema(kTokenKind, "TOKN"));
  EXPECT_TRUE(service_handles_schema(kTokenKind, "tOkNs"));
  EXPECT_FALSE(service_handles_schema(kTokenKind, "tokn "));
  // The two bytes are the UTF-8 form of U+0138, a letter that resembles k but is not ASCII, so it
  // does not match.
  EXPECT_FALSE(service_handles_schema(kTokenKind, "to\xC4\xB8n"));
  EXPECT_FALSE(service_handles_schema(kHostKind, ""));
}

TEST(Registry, CustomRegistrationsComeAfterTheTable) {
  const auto mine =
      make_service_details({.id = "mine", .name = "Mine", .schemes = {"mine", "tokns"}});
  const auto other = make_service_details({.id = "other", .name = "Other", .schemes = {"MINE"}});
  // The handles are null because looking up a schema needs only the records.
  const CustomServices custom = {{mine, nullptr}, {other, nullptr}};
  const SchemaMap map(kTable);
  EXPECT_EQ(service_by_schema_in(map, custom, "tokns"), &kTokenKind);  // the table wins
  EXPECT_EQ(service_by_schema_in(map, custom, "MiNe"), mine.get());    // first in list order
  EXPECT_EQ(service_by_schema_in(map, custom, "absent"), nullptr);
  EXPECT_EQ(service_by_schema(custom, "mine"), mine.get());
}

TEST(Registry, CustomEntryIsFoundByRecordIdentity) {
  const auto handle = std::make_shared<const CustomNotify>();
  const auto mine = make_service_details({.id = "mine", .name = "Mine", .schemes = {"mine"}});
  // Equal to mine in each field but a separate object, so a search by id or by content would
  // wrongly find it.
  const auto twin = make_service_details({.id = "mine", .name = "Mine", .schemes = {"mine"}});
  const CustomServices custom = {{mine, handle}};
  const auto found = custom_entry_for(custom, *mine);
  EXPECT_EQ(found, handle);
  EXPECT_EQ(handle.use_count(), 3);  // the list, `handle` and `found` share it
  EXPECT_EQ(custom_entry_for(custom, *twin), nullptr);
  EXPECT_EQ(custom_entry_for(custom, kTokenKind), nullptr);
}

TEST(Registry, CustomServicePassesItselfToTheHandler) {
  std::string seen_host;
  std::string seen_title;
  // The handler holds references to the two strings, so they are declared first and outlive the
  // handle and the service.
  const auto handle = std::make_shared<const CustomNotify>(CustomNotify{
      [&](const PreparedMessage& message, const CustomService& instance, const SendContext&) {
        seen_host = instance.url().host;
        seen_title = message.title;
        return PlanStep::failed(NotifyError::service("from handler"));
      }});
  const CustomService service(parse_url("mine://box.example/p").value(), handle);
  EXPECT_EQ(service.debug(), "CustomNotify { scheme: \"mine\" }");
  const Asset asset = default_asset();
  const SendContext context{asset, nullptr, nullptr, {}, {}, system_env(), nullptr};
  PreparedMessage message;
  message.title = "hello";
  const PlanStep step = service.build_plan(message, context);
  // get_if gives null when the step holds another kind of result, so the ASSERT must come before
  // the error is read.
  const auto* failed = std::get_if<plan::Failed>(&step.kind);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.display(), "service error: from handler");
  EXPECT_EQ(seen_host, "box.example");
  EXPECT_EQ(seen_title, "hello");
  // The defaults of the other operations.
  EXPECT_EQ(service.identity_parts().kind, ServiceIdentity::Kind::FromUrl);
  EXPECT_TRUE(service.local_resources(context).empty());
  EXPECT_TRUE(service.remote_fetches(context).empty());
  EXPECT_TRUE(service.extra_resources(context).empty());
  EXPECT_FALSE(service.teardown_request(context).has_value());
  EXPECT_FALSE(service.splits_converted_markup());
  EXPECT_FALSE(service.dialect_convert("x", BodyFormat::Markdown).has_value());
  EXPECT_FALSE(service.limits_override("t", "b", BodyFormat::Text, context).has_value());
}

TEST(Registry, DebugStructWritesFieldsWithSecretsMasked) {
  // One field of each sort: a secret prints as fixed asterisks, text is quoted with its quote,
  // backslash and newline escaped, and an empty optional prints None without quotes.
  const std::string text = DebugStruct("Slack")
                               .field("token", Secret("xoxb-secret"))
                               .field("channel", "a\"b\\c\n")
                               .field("count", std::int64_t{-3})
                               .field("on", true)
                               .field("note", std::optional<std::string>())
                               .finish();
  EXPECT_EQ(
      text,
      "Slack { token: \"***\", channel: \"a\\\"b\\\\c\\n\", count: -3, on: true, note: None }");
  // Without fields the braces are left out too.
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
}

}  // namespace registry_test
}  // namespace tidewing
