/*
 * Checks how a notification is turned into the pieces a service sends: choice of format, title
 * folding, line limit, overflow, attachments, emojis and the service's own markup. Each test sets
 * limits and options on a Preparer, calls run and reads the bodies, titles and flags of the
 * pieces. A failure comes back in the result and is compared by its text. The fake service only
 * supplies the markup stage; its plan does nothing.
 */
#include "core/prepare.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "core/asset.hpp"
#include "core/notifier_types.hpp"
#include "core/registry.hpp"

namespace prepare_test {

namespace tw = tidewing;
using tw::BodyFormat;

namespace {

// A service whose own markup wraps text in <b> (when `dialect`) and may split that markup.
class Plain : public tw::NotifyService {
 public:
  bool dialect = false;
  bool splits = false;
  std::string debug() const override { return "Plain"; }
  tw::PlanStep build_plan(const tw::PreparedMessage&, const tw::SendContext&) const override {
    return tw::PlanStep::done();
  }
  // An empty optional means the service has no markup of its own. The tags add 7 characters to a
  // body, which counts when a limit applies.
  std::optional<std::string> dialect_convert(std::string_view body, BodyFormat) const override {
    if (!dialect) return std::nullopt;
    return "<b>" + std::string(body) + "</b>";
  }
  bool splits_converted_markup() const override { return splits; }
};

struct Preparer {
  std::vector<BodyFormat> formats = {BodyFormat::Text};
  // The body and line limits cut nothing in these tests while they are 0. A title limit of 0 is
  // different: it moves the title into the body.
  unsigned title_maxlen = 250, body_maxlen = 0, lines = 0;
  bool attachments = true;
  tw::PrepareOptions options;
  tw::Asset asset = tw::default_asset();
  Plain service;

  tw::Result<tw::PreparedPieces> run(const tw::Notification& n) {
    // Details and context are built afresh on each run, so a test may change fields between two
    // runs of one Preparer.
    tw::ServiceDetails details;
    details.name = "Plain";
    details.formats = formats;
    details.title_maxlen = title_maxlen;
    details.body_maxlen = body_maxlen;
    details.body_max_line_count = lines;
    details.attachments = attachments;
    const tw::SendContext context{asset, nullptr, nullptr, {}, {}, tw::system_env(), nullptr};
    return tw::prepare_pieces(details, service, options, n, context);
  }
};

// Unset is not the same as Text: with no declared input format the service's markup stage is
// skipped.
tw::Notification note(std::string body, std::string title = {},
                      BodyFormat input = BodyFormat::Unset) {
  tw::Notification n;
  n.body = std::move(body);
  n.title = std::move(title);
  n.input_format = input;
  return n;
}

// The bodies of the pieces; a run that failed gives its error as the one entry.
std::vector<std::string> bodies(const tw::Result<tw::PreparedPieces>& p) {
  if (!p) return {"error: " + p.error().display()};
  std::vector<std::string> out;
  for (const auto& piece : p->pieces) out.push_back(piece.body);
  return out;
}

TEST(Prepare, OutputFormat) {
  struct Case {
    std::vector<BodyFormat> listed;
    std::optional<BodyFormat> option;
    BodyFormat input;
    BodyFormat expect;
  };
  // A service with a single format takes the option even if it is not listed. With several formats
  // an unlisted option is passed over: the input format is used if listed (Html in the third
  // case), otherwise the first listed one (Text in the fourth). An empty list gives Text.
  const Case cases[] = {
      {{BodyFormat::Markdown}, BodyFormat::Html, BodyFormat::Text, BodyFormat::Html},
      {{BodyFormat::Markdown}, std::nullopt, BodyFormat::Text, BodyFormat::Markdown},
      {{BodyFormat::Text, BodyFormat::Html},
       BodyFormat::Markdown,
       BodyFormat::Html,
       BodyFormat::Html},
      {{BodyFormat::Text, BodyFormat::Html},
       BodyFormat::Markdown,
       BodyFormat::Markdown,
       BodyFormat::Text},
      {{}, std::nullopt, BodyFormat::Html, BodyFormat::Text},
  };
  for (const auto& c : cases) {
    Preparer s;
    s.formats = c.listed;
    s.options.format = c.option;
    auto p = s.run(note("x", "", c.input));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->body_format, c.expect);
  }
}

TEST(Prepare, TitleFolding) {
  struct Case {
    BodyFormat format;
    BodyFormat input;
    std::string title;
    std::string body;
  };
  // The last two cases differ only in the declared input. For Markdown input the title's own marks
  // give way to a single # and a bare line feed follows; for unset input the title stays as
  // written, followed by a carriage return and line feed.
  const Case cases[] = {
      {BodyFormat::Text, BodyFormat::Unset, "Alert", "Alert\r\nDisk full"},
      {BodyFormat::Html, BodyFormat::Unset, "Alert", "<b>Alert</b><br />\r\nDisk full"},
      {BodyFormat::Markdown, BodyFormat::Markdown, "## Alert", "# Alert\nDisk full"},
      {BodyFormat::Markdown, BodyFormat::Unset, "## Alert", "## Alert\r\nDisk full"},
  };
  for (const auto& c : cases) {
    Preparer s;
    s.formats = {c.format};
    s.title_maxlen = 0;
    auto p = s.run(note("Disk full", c.title, c.input));
    ASSERT_TRUE(p);
    // The title has to be emptied once folded, or it would go out twice.
    EXPECT_EQ(p->pieces.at(0).title, "");
    EXPECT_EQ(p->pieces.at(0).body, c.body);
  }
}

TEST(Prepare, LineLimit) {
  struct Case {
    unsigned limit;
    std::string body;
    std::string expect;
  };
  // Mixed line endings count as one break each and come out as carriage return and line feed, so
  // five lines with limit 2 give the first two. The last case is under its limit and still has its
  // ending rewritten.
  const Case cases[] = {
      {2, "1\n2\r\n3\n4\n5", "1\r\n2"},
      {2, "no line feed", "no line feed"},
      {5, "a\nb", "a\r\nb"},
  };
  for (const auto& c : cases) {
    Preparer s;
    s.lines = c.limit;
    const auto p = s.run(note(c.body));
    ASSERT_TRUE(p) << c.body;
    EXPECT_EQ(p->pieces.at(0).body, c.expect);
  }
}

TEST(Prepare, Overflow) {
  const std::string text = "Hello world. This is long.";
  // With no overflow option the limits are not enforced: 26 characters pass a limit of 10, and a
  // five-letter title passes a limit of 3.
  Preparer upstream;
  upstream.body_maxlen = 10;
  upstream.title_maxlen = 3;
  auto u = upstream.run(note(text, "Title"));
  ASSERT_TRUE(u);
  EXPECT_EQ(bodies(u), (std::vector<std::string>{text}));
  EXPECT_EQ(u->pieces[0].title, "Title");

  // Breaks fall on spaces: "Hello world." has 12 characters, over the limit of 10, so the first
  // piece ends after "Hello". The title is cut to 3 characters and goes with the first piece only.
  Preparer split;
  split.body_maxlen = 10;
  split.title_maxlen = 3;
  split.options.overflow = tw::OverflowMode::Split;
  auto s = split.run(note(text, "Title"));
  ASSERT_TRUE(s);
  EXPECT_EQ(bodies(s), (std::vector<std::string>{"Hello", "world.", "This is", "long."}));
  EXPECT_EQ(s->pieces[0].title, "Tit");
  EXPECT_EQ(s->pieces[1].title, "");

  // Truncating keeps what would be the first split piece, so the word in progress is dropped
  // whole.
  Preparer truncate;
  truncate.body_maxlen = 10;
  truncate.options.overflow = tw::OverflowMode::Truncate;
  EXPECT_EQ(bodies(truncate.run(note(text))), (std::vector<std::string>{"Hello"}));

  // The sixth character is the backslash, exactly at the limit. Left at the end, it would be an
  // escape with nothing after it.
  Preparer markdown;
  markdown.formats = {BodyFormat::Markdown};
  markdown.body_maxlen = 6;
  markdown.options.overflow = tw::OverflowMode::Truncate;
  auto m = markdown.run(note("abcde\\ and more words here"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->pieces[0].body.ends_with("\\")) << m->pieces[0].body;
}

TEST(Prepare, EmptyBodiesAndAttachments) {
  Preparer s;
  auto none = s.run(note(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "invalid message: no message body or attachment was specified");

  auto with = note("");
  for (int i = 0; i < 3; ++i)
    with.attachments.push_back(
        tw::attachment_from_parts(fmt::format("{}.txt", i), "text/plain", "x"));
  // Truncate also cuts down the attachments. The notification keeps its three; the flag on the
  // prepared pieces makes the view show the first alone.
  s.options.overflow = tw::OverflowMode::Truncate;
  auto p = s.run(with);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->pieces.size(), 1u);
  EXPECT_TRUE(p->pieces[0].with_attachments);
  EXPECT_TRUE(p->first_attachment_only);
  auto view = tw::prepared_message_view(*p, 0, with);
  ASSERT_EQ(view.attachments.size(), 1u);
  EXPECT_EQ(view.attachments[0].name, "0.txt");
  EXPECT_TRUE(view.input_format_unset);

  // The body is empty too, so without the attachments there would be nothing left to send.
  Preparer refusing;
  refusing.attachments = false;
  EXPECT_EQ(refusing.run(with).error().display(),
            "invalid message: Plain does not support attachments");

  // Blank is not empty: three spaces pass the check for a missing body and are trimmed later,
  // which leaves one piece with an empty body.
  auto blank = s.run(note("   "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(bodies(blank), (std::vector<std::string>{""}));
}

TEST(Prepare, EmojiSwitch) {
  struct Case {
    std::optional<bool> url;
    std::optional<bool> asset;
    bool expanded;
  };
  // Emojis are expanded when the URL or the asset asks for it and neither refuses: a false on
  // either side beats a true on the other, and two unset values mean off.
  const Case cases[] = {{true, std::nullopt, true},
                        {true, false, false},
                        {std::nullopt, true, true},
                        {std::nullopt, std::nullopt, false},
                        {false, true, false}};
  for (const auto& c : cases) {
    Preparer s;
    s.options.emojis = c.url;
    s.asset.interpret_emojis = c.asset;
    const auto p = s.run(note("hi :smile:"));
    ASSERT_TRUE(p);
    const auto& body = p->pieces.at(0).body;
    // Only a change of the text is checked, so the test does not depend on which character the
    // name stands for.
    EXPECT_EQ(body != "hi :smile:", c.expanded) << body;
  }
}

TEST(Prepare, ServiceMarkupStage) {
  const std::string text = "one two three four five six";
  Preparer plain;
  plain.service.dialect = true;
  EXPECT_EQ(bodies(plain.run(note(text))),
            (std::vector<std::string>{text}));  // input unset: no stage
  EXPECT_EQ(bodies(plain.run(note(text, "", BodyFormat::Text))),
            (std::vector<std::string>{"<b>" + text + "</b>"}));

  // The text has 27 characters and the limit is 20. Cutting the finished markup would leave the
  // first piece without its closing tag, so each piece is checked for both tags.
  Preparer splitting;
  splitting.service.dialect = true;
  splitting.service.splits = true;
  splitting.body_maxlen = 20;
  splitting.options.overflow = tw::OverflowMode::Split;
  auto p = splitting.run(note(text, "T", BodyFormat::Text));
  ASSERT_TRUE(p);
  ASSERT_GT(p->pieces.size(), 1u);
  for (const auto& piece : p->pieces) {
    EXPECT_TRUE(piece.body.starts_with("<b>")) << piece.body;
    EXPECT_TRUE(piece.body.ends_with("</b>")) << piece.body;
  }
  EXPECT_EQ(p->pieces[0].title, "T");
  EXPECT_EQ(p->pieces[1].title, "");

  // The tags take 7 of the 15 characters, which leaves 8 for text; a split that ignored the tags
  // would give pieces over the limit.
  Preparer fitting;
  fitting.service.dialect = true;
  fitting.body_maxlen = 15;
  fitting.options.overflow = tw::OverflowMode::Split;
  auto f = fitting.run(note(text, "", BodyFormat::Text));
  ASSERT_TRUE(f);
  for (const auto& piece : f->pieces) EXPECT_LE(tw::utf8::count(piece.body), 15u) << piece.body;
  std::string joined;
  // Strips the 3 characters of the opening tag and the 4 of the closing one, which relies on each
  // piece being wrapped. The join then shows that the word came through whole.
  for (const auto& piece : f->pieces) joined += piece.body.substr(3, piece.body.size() - 7);
  EXPECT_NE(joined.find("three"), std::string::npos);
}

}  // namespace

}  // namespace prepare_test
