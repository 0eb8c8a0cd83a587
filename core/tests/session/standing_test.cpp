/*
 * Tests how the stored transcript, an append-style list with several revisions per id, becomes the
 * lines a reader sees. One revision per id stands, replaced ids go out, the rest are put in time
 * order, and microphone lines that repeat the far end are hidden. The tests go from the parts to
 * the whole: time coverage, text comparison, then the view and the lookups that follow an old id
 * to its present speaker or line. The echo rules are also run on random meetings against a slow,
 * direct version written here.
 */
#include "contract/session/standing.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "contract/render/spans.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/session.hpp"
#include "support/files.hpp"
#include "support/meeting_folder.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::Src;
using session::Track;
using session::TranscriptLine;

// The default text is not blank, so a line made without one still has words.
TranscriptLine line(std::string id, double t0, double t1, Src src = Src::live, std::string text = "x") {
  TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t1;
  l.speaker = "S1";
  l.text = std::move(text);
  l.lang = "en";
  l.src = src;
  return l;
}

TranscriptLine said(std::string id, Track track, std::string speaker, double t0, double t1, std::string text) {
  auto l = line(std::move(id), t0, t1, Src::live, std::move(text));
  l.track = track;
  l.speaker = std::move(speaker);
  return l;
}

// Gives a further revision of a line that names its successors. Tests usually store it after the
// original, as both stay in the list; an empty by still marks the line as replaced.
TranscriptLine replaced(TranscriptLine l, std::vector<std::string> by) {
  l.replaced_by = std::move(by);
  return l;
}

// id and text of each line, to compare results compactly.
std::vector<std::string> shown(const std::vector<TranscriptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.id + ":" + l.text);
  return out;
}

std::vector<std::string> ids(const std::vector<TranscriptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.id);
  return out;
}

TEST(MostlyWithin, CoverageOfTheRangeByMergedClippedSpans) {
  using Spans = std::vector<core::contract::render::Span>;
  // A range is within when the spans, clipped to it and merged, cover at least half of it. Spans
  // to 2 and from 8 cover 4 of 10, too little; ending the first at 3 gives 5 of 10. The spans 0 to
  // 3, 1 to 4 and 2 to 4.5 cover 4.5, though their lengths add up to 8.5. An empty or backward
  // range has no half to reach: a span must start before its end and end after its start.
  struct Case {
    const char* name;
    Spans spans;
    double t0, t1;
    bool within;
  };
  const Case cases[] = {
      {"no spans", {}, 0, 10, false},
      {"no spans, empty range", {}, 5, 5, false},
      {"exactly half", {{0, 5}}, 0, 10, true},
      {"just under half", {{0, 4.99}}, 0, 10, false},
      {"clipped at both ends", {{-100, 2}, {8, 100}}, 0, 10, false},
      {"clipped pieces that add to half", {{-100, 3}, {8, 100}}, 0, 10, true},
      {"overlaps counted once", {{0, 3}, {1, 4}, {2, 4.5}}, 0, 10, false},
      {"overlaps merged across", {{0, 3}, {2, 5}}, 0, 10, true},
      {"unsorted input", {{6, 8}, {0, 3}}, 0, 10, true},
      {"outside the range", {{10, 20}, {-5, 0}}, 0, 10, false},
      {"empty range inside a span", {{0, 10}}, 5, 5, true},
      {"empty range at a span's end", {{0, 5}}, 5, 5, false},
      {"backward range meeting a span strictly", {{4, 8}}, 7, 5, true},
      {"backward range touching only", {{7, 9}}, 7, 5, false},
      {"a reversed span covers nothing", {{9, 1}}, 0, 10, false},
  };
  for (const auto& c : cases) {
    // The plain function and the prepared index have to give the same answer, at the edges too, so
    // each row runs through both.
    EXPECT_EQ(core::contract::render::mostly_within(c.spans, c.t0, c.t1), c.within) << c.name;
    EXPECT_EQ(core::contract::render::SpanIndex(c.spans).mostly_within(c.t0, c.t1), c.within) << c.name;
  }
}

// The echo rules by their plain definition: every microphone line against
// every far-end line, in the far end's order.
std::vector<bool> echo_hidden_plainly(const std::vector<TranscriptLine>& lines) {
  // Spans come from system lines only, and from all of them, with words or without.
  std::vector<core::contract::render::Span> spans;
  for (const auto& l : lines)
    if (l.track == Track::system) spans.emplace_back(l.t0, l.t1);
  std::vector<bool> hidden(lines.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.echo) hidden[i] = true;
    // A line already flagged as echo is hidden on either track. Otherwise only a microphone line
    // can be hidden, and only when the far end covers at least half of its time, whatever its
    // words are.
    if (l.echo || l.track == Track::system || !core::contract::render::mostly_within(spans, l.t0, l.t1)) continue;
    const std::string n = session::comparison_form(l.text);
    // A line that nobody is named for may differ by a few characters, while a line with a
    // speaker's label must match exactly once spaces and punctuation are gone.
    auto repeats = [&](const std::string& far) { return l.speaker == "?" ? session::same_text(n, far) : n == far; };
    std::string joined;
    for (const auto& f : lines) {
      // The overlap is strict, so a far line that ends just where this one starts is not compared.
      if (f.track != Track::system || !(f.t0 < l.t1 && l.t0 < f.t1)) continue;
      if (repeats(session::comparison_form(f.text))) hidden[i] = true;
      // The far lines are joined in list order with nothing between them, so one microphone line
      // can repeat several of them, even when they split a word.
      joined += session::comparison_form(f.text);
    }
    hidden[i] = hidden[i] || repeats(joined);
  }
  return hidden;
}

// Suspects are judged by time alone, with no comparison of texts: a microphone line of nobody's,
// with words, mostly covered by the far end and overlapping a far line that also has words. The
// break lists each line once, however many far lines it meets.
std::vector<std::string> echo_suspects_plainly(const std::vector<TranscriptLine>& lines) {
  std::vector<core::contract::render::Span> spans;
  for (const auto& l : lines)
    if (l.track == Track::system) spans.emplace_back(l.t0, l.t1);
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.track != Track::mic || l.speaker != "?" || !l.has_words()) continue;
    if (!core::contract::render::mostly_within(spans, l.t0, l.t1)) continue;
    for (const auto& f : lines)
      if (f.track == Track::system && f.has_words() && f.t0 < l.t1 && l.t0 < f.t1) {
        out.push_back(l.id);
        break;
      }
  }
  return out;
}

TEST(EchoRules, TheSweepAnswersAsThePlainDefinitionOnRandomMeetings) {
  // A fixed seed repeats the same meetings on each run of a build, so the meeting number in a
  // failure can be used to reproduce it.
  std::mt19937 rng(7);
  // Chosen to meet each other: rel followed by ease, next week joins to the same form as release
  // next week, hallo there is one letter away from hello there, and one text holds a byte that is
  // not UTF-8.
  const std::string texts[] = {"hello there", "hello there!", "hallo there", "ok", "", " ", "我们 发布", "我们发布。",
                               "release next week", "release", "next week", "rel", "ease, next week", "我们", "发布", "bad \xff utf-8"};
  for (int meeting = 0; meeting < 300; ++meeting) {
    std::vector<TranscriptLine> lines;
    const int n = 1 + static_cast<int>(rng() % 40);
    // Coarse times so that equal starts, shared ends, nested and reversed spans all come up.
    auto at = [&] { return static_cast<double>(rng() % 60) / 2; };
    for (int k = 0; k < n; ++k) {
      // One line in eight has no length. The others last 0 to 5.5 seconds in half steps, and one
      // in twenty then has its ends swapped.
      double t0 = at(), t1 = rng() % 8 == 0 ? t0 : t0 + static_cast<double>(rng() % 12) / 2;
      if (rng() % 20 == 0) std::swap(t0, t1);
      if (rng() % 25 == 0) t1 = t0 + 200;  // one long far-end span over everything
      auto l = said("l" + std::to_string(k), rng() % 2 ? Track::system : Track::mic, rng() % 3 ? "?" : "S1", t0, t1,
                    texts[rng() % std::size(texts)]);
      l.echo = rng() % 15 == 0;
      lines.push_back(std::move(l));
    }
    // Comparisons with NaN are false, which can upset a sort or a sweep over times; both versions
    // must still agree on every line.
    if (meeting % 50 == 0) lines.back().t1 = NAN;
    SCOPED_TRACE(meeting);
    EXPECT_EQ(session::echo_hidden(lines), echo_hidden_plainly(lines));
    EXPECT_EQ(session::echo_suspects(lines), echo_suspects_plainly(lines));
  }
}

TEST(Standing, StrongestSourceStandsAndTheLastOfEqualOnes) {
  struct Case {
    const char* name;
    std::vector<TranscriptLine> stored;
    std::vector<std::string> standing;
  };
  // The rows show the rank live, teams, final, corrected, from weakest to strongest, with the
  // later of two equals standing. A replaced id stays out even if a stronger revision follows. The
  // order comes from the standing revision's own start: in the last row u2 moves from 5 to 0.5 and
  // so comes before u1 at 1.
  const Case cases[] = {
      {"live, final, live",
       {line("u1", 0, 1, Src::live, "a"), line("u1", 0, 1, Src::final, "b"), line("u1", 0, 1, Src::live, "c")},
       {"u1:b"}},
      {"two finals", {line("u1", 0, 1, Src::final, "a"), line("u1", 0, 1, Src::final, "b")}, {"u1:b"}},
      {"live, corrected, final",
       {line("u1", 0, 1, Src::live, "a"), line("u1", 0, 1, Src::corrected, "b"), line("u1", 0, 1, Src::final, "c")},
       {"u1:b"}},
      {"teams beats live, loses to final",
       {line("u1", 0, 1, Src::teams, "a"), line("u1", 0, 1, Src::live, "b"), line("u2", 1, 2, Src::teams, "c"),
        line("u2", 1, 2, Src::final, "d")},
       {"u1:a", "u2:d"}},
      {"a replaced id is gone, also its stronger later revision",
       {line("u1", 0, 1, Src::live, "a"), replaced(line("u1", 0, 1, Src::live, "a"), {"u2"}),
        line("u1", 0, 1, Src::corrected, "b"), line("u2", 0, 1, Src::final, "c")},
       {"u2:c"}},
      {"an empty replaced_by also takes the id out",
       {line("u1", 0, 1), replaced(line("u1", 0, 1), {}), line("u3", 2, 3, Src::live, "z")},
       {"u3:z"}},
      {"a revised speaker keeps the line's place",
       {line("u2", 5, 6, Src::live, "p"), line("u1", 1, 2, Src::live, "q"), line("u2", 0.5, 6, Src::final, "r")},
       {"u2:r", "u1:q"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(session::standing(c.stored)), c.standing) << c.name;
    // Taking the stored lines gives the same transcript as copying them.
    auto taken = c.stored;
    // The copy is made first because the move may empty it, while c.stored is still needed for the
    // other side of the comparison.
    EXPECT_EQ(session::transcript_view(std::move(taken)), session::transcript_view(c.stored)) << c.name;
  }
}

TEST(Standing, TimeOrderWithIdsBreakingTies) {
  // Ids are compared as text: u1 sorts before u10 at 1, and u000002 before u000010 at 3. The order
  // in which the lines are stored does not matter.
  const std::vector<TranscriptLine> stored{line("u000010", 3, 4), line("u000002", 3, 4), line("u1", 1, 2),
                                           line("u10", 1, 2),     line("u000001", 0, 9), line("u0", 2, 3)};
  EXPECT_EQ(ids(session::standing(stored)),
            (std::vector<std::string>{"u000001", "u1", "u10", "u0", "u000002", "u000010"}));
  // A t0 that is not a number leaves the order between two lines to their ids.
  const std::vector<TranscriptLine> nan{line("u2", std::nan(""), 1), line("u1", 5, 6)};
  EXPECT_EQ(ids(session::standing(nan)), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_TRUE(session::standing({}).empty());
}

TEST(ComparisonForm, DropsWhiteSpaceAndPunctuationOnly) {
  struct Case {
    const char* text;
    const char* form;
  };
  // Letters keep their case, and symbols such as the dollar, plus and equals signs stay, since
  // they are not punctuation in Unicode. The underscore, the hyphen and the wide and no-break
  // spaces go.
  const Case cases[] = {
      {"Hello, World!", "HelloWorld"},
      {"大家好，我们开始吧。", "大家好我们开始吧"},
      {"“quoted” — (dash) [x] {y} ¿qué? «a»", "quoteddashxyquéa"},
      {"a_b-c\u3000d\u00a0e", "abcde"},
      {"$5 + 3 < 9 = ^|~ >", "$5+3<9=^|~>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(session::comparison_form(c.text), c.form) << c.text;
}

// The quick ways through ASCII and the ideographs answer as ICU does for every
// code point, and bytes that are no UTF-8 are kept as they stand.
TEST(ComparisonForm, AgreesWithTheUnicodePropertiesForEveryCodePoint) {
  std::string text, want;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form, so they cannot be part of the text.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char bytes[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, c);
    text.append(bytes, static_cast<std::size_t>(n));
    if (!(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_ispunct(c))) want.append(bytes, static_cast<std::size_t>(n));
  }
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both strings on a failure, and each runs
  // to megabytes.
  EXPECT_TRUE(session::comparison_form(text) == want);
  // The expected literal is split because a hex escape takes in all hex digits that follow, and b
  // is one of them.
  EXPECT_EQ(session::comparison_form("a\xff, b\xe4\xb8"), "a\xff" "b\xe4\xb8");
}

TEST(SameText, OneEditInFourCharactersWithinTheOtherText) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The allowance is one edit for each full four characters of a, which may match anywhere inside
  // b. Eight characters allow two edits, so losing g and h passes and losing f as well does not.
  // The five characters of the Chinese text allow one, here a deletion. A text of two characters
  // or none must be equal: ab is not found in xxabxx, though abc is found in xxabcxx.
  const Case cases[] = {
      {"ab", "ab", true},
      {"ab", "xxabxx", false},
      {"", "", true},
      {"", "abc", false},
      {"abc", "xxabcxx", true},
      {"abc", "xxabdxx", false},        // one edit in three is too many
      {"abcd", "zzabxdzz", true},       // one edit in four
      {"abcdefgh", "..abXdefYh..", true},
      {"abcdefgh", "..aXcXeXgh..", false},
      {"abcdefgh", "abcdef", true},     // two deletions at the end of b
      {"abcdefgh", "abcde", false},     // longer by more than k
      {"我们开始吧", "好我们开吧了", true},  // characters, not bytes
      {"我们开始吧", "我们", false},
      {"abcd", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session::same_text(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(TranscriptView, HidesMicrophoneLinesThatRepeatTheFarEnd) {
  // Shared by several rows as the far end from 10 to 14; a row's microphone line is hidden or
  // shown by how it compares with this one.
  const auto far = said("u000001", Track::system, "?", 10, 14, "We ship the release on Friday.");
  struct Case {
    const char* name;
    std::vector<TranscriptLine> stored;
    std::vector<std::string> shown;
  };
  // Friyay is one letter off in a text of 22 characters, which would allow five edits, but only a
  // line labelled ? gets that allowance. The copy from 12.5 to 20 is covered for 1.5 of its 7.5
  // seconds, so it stays although the words are equal. In the row with the touching line, it is
  // the second far line, from 14 to 20, that hides the copy.
  const Case cases[] = {
      {"nobody's near copy, one change in eight",
       {far, said("u000002", Track::mic, "?", 10.5, 13.5, "ship the release on Friyay")},
       {"u000001"}},
      {"a numbered speaker's near copy stays",
       {far, said("u000002", Track::mic, "S2", 10.5, 13.5, "ship the release on Friyay")},
       {"u000001", "u000002"}},
      {"a numbered speaker's exact copy, punctuation aside, goes",
       {far, said("u000002", Track::mic, "S2", 10.5, 13.5, "We ship, the release on Friday")},
       {"u000001"}},
      {"a copy the far end covers for less than half its time stays",
       {far, said("u000002", Track::mic, "?", 12.5, 20, "We ship the release on Friday.")},
       {"u000001", "u000002"}},
      {"a copy of two far lines together goes",
       {said("u000001", Track::system, "?", 10, 12, "Hello there,"),
        said("u000002", Track::system, "?", 12, 14, "general Kenobi."),
        said("u000003", Track::mic, "S1", 10.2, 13.8, "Hello there general Kenobi")},
       {"u000001", "u000002"}},
      {"two far lines joined inside a word",
       {said("u000001", Track::system, "?", 10, 12, "我们 rel"),
        said("u000002", Track::system, "?", 12, 14, "ease, 下周"),
        said("u000003", Track::mic, "S1", 10.2, 13.8, "我们release下周。")},
       {"u000001", "u000002"}},
      {"a far line that only touches is no match",
       {said("u000001", Track::system, "?", 10, 14, "Hello there"),
        said("u000002", Track::system, "?", 14, 20, "Hello there"),
        said("u000003", Track::mic, "?", 14, 16, "Hello there")},
       {"u000001", "u000002"}},
      {"different words stay", {far, said("u000002", Track::mic, "?", 10.5, 13.5, "Totally something else")},
       {"u000001", "u000002"}},
      {"a line judged an echo goes, a system line always stays",
       {far, [] {
          auto l = said("u000002", Track::system, "S3", 30, 31, "flagged");
          // The flag takes a line out even on the system track. The unflagged system line after it
          // stays, although it repeats the words of far.
          l.echo = true;
          return l;
        }(),
        said("u000003", Track::system, "?", 40, 41, "We ship the release on Friday.")},
       {"u000001", "u000003"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(session::transcript_view(c.stored)), c.shown) << c.name;
  }
}

TEST(TranscriptView, WorksOnTheStandingRevisions) {
  // The far line's live text differs; its final revision is what the mic repeats.
  const std::vector<TranscriptLine> stored{
      said("u000001", Track::system, "?", 0, 4, "something different"),
      said("u000002", Track::mic, "?", 0.5, 3.5, "the plan is ready"),
      [] {
        // Capital T differs from the microphone's t, as the comparison keeps case. That is one
        // edit where 14 characters allow three, and the line is labelled ?, so it still counts as
        // a repeat.
        auto l = said("u000001", Track::system, "?", 0, 4, "The plan is ready.");
        l.src = Src::final;
        return l;
      }(),
  };
  EXPECT_EQ(shown(session::transcript_view(stored)), (std::vector<std::string>{"u000001:The plan is ready."}));
  // Applied to a given list, every system line of it counts as the far end.
  EXPECT_EQ(session::echo_hidden(stored), (std::vector<bool>{false, true, false}));
}

TEST(NumberOfLine, FollowsReplacementsToTheSpeakerNow) {
  auto on = [](std::string id, std::string speaker, double t0, double t1, Track track = Track::mic) {
    auto l = said(std::move(id), track, std::move(speaker), t0, t1, "words");
    l.src = Src::final;
    return l;
  };
  // Covers 0 to 4 on the microphone track; successors are weighed by how much of that time they
  // share.
  const auto old = said("u000001", Track::mic, "S1", 0, 4, "old");
  struct Case {
    const char* name;
    std::vector<TranscriptLine> stored;
    const char* id;
    std::optional<std::string> answer;
  };
  // S9 beats S10 on equal overlaps because labels are compared by number, where text order would
  // pick S10. S4 wins with half a second against 3.5 seconds of ?, since a label goes before
  // nobody. A successor on the other track shares no time, so with nothing overlapping the first
  // one listed answers. An id that was never stored gives no answer, while one whose successors
  // lead nowhere, or round in a circle, gives ?.
  const Case cases[] = {
      {"a standing id", {old}, "u000001", "S1"},
      {"an id never stored", {old}, "u000404", std::nullopt},
      {"the longer overlap wins",
       {old, replaced(old, {"u000002", "u000003"}), on("u000002", "S5", 3, 4), on("u000003", "S2", 0, 3)},
       "u000001", "S2"},
      {"equal overlaps: the lower number",
       {old, replaced(old, {"u000002", "u000003"}), on("u000002", "S10", 0, 2), on("u000003", "S9", 2, 4)},
       "u000001", "S9"},
      {"a named label beats nobody",
       {old, replaced(old, {"u000002", "u000003"}), on("u000002", "?", 0, 3.5), on("u000003", "S4", 3.5, 4)},
       "u000001", "S4"},
      {"every successor is nobody",
       {old, replaced(old, {"u000002", "u000003"}), on("u000002", "?", 0, 2), on("u000003", "?", 2, 4)},
       "u000001", "?"},
      {"no overlap: the first answer",
       {old, replaced(old, {"u000002", "u000003"}), on("u000002", "S7", 9, 10), on("u000003", "S3", 0, 2, Track::system)},
       "u000001", "S7"},
      {"successors never stored: nobody", {old, replaced(old, {"u000009"})}, "u000001", "?"},
      {"through two replacements",
       {old, replaced(old, {"u000002"}), on("u000002", "S3", 0, 4), replaced(on("u000002", "S3", 0, 4), {"u000003"}),
        on("u000003", "S6", 0, 4)},
       "u000001", "S6"},
      {"a cycle",
       {old, replaced(old, {"u000002"}), said("u000002", Track::mic, "S2", 0, 4, "w"),
        replaced(said("u000002", Track::mic, "S2", 0, 4, "w"), {"u000001"})},
       "u000001", "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::number_of_line(c.stored, c.id), c.answer) << c.name;
  }
}

TEST(RefsNow, MapsQuotedIdsOntoTheLinesShown) {
  const auto a = said("u000001", Track::mic, "S1", 0, 4, "old words");
  const auto b = said("u000002", Track::system, "?", 4, 8, "far words");
  const auto n1 = said("u000003", Track::mic, "S1", 0, 2, "new one");
  const auto n2 = said("u000004", Track::mic, "S1", 2, 4, "new two");
  // The successors are listed in reverse on purpose: u000001 starts at 0, which lies in u000003
  // from 0 to 2, so taking the first one listed would give the wrong line.
  std::vector<TranscriptLine> stored{a, b, replaced(a, {"u000004", "u000003"}), n1, n2};
  auto view = session::transcript_view(stored);

  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    Ids quoted;
    Ids now;
  };
  // Duplicates are dropped after the mapping, not before: u000001 and u000003 are different ids
  // that end at one line. The result follows the order of the quotes.
  const Case cases[] = {
      {"shown ids stay, once each", {"u000002", "u000002", "u000003"}, {"u000002", "u000003"}},
      // u000004 is listed first, but u000003 holds the old line's start.
      {"a replaced id leads to the successor that holds its start", {"u000001"}, {"u000003"}},
      {"two ids to one line list it once", {"u000001", "u000003"}, {"u000003"}},
      {"unknown ids are dropped", {"u000404", "u000002"}, {"u000002"}},
  };
  for (const auto& c : cases) EXPECT_EQ(session::refs_now(c.quoted, stored, view), c.now) << c.name;
  // One index made for a whole read answers every quote the same, in any order.
  const session::RefsNow once(stored, view);
  // The second round asks the same questions again, so a call that changed the index would show.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(once(c.quoted), c.now) << c.name << " round " << round;
}

TEST(RefsNow, FallsBackToTheShownLineThatHoldsTheTime) {
  const auto a = said("u000001", Track::mic, "S1", 5, 6, "gone");
  const auto gone = said("u000009", Track::mic, "S1", 5, 6, "   ");  // a successor without words is not shown
  const auto far = said("u000002", Track::system, "?", 4, 8, "far");
  const auto near = said("u000003", Track::mic, "S1", 5, 9, "mine");
  using Ids = std::vector<std::string>;

  // The successor is not shown: the mic line holding 5.0 is, before the system line.
  std::vector<TranscriptLine> stored{far, near, a, replaced(a, {"u000009"}), gone};
  auto view = session::transcript_view(stored);
  EXPECT_EQ(session::refs_now(Ids{"u000001"}, stored, view), Ids{"u000003"});

  // Without a mic line there, the line on the other track.
  std::vector<TranscriptLine> far_only{far, a, replaced(a, {"u000009"}), gone};
  // The other track is used only when the old line's own track has nothing shown at that time.
  EXPECT_EQ(session::refs_now(Ids{"u000001"}, far_only, session::transcript_view(far_only)), Ids{"u000002"});

  // A cycle leads nowhere; nothing holds the time, so the id is dropped.
  const auto x = said("u000005", Track::mic, "S1", 20, 21, "x");
  const auto y = said("u000006", Track::mic, "S1", 20, 21, "y");
  // Each id names the other as its successor, so following them must end by itself. The only shown
  // line runs from 4 to 8 and does not hold 20.
  std::vector<TranscriptLine> cycle{far, replaced(x, {"u000006"}), replaced(y, {"u000005"})};
  EXPECT_TRUE(session::refs_now(Ids{"u000005"}, cycle, session::transcript_view(cycle)).empty());
  // ... unless a shown line holds its time.
  cycle.push_back(said("u000007", Track::system, "?", 19, 22, "holds it"));
  EXPECT_EQ(session::refs_now(Ids{"u000005"}, cycle, session::transcript_view(cycle)), Ids{"u000007"});

  // Deeper: a successor's own successor is shown.
  const auto s1 = said("u000010", Track::mic, "S1", 30, 31, "mid");
  const auto s2 = said("u000011", Track::mic, "S1", 30, 31, "end");
  // Neither u000005 nor u000010 is shown, so the search has to go on through both replacements to
  // u000011, although that line starts at 30 and the quoted one at 20.
  std::vector<TranscriptLine> chain{replaced(x, {"u000010"}), replaced(s1, {"u000011"}), s2};
  EXPECT_EQ(session::refs_now(Ids{"u000005"}, chain, session::transcript_view(chain)), Ids{"u000011"});
}

// The meeting's own view reads its file and applies the same rules.
TEST(SessionTranscriptView, ReadsAndShowsTheStandingLines) {
  test_support::TempHome tmp("standing");
  const fs::path root = tmp.path();
  const fs::path dir = test_support::bare_meeting(root);
  fs::copy_file(test_support::data_path({"session", "transcript", "transcript.jsonl"}),
                dir / ".quorvel" / "transcript.jsonl");
  {
    // A replaced_by given as null takes nothing out.
    std::ofstream out(dir / ".quorvel" / "transcript.jsonl", std::ios::app);
    // The enclosing braces close the stream before the view is read; text still in its buffer
    // would be missing from the file.
    out << R"({"id":"u000005","t0":9.0,"t1":9.5,"track":"mic","speaker":"S1","text":"ok","lang":"en","conf":1.0,"src":"live","rev":1,"replaced_by":null})"
        << "\n";
  }
  auto s = session::Session::new_from_path(dir);
  ASSERT_TRUE(s.has_value());
  auto view = s->transcript_view();
  ASSERT_TRUE(view.has_value()) << view.error().message();
  // u000001 and u1000000 are replaced; u000002's standing revision is an echo.
  EXPECT_EQ(ids(*view), (std::vector<std::string>{"u000003", "u000005"}));

  // The broken line ends in a newline and has another line after it, so it is not just a cut-off
  // tail. The whole view must fail rather than show the lines that can be read.
  std::ofstream(dir / ".quorvel" / "transcript.jsonl", std::ios::app) << "{bad\n{}\n";
  EXPECT_FALSE(s->transcript_view().has_value());
}

}  // namespace
