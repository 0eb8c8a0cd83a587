/*
 * Builds one finished session on disk, inside a library folder of its own, and offers short
 * helpers that fill it and read it back. The constructor makes the folders and templates first and
 * creates the session last, so each helper can use the session without checking for it. The
 * writing helpers drop the results of their calls, so a failed write shows up only in what a test
 * reads afterwards.
 */
#pragma once
// A meeting of a library in a temporary folder, with the prompt templates of
// the minutes jobs, for the tests of prompts, answers and task runs.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "support/temp_home.hpp"

namespace test_support {

class MeetingFixture {
 public:
  MeetingFixture() {
    library = dir / "library";
    std::filesystem::create_directories(library);
    prompts = dir / "prompts";
    // The four templates carry the same placeholders and differ only in their first word, so a
    // filled prompt shows which template it came from.
    for (const char* kind : {"summary", "minutes", "translate", "names"})
      spill(prompts / (std::string(kind) + ".md"),
            std::string(kind) + " in {{lang}}\n{{context}}\n{{transcript}}\n{{summaries}}\n{{minutes}}\n{{interval}}\n");
    core::contract::session::Meta meta;
    meta.title = "Weekly sync";
    meta.started_at = "2024-05-01T09:30:00Z";
    meta.ended_at = "2024-05-01T10:15:00Z";
    meta.sources = {core::contract::session::Source::mic};
    core::contract::session::State state;
    state.state = core::contract::session::RunState::done;
    state.since = "2024-05-01T10:15:00Z";
    session.emplace(*core::contract::session::Session::create(library, "20240501-0930-weekly-ab12", meta, state));
  }

  static core::contract::session::TranscriptLine line(std::string id, double t0, double t1, std::string speaker,
                                                      std::string text) {
    core::contract::session::TranscriptLine l;
    l.id = std::move(id);
    l.t0 = t0;
    l.t1 = t1;
    l.speaker = std::move(speaker);
    l.text = std::move(text);
    l.lang = "en";
    l.src = core::contract::session::Src::final;
    return l;
  }
  void add(const std::vector<core::contract::session::TranscriptLine>& lines) const {
    for (const auto& l : lines) (void)session->append_transcript(l);
  }
  void speakers(const core::contract::session::Speakers& s) const {
    (void)session->lock_speakers()->write(s);
  }
  // Replaces the whole pending list rather than adding to it; an empty list clears the queue.
  void queue(std::vector<core::contract::session::Pending> list) const {
    (void)session->update_state([&](core::contract::session::State& st) { st.pending_intelligence = list; });
  }
  std::vector<core::contract::session::Pending> queued() const { return session->read_state()->pending_intelligence; }
  std::string run_log() const { return run_log_text(session->dir()); }

  // Declared first, so it is built before the paths and the session that depend on it and
  // destroyed after them.
  TempHome dir{"meeting"};
  std::filesystem::path library;
  std::filesystem::path prompts;
  std::optional<core::contract::session::Session> session;
};

}  // namespace test_support
