/*
 * Pins down with fixed examples how free text becomes a list of targets. The general splitter
 * takes an item pattern, a pattern for what may follow an item, a search order and a byte limit.
 * Phone and URL lists fall back to a plain cut at blanks and punctuation when they find no item,
 * whereas a text without a call sign stays whole. Later tests follow the items into checked
 * numbers, sender and target pairs, recipient kinds and recipient lists.
 */
#include <gtest/gtest.h>

#include "base/regex.hpp"
#include "core/email_list.hpp"
#include "core/target_list.hpp"
#include "core/url.hpp"

namespace target_list_test {

namespace tw = tidewing;
using Items = std::vector<std::string>;

namespace {

TEST(SplitPlain, CutsAtBlanksAndPunctuation) {
  // Blanks, U+2003 included, as well as ",", ";" and both square brackets separate, and a run of
  // them leaves no empty piece. A "|" does not separate and stays in its piece.
  EXPECT_EQ(tw::split_plain(" a,b;;c[d]e\xe2\x80\x83"
                            "f\t"),
            (Items{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(tw::split_plain(" ,;[] ").empty());
  EXPECT_EQ(tw::split_plain("\xc3\xa9|x"), (Items{"\xc3\xa9|x"}));
}

TEST(SplitPhoneList, SegmentsNumbers) {
  struct Case {
    Items texts;
    // Whether an item may begin with a prefix such as "tel:".
    bool prefix;
    Items expected;
  };
  // A number followed by "/" or ";" has no accepted end, so the search moves on through it and
  // finds the next one. In the last row the line feed does not separate: both numbers stay one
  // item.
  const std::vector<Case> cases = {
      {{"+15551234567+15559876543"}, false, {"+15551234567", "+15559876543"}},
      {{"5551234567, 5559876543"}, false, {"5551234567", "5559876543"}},
      {{"abc"}, false, {"abc"}},
      {{"tel:+15551234567"}, true, {"tel:+15551234567"}},
      // Without prefixes the letters are skipped one by one.
      {{"tel:+15551234567"}, false, {"+15551234567"}},
      // An item must be followed by a blank, ",", "+" or "(" and a digit, or end the text.
      {{"+1 (555) 123-4567/(555) 987-6543"}, false, {"(555) 987-6543"}},
      {{"555-1234;555-9876"}, false, {"555-9876"}},
      {{"", "5551234567", "", "+4420 7946 0958"}, false, {"5551234567", "+4420 7946 0958"}},
      {{"5551234567\n5559876543"}, false, {"5551234567\n5559876543"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tw::split_phone_list(c.texts, c.prefix), c.expected) << c.texts.back();
  const std::vector<std::string_view> views = {"+15551234567+15559876543"};
  EXPECT_EQ(tw::split_phone_text(views, false), (Items{"+15551234567", "+15559876543"}));
}

TEST(SplitPhoneList, ItemsStayWithinTheByteLimit) {
  // A long run of digits has no segment followed by a separator, except the last one.
  const std::string digits(200, '7');
  const auto items = tw::split_phone_list(Items{digits}, false);
  ASSERT_EQ(items.size(), 1u);
  // An item of digits reaches 34 bytes at most and here has to end with the text, so the starts 0
  // to 165 fail and the one at 200 - 34 = 166 succeeds.
  EXPECT_EQ(items[0], std::string(34, '7'));
  // Blanks count towards the limit: an item may hold at most 100 bytes.
  const std::string spaced =
      "+" + std::string(32, ' ') + "1" + std::string(32, ' ') + "2" + std::string(40, ' ') + "3";
  // The text has 1 + 32 + 1 + 32 + 1 + 40 + 1 = 108 bytes, so it cannot come back as one item.
  for (const auto& item : tw::split_phone_list(Items{spaced}, false)) EXPECT_LE(item.size(), 100u);
}

TEST(SplitList, LongestAndShortestFirst) {
  const tw::Regex item = tw::Regex::fixed("^[a-z]+$");
  const tw::Regex start = tw::Regex::fixed("^[a-z]");
  EXPECT_EQ(tw::split_list("abc", item, start, false, std::nullopt), (Items{"abc"}));
  // Any letter is a valid start for the next item, so the shortest search stops after one letter
  // each time.
  EXPECT_EQ(tw::split_list("abc", item, start, true, std::nullopt), (Items{"a", "b", "c"}));
  // Two bytes are the most an item may take: "ab" and "cd" have a letter behind them, and "e" ends
  // the text.
  EXPECT_EQ(tw::split_list("abcde", item, start, false, std::size_t{2}), (Items{"ab", "cd", "e"}));
  // Multi-byte characters are never cut.
  const tw::Regex any = tw::Regex::fixed("^.+$");
  EXPECT_EQ(tw::split_list("\xc3\xa9\xc3\xa9", any, any, true, std::nullopt),
            (Items{"\xc3\xa9", "\xc3\xa9"}));
  // One line feed after an item ends the list; trailing blanks only in the variant.
  EXPECT_EQ(tw::split_list("ab\n", item, tw::Regex::fixed("^x"), false, std::nullopt),
            (Items{"ab"}));
  // "^x" matches none of these rests, so only the rules for the end of the text can accept "ab".
  EXPECT_TRUE(tw::split_list("ab  ", item, tw::Regex::fixed("^x"), false, std::nullopt).empty());
  EXPECT_EQ(tw::split_list_variant("ab  ", item, tw::Regex::fixed("^x"), false, std::nullopt),
            (Items{"ab"}));
}

// Texts of a megabyte and more, in the shapes that cost most, give the items of the rule.
TEST(SplitList, LongTextsGiveTheirItems) {
  // Trying each end from each start of a text of 2^20 characters could mean some 2^39 segments, so
  // these cases would hardly finish with a search that does so.
  const std::string url = "json://127.0.0.1:9/" + std::string(std::size_t{1} << 20, 'a');
  EXPECT_EQ(tw::split_urls(Items{url}), (Items{url}));
  EXPECT_EQ(tw::split_urls(Items{url + ", x://y"}), (Items{url, "x://y"}));
  const std::string run(std::size_t{1} << 20, 'a');
  EXPECT_EQ(tw::split_urls(Items{run + " b://c"}), (Items{"b://c"}));
  // The first URL does not come through: no item runs across the line feed, and behind it stands
  // "b" and not another URL.
  EXPECT_EQ(tw::split_urls(Items{"x://" + run + "\nb y://z"}), (Items{"y://z"}));
  const std::string pluses(std::size_t{1} << 20, '+');
  // The item reaches back over 33 pluses and no further, so it has 33 + 11 = 44 bytes with either
  // setting, and the pluses before it are skipped.
  for (const bool prefix : {false, true})
    EXPECT_EQ(tw::split_phone_list(Items{pluses + "15551234567"}, prefix),
              (Items{"+" + std::string(32, '+') + "15551234567"}));
  // A call sign ends a run of blanks that its item takes up to the byte limit.
  const std::string blanks(std::size_t{1} << 20, ' ');
  // 58 blanks and the six characters of "DL1ABC" fill an item of 64 bytes. "DL1ABCDEF" is no call
  // sign, so that text comes back whole, with its leading "a".
  const std::vector<std::optional<std::string>> signs = {"a" + blanks + "DL1ABC",
                                                         "a" + blanks + "DL1ABCDEF"};
  // Comparing with == keeps the megabyte texts out of a failure message.
  EXPECT_TRUE(tw::split_target_items(signs) ==
              (Items{std::string(58, ' ') + "DL1ABC", "a" + blanks + "DL1ABCDEF"}));
  // Opens a quoted name that never closes, as each later quote mark has a backslash before it. The
  // 2^19 pairs of two bytes make one megabyte.
  const std::string escapes = [] {
    std::string out = "\"";
    for (int k = 0; k < 1 << 19; ++k) out += "\\\"";
    return out;
  }();
  // One address whose domain has 2^19 labels of a single letter before the final "cd".
  const std::string labels = [] {
    std::string out = "a@";
    for (int k = 0; k < 1 << 19; ++k) out += "b.";
    return out + "cd";
  }();
  // In the two rows with "<" the item keeps all that stands before the address but ends ahead of
  // the ">", unlike a regular name and address, which keeps both brackets.
  const std::vector<std::pair<std::string, Items>> emails = {
      {run + "@, a@b.cd", {"a@b.cd"}},
      {std::string(std::size_t{1} << 20, '<') + "a@b.cd>",
       {std::string(std::size_t{1} << 20, '<') + "a@b.cd"}},
      {escapes + ",x@y.zz", {"x@y.zz"}},
      {escapes + " <a@b.cd>", {escapes + " <a@b.cd"}},
      {labels, {labels}},
  };
  for (const auto& [text, items] : emails)
    EXPECT_TRUE(tw::split_email_list(text) == items) << text.substr(0, 20);
  // A pattern that reaches its match limit leaves the text without items, rather than trying
  // every later start (where "!x" would be one).
  const tw::Regex nested = tw::Regex::fixed("^(?:(?:a+)+|!x)$");
  // Forty letters can be shared out between the nested repeats in 2^39 ways, so the failing match
  // at the very first start is enough to reach the limit.
  EXPECT_TRUE(tw::split_list(std::string(40, 'a') + "!x", nested, tw::Regex::fixed("^x"), false,
                             std::nullopt)
                  .empty());
}

TEST(PhoneTargets, KeepInvalidItemsWithTheirCheck) {
  // An item that fails the check keeps its text and has an empty second part, so its place in the
  // list is not lost.
  const auto targets = tw::phone_targets(Items{"+15551234567, 12345", "abc"});
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].first, "+15551234567");
  ASSERT_TRUE(targets[0].second);
  EXPECT_EQ(targets[0].second->number, "15551234567");
  EXPECT_EQ(targets[1].first, "12345");
  EXPECT_FALSE(targets[1].second);
  EXPECT_EQ(targets[2].first, "abc");
  EXPECT_FALSE(targets[2].second);
  // The two shorter lists leave invalid items out. This one gives bare digits, while the dialable
  // form below drops the blanks but keeps a "+" where one was written.
  EXPECT_EQ(tw::phone_target_digits(targets), (Items{"15551234567"}));
  EXPECT_EQ(tw::phone_target_dialable(Items{" +1 555 123 4567", "5551234567", "123"}),
            (Items{"+15551234567", "5551234567"}));
  const auto prefixed = tw::phone_targets_core(Items{"tel:+15551234567"}, true);
  ASSERT_EQ(prefixed.size(), 1u);
  EXPECT_EQ(prefixed[0].first, "tel:+15551234567");
  EXPECT_FALSE(prefixed[0].second);  // the check itself takes no prefix
}

TEST(PhoneFromTo, SenderAndTargets) {
  struct Case {
    std::string url;
    // No value where phone_from_to has to fail, as it does for the host "12345".
    std::optional<std::string> sender;
    Items targets;
  };
  // The host is the sender, and the targets come from the path and the "to" key; with neither, the
  // sender is its own target. A "from" key takes over as sender, and the numbers in the host then
  // become targets as well. Items such as "123" are dropped.
  const std::vector<Case> cases = {
      {"sms://15551234567", "15551234567", {"15551234567"}},
      {"sms://15551234567/15559876543/123/", "15551234567", {"15559876543"}},
      {"sms://15551234567?to=+15550000001,+15550000002",
       "15551234567",
       {"15550000001", "15550000002"}},
      {"sms://15551230001+15551230002/15551230003?from=%2B1%20555%20000%209999",
       "15550009999",
       {"15551230001", "15551230002", "15551230003"}},
      {"sms://12345/15559876543", std::nullopt, {}},
      // Only invalid targets: nothing to send to, and the sender is not used instead.
      {"sms://15551234567/abc", "15551234567", {}},
  };
  for (const auto& c : cases) {
    const auto url = tw::parse_url(c.url, {.lowercase_keys = true});
    ASSERT_TRUE(url) << c.url;
    const auto got = tw::phone_from_to(*url);
    if (!c.sender) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->sender, *c.sender) << c.url;
    EXPECT_EQ(got->targets, c.targets) << c.url;
  }
  const auto url = tw::parse_url("sms://x?to=+15551234567+15559876543");
  // to_targets keeps the items as written, "+" included, where phone_from_to gives bare digits.
  // The host "x" adds nothing.
  EXPECT_EQ(tw::to_targets(*url), (Items{"+15551234567", "+15559876543"}));
  EXPECT_TRUE(tw::to_targets(tw::parse_url("sms://x?to=").value()).empty());
}

TEST(SplitUrls, CutsBeforeEachSchema) {
  EXPECT_EQ(tw::split_urls(Items{"json://a/b, xml://c?x=1 "}),
            (Items{"json://a/b", "xml://c?x=1"}));
  EXPECT_EQ(tw::split_urls(Items{"json://a/b;mailto://u@h", "", "a b"}),
            (Items{"json://a/b", "mailto://u@h", "a", "b"}));
  EXPECT_EQ(tw::split_urls(Items{"json://a json://b"}), (Items{"json://a", "json://b"}));
  EXPECT_EQ(tw::split_urls(Items{"no schema, here"}), (Items{"no", "schema", "here"}));
  // Nothing stands before the "://", and the plain split finds no separator to cut at, so the text
  // comes back whole.
  EXPECT_EQ(tw::split_urls(Items{"://x"}), (Items{"://x"}));
}

TEST(SplitTargetItems, CallSigns) {
  const std::vector<std::optional<std::string>> items = {"DL1ABC, W1AW-5 ", std::nullopt,
                                                         "not!a call", "K1ABC"};
  // The blank after the comma stays with the second call sign, the missing entry is skipped, and
  // the text without a call sign keeps even its inner blank.
  EXPECT_EQ(tw::split_target_items(items), (Items{"DL1ABC", " W1AW-5", "not!a call", "K1ABC"}));
}

TEST(Recipients, Classify) {
  using K = tw::RecipientKind;
  // An address loses its display name but keeps its label. A phone number needs the "+" to count
  // as one: "15551234567" stays plain, and so does "+123456789" with only nine digits.
  const std::vector<std::tuple<std::string, K, std::string>> cases = {
      {"", K::Plain, ""},
      {"Jo <news+jo@example.com>", K::Email, "news+jo@example.com"},
      {"+1 555 123 4567", K::Phone, "+15551234567"},
      {"+123456789", K::Plain, "+123456789"},
      {"15551234567", K::Plain, "15551234567"},
      {"@channel", K::Plain, "@channel"},
  };
  for (const auto& [text, kind, value] : cases) {
    const auto [k, v] = tw::classify_recipient(text);
    EXPECT_EQ(k, kind) << text;
    EXPECT_EQ(v, value) << text;
  }
  EXPECT_EQ(tw::recipient_kind_name(K::Phone), "phone");
  const Items other = {"a@x.example"};
  // New means neither in the list nor equal to the address given last.
  EXPECT_TRUE(tw::recipient_is_new("b@x.example", other, "me@x.example"));
  EXPECT_FALSE(tw::recipient_is_new("a@x.example", other, "me@x.example"));
  EXPECT_FALSE(tw::recipient_is_new("me@x.example", other, "me@x.example"));
  EXPECT_TRUE(tw::differs_from_address("a", "b"));
  EXPECT_FALSE(tw::differs_from_address("a", "a"));
  Items list = {"a"};
  tw::push_unique(list, "a");
  tw::push_unique(list, "b");
  EXPECT_EQ(list, (Items{"a", "b"}));
}

TEST(SplitEmailList, FindsAddressesInOrder) {
  struct Case {
    std::optional<std::string> text;
    Items expected;
  };
  // Order and duplicates are kept, and words before a bare address stay in its item. "x@y" gives
  // nothing, while a text without any "@" is cut at separators.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {R"("Doe, Jane" <jane@example.com>, bob@example.org; carl@example.net)",
       {R"("Doe, Jane" <jane@example.com>)", "bob@example.org", "carl@example.net"}},
      {"John Smith john@example.com,bob@example.org bob@example.org",
       {"John Smith john@example.com", "bob@example.org", "bob@example.org"}},
      {"x@y, z@w.example", {"z@w.example"}},
      {"a b,c[d]", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    // The view refers to the string in the row, which outlives the call. A missing text and an
    // empty one both give an empty list.
    const std::optional<std::string_view> view =
        c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(tw::split_email_list(view), c.expected) << c.text.value_or("(none)");
    if (c.text) {
      EXPECT_EQ(tw::split_email_list_owned(*c.text), c.expected);
    }
  }
}

TEST(EmailList, SortedUniqueFullAddresses) {
  EXPECT_EQ(tw::e_mail_list("b@x.example a+tag@x.example b@x.example"),
            (Items{"a+tag@x.example", "b@x.example"}));
  // Unlike split_email_list, this gives no words in place of addresses.
  EXPECT_TRUE(tw::e_mail_list("nobody here, at all").empty());
}

TEST(EmailList, RecipientsKeepOnePairPerAddress) {
  tw::RecipientList recipients = {{"old@x.example", "Old"}};
  const auto added = tw::e_mail_list_add_unique(
      recipients,
      R"(Ann <ann@x.example>, "Old Friend" <old@x.example>, Ann Again <ann@x.example>)");
  // The result holds each address once, even one that was in the recipients before. In the
  // recipients the later name wins and the place stays: "Old" becomes "Old Friend" and remains
  // first.
  EXPECT_EQ(added, (Items{"ann@x.example", "old@x.example"}));
  const tw::RecipientList expected = {{"old@x.example", "Old Friend"},
                                      {"ann@x.example", "Ann Again"}};
  EXPECT_EQ(recipients, expected);
  tw::RecipientList untouched;
  // With false the recipients are left alone and only the addresses come back.
  EXPECT_EQ(tw::e_mail_list_add("c@x.example", false, untouched), (Items{"c@x.example"}));
  EXPECT_TRUE(untouched.empty());
}

TEST(ListPatterns, SharedByServices) {
  EXPECT_TRUE(
      tw::list_pattern(tw::ListPattern::Uuid4).match_at("123e4567-e89b-42d3-a456-426614174000"));
  // Differs from the text above in one digit, the one that holds the UUID version: 1 here, 4
  // there.
  EXPECT_FALSE(
      tw::list_pattern(tw::ListPattern::Uuid4).match_at("123e4567-e89b-12d3-a456-426614174000"));
  // A run such as "[];" counts as one separator, so no empty pieces appear.
  EXPECT_EQ(tw::list_pattern(tw::ListPattern::BracketRun).split("a[];b,c"),
            (std::vector<std::string_view>{"a", "b", "c"}));
}

}  // namespace

}  // namespace target_list_test
