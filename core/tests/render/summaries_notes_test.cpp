/*
 * Checks how a meeting's summary lines and their background notes become Markdown or plain text.
 * Lines built by a small helper go through the stages separately: names are put into text and
 * notes, a note's source becomes a web link, a meeting link or no link, and the rows are written
 * out. Two tests compare the whole page with stored files, and the others spell out the expected
 * text. The untranslated book is used throughout, so words appear as keys such as "{background}".
 */
#include "contract/render/summaries_notes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"

#include "records.hpp"

namespace {

using core::contract::render::background_shown;
using core::contract::render::BackgroundRow;
using core::contract::render::during_lines;
using core::contract::render::Links;
using core::contract::render::MeetingLink;
using core::contract::render::NoLink;
using core::contract::render::percent_escaped;
using core::contract::render::render_summaries;
using core::contract::render::summary_rows;
using core::contract::render::Untranslated;
using core::contract::render::WebLink;
using core::contract::render::write_background;
using core::contract::session::Background;
using core::contract::session::Speakers;
using core::contract::session::SummaryLine;

const Untranslated& book() { return Untranslated::shared(); }

using test_support::speakers_named;

// Times, text and notes vary; id, language and creation time are the same in each line, so a test
// with two lines also has two equal ids.
SummaryLine summary(double t0, double t1, std::string text, std::vector<Background> background = {}) {
  SummaryLine l;
  l.id = "s1";
  l.t0 = t0;
  l.t1 = t1;
  l.lang = "en";
  l.text = std::move(text);
  l.background = std::move(background);
  l.at = "2026-03-12T10:00:00Z";
  return l;
}

// The stored text is compared byte for byte, so a change in spacing or line ends also fails the
// test.
std::string golden(std::string_view name) {
  return test_support::slurp(test_support::data_path({"render", "summaries_notes", name}));
}

TEST(RenderSummaries, OneRowWithoutBackground) {
  const std::vector<SummaryLine> lines = {summary(0, 300, "  {S1} opened the review.\n")};
  const auto text = render_summaries("Weekly sync · 2026-03-12", lines, speakers_named({{"S1", "Alice"}}), book());
  EXPECT_EQ(text, golden("one_row.md"));
}

TEST(RenderSummaries, RowsWithBackgroundBlocks) {
  // The lines are given out of time order on purpose of the data: 300 s comes before 59.6 s. The
  // three notes cover a web source, a meeting folder with a space and a "#" in its name, and a
  // source that is neither.
  const std::vector<SummaryLine> lines = {
      summary(300, 600, "S1 asked about <latency> and S7 [sic]",
              {Background{"p99 <latency>", "The  slowest\n1% of requests.", "https://www.example.org/wiki/P99?x=1"},
               Background{"Roadmap", "Set by {S2} last time.", "meeting:20260312-Plan #2 review"},
               Background{" Budget ", "Q3", "not a link"}}),
      summary(59.6, 3600.2, "Wrap-up."),
  };
  const auto people = speakers_named({{"S1", "Alice"}, {"S2", std::nullopt}});
  EXPECT_EQ(render_summaries("Weekly sync · 2026-03-12", lines, people, book()), golden("two_rows.md"));
}

TEST(SummaryRows, NamesPeopleInTextAndNotes) {
  const std::vector<SummaryLine> lines = {
      summary(0, 60, "S2 and S3 agreed; {S2} will S2a", {Background{"S2's plan", "by {S3}", std::nullopt}})};
  const auto rows = summary_rows(lines, speakers_named({{"S2", "Bob"}}), book());
  // The assertion ends the test on a wrong count, because rows[0] must not be read from an empty
  // list.
  ASSERT_EQ(rows.size(), 1u);
  // S3 is no speaker of the record, so it stays; S2a is no bare number.
  EXPECT_EQ(rows[0].text, "Bob and S3 agreed; Bob will S2a");
  ASSERT_EQ(rows[0].background.size(), 1u);
  // In the note S3 is written as a placeholder, so it gets the fallback, although the bare S3 in
  // the text above stays.
  EXPECT_EQ(rows[0].background[0], (BackgroundRow{NoLink{}, "Bob's plan", "by {speaker} 3"}));
}

TEST(BackgroundShown, Links) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt source;
    core::contract::render::BackgroundLink want;
  };
  // A web link shows the host without its port but keeps the whole address as target. A meeting
  // source needs the lower-case prefix, eight digits that form a real date, and a hyphen; what
  // follows the hyphen may be empty. So 20240229 is accepted as a leap day, and 20250229 gives no
  // link.
  const std::vector<Case> cases = {
      {std::nullopt, NoLink{}},
      {"https://docs.example.com:8443/a/b#c", WebLink{"docs.example.com", "https://docs.example.com:8443/a/b#c"}},
      {"example.com/page", NoLink{}},
      {"ftp://example.com/x", NoLink{}},
      {"meeting:20260312-1000", MeetingLink{"{meetings 2026-03-12}", "../20260312-1000/meeting.md"}},
      {"meeting:20260312-", MeetingLink{"{meetings 2026-03-12}", "../20260312-/meeting.md"}},
      {"meeting:20240229-leap", MeetingLink{"{meetings 2024-02-29}", "../20240229-leap/meeting.md"}},
      {"meeting:20261312-x", NoLink{}},   // a thirteenth month
      {"meeting:20250229-x", NoLink{}},   // no leap day that year
      {"meeting:20260312", NoLink{}},     // eight characters
      {"meeting:20260312_x", NoLink{}},
      {"meeting:2026031a-x", NoLink{}},
      {"meeting:", NoLink{}},
      {"Meeting:20260312-x", NoLink{}},
  };
  for (const auto& c : cases) {
    // Term and text don't depend on the source. In both, a run of white space becomes one space
    // and the ends are trimmed.
    const auto row = background_shown(" a\nterm ", "some\t text", c.source, book());
    EXPECT_EQ(row.link, c.want) << c.source.value_or("(none)");
    EXPECT_EQ(row.term, "a term");
    EXPECT_EQ(row.text, "some text");
  }
}

TEST(PercentEscaped, EscapesWhatBreaksALinkOnly) {
  struct Case {
    const char* folder;
    const char* want;
  };
  // The percent sign is escaped too, or a folder name holding "%20" would be read back as a space.
  // White space beyond ASCII is escaped byte by byte: U+3000 is E3 80 80 in UTF-8 and gives
  // "%E3%80%80". Other characters beyond ASCII, such as "周" and "é", pass through as they are.
  const std::vector<Case> cases = {
      {"20260312-Plan review", "20260312-Plan%20review"},
      {"20260312-#2", "20260312-%232"},
      {"()[]<>%#?\"'`^{}|", "%28%29%5B%5D%3C%3E%25%23%3F%22%27%60%5E%7B%7D%7C"},
      {"a\tb\x7f", "a%09b%7F"},
      {"\u0085\u00a0\u3000\u2009\u202f", "%C2%85%C2%A0%E3%80%80%E2%80%89%E2%80%AF"},
      {"\u200b", "\u200b"},  // not white space by this rule
      {"周会-Café_1.2~+&=!,;@$*", "周会-Café_1.2~+&=!,;@$*"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_escaped(c.folder), c.want) << c.folder;
}

TEST(WriteBackground, LinksOnAndOff) {
  const std::vector<BackgroundRow> rows = {
      {WebLink{"example.org", "https://example.org/<x>"}, "a<b", "c[d]"},
      {MeetingLink{"{meetings 2026-03-12}", "../20260312-x/meeting.md"}, "t", "u"},
      {NoLink{}, "n", "m"},
  };
  // The text already in the string must survive, since write_background appends to it.
  std::string on = "> ";
  write_background(on, rows, book(), Links::on);
  EXPECT_EQ(on,
            "> {background}\n"
            "- **a\\<b** c\\[d\\] [example.org](https://example.org/<x>)\n"
            "- **t** u [{meetings 2026-03-12}](../20260312-x/meeting.md)\n"
            "- **n** m\n");
  // With links off, the meeting link shrinks to its label but the web link stays. Term and text
  // are escaped in both modes, while the web target keeps its angle brackets.
  std::string off;
  write_background(off, rows, book(), Links::off);
  EXPECT_EQ(off,
            "{background}\n"
            "- **a\\<b** c\\[d\\] [example.org](https://example.org/<x>)\n"
            "- **t** u {meetings 2026-03-12}\n"
            "- **n** m\n");
}

TEST(DuringLines, OneTextPerRowUnescaped) {
  const std::vector<SummaryLine> lines = {
      summary(59.6, 3600.2, " S1 said <no> ", {Background{"x", "y", std::nullopt}}),
      summary(-2, 5.4, "two"),
  };
  // Ends are rounded to whole seconds: 59.6 becomes 1:00 and 5.4 becomes 0:05, and the negative
  // start is shown as 0:00. Background notes are left out, and the angle brackets stay bare
  // because this is not Markdown.
  EXPECT_EQ(during_lines(lines, speakers_named({{"S1", "Alice"}}), book()),
            (std::vector<std::string>{"[1:00–1:00:00] Alice said <no>", "[0:00–0:05] two"}));
  EXPECT_TRUE(during_lines({}, {}, book()).empty());
}

TEST(RenderSummaries, NoLinesGivesTheHeaderOnly) {
  // The title line and the link to the notes are written even when there are no rows.
  EXPECT_EQ(render_summaries("M", {}, {}, book()), "# M · {summaries}\n\n[{notes}](meeting.md)\n");
}

}  // namespace
