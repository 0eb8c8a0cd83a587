// The meeting card: front matter, heading, what the minutes wait for, the
// body in its three forms and the links to the other notes.
#include "contract/render/card.hpp"

#include <gtest/gtest.h>

#include "render/forwarding_book.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "contract/view/meeting_view.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"

namespace render = core::contract::render;
namespace session = core::contract::session;
namespace minutes = core::contract::minutes;
using core::contract::view::MeetingView;
using core::contract::render::Liveness;

namespace {

// The placeholder book, except that each language says its own name.
class NamedBook final : public test_support::ForwardingBook {
 public:
  explicit NamedBook(std::string_view name, const NamedBook* other = nullptr) : name_(name), other_(other) {}
  void pair_with(const NamedBook* other) { other_ = other; }

  const render::CardWords& in_language(std::string_view code) const override {
    // The comparison holds when both sides are true or both false: the English book serves "en"
    // and the other one each remaining code. A code this book does not serve goes to its partner,
    // or stays here when there is none.
    if ((code == "en") == (name_ == "English")) return *this;
    return other_ ? *other_ : *this;
  }
  std::string_view language_name() const override { return name_; }

 private:
  std::string_view name_;
  const NamedBook* other_;
};

// The two books point at each other. zh is built first and cannot name en yet, so the constructor
// closes the circle. The pointers lead to members of this very object, so a copy would still point
// into the original.
struct Books {
  NamedBook zh{"中文"};
  NamedBook en{"English", &zh};
  Books() { zh.pair_with(&en); }
};
const NamedBook& chinese() {
  // Static, because a View keeps only a pointer to its words and the books must outlive it.
  static const Books books;
  return books.zh;
}

using test_support::final_line;

session::Meta meta() {
  session::Meta m;
  m.id = "2026-03-12-weekly-sync";
  m.title = "Weekly sync";
  m.started_at = "2026-03-12T09:00:00Z";
  m.ended_at = "2026-03-12T10:00:00Z";
  m.stop_reason = session::StopReason::user;
  m.sources = {session::Source::mic, session::Source::system};
  m.status = "done";
  return m;
}

// A finished meeting of two people, three lines, nothing else.
MeetingView plain() {
  MeetingView v;
  v.meta = meta();
  v.lines = {final_line("u000001", 0, 4, "S1", "Shall we start?"),
             final_line("u000002", 5, 9, "S2", "Yes, the budget first."),
             final_line("u000003", 65, 70, "S1", "Agreed.")};
  v.speakers.speakers["S1"].name = "Alice";
  // Called for its side effect: S2 gets an entry without a name.
  v.speakers.speakers["S2"];
  // These figures are set by hand and have to agree with the lines above: two labels, three lines,
  // the last one ending at 70 s.
  v.people = 2;
  v.said = 3;
  v.duration_s = 3600.0;
  v.length_s = 3600.0;
  v.reached_s = 70.0;
  return v;
}

// The texts carry characters that mean something in Markdown, such as angle brackets, square
// brackets and the pipe that divides table cells, next to the speaker marks {S1} and {S2}. One
// recap point has references and the other has none, so both shapes are rendered.
minutes::Minutes english_minutes() {
  minutes::Minutes m;
  m.lang = "en";
  m.at = "2026-03-12T10:05:00Z";
  m.summary = "{S1} and {S2} agreed the <draft> budget.";
  m.recap = {{"Budget agreed [v2]", {"u000002", "u000003"}}, {"No objections", {}}};
  minutes::NextStep step;
  step.todo = "Send the a|b table";
  step.owner = "Bob | [ops]";
  step.due = "2026-03-20";
  step.refs = {"u000003"};
  m.next_steps = {step};
  return m;
}

// minutes_langs has to list the same codes as the map, so it is rebuilt after each insertion.
// Minutes in a language already present replace the old ones.
void add_minutes(MeetingView& v, const minutes::Minutes& m) {
  v.minutes[m.lang] = m;
  v.minutes_langs.clear();
  for (const auto& [code, _] : v.minutes) v.minutes_langs.push_back(code);
}

session::SummaryLine summary_line(double t0, double t1, std::string text) {
  session::SummaryLine s;
  // The id is cut to whole seconds, 300.0 giving "s300", so two summaries of one meeting need
  // starts in different seconds.
  s.id = "s" + std::to_string(static_cast<int>(t0));
  s.t0 = t0;
  s.t1 = t1;
  s.lang = "en";
  s.text = std::move(text);
  s.at = "2026-03-12T09:05:00Z";
  return s;
}

// With the placeholder words the tests see marks like {summary} instead of wording that may
// change. The zone is fixed at one hour, so that the card does not depend on the zone of the
// machine.
render::View untranslated(Liveness recorder = Liveness::none) {
  render::View ctx;
  ctx.words = &render::Untranslated::shared();
  ctx.zone = render::Zone::fixed(std::chrono::hours{1});
  ctx.recorder = recorder;
  return ctx;
}

// The first value is the language of the card and the second that of the main card; equal values
// ask for the main card itself.
render::CardContext main_card(std::string lang = "en") { return {lang, lang, std::nullopt}; }

std::string golden(std::string_view name) {
  return test_support::slurp(test_support::data_path({"render", "card", name}));
}

void expect_golden(const std::string& text, std::string_view name) {
  EXPECT_EQ(text, golden(name));
}

// The text of the front-matter line starting with `key`, or "<none>".
std::string front_line(const std::string& card, std::string_view key) {
  // The search is limited to the front matter, so a line of the body cannot be taken for a key.
  const auto end = card.find("\n---\n");
  const std::string front = card.substr(0, end);
  // The newline in front keeps a key from matching the tail of a longer one, as "at" would in
  // "started_at".
  const std::string prefix = "\n" + std::string(key) + ": ";
  const auto at = front.find(prefix);
  if (at == std::string::npos) return "<none>";
  const auto from = at + prefix.size();
  // For the last line find gives npos. npos - from is still longer than the rest, and substr stops
  // at the end.
  return front.substr(from, front.find('\n', from) - from);
}

TEST(MeetingCard, MainCardWithMinutesMatchesGolden) {
  auto v = plain();
  v.meta.title = "Weekly \"sync\" \\ review";
  v.meta.participants = std::vector<std::string>{"Alice", "Bob"};
  v.meta.tags = {"budget"};
  add_minutes(v, english_minutes());
  // The same minutes in a second language, so that the card has another language to deal with.
  auto zh = english_minutes();
  zh.lang = "zh";
  add_minutes(v, zh);
  v.summaries = {summary_line(0, 300, "{S1} opened.")};
  v.facts.slots_full = true;
  expect_golden(render::render_card(main_card(), v, untranslated()), "minutes.md");
}

TEST(MeetingCard, SummariesWithoutMinutesMatchesGolden) {
  auto v = plain();
  auto first = summary_line(0, 300, "S1 opened the review.");
  first.background = {{"Budget", "The yearly plan.", "https://example.org/plan"}};
  v.summaries = {first, summary_line(300, 600, "S2 asked about [costs].")};
  expect_golden(render::render_card(main_card(), v, untranslated()), "summaries.md");
}

TEST(MeetingCard, MinutesOnlyInAnotherLanguageMatchesGolden) {
  auto v = plain();
  v.summaries = {summary_line(0, 300, "S1 opened.")};
  add_minutes(v, english_minutes());
  // One meeting seen from both sides: the zh main card has no minutes in its own language, while
  // the en card carries them.
  expect_golden(render::render_card(main_card("zh"), v, untranslated()), "only_in.zh.md");
  expect_golden(render::render_card({"en", "zh", std::nullopt}, v, untranslated()), "only_in.en.md");
}

TEST(MeetingCard, OtherLanguagesAreNamedInTheirOwnWords) {
  auto v = plain();
  add_minutes(v, english_minutes());
  render::View ctx = untranslated();
  ctx.words = &chinese();
  const auto main = render::render_card(main_card("zh"), v, ctx);
  // The card is in zh and the only minutes are in en, so it points to meeting.en.md, and the link
  // bears that language's own name for itself.
  EXPECT_NE(main.find("{minutes-only-in en meeting.en.md}\n\n"), std::string::npos) << main;
  EXPECT_TRUE(main.ends_with("[{transcript}](transcript.md) · [English](meeting.en.md)\n")) << main;
  EXPECT_EQ(front_line(main, "aliases"), "[\"Weekly sync · 2026-03-12\"]");

  const auto other = render::render_card({"en", "zh", std::nullopt}, v, ctx);
  EXPECT_NE(other.find("## {summary}\n\n"), std::string::npos) << other;
  // The language name is added here and not on the main card, so the two notes of one meeting do
  // not share an alias.
  EXPECT_EQ(front_line(other, "aliases"), "[\"Weekly sync · 2026-03-12 · English\"]");
  EXPECT_TRUE(other.ends_with("[{transcript}](transcript.md) · [中文](meeting.md)\n")) << other;
}

TEST(MeetingCard, DurationIsRaisedRoundedAndShort) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Negative values are raised to 0, and values that are not finite become 0 too. 0.125 is an
  // exact tie at two decimals and goes up to 0.13, not to the even 0.12. Trailing zeros are
  // dropped, 1e17 is written without an exponent, and a missing duration leaves out the line.
  const struct {
    std::optional<double> seconds;
    std::string shown;
  } cases[] = {{-0.4, "0"},  {0.125, "0.13"}, {90.0, "90"}, {125.5, "125.5"}, {3600.0, "3600"}, {0.0, "0"},
               {-0.0, "0"},  {nan, "0"},      {inf, "0"},   {-inf, "0"},      {0.004, "0"},    {1e17, "100000000000000000"},
               {std::nullopt, "<none>"}};
  for (const auto& c : cases) {
    auto v = plain();
    v.duration_s = c.seconds;
    EXPECT_EQ(front_line(render::render_card(main_card(), v, untranslated()), "duration_s"), c.shown)
        << (c.seconds ? std::to_string(*c.seconds) : "none");
  }
}

TEST(MeetingCard, StatusSaysWhenTheRecorderIsGone) {
  // A recorder that is gone makes "recording" stale; one left behind turns both "recording" and
  // "finalizing" into "finalizing-stale". The stored word is compared exactly: "Recording" with a
  // capital is passed on as it is, and so is "done" although the recorder is gone.
  const struct {
    std::string stored;
    Liveness recorder;
    std::string shown;
  } cases[] = {{"recording", Liveness::gone, "recording-stale"},
               {"recording", Liveness::left_behind, "finalizing-stale"},
               {"recording", Liveness::none, "recording"},
               {"recording", Liveness::alive, "recording"},
               {"finalizing", Liveness::left_behind, "finalizing-stale"},
               {"done", Liveness::gone, "done"},
               {"Recording", Liveness::gone, "Recording"}};
  for (const auto& c : cases) {
    auto v = plain();
    v.meta.status = c.stored;
    EXPECT_EQ(front_line(render::render_card(main_card(), v, untranslated(c.recorder)), "status"), c.shown)
        << c.stored << " " << int(c.recorder);
  }
}

TEST(MeetingCard, SilentTracksAreNoSources) {
  using S = session::Source;
  using T = session::Track;
  // A silent track takes away the source of the same name. A recording made from a file keeps its
  // source even with both tracks silent, and when nothing is left the line stays with an empty
  // list.
  const struct {
    std::vector<S> sources;
    std::vector<T> silent;
    std::string shown;
  } cases[] = {{{S::mic, S::system}, {T::system}, "[\"mic\"]"},
               {{S::mic, S::system}, {T::mic}, "[\"system\"]"},
               {{S::mic, S::system}, {}, "[\"mic\", \"system\"]"},
               {{S::mic, S::system}, {T::mic, T::system}, "[]"},
               {{S::file}, {T::mic, T::system}, "[\"file\"]"}};
  for (const auto& c : cases) {
    auto v = plain();
    v.meta.sources = c.sources;
    v.facts.silent_tracks = c.silent;
    EXPECT_EQ(front_line(render::render_card(main_card(), v, untranslated()), "sources"), c.shown) << c.shown;
  }
}

TEST(MeetingCard, OptionalFrontMatterLines) {
  auto v = plain();
  v.meta.ended_at.reset();
  v.meta.stop_reason.reset();
  // S1 was the only speaker with a name, so no speaker is named now.
  v.speakers.speakers["S1"].name.reset();
  auto card = render::render_card(main_card(), v, untranslated());
  EXPECT_EQ(front_line(card, "ended_at"), "<none>");
  EXPECT_EQ(front_line(card, "stop_reason"), "<none>");
  EXPECT_EQ(front_line(card, "participants"), "<none>");
  EXPECT_EQ(front_line(card, "tags"), "[]");
  // front_line wants a space after the colon and would miss a key whose values follow on the next
  // lines, so the text is searched directly.
  EXPECT_EQ(card.find("\nspeakers:"), std::string::npos);

  // Set but empty is not the same as absent: it prints [] where the absent list printed no line.
  v.meta.participants = std::vector<std::string>{};
  v.meta.stop_reason = session::StopReason::capture_lost;
  // A start that cannot be read as a time is shown as stored.
  v.meta.started_at = "yesterday morning";
  card = render::render_card(main_card(), v, untranslated());
  EXPECT_EQ(front_line(card, "participants"), "[]");
  EXPECT_EQ(front_line(card, "stop_reason"), "capture_lost");
  EXPECT_EQ(front_line(card, "started_at"), "yesterday morning");
}

TEST(MeetingCard, DamagedStoredWordsCannotAddFrontMatterLines) {
  auto v = plain();
  // Written raw, the newline would begin a second key. Quoted, it becomes the two characters \n
  // and the value stays on one line.
  v.meta.status = "done\nkeys: injected";
  // A colon followed by a space would read as another key in YAML, so this value is quoted
  // although it has no newline.
  v.meta.started_at = "2026-03-12: 09:00";
  const auto card = render::render_card(main_card(), v, untranslated());
  EXPECT_EQ(front_line(card, "status"), "\"done\\nkeys: injected\"");
  EXPECT_EQ(front_line(card, "started_at"), "\"2026-03-12: 09:00\"");
  EXPECT_EQ(front_line(card, "keys"), "<none>");
}

TEST(MeetingCard, TitleIsQuotedInTheFrontMatterOnly) {
  auto v = plain();
  v.meta.title = "Plan \"B\" \\ more\nkeys: injected";
  const auto card = render::render_card(main_card(), v, untranslated());
  EXPECT_EQ(front_line(card, "title"), "\"Plan \\\"B\\\" \\\\ more\\nkeys: injected\"");
  EXPECT_EQ(front_line(card, "keys"), "<none>");
}

TEST(MeetingCard, NoNextStepsGivesTheSentenceAndNoTable) {
  auto v = plain();
  auto m = english_minutes();
  m.next_steps.clear();
  add_minutes(v, m);
  const auto card = render::render_card(main_card(), v, untranslated());
  EXPECT_NE(card.find("## {next-steps}\n\n{no-next-steps}\n\n---\n\n"), std::string::npos) << card;
  // |---| is the start of the rule under a table head, so its absence shows that no empty table
  // was written.
  EXPECT_EQ(card.find("|---|"), std::string::npos);
}

TEST(MeetingCard, WithoutLinksTheCardEndsAfterItsLastSection) {
  auto v = plain();
  // It is the count that decides here, as v.lines still holds its three lines. Without a
  // transcript link and without minutes in another language, nothing follows the heading.
  v.said = 0;
  const auto card = render::render_card(main_card(), v, untranslated());
  EXPECT_TRUE(card.ends_with("---\n\n# Weekly sync · 2026-03-12\n")) << card;
}

TEST(MeetingCard, WhatTheMinutesWaitFor) {
  // Built once and called on the spot: a minutes job that is still pending and carries the error
  // of its last attempt.
  const auto failed_job = [] {
    auto job = session::Pending::new_(session::Kind::minutes, "en", std::nullopt);
    job.last_error = "model crashed";
    return job;
  }();
  // The agent's sentence names the meeting by its title and the local ones by its id. A failed job
  // replaces the local sentence with one that ends in the stored error.
  const struct {
    bool skill;
    bool failed;
    std::string said;
  } cases[] = {{true, false, "{minutes-by-your-agent Weekly sync}"},
               {false, false, "{minutes-on-this-computer 2026-03-12-weekly-sync}"},
               {false, true, "{minutes-failed-on-this-computer 2026-03-12-weekly-sync model crashed}"}};
  for (const auto& c : cases) {
    auto v = plain();
    // `writing` is optional and has to exist before one of its flags can be set.
    v.writing.emplace();
    (c.skill ? v.writing->skill : v.writing->local) = true;
    if (c.failed) {
      v.state.emplace();
      v.state->pending_intelligence.push_back(failed_job);
    }
    const auto heading = std::string("# Weekly sync · 2026-03-12\n\n");
    const auto card = render::render_card(main_card(), v, untranslated());
    EXPECT_NE(card.find(heading + c.said + "\n\n"), std::string::npos) << card;
    // Only the main card says it.
    const auto other = render::render_card({"en", "zh", std::nullopt}, v, untranslated());
    EXPECT_EQ(other.find(c.said), std::string::npos) << other;
  }
}

TEST(MeetingCard, RefLinks) {
  EXPECT_EQ(render::ref_links({}), "");
  // Each link shows the time and aims at the mark ^id in the transcript. One space separates the
  // links, with none at either end.
  const std::vector<render::RefShown> refs = {{"u000002", "0:05"}, {"u000010", "1:02:03"}};
  EXPECT_EQ(render::ref_links(refs), "[0:05](transcript.md#^u000002) [1:02:03](transcript.md#^u000010)");
}

TEST(MeetingCard, UnnamedSpeakers) {
  const auto& book = render::Untranslated::shared();
  // Only a capital S followed by nothing but ASCII digits is put into words: S12 becomes {speaker}
  // 12. A bare S, a lowercase s, a trailing letter or a digit of another script comes back
  // unchanged, and so does an empty label.
  const struct {
    std::string label;
    std::string said;
  } cases[] = {{"S12", "{speaker} 12"}, {"S0", "{speaker} 0"}, {"S", "S"},   {"?", "?"},
               {"", ""},              {"S1a", "S1a"},         {"s3", "s3"}, {"S١", "S١"}};
  for (const auto& c : cases) EXPECT_EQ(render::unnamed_in(c.label, book), c.said) << c.label;
}

}  // namespace
