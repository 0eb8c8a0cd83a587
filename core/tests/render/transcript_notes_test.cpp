// transcript.md: speaker turns, clocks, anchors, the sentence standing in for
// a transcript without words, and the front matter of notes.
#include "contract/render/transcript_notes.hpp"

#include <gtest/gtest.h>

#include "render/forwarding_book.hpp"

#include <string>
#include <variant>
#include <vector>

#include "contract/render/text.hpp"
#include "contract/view/meeting_view.hpp"
#include "support/files.hpp"

namespace transcript_notes_test {

namespace render = core::contract::render;
namespace session = core::contract::session;

namespace {

// The placeholder book gives each phrase as its key in braces, such as {transcript}, so the
// expected strings below hold in no particular language.
const render::CardWords& book() { return render::Untranslated::shared(); }

// Only these five fields are set; the rest keep their defaults. A test that needs another one,
// such as src for a corrected line, sets it on the result.
session::TranscriptLine line(std::string id, double t0, double t1, std::string speaker, std::string text) {
  session::TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t1;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  return l;
}

// Indexing the map creates the entry for a label. A label left out of the list has no entry, which
// is how S4 below comes to be an unnamed speaker.
session::Speakers named(std::initializer_list<std::pair<std::string, std::string>> names) {
  session::Speakers s;
  for (const auto& [label, name] : names) s.speakers[label].name = name;
  return s;
}

// The placeholder book, except for the two notes, which carry a double quote.
class QuotingBook final : public test_support::ForwardingBook {
 public:
  // Answering with itself keeps the two overrides in force whichever language the renderer asks
  // for.
  const render::CardWords& in_language(std::string_view) const override { return *this; }
  std::string some_speech_was_not_recognised(std::uint64_t count) const override {
    return std::to_string(count) + " \"unheard\"";
  }
  std::string some_lines_have_no_speaker(std::uint64_t count) const override {
    return std::to_string(count) + " \"nobody\"";
  }
};

// The title is fixed to "Plan" because head below spells out the same title; the two have to
// change together.
std::string render_plain(const std::vector<session::TranscriptLine>& lines, const session::Speakers& speakers = {},
                         const render::Facts& facts = {}) {
  return render::render_transcript("Plan", lines, speakers, facts, book());
}

// What a document starts with when it has no front matter. It ends in a blank line, so the
// expected body can be appended directly.
const std::string head = "# Plan · {transcript}\n\n[{notes}](meeting.md)\n\n";

}  // namespace

// The rows run from the strongest fact to the weakest. The "wins over" rows leave weaker facts
// switched on, so a changed order of checks in the renderer picks another sentence and fails the
// row.
TEST(TranscriptNotes, NothingSaidPicksTheFirstSentenceThatApplies) {
  struct Case {
    const char* what;
    render::Facts facts;
    std::size_t lines;  // given lines, all without words
    std::string sentence;
  };
  // Five bare bools are easy to swap: the order is pending, crashed, stopped early, recording now,
  // from a file.
  auto facts = [](bool pending, bool crashed, bool stopped, bool now, bool file) {
    render::Facts f;
    f.transcription_pending = pending;
    f.crashed = crashed;
    f.stopped_early = stopped;
    f.recording_now = now;
    f.from_file = file;
    return f;
  };
  const Case cases[] = {
      {"pending wins over crashed", facts(true, true, true, true, false), 0, "{not-transcribed-yet}"},
      {"crashed wins over stopped early", facts(false, true, true, true, false), 0, "{crashed-before-anyone-spoke}"},
      {"crashed file", facts(false, true, false, false, true), 0, "{crashed-file-before-anyone-spoke}"},
      {"stopped early wins over recording", facts(false, false, true, true, false), 0,
       "{cut-short-before-anyone-spoke}"},
      {"recording from the microphone", facts(false, false, false, true, false), 0, "{recording-nothing-yet}"},
      {"transcribing a file", facts(false, false, false, true, true), 0, "{transcribing-nothing-yet}"},
      {"facts win over wordless lines", facts(false, false, false, true, false), 2, "{recording-nothing-yet}"},
      {"wordless lines", facts(false, false, false, false, false), 3, "3 {nothing-recognised-here}"},
      {"wordless lines from a file", facts(false, false, false, false, true), 1, "1 {nothing-recognised-here}"},
      {"no lines at all", facts(false, false, false, false, true), 0, "{nobody-spoke}"},
  };
  for (const auto& c : cases) {
    std::vector<session::TranscriptLine> lines;
    // Long enough to be counted as unheard speech, were there any words.
    for (std::size_t i = 0; i < c.lines; ++i) lines.push_back(line("u00000" + std::to_string(i), i, i + 5.0, "S1", i % 2 ? "" : " \t\u3000"));
    const auto said = render::transcript_lines(lines, {}, c.facts, book());
    // This has to stop the test, since std::get on the next line throws when the result holds
    // turns instead.
    ASSERT_TRUE(std::holds_alternative<render::Said::Nothing>(said.value)) << c.what;
    EXPECT_EQ(std::get<render::Said::Nothing>(said.value).sentence, c.sentence) << c.what;
    // No front matter: the head, the sentence, one newline.
    EXPECT_EQ(render::render_transcript("Plan", lines, {}, c.facts, book()), head + c.sentence + "\n") << c.what;
  }
}

// The limit of one second is inclusive. Of the lengths 0.5, 1.0, 2.5 and 0.0, two reach it, so the
// note says 2.
TEST(TranscriptNotes, UnheardSpeechCountsLinesOfASecondOrMore) {
  struct Case {
    std::vector<double> wordless;  // lengths of the lines without words
    std::uint64_t counted;         // 0: no note
  };
  const Case cases[] = {
      {{0.99}, 0},
      {{1.0}, 1},
      {{0.5, 1.0, 2.5, 0.0}, 2},
      {{}, 0},
  };
  for (const auto& c : cases) {
    // One line with words is needed in each case; without it the result would be a Nothing and
    // std::get below would throw.
    std::vector<session::TranscriptLine> lines{line("u000001", 10.0, 12.0, "S1", "hello")};
    // Starting at 20.0 keeps the boundary exact: 21.0 - 20.0 is exactly 1.0 in a double, so the
    // 1.0 row really tests "equal to".
    for (double len : c.wordless) lines.push_back(line("u000009", 20.0, 20.0 + len, "S1", "  "));
    const auto said = render::transcript_lines(lines, {}, {}, book());
    const auto& turns = std::get<render::Said::Turns>(said.value);
    // A count of zero means an empty list of notes, not a note that says 0.
    const std::vector<std::string> notes =
        c.counted ? std::vector<std::string>{std::to_string(c.counted) + " {speech-not-recognised}"}
                  : std::vector<std::string>{};
    EXPECT_EQ(turns.notes, notes) << c.wordless.size();
    // Wordless lines are no part of the turns.
    ASSERT_EQ(turns.turns.size(), 1u);
    EXPECT_EQ(turns.turns[0].lines.size(), 1u);
  }
}

// A turn is broken by a change of label, not of name: u000006 (S1) and u000007 (S3) are both Alice
// and still make two turns. The blank u000004 is skipped, so u000003 and u000005 stay together.
// Ten lines give six turns.
TEST(TranscriptNotes, TurnsFollowTheLabelOfThePreviousSpokenLine) {
  const auto speakers = named({{"S1", "Alice"}, {"S2", "Bob"}, {"S3", "Alice"}});
  const std::vector<session::TranscriptLine> lines{
      line("u000001", 0.0, 1.0, "S1", "one"),   line("u000002", 1.0, 2.0, "S1", "two"),
      line("u000003", 2.0, 3.0, "S2", "three"), line("u000004", 3.0, 3.5, "S2", " "),  // no words: no break
      line("u000005", 4.0, 5.0, "S2", "four"),  line("u000006", 5.0, 6.0, "S1", "five"),
      line("u000007", 6.0, 7.0, "S3", "six"),   // same name, other label
      line("u000008", 7.0, 8.0, "S4", "seven"), line("u000009", 8.0, 9.0, "?", "eight"),
      line("u000010", 9.0, 9.5, "?", "nine"),
  };
  const auto said = render::transcript_lines(lines, speakers, {}, book());
  const auto& turns = std::get<render::Said::Turns>(said.value);
  struct Want {
    std::string who;
    std::vector<std::string> ids;
    bool known;
  };
  // A label without a name is still a known speaker: S4 is shown as "{speaker} 4", its number
  // taken from the label. Only "?" gives known = false.
  const std::vector<Want> want{
      {"Alice", {"u000001", "u000002"}, true}, {"Bob", {"u000003", "u000005"}, true},
      {"Alice", {"u000006"}, true},            {"Alice", {"u000007"}, true},
      {"{speaker} 4", {"u000008"}, true},      {"?", {"u000009", "u000010"}, false},
  };
  // The loop indexes both lists by the same i, so their sizes must agree before it starts.
  ASSERT_EQ(turns.turns.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(turns.turns[i].who, want[i].who) << i;
    EXPECT_EQ(turns.turns[i].known, want[i].known) << i;
    std::vector<std::string> ids;
    for (const auto& l : turns.turns[i].lines) ids.push_back(l.id);
    EXPECT_EQ(ids, want[i].ids) << i;
  }
  // The note counts lines, not turns: u000009 and u000010 form one turn but give 2. The blank
  // u000004 lasts 0.5 seconds, below the limit for unheard speech, so no second note appears.
  EXPECT_EQ(turns.notes, std::vector<std::string>{"{no-speaker-yet 2}"});
}

TEST(TranscriptNotes, LinesAreCleanedAndClockedFromTheirStart) {
  struct Case {
    double t0;
    std::string text;
    std::string clock;
    std::string cleaned;
  };
  // The clock rounds to the nearest second: 3661.4 gives 1:01:01 and 59.5 gives 1:00. A negative
  // start is shown as 0:00. Cleaning trims both ends, the ideographic space included, and drops
  // the space after a full-width comma.
  const Case cases[] = {
      {3661.4, "late", "1:01:01", "late"},
      {59.5, "  padded\t\n", "1:00", "padded"},
      {3600.0, "好的， 我们开始。 ", "1:00:00", "好的，我们开始。"},
      {-3.0, "\u3000wide space\u3000", "0:00", "wide space"},
  };
  for (const auto& c : cases) {
    const std::vector<session::TranscriptLine> lines{line("u000001", c.t0, c.t0 + 2.0, "S1", c.text)};
    const auto said = render::transcript_lines(lines, {}, {}, book());
    const auto& l = std::get<render::Said::Turns>(said.value).turns.at(0).lines.at(0);
    EXPECT_EQ(l.clock, c.clock) << c.t0;
    EXPECT_EQ(l.text, c.cleaned) << c.t0;
    // Only the clock text is rounded and clamped; t0 and t1 pass through unchanged, -3.0 included.
    // Both sides of the t1 check are the same sum, so exact comparison holds.
    EXPECT_EQ(l.t0, c.t0);
    EXPECT_EQ(l.t1, c.t0 + 2.0);
  }
}

// Names are typed by people: they are escaped like the line texts.
TEST(TranscriptNotes, LineTextAndSpeakerNameAreEscaped) {
  const auto speakers = named({{"S1", "Ann [PM]"}});
  const std::vector<session::TranscriptLine> lines{
      line("u000001", 5.0, 6.0, "S1", "see [the plan](http://x.example) <b> a\\b")};
  // Square brackets, "<" and the backslash get a backslash in front, while ">" and parentheses
  // stay as they are. That is enough to keep the link from forming. The anchor ^u000001 is added
  // after the text and is not escaped.
  EXPECT_EQ(render_plain(lines, speakers),
            head + "**Ann \\[PM\\]**\n\n[0:05] see \\[the plan\\](http://x.example) \\<b> a\\\\b ^u000001\n");
}

TEST(TranscriptNotes, NotesGoInTheFrontMatterQuoted) {
  const std::vector<session::TranscriptLine> lines{
      line("u000001", 0.0, 1.5, "S1", ""), line("u000002", 2.0, 3.0, "?", "hi"),
  };
  const QuotingBook quoting;
  // The empty line lasts 1.5 seconds and counts as unheard, the "?" line as having no speaker, so
  // each note says 1, unheard first. The quotes inside must be escaped, or they would end the
  // quoted YAML string early. The wordless line itself leaves nothing in the body.
  EXPECT_EQ(render::render_transcript("Plan", lines, {}, {}, quoting),
            "---\nnotices:\n  - \"1 \\\"unheard\\\"\"\n  - \"1 \\\"nobody\\\"\"\n---\n\n" + head +
                "**?**\n\n[0:02] hi ^u000002\n");
}

TEST(TranscriptNotes, FixtureMatchesTheGoldenFile) {
  const auto speakers = named({{"S1", "Alice"}, {"S2", "Bob"}});
  const std::vector<session::TranscriptLine> lines{
      line("u000001", 1.2, 4.0, "S1", "Good morning, everyone."),
      line("u000002", 4.5, 7.0, "S1", "Let's look at [the plan]."),
      line("u000003", 8.0, 9.5, "S2", "  "),
      line("u000004", 10.0, 14.0, "S2", "我同意， 先看预算。"),
      line("u000005", 65.0, 70.0, "S1", "Fine."),
      line("u000006", 3661.4, 3663.0, "?", "(inaudible) <laughs>"),
      line("u000007", 3670.0, 3672.0, "S3", "Thanks \"all\"."),
  };
  const std::string text = render::render_transcript("Weekly sync · 2026-12-14", lines, speakers, {}, book());
  const auto golden = test_support::data_path({"render", "transcript_notes", "transcript.md"});
  // The comparison is byte for byte, so a changed blank line or final newline also fails and the
  // golden file has to follow.
  EXPECT_EQ(text, test_support::slurp(golden));
}

TEST(TranscriptNotes, RendersTheStandingLinesOfAMeetingView) {
  session::Package p;
  p.meta.id = "m1";
  p.meta.title = "Weekly";
  p.meta.started_at = "2024-03-01T10:00:00Z";
  p.meta.sources = {session::Source::mic};
  auto corrected = line("u000001", 3.0, 4.0, "S2", "The corrected words.");
  corrected.src = session::Src::corrected;
  // Stored out of time order, with a live line that the correction replaces.
  p.transcript = {line("u000002", 9.0, 10.0, "S2", "Later."), line("u000001", 3.0, 4.0, "S2", "the live words"),
                  corrected};
  p.speakers.speakers["S2"].name = "Bob";
  render::View v;
  // The view's own book is passed to the renderer below, so it must be the placeholder one for
  // {transcript} and {notes} to appear.
  v.words = &render::Untranslated::shared();
  const auto view = core::contract::view::MeetingView::of(std::move(p), v);
  // The title takes its date from started_at, giving "Weekly · 2024-03-01". Of the two entries for
  // u000001 the corrected one stands, and it comes before u000002 because 3.0 is earlier than 9.0,
  // whatever the stored order.
  EXPECT_EQ(render::render_transcript(render::display_name(view.meta, view.zone), view.lines, view.speakers,
                                      view.facts, view.book()),
            "# Weekly · 2024-03-01 · {transcript}\n\n[{notes}](meeting.md)\n\n"
            "**Bob**\n\n[0:03] The corrected words. ^u000001\n\n[0:09] Later. ^u000002\n");
}

}  // namespace transcript_notes_test
