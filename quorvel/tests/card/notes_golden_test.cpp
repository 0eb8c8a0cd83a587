// The notes of one meeting worded by the Chinese and the English phrase book:
// meeting.md (and the card of the other language), transcript.md,
// summaries.md and view.jsonl, compared byte for byte with the checked-in
// files under tests/data/notes/<lang>/. Set QUORVEL_WRITE_GOLDEN=1 to write
// those files afresh from this build, then read them before checking them in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contract/minutes/record.hpp"
#include "contract/session/config.hpp"
#include "contract/session/package.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/view/filler.hpp"
#include "contract/view/regenerate.hpp"
#include "strings/card/words.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace minutes = core::contract::minutes;
namespace card = quorvel::strings::card;

namespace {

constexpr std::string_view folder_name = "20260312-0900-weekly-sync-ab12";

fs::path golden_dir(std::string_view lang) {
  return fs::path(QUORVEL_TESTS_DIR) / "data" / "notes" / std::string(lang);
}

using test_support::slurp;

using test_support::final_line;

session::SummaryLine summary(std::string id, double t0, double t1, std::string lang, std::string text,
                             std::vector<session::Background> background = {}) {
  session::SummaryLine s;
  s.id = std::move(id);
  s.t0 = t0;
  s.t1 = t1;
  s.lang = std::move(lang);
  s.text = std::move(text);
  s.background = std::move(background);
  s.generated_by = session::GeneratedBy::local;
  s.at = "2026-03-12T09:05:00Z";
  return s;
}

minutes::Minutes english_minutes() {
  minutes::Minutes m;
  m.lang = "en";
  m.at = "2026-03-12T10:05:00Z";
  m.generated_by.mode = session::GeneratedBy::local;
  m.summary = "{S1} and {S3} agreed the <draft> budget.";
  m.recap = {{"Budget agreed [v2]", {"u000004", "u000005"}}, {"No objections", {}}};
  minutes::NextStep send;
  send.todo = "Send the a|b table";
  send.owner = "{S2}";
  send.due = "2026-03-20";
  send.refs = {"u000005"};
  minutes::NextStep costs;
  costs.todo = "Check the costs";
  costs.owner_note = "whoever has time";
  costs.due_note = "before the board meets";
  m.next_steps = {send, costs};
  return m;
}

// One finished meeting with a little of everything the notes word: named and
// unnamed speakers, a line without words and one without a speaker, summaries
// in both languages with background, English minutes only, a failed Chinese
// minutes job of the local model, and notices about the microphone, an
// interruption, a track that joined late, full speaker slots and a speaker
// count that differs from the one given.
class NotesGolden : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    core::contract::view::install_filler();
    library_ = home_.path() / "library";
    auto config = session::Config::for_new_library(GetParam());
    config.intelligence.mode = session::IntelligenceMode::local;
    fs::create_directories(library_);
    ASSERT_TRUE(config.write(library_).has_value());
    // The library in use, so that commands in sentences need no --library.
    std::ofstream(home_.app() / "config.json") << "{\"library\": \"" << library_.string() << "\"}\n";

    session::Meta meta;
    meta.title = "Weekly sync";
    meta.started_at = "2026-03-12T09:00:00Z";
    meta.ended_at = "2026-03-12T10:00:00Z";
    meta.stop_reason = session::StopReason::user;
    meta.sources = {session::Source::mic, session::Source::system};
    meta.participants = std::vector<std::string>{"Alice", "Bob"};
    meta.expected_speakers = 2;
    meta.tags = {"budget"};
    meta.status = "done";

    session::State state;
    state.state = session::RunState::done;
    state.since = "2026-03-12T10:00:00Z";
    state.duration_s = 3600.0;
    state.speakers_hint = "checked";
    state.joined_late = {{session::Track::mic, 95.0}};
    state.mic_off = {{600.0, 660.0}, {3300.0, std::nullopt}};
    state.interruptions = {{1250.0, "slept"}, {2000.0, "input_device_changed"}};
    auto job = session::Pending::new_(session::Kind::minutes, "zh", std::nullopt);
    job.tries = 1;
    job.last_error = "local_model_busy";
    state.pending_intelligence = {job};

    auto made = session::Session::create(library_, folder_name, meta, state);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    meeting_.emplace(std::move(*made));
    for (const auto& l : {final_line("u000001", 1.2, 4.0, "S1", "Good morning, everyone."),
                          final_line("u000002", 4.5, 7.0, "S1", "Let's look at [the plan]."),
                          final_line("u000003", 8.0, 9.5, "S2", "  ", session::Track::system),
                          final_line("u000004", 10.0, 14.0, "S2", "我同意， 先看预算。", session::Track::system),
                          final_line("u000005", 65.0, 70.0, "S1", "Fine."),
                          final_line("u000006", 3301.4, 3303.0, "?", "(inaudible) <laughs>", session::Track::system),
                          final_line("u000007", 3310.0, 3312.0, "S3", "Thanks \"all\".", session::Track::system)})
      ASSERT_TRUE(meeting_->append_transcript(l).has_value());

    auto speakers = meeting_->lock_speakers();
    ASSERT_TRUE(speakers.has_value()) << speakers.error().message();
    session::Speakers named;
    named.speakers["S1"].name = "Alice";
    named.speakers["S2"].name = "Bob";
    named.speakers["S3"];
    named.slots_full = true;
    ASSERT_TRUE(speakers->write(named).has_value());

    ASSERT_TRUE(meeting_
                    ->append_summary(summary("s0", 0, 300, "en", "{S1} opened and S3 asked about [costs].",
                                             {{"Budget", "The yearly plan.", "https://www.example.org/plan"},
                                              {"Roadmap", "Set by S3 last time.", "meeting:20260305-1000-plan-review-cd34"},
                                              {"Q3", "The third quarter.", std::nullopt}}))
                    .has_value());
    ASSERT_TRUE(meeting_->append_summary(summary("s1", 300, 3600, "zh", "S2 同意先看预算。")).has_value());
    ASSERT_TRUE(minutes::write(meeting_->dir(), english_minutes()).has_value());
  }

  // The meeting as the command line opens it: the book of the library's
  // language and a fixed local offset, whatever the machine's time zone.
  void regenerate() {
    core::contract::render::View v;
    v.words = &card::in_language(*quorvel::strings::Lang::exactly(GetParam()));
    v.zone = core::contract::render::Zone::fixed(std::chrono::hours{1});
    v.recorder = core::contract::render::Liveness::none;
    meeting_->set_view(v);
    auto done = meeting_->regenerate(GetParam());
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  test_support::TempHome home_{"notes-golden"};
  fs::path library_;
  std::optional<session::Session> meeting_;
};

TEST_P(NotesGolden, NotesMatchTheCheckedInFiles) {
  regenerate();
  // Every note the meeting has, by file name.
  std::vector<std::pair<std::string, fs::path>> written;
  for (const auto& e : fs::directory_iterator(meeting_->dir()))
    if (e.is_regular_file() && e.path().extension() == ".md") written.emplace_back(e.path().filename(), e.path());
  written.emplace_back("view.jsonl", meeting_->view_path());
  std::sort(written.begin(), written.end());

  const fs::path golden = golden_dir(GetParam());
  if (const char* write = std::getenv("QUORVEL_WRITE_GOLDEN"); write && std::string_view(write) == "1") {
    fs::remove_all(golden);
    fs::create_directories(golden);
    for (const auto& [name, path] : written) fs::copy_file(path, golden / name);
  }

  std::vector<std::string> expected;
  for (const auto& e : fs::directory_iterator(golden)) expected.push_back(e.path().filename());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names;
  for (const auto& [name, _] : written) names.push_back(name);
  EXPECT_EQ(names, expected);
  for (const auto& [name, path] : written) EXPECT_EQ(slurp(path), slurp(golden / name)) << name;
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, NotesGolden, ::testing::Values("zh", "en"),
                         [](const auto& info) { return info.param; });

}  // namespace
