#include "again/retranscribe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "audio/segments.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/lock_wait.hpp"
#include "contract/render/times.hpp"
#include "contract/session/record.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/regenerate.hpp"
#include "library/meeting_lang.hpp"
#include "library/meeting_steps.hpp"
#include "lifecycle/seal.hpp"
#include "lifecycle/stop.hpp"
#include "log/run_log.hpp"
#include "meeting/retranscribe_interrupted.hpp"
#include "report/output.hpp"
#include "run/done.hpp"
#include "run/enrolments.hpp"
#include "run/finalize.hpp"
#include "run/finish.hpp"
#include "run/session.hpp"
#include "run/speakers_before.hpp"
#include "run/steps.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::again {

namespace {

namespace fs = std::filesystem;
using core::contract::session::Detail;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::Session;
using core::contract::session::State;
using core::log::Value;

bool still_working(RunState s) { return s == RunState::idle || s == RunState::recording || s == RunState::finalizing; }

// A recorder of ours alive, or one still getting ready before its pid is written.
bool recorder_at_work(const Session& meeting, const State& state) {
  if (lifecycle::our_recorder(meeting, state)) return true;
  return state.state == RunState::recording && !state.pid && state.detail == Detail::preparing;
}

bool has_transcript(const Session& meeting) {
  std::error_code ec;
  return fs::is_regular_file(meeting.transcript_path(), ec);
}

core::clock::Time state_written(const Session& meeting, const core::clock::Clock& clock) {
  std::error_code ec;
  const auto written = fs::last_write_time(meeting.state_path(), ec);
  if (ec) return clock.now();
  return std::chrono::time_point_cast<core::clock::Time::duration>(std::chrono::file_clock::to_sys(written));
}

// The first reason the pass gives for recognising nothing, or none when it did its work.
std::optional<std::string> pass_failed(const std::optional<core::pipeline::finalize::Finalized>& result) {
  if (!result) return std::string("no_models");
  if (result->recognised == 0 && !result->skipped.empty()) return std::string(result->skipped.front());
  return std::nullopt;
}

// The jobs queued by `owe` whose minutes are written already are dropped; jobs
// that were queued before stay as they were.
void owe_again(State& st, const core::contract::session::Config& config, const Session& meeting) {
  const std::vector<Pending> before = st.pending_intelligence;
  run::owe_intelligence(st, config, meeting);
  std::erase_if(st.pending_intelligence, [&](const Pending& p) {
    if (std::ranges::find(before, p) != before.end()) return false;
    if (p.kind != Kind::minutes && p.kind != Kind::translate) return false;
    std::error_code ec;
    return fs::exists(core::contract::minutes::path(meeting.dir(), p.lang), ec);
  });
}

}  // namespace

AudioFiles audio_files(const Session& meeting) {
  auto manifest = meeting.read_manifest();
  if (!manifest || !*manifest) return AudioFiles::elsewhere;
  if ((*manifest)->cleared_at) return AudioFiles::cleared;
  return core::audio::segments::every_file_here(**manifest, meeting.dir()) ? AudioFiles::fine : AudioFiles::elsewhere;
}

Transcribed retranscribe_one(const Session& given, const core::contract::session::Config& config,
                             const core::clock::Clock& clock, core::pipeline::finalize::Pace* pace) {
  const strings::Lang lang = cli::lang_of_library(given.dir());
  Session meeting = given;
  meeting.set_view({&strings::card::in_language(lang), meeting.view().zone, core::contract::render::Liveness::none});

  auto lock = core::contract::lock::acquire_patiently(meeting, clock);
  if (!lock) {
    if (const auto* io = std::get_if<core::contract::lock::LockError::Io>(&lock.error().value()))
      return outcome::Io{io->error};
    return outcome::Locked{};
  }
  // Every way out from here releases the lock with `lock`.
  // Every record the work goes on to need is read first: a damaged one leaves the meeting as it is.
  if (auto unread = cli::unreadable_record(meeting))
    return outcome::Damaged{std::string(unread->file), std::move(unread->error)};
  // The notes are written last: one that cannot be refuses the work before it starts.
  if (auto writable = core::contract::view::notes_writable(meeting); !writable) return outcome::Io{writable.error()};

  auto state = meeting.read_state();
  if (!state) return outcome::Io{state.error()};
  // An earlier retranscription killed midway: the meeting as it was before it, then taken on.
  if (auto back = put_back(meeting); !back) {
    return outcome::Io{back.error()};
  } else if (*back) {
    state = meeting.read_state();
    if (!state) return outcome::Io{state.error()};
  }
  if (state->state == RunState::recording || state->state == RunState::finalizing) {
    if (recorder_at_work(meeting, *state) || !has_transcript(meeting)) return outcome::Busy{state->state};
    // Left behind by a recorder that is gone: failed as of its last word, then taken on.
    const std::string sentence(
        strings::table::text_by_id(lang, strings::sentence::meeting_not_completely_saved));
    if (auto failed = run::record_failure(meeting, state_written(meeting, clock), sentence)) return outcome::Io{*failed};
    state = meeting.read_state();
    if (!state) return outcome::Io{state.error()};
  }
  if (still_working(state->state)) return outcome::Busy{state->state};

  if (const AudioFiles audio = audio_files(meeting); audio != AudioFiles::fine) {
    if (audio == AudioFiles::cleared) return outcome::Cleared{};
    return outcome::Elsewhere{};
  }
  auto models = lifecycle::session_models(meeting);
  if (!models) return outcome::Models{models.error()};

  auto opened = core::log::RunLog::open(meeting.dir());
  const core::log::RunLog* run_log = opened ? &*opened : nullptr;
  // The pass's own event lines go to the run log with the rest, never among the command's words.
  std::optional<core::io::Fd> echo_file;
  if (run_log)
    if (auto fd = core::contract::gate::open_append(run_log->path())) echo_file = std::move(*fd);
  const cli::EchoInto echo(echo_file ? echo_file->get() : -1);

  const RunState before = state->state;
  // A pass that fails may have rewritten the speakers before the transcript write failed.
  auto speakers_before = run::SpeakersBefore::of(meeting);
  if (!speakers_before) return outcome::Io{speakers_before.error()};
  if (auto edited = meeting.update_state([](State& st) {
        for (auto& entry : st.pending_transcription) ++entry.tries;
        st.state = RunState::finalizing;
        st.detail = Detail::separating;
        st.progress.reset();
      });
      !edited)
    return outcome::Io{edited.error()};
  if (run_log) run_log->event(clock, "retranscribe", {});

  run::Steps steps(meeting);
  steps.run_log = run_log;
  steps.clock = &clock;
  steps.step(Detail::separating, std::nullopt);
  run::FinalizeOptions options;
  options.models = models->models;
  options.diarize_threads = models->diarize_threads;
  options.embed_threads = models->embed_threads;
  options.rehear_all = true;  // the whole recording, whatever the transcript held
  options.pace = pace;
  const auto result = run::finalize_session(meeting, options, clock, run_log, &steps);

  if (auto reason = pass_failed(result)) {
    // Nothing of the failed pass stays; when the speakers cannot be put back the failure is the write's.
    if (auto back = speakers_before->put_back(meeting); !back) return outcome::Io{back.error()};
    if (auto edited = meeting.update_state_and_view([&](State& st) {
          st.state = before;
          st.detail.reset();
          st.progress.reset();
          for (auto& entry : st.pending_transcription) entry.last_error = *reason;
        });
        !edited)
      return outcome::Io{edited.error()};
    return outcome::Failed{*reason};
  }

  run::refresh_counts(meeting, *result);
  steps.step(Detail::enrolling, std::nullopt);
  if (meeting.dir().has_parent_path()) run::log_enrolments(run_log, clock, run::finish_pending(meeting, config, clock));

  auto lines = meeting.transcript_view();
  if (!lines) return outcome::Io{lines.error()};
  std::optional<double> transcribed_s;
  for (const auto& line : *lines) transcribed_s = std::max(transcribed_s.value_or(line.t1), line.t1);
  std::optional<std::uint64_t> people;
  if (auto speakers = meeting.read_speakers()) {
    speakers->rebuild_from(*lines);
    people = speakers->people(*lines);
  }
  const RunState after = lines->empty() ? before : RunState::done;

  steps.step(Detail::writing, std::nullopt);
  // The pass heard the whole recording: the transcription reaches its end, not only its last words.
  std::optional<core::contract::session::AudioManifest> manifest;
  if (auto read = meeting.read_manifest(); read && *read) manifest = std::move(**read);
  const auto meta_before = meeting.read_meta();
  if (auto edited = meeting.update_state([&](State& st) {
        if (transcribed_s && meta_before)
          if (auto whole = core::contract::render::meeting_length_s(*meta_before, st.duration_s, manifest))
            transcribed_s = std::max(*transcribed_s, *whole);
        if (transcribed_s) st.transcribed_s = transcribed_s;
        if (people) st.speakers = *people;
        st.pending_transcription.clear();
      });
      !edited)
    return outcome::Io{edited.error()};

  auto meta = meeting.read_meta();
  if (!meta) return outcome::Io{meta.error()};
  state = meeting.read_state();
  if (!state) return outcome::Io{state.error()};
  auto changed = *meta;
  changed.status = std::string(core::contract::session::word(after));
  if (state->duration_s)
    if (auto started = core::clock::parse_rfc3339(meta->started_at))
      changed.ended_at = core::clock::iso(
          *started + std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(*state->duration_s * 1000.0))));
  if (changed != *meta)
    if (auto written = meeting.write_meta(changed); !written) return outcome::Io{written.error()};

  if (auto done = meeting.regenerate(lang.code()); !done) return outcome::Io{done.error()};
  if (auto edited = meeting.update_state_and_view([&](State& st) {
        st.state = after;
        st.detail.reset();
        st.progress.reset();
        owe_again(st, config, meeting);
      });
      !edited)
    return outcome::Io{edited.error()};

  (void)lock->release();
  std::int64_t spoken = 0;
  for (const auto& line : *lines) spoken += line.has_words() ? 1 : 0;
  if (run_log) run_log->event(clock, "retranscribed", {{"lines", Value::count(spoken)}});
  run::after_run_retention(meeting, config, clock, lang.code());
  run::start_after(meeting, config, clock, run_log);
  return outcome::Done{};
}

}  // namespace quorvel::again
