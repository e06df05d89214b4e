// The list segmenter against a plain reading of its rule, on generated lists: every end
// position tried from every start, the item and the rest matched afresh each time.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/parse.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "core/email_list.hpp"
#include "core/target_list.hpp"

namespace segment_property_test {

namespace tw = tidewing;
using Items = std::vector<std::string>;

namespace {

// Walks the text from left to right and, at each start, tries the possible ends in the wanted
// order. The first end where the item matches and the rest may follow it is taken. Both patterns
// see views cut at the position, so their "^" means the start of the item or of the rest, not of
// the text.
Items reference_split(std::string_view text, const tw::Regex& item, const tw::Regex& start,
                      bool shortest_first, std::optional<std::size_t> limit, bool variant) {
  // Byte offsets at which a character begins, so that no cut falls inside a multi-byte one: an
  // "\xc3\xa9" followed by "a" gives 0 and 2, and the end of the text, 3, is added below.
  std::vector<std::size_t> positions;
  for (std::size_t pos = 0; pos < text.size();) {
    positions.push_back(pos);
    tw::utf8::decode_next(text, pos);
  }
  // The end of the text is a possible cut too. For an empty text it is the only position, and the
  // main loop does not run.
  positions.push_back(text.size());
  // Tells whether an item may end here: at the end of the text, before one last line feed, or
  // where the start pattern matches what follows. The variant also accepts blanks that run to the
  // end of the text.
  const auto rest_ends = [&](std::size_t end) {
    const std::string_view rest = text.substr(end);
    if (rest.empty() || rest == "\n") return true;
    if (variant && tw::trim_start(rest).empty()) return true;
    return start.match_at(rest).has_value();
  };
  Items out;
  std::size_t i = 0;
  while (i + 1 < positions.size()) {
    const std::size_t from = positions[i];
    std::vector<std::size_t> candidates;
    // The limit counts bytes, not characters: with a limit of 5, three two-byte characters are
    // already too many.
    for (std::size_t j = i + 1; j < positions.size(); ++j)
      if (!limit || positions[j] - from <= *limit) candidates.push_back(j);
    // The ends were collected from near to far, so turning them round puts the longest segment
    // first. With letters for both patterns and no limit, "abc" then comes out whole; in the other
    // order it gives "a", "b" and "c".
    if (!shortest_first) std::reverse(candidates.begin(), candidates.end());
    std::optional<std::size_t> accepted;
    for (const std::size_t j : candidates) {
      const std::string_view segment = text.substr(from, positions[j] - from);
      // Both conditions must hold for the same end. A segment that matches but has the wrong text
      // behind it is passed over for the next candidate.
      if (item.match_at(segment) && rest_ends(positions[j])) {
        accepted = j;
        break;
      }
    }
    if (accepted) {
      out.emplace_back(text.substr(from, positions[*accepted] - from));
      // The next search begins right at the end of the item. A separator there is not removed: it
      // is skipped as a failed start, or becomes part of the next item if the pattern takes it.
      i = *accepted;
    } else {
      // No end works from here, so the search moves on by one character, not one byte. Separators
      // and stray letters before an item are passed this way.
      ++i;
    }
  }
  return out;
}

// Lists of items and separators drawn from small alphabets, with runs long enough to reach
// the byte limits, non-ASCII characters and stray bytes.
std::string generate(std::mt19937& rng, const std::vector<std::string>& items,
                     const std::vector<std::string>& separators, std::size_t max_parts) {
  // The list must not be empty, since size() - 1 would wrap round to a huge upper bound. The
  // result refers to an element of the list and is not a copy.
  const auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  std::string text;
  // Zero parts are possible, so the empty text turns up among the generated ones.
  const std::size_t parts = std::uniform_int_distribution<std::size_t>(0, max_parts)(rng);
  for (std::size_t k = 0; k < parts; ++k) {
    text += pick(items);
    text += pick(separators);
  }
  // One more item is added about half of the time, so that lists end both with and without a
  // separator.
  if (std::uniform_int_distribution<int>(0, 1)(rng)) text += pick(items);
  return text;
}

// One setup of the splitter, its patterns, search order and limit, together with the pieces from
// which its texts are drawn. The name appears only in failure messages.
struct Family {
  const char* name;
  // Both patterns are held by reference, so they have to outlive the family, as the local ones in
  // the test do by being declared before the table.
  const tw::Regex& item;
  const tw::Regex& start;
  bool shortest_first;
  // Most bytes an item may have; no value means no limit.
  std::optional<std::size_t> limit;
  std::vector<std::string> items, separators;
};

// Runs split_list and split_list_variant on generated texts and wants exactly the items of
// reference_split, in the same order. A splitter may take shortcuts, but not ones that change the
// result.
TEST(SegmentProperty, SameResultsAsThePlainRule) {
  using P = tw::ListPattern;
  const auto& lp = tw::list_pattern;
  const tw::Regex letters = tw::Regex::fixed("^[a-z]+$");
  const tw::Regex letter_start = tw::Regex::fixed("^[a-z]");
  const tw::Regex any = tw::Regex::fixed("^.+$");
  // Mixed into the items, the separators or both of each family. The empty piece lets its
  // neighbours run together, "\xff" is not valid UTF-8, and "\xe2\x80\x83" is the blank U+2003,
  // three bytes long.
  const std::vector<std::string> junk = {"",   "abc", "\xc3\xa9", "\xe2\x80\x83", "\xff", "\n",
                                         "  ", "\t",  "x:"};
  const auto with_junk = [&](std::vector<std::string> v) {
    v.insert(v.end(), junk.begin(), junk.end());
    return v;
  };
  const std::vector<std::string> seps = {",", " ", ", ", ";", "\n", "", "/", " ,\t", "\r\n"};
  const std::vector<Family> families = {
      {"phone", lp(P::PhoneItem), lp(P::PhoneStart), false, 100,
       with_junk({"+15551234567", "(555) 123-4567", "555 123 4567", "12", "+", "(",
                  std::string(40, '7'), "+" + std::string(33, ' ') + "1",
                  std::string(30, ' ') + "9-9"}),
       with_junk(seps)},
      {"phone with prefix", lp(P::PhoneItemPrefixed), lp(P::PhoneStartPrefixed), false, 140,
       with_junk({"tel:+15551234567", "sms:5551234567", "+1 555 123 4567",
                  "TEL:", std::string(33, 'a') + ":12", std::string(32, 'a') + ":(1",
                  std::string(60, '5'), "\xe2\x84\xaa:+12", "\xc4\xb0:12",
                  "a:\xe2\x80\x83"
                  "12"}),
       with_junk(seps)},
      {"urls", lp(P::UrlItem), lp(P::UrlStart), true, std::nullopt,
       with_junk({"json://a/b", "mailto://u@h", "x://", "JSON://h?x=1,2", "a1://\xc3\xa9", "://",
                  std::string(33, 'a') + "://b", "\xe2\x84\xaa://h", "a\xc5\xbf://h",
                  "\xc4\xb0://h", "\xc4\xb1://h", "x://\xef\xbf\xbd", "x://\xe2\x80", "x:/",
                  "x://a\rb", "\xe2\x80\x83x://", ":"}),
       with_junk(seps)},
      {"call signs", lp(P::CallsignItem), lp(P::CallsignStart), false, 64,
       with_junk({"DL1ABC", "W1AW-5", "n0cal-12", "1A1", "DL1ABCDE", " k2x",
                  "\xe2\x80\x83"
                  "1A1",
                  "\xc2\xa0", "\x1c", "\xe1\xa0\x8e",
                  "\xe2\x84\xaa"
                  "1A",
                  std::string(62, ' ')}),
       with_junk(seps)},
      {"call-sign items, other starts", lp(P::CallsignItem), letter_start, false, 64,
       with_junk({"DL1ABC", " W1AW-5", "1A1"}), with_junk(seps)},
      {"letters longest", letters, letter_start, false, 3, {"a", "bc", "def"}, with_junk(seps)},
      {"letters shortest", letters, letter_start, true, std::nullopt, {"ab", "c"}, with_junk(seps)},
      {"any", any, any, true, 5, with_junk({"a", "\xc3\xa9\xc3\xa9"}), seps},
  };
  // The fixed seed repeats the same texts on each run, so a failure can be found again. The
  // distributions may still give other texts under another standard library.
  std::mt19937 rng(20261217);
  for (const auto& f : families) {
    // Eight families, 300 texts each, read with and without the variant, make 4800 comparisons.
    for (int round = 0; round < 300; ++round) {
      const std::string text = generate(rng, f.items, f.separators, 8);
      for (const bool variant : {false, true}) {
        const Items got =
            variant ? tw::split_list_variant(text, f.item, f.start, f.shortest_first, f.limit)
                    : tw::split_list(text, f.item, f.start, f.shortest_first, f.limit);
        ASSERT_EQ(got, reference_split(text, f.item, f.start, f.shortest_first, f.limit, variant))
            << f.name << (variant ? " (variant)" : "") << ": \"" << text << "\"";
      }
    }
  }
}

// The phone splitter decides ASCII text without the regex engine: every short text over the
// characters that matter, and generated lists with items at the length limits, must give
// what the patterns give (the separator split when no item matches).
TEST(SegmentProperty, PhoneShortcutsAgreeWithThePatterns) {
  using P = tw::ListPattern;
  const auto& lp = tw::list_pattern;
  // What the phone splitter must return: the items found longest first within 100 bytes, or the
  // separator split when there are none. So "a", which holds no number, comes back as "a", while
  // an empty text gives an empty list.
  const auto expected = [&](const std::string& text) {
    Items items = reference_split(text, lp(P::PhoneItem), lp(P::PhoneStart), false, 100, false);
    return items.empty() && !text.empty() ? tw::split_plain(text) : items;
  };
  // The span is a list of one that refers to the caller's text without copying it, so the text has
  // to live until the call returns.
  const auto split = [](const std::string& text) {
    return tw::split_phone_list(std::span<const std::string>(&text, 1), false);
  };
  const std::vector<std::string> alphabet = {"+", "(", ")", " ", "\t",
                                             "-", "1", ",", "a", "\xe2\x80\x83"};
  std::vector<std::string> texts = {""};
  // Builds all texts of up to four pieces. Each pass adds each of the ten pieces to each text of
  // the pass before, which makes 1 + 10 + 100 + 1000 + 10000 = 11111 texts.
  for (std::size_t begin = 0, length = 0; length < 4; ++length) {
    const std::size_t end = texts.size();
    // Runs by index up to the end noted before the pass: push_back lengthens the vector and may
    // move its elements, which would invalidate iterators and let the loop chase its own
    // additions.
    for (std::size_t k = begin; k < end; ++k)
      for (const auto& c : alphabet) texts.push_back(texts[k] + c);
    begin = end;
  }
  for (const auto& text : texts) ASSERT_EQ(split(text), expected(text)) << '"' << text << '"';
  // Neighbours such as 32 and 33 blanks or dashes try both sides of a length bound, and "12" with
  // 98 threes fills the limit of 100 bytes exactly.
  const std::vector<std::string> items = {"+15551234567",
                                          "(555) 123-4567",
                                          "1-2",
                                          "+" + std::string(32, ' ') + "12",
                                          "+" + std::string(33, ' ') + "12",
                                          "(" + std::string(33, '1'),
                                          "1" + std::string(33, '-') + "1",
                                          "1" + std::string(32, '-') + "1",
                                          "12" + std::string(98, '3'),
                                          "\xe2\x80\x83"
                                          "12"};
  const std::vector<std::string> seps = {",", " ", ", ", "+", "\n", "(", " ,\t", "\xe2\x80\x83"};
  std::mt19937 rng(1217);
  for (int round = 0; round < 400; ++round) {
    const std::string text = generate(rng, items, seps, 6);
    ASSERT_EQ(split(text), expected(text)) << '"' << text << '"';
  }
}

// The list builders over several texts: each text split on its own (URL lists from the
// end of their trailing blanks, only when they hold a schema), the separator split for a text
// without items, and the results joined in order, empty texts skipped.
TEST(SegmentProperty, ListsOfSeveralTextsJoinTheirSplits) {
  using P = tw::ListPattern;
  const auto& lp = tw::list_pattern;
  // Rebuilds what split_urls must give for one text. Shortest first with no limit ends each URL at
  // the first place the start pattern allows, and without any URL the separator split decides, so
  // "a b" gives "a" and "b".
  const auto url_split = [&](std::string_view text) {
    text = tw::trim_end(text);
    Items items;
    if (text.find("://") != std::string_view::npos)
      items = reference_split(text, lp(P::UrlItem), lp(P::UrlStart), true, std::nullopt, false);
    return items.empty() ? tw::split_plain(text) : items;
  };
  const auto phone_split = [&](std::string_view text) {
    Items items = reference_split(text, lp(P::PhoneItem), lp(P::PhoneStart), false, 100, false);
    return items.empty() ? tw::split_plain(text) : items;
  };
  const std::vector<std::string> urls = {"json://a/b", "ntfy://u:p@h/t-1", "x://",     "a b",
                                         "",           "\xc3\xa9://h",     "no schema"};
  const std::vector<std::string> phones = {"+15551234567", "(555) 123-4567", "12", "a", ""};
  const std::vector<std::string> seps = {",", " ", ", ", ";", "\n", "", " \t"};
  std::mt19937 rng(1218);
  for (int round = 0; round < 300; ++round) {
    for (const bool url : {true, false}) {
      Items texts, expected;
      // Zero is included: a list without texts has to give a list without items.
      const int count = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int k = 0; k < count; ++k) {
        texts.push_back(generate(rng, url ? urls : phones, seps, 4));
        if (texts.back().empty()) continue;
        // The split result is a temporary that lives until the loop ends, so its items can be
        // moved out instead of copied.
        for (auto& item : url ? url_split(texts.back()) : phone_split(texts.back()))
          expected.push_back(std::move(item));
      }
      const Items got = url ? tw::split_urls(texts) : tw::split_phone_list(texts, false);
      ASSERT_EQ(got, expected) << (url ? "urls" : "phones") << " of " << texts.size()
                               << " texts, the first \"" << (texts.empty() ? "" : texts[0]) << '"';
    }
  }
}

// The e-mail list splitter against the item pattern tried at every start, on generated lists
// of addresses with and without display names, quoted strings, and the characters the pattern
// stops at.
TEST(SegmentProperty, EmailListsAsThePatternReadsThem) {
  const tw::Regex& item = tw::list_pattern(tw::ListPattern::EmailListItem);
  // Steps over separators, tries the pattern where something else begins, and moves one character
  // on when it fails. A text without "@" can hold no address and is cut at separators instead; one
  // that has an "@" but no address gives an empty list.
  const auto expected = [&](std::string_view t) -> Items {
    if (t.empty()) return {};
    if (t.find('@') == std::string_view::npos) return tw::split_plain(t);
    Items out;
    // len goes back to 1, the width of "," and ";", on each turn, because a blank may have set it
    // higher: U+2003 takes 3 bytes.
    for (std::size_t pos = 0, len = 1; pos < t.size(); len = 1) {
      if (t[pos] == ',' || t[pos] == ';' || tw::unicode_space_at(t, pos, &len)) {
        pos += len;
      } else if (const auto end = item.match_end_at(t.substr(pos)); end && *end > 0) {
        // An empty match does not get here. It would add an empty item and leave pos where it is,
        // and the loop would not end.
        out.emplace_back(t.substr(pos, *end));
        pos += *end;
      } else {
        // Skips the first byte and then the continuation bytes, those of the form 10xxxxxx, so
        // that the pattern is not tried from inside a character.
        ++pos;
        while (pos < t.size() && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) ++pos;
      }
    }
    return out;
  };
  // Names of 64 and 65 letters before the "@" and last labels of 63 and 64 try both sides of a
  // length bound. Single quotes marks, backslashes and brackets open parts of an address that may
  // never be closed.
  const std::vector<std::string> items = {"a@b.cd",
                                          "Jo Doe <jo@x.example>",
                                          "\"Doe, J\" <j@e.com>",
                                          "\"a\\\"b\" <c@d.ef>",
                                          "<a@b.c>",
                                          "x@y",
                                          "a@b.c1",
                                          "a@b.cd-e",
                                          "a@b..cd",
                                          "a@_b.cd",
                                          "a@1.2.cd",
                                          "a@b.cd>",
                                          "<" + std::string(64, 'l') + "@b.cd>",
                                          "<" + std::string(65, 'l') + "@b.cd>",
                                          "a@b." + std::string(64, 'c'),
                                          "<a@b." + std::string(63, 'c') + ">",
                                          "\"q\\\n\" <a@b.cd>",
                                          "a@b.\xe2\x84\xaa\xc5\xbf",
                                          "\xc3\xa9@b.cd",
                                          "a b@c.de",
                                          "\"x@y.zz\"",
                                          "<a\"b@c.de>",
                                          "\\",
                                          "\"",
                                          "<",
                                          ">",
                                          "@",
                                          ".",
                                          "-",
                                          "\r",
                                          "\n",
                                          "\xff",
                                          "\xe2\x80\x83",
                                          "\x1c",
                                          "\xe1\xa0\x8e",
                                          "\xef\xbf\xbd",
                                          "x"};
  // A quote mark and "<" serve as separators too, so that a quoted name or a bracket can begin
  // between any two items.
  const std::vector<std::string> seps = {",", " ", "; ", "", "\n", "\r\n", "\"", "<", "\t"};
  std::mt19937 rng(1219);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = generate(rng, items, seps, 6);
    ASSERT_EQ(tw::split_email_list(text), expected(text)) << '"' << text << '"';
  }
}

// Reads each fixed text three times, as phone numbers, as URLs and as call signs, so that the
// patterns also meet texts of another kind. Only the call signs use the variant, where blanks may
// follow the last item.
TEST(SegmentProperty, SeedListsOfTheFuzzer) {
  using P = tw::ListPattern;
  const auto& lp = tw::list_pattern;
  for (const std::string text :
       {"sms://15551234567/+15559876543+15550001111?from=%2B1%20555%20000%209999&to=5551234567",
        "json://a/b, xml://c?x=1 mailto://u@h", "DL1ABC, W1AW-5 N0CAL-12",
        "+15551234567+15559876543"}) {
    EXPECT_EQ(tw::split_list(text, lp(P::PhoneItem), lp(P::PhoneStart), false, 100),
              reference_split(text, lp(P::PhoneItem), lp(P::PhoneStart), false, 100, false));
    EXPECT_EQ(tw::split_list(text, lp(P::UrlItem), lp(P::UrlStart), true, std::nullopt),
              reference_split(text, lp(P::UrlItem), lp(P::UrlStart), true, std::nullopt, false));
    EXPECT_EQ(tw::split_list_variant(text, lp(P::CallsignItem), lp(P::CallsignStart), false, 64),
              reference_split(text, lp(P::CallsignItem), lp(P::CallsignStart), false, 64, true));
  }
}

}  // namespace

}  // namespace segment_property_test
