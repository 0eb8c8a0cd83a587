/*
 * Takes a recording from standard input to a closed session. run_file_source decodes it into a
 * scratch folder, corrects the start time and, for a paced run, feeds the samples through the live
 * pipeline. It then passes a Fed to finish_file_run, which takes the session lock, seals the
 * state, writes the manifest, runs the finalisation and closes. Whether Fed holds an outcome
 * decides the path there: with one the finalisation only refines what was heard live, without one
 * it has to hear the whole file.
 */
#include "run/file_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

#include "audio/load.hpp"
#include "audio/opened.hpp"
#include "audio/segments.hpp"
#include "audio/track.hpp"
#include "contract/lock_wait.hpp"
#include "contract/session/standing.hpp"
#include "contract/view/regenerate.hpp"
#include "io/fd.hpp"
#include "json/hundredths.hpp"
#include "log/value.hpp"
#include "meeting/state_edits.hpp"
#include "pipeline/recognise.hpp"
#include "pipeline/run_file.hpp"
#include "pipeline/stats.hpp"
#include "report/failure_reports.hpp"
#include "run/done.hpp"
#include "run/enrolments.hpp"
#include "run/finalize.hpp"
#include "run/finish.hpp"
#include "run/scratch.hpp"
#include "run/steps.hpp"
#include "run/stop.hpp"
#include "speech/embedder.hpp"
#include "strings/card/sentences.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::run {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace audio = core::audio;
using core::log::Value;
using session::Detail;
using session::RunState;
using session::State;
using strings::table::text_by_id;

namespace {

// Samples per second of the decoded audio, the same 16 kHz that decode_failure names as needed. It
// turns a sample count into seconds: 40000 samples are 2.5 s.
constexpr double RATE = 16000.0;

// Each failure built here exits as a usage error. Detail and cause are left unset for the caller
// to add.
Failure file_failure(std::string code, std::optional<std::string> which, std::string sentence) {
  Failure f;
  f.code = std::move(code);
  f.exit = Exit::usage;
  f.which = std::move(which);
  f.sentence = std::move(sentence);
  return f;
}

// A decoding failure as the table of the file run words it.
Failure decode_failure(Lang lang, const std::string& path, const audio::AudioError& err) {
  // The last branch reads the Decode alternative with std::get, which throws on anything else, so
  // a new kind of AudioError needs its own branch above it.
  Failure f;
  const auto& v = err.value();
  if (const auto* shape = std::get_if<audio::AudioError::WrongShape>(&v)) {
    f = file_failure("unsupported_audio", path,
                     std::string(text_by_id(lang, strings::sentence::recording_cant_be_processed)));
    f.detail = "decoded " + std::to_string(shape->channels) + " channel(s) at " + std::to_string(shape->sample_rate) +
               " Hz, " + std::to_string(shape->bits) + " bit; 16 kHz mono 16 bit is needed";
  } else if (const auto* read = std::get_if<audio::AudioError::Read>(&v)) {
    f = file_failure("unreadable_audio", path, std::string(text_by_id(lang, strings::sentence::recording_unreadable)));
    f.detail = read->text;
  } else {
    const auto& d = std::get<audio::AudioError::Decode>(v).error;
    // A file without an audio track has its own code. Other decoding errors share unreadable_audio
    // with read errors, but their sentence is built from the path.
    if (std::holds_alternative<audio::decode::DecodeError::NoAudioTrack>(d.value()))
      f = file_failure("no_audio_track", path,
                       std::string(text_by_id(lang, strings::sentence::file_no_readable_sound)));
    else
      f = file_failure("unreadable_audio", path, strings::card::undecodable_named(lang, fs::path(path)));
    f.detail = d.message();
  }
  f.cause = err.cause();
  return f;
}

// 1. Standard input must be the file, handed over under its path.
[[nodiscard]]
std::expected<const audio::Opened*, Failure> take_stdin(Lang lang, const std::string& path) {
  // One failure for every reason to refuse, naming the source with its prefix, as in
  // "file:/a/b.wav".
  auto refused = [&] {
    return std::unexpected(file_failure("source_not_available", "file:" + path,
                                        std::string(text_by_id(lang, strings::sentence::source_bad_value))));
  };
  // Works on a duplicate numbered 3 or higher, so descriptor 0 itself stays open. Close-on-exec
  // keeps the duplicate out of programs started later.
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return refused();
  core::io::Fd file(fd);
  struct stat st{};
  // A pipe, a terminal or a directory on standard input is refused here, since only a regular file
  // passes.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refused();
  auto handed = audio::opened::hand_over(std::move(file), fs::path(path));
  if (!handed) return refused();
  return *handed;
}

// 5. A start guessed from the modification time moves back by the decoded length.
[[nodiscard]]
std::expected<void, Failure> correct_start(const session::Session& s, const FileRun& run, const audio::Opened& file,
                                           double duration_s) {
  // The modification time marks roughly the end of a recording, hence the subtraction: modified at
  // 10:30:00 with 90 s of sound gives a start of 10:28:30. A start from any other source is left
  // as it is.
  if (run.meta.recorded_at_source != session::RecordedAt::mtime) return {};
  auto st = file.metadata();
  // Without metadata the guessed start simply stays; this does not fail the run.
  if (!st) return {};
  const auto mtime = core::clock::Time(std::chrono::duration_cast<core::clock::Time::duration>(
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  // A negative length counts as 0, and the rest is rounded to whole milliseconds: 1.2346 s becomes
  // 1235 ms.
  const auto length = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(0.0, duration_s) * 1000.0)));
  const std::string start = core::clock::iso(mtime - length);
  // Read again rather than taken from run.meta, which is a copy from when the meeting was claimed;
  // writing that back could undo later changes.
  auto meta = s.read_meta();
  if (!meta) return std::unexpected(cannot_write_failure(run.lang, meta.error()));
  if (meta->started_at == start) return {};
  meta->started_at = start;
  if (auto wrote = s.write_meta(*meta); !wrote) return std::unexpected(cannot_write_failure(run.lang, wrote.error()));
  auto manifest = s.read_manifest();
  if (!manifest) return std::unexpected(cannot_write_failure(run.lang, manifest.error()));
  // With no manifest yet there is nothing to correct. finish_file_run writes one later and takes
  // the start from the meta.json just saved.
  if (!*manifest) return {};
  auto m = **manifest;
  for (auto& seg : m.segments) seg.t0_wall = start;
  if (auto wrote = s.write_manifest(m); !wrote) return std::unexpected(cannot_write_failure(run.lang, wrote.error()));
  return {};
}

// What the file's part of the run leaves for finishing.
struct Fed {
  double duration_s = 0.0;
  // Set from the stop flag before finishing, and again in finish_file_run when the finalisation
  // itself is stopped.
  bool stopped = false;
  // finish_file_run tests this field to tell a live run from a decoded one, so it must stay empty
  // when nothing was fed live.
  std::optional<core::pipeline::Outcome> outcome;               // fed through the live pipeline
  std::optional<core::pipeline::stats::Collector> collector;  // decoded only, with --stats
  // Started before decoding and moved into the finalisation's options; null on a paced run.
  std::shared_ptr<core::pipeline::finalize::Loading> recogniser;  // decoded only
};

// What a decoded file left in the transcript: the end of its last line, and
// how many lines stand (nothing counted them on the way, as a live run does).
struct Heard {
  std::optional<double> until;
  std::optional<std::uint64_t> lines;  // none when the transcript cannot be read
};
Heard heard(const session::Session& s) {
  auto lines = s.read_transcript();
  // An unreadable transcript leaves both fields empty, which differs from an empty transcript:
  // that one has 0 lines and no end.
  if (!lines) return {};
  Heard out{std::nullopt, session::standing(*lines).size()};
  // Takes the latest end, not the last line's, so the order of lines does not matter: ends of 4.0,
  // 9.5 and 7.2 give 9.5. Lines that no longer stand count here too, though not in the number of
  // lines.
  for (const auto& l : *lines) out.until = std::max(out.until.value_or(0.0), l.t1);
  return out;
}

// The finishing sequence of a file run.
[[nodiscard]]
std::expected<void, Failure> finish_file_run(const session::Session& recorded, const FileRun& run, Fed fed) {
  // A copy, so that the view can be changed while the caller's session stays const.
  session::Session s = recorded;
  s.set_view({&strings::card::in_language(run.lang), s.view().zone, core::contract::render::Liveness::none});
  const Lang lang = run.lang;

  // 1-2. The session lock; state.json must read.
  auto lock = core::contract::lock::acquire_patiently(s, run.clock);
  // No release is needed on this path, as the lock was never taken.
  if (!lock) {
    return std::unexpected(cli::locked(lang, s.id()).with_lock(lock.error()));
  }
  // Gives the lock back before the failure leaves. Between here and close_recording, each early
  // return has to go through fail or io_fail.
  auto fail = [&](Failure f) {
    (void)lock->release();
    return std::unexpected(std::move(f));
  };
  auto io_fail = [&](const core::io::Error& err) { return fail(cannot_write_failure(lang, err)); };
  if (auto unreadable = check_state_readable(lang, s)) return fail(std::move(*unreadable));
  // 3-4. Sealing.
  const core::pipeline::Outcome none;
  // A decoded run reads from a default Outcome, which spares the code below a test at each use.
  const auto& outcome = fed.outcome ? *fed.outcome : none;
  // State, detail and counts change in one update. The heard lengths are written only for a live
  // run; a decoded run gets them in step 8, once its transcript exists.
  if (auto done = s.update_state([&](State& st) {
        st.state = RunState::finalizing;
        st.detail = Detail::sealing;
        st.progress.reset();
        st.speakers = outcome.speakers;
        if (fed.outcome) {
          st.audio_s = core::json::hundredths(outcome.audio_s);
          st.transcribed_s = outcome.transcribed_s;
        }
      });
      !done)
    return io_fail(done.error());
  Steps steps(s);
  steps.run_log = run.run_log;
  steps.clock = &run.clock;
  steps.step(Detail::sealing, std::nullopt);
  // 5-6. The transcript, the stop reason and the source's manifest.
  if (auto done = s.ensure_transcript(); !done) return io_fail(done.error());
  if (fed.stopped)
    if (auto done = record_stop_reason(s, StopReason::user); !done) return io_fail(done.error());
  {
    // The digest is taken of the user's own file, opened again by its path; the decoded copy went
    // with the scratch folder before finishing began.
    auto opened = audio::opened::open(fs::path(run.path));
    if (!opened) return io_fail(opened.error());
    auto digest = opened->sha256();
    if (!digest) return io_fail(digest.error());
    auto meta = s.read_meta();
    if (!meta) return io_fail(meta.error());
    session::AudioManifest manifest;
    // The manifest describes the source as a single segment starting at sample 0, its file being
    // the path as the user gave it.
    manifest.root = session::ManifestRoot::source;
    manifest.device = meta->device.name;
    session::Segment seg;
    seg.file = run.path;
    seg.track = session::Track::mic;
    // Taken from meta.json as read just now, so it includes any move made by correct_start.
    seg.t0_wall = meta->started_at;
    seg.t0_samples = 0;
    seg.duration_s = core::json::hundredths(fed.duration_s);
    seg.sha256 = *digest;
    manifest.segments.push_back(std::move(seg));
    if (auto done = s.write_manifest(manifest); !done) return io_fail(done.error());
  }
  // 7. Finalisation.
  FinalizeOptions options;
  assert(run.models);  // run_file_source ends first without them
  options.models = *run.models;
  options.diarize_threads = run.config.diarize_threads();
  options.embed_threads = run.config.embed_threads();
  options.stop = stop_flag();
  options.recogniser = std::move(fed.recogniser);
  if (fed.outcome) {
    // Problems in the pass do not fail a live run, because the pipeline has already heard the
    // file. Without a result the counts stay as they are.
    if (auto result = finalize_session(s, options, run.clock, run.run_log, &steps)) refresh_counts(s, *result);
  } else if (fed.stopped) {
    // Stopped before the pass began, so no recognition is started and only the log records why.
    log_finalized(s, run.clock, "stopped");
  } else {
    options.rehear_all = true;  // nothing was heard live: the whole file is
    if (auto result = finalize_session(s, options, run.clock, run.run_log, &steps)) {
      // The stop is tested first, so that a pass the user ended is closed as a stopped meeting and
      // not reported as a failure.
      if (result->skipped_any(core::pipeline::finalize::skip::stopped)) {
        if (auto done = record_stop_reason(s, StopReason::user); !done) return io_fail(done.error());
        fed.stopped = true;
      } else if (result->storage_full) {
        // The result carries only a flag, so an error is made from ENOSPC to get the same wording
        // as other failed writes.
        return io_fail(core::io::Error::os(ENOSPC, "finalisation"));
      } else if (result->skipped_any(core::pipeline::finalize::skip::out_of_memory)) {
        return fail(cli::out_of_memory(lang));
      } else if (result->recognised == 0 && !result->skipped.empty()) {
        // Reached only with a recognised count of 0 and something skipped. A pass that skipped
        // nothing but found no speech is a success, and one with some results is kept despite its
        // skips.
        return fail(cli::transcribe_failed(s.id(), text_by_id(lang, strings::sentence::transcription_didnt_finish),
                                           Value::codes(result->skipped).render()));
      }
      refresh_counts(s, *result);
    }
  }
  // 8. The heard length and, decoded only, the statistics.
  if (!fed.outcome) {
    // Read after the finalisation, which is what writes the lines of a decoded run.
    const Heard h = heard(s);
    const auto transcribed = h.until;
    if (auto done = s.update_state([&](State& st) {
          st.transcribed_s = transcribed;
          // An unreadable transcript must not turn the stored count into 0.
          if (h.lines) st.utterances = *h.lines;
          // A stopped run may have heard only part of the file, so the full duration is not
          // recorded as heard.
          if (!fed.stopped) st.audio_s = core::json::hundredths(fed.duration_s);
        });
        !done)
      return io_fail(done.error());
    if (fed.collector) {
      auto state = s.read_state();
      // Statistics are still written when the state cannot be read, with both counts as 0.
      const std::uint64_t speakers = state ? state->speakers : 0;
      const std::uint64_t recognised = state ? state->recognised : 0;
      auto stats = fed.collector->finish(fed.duration_s, 0, recognised, speakers);
      // A stop counts as early unless the transcript already reaches the end. With 60 s of audio,
      // a last end of 42.0 is early and 60.0 is not; a stop with no lines is early as well.
      stats.stopped_early = fed.stopped && !(fed.duration_s > 0 && transcribed && *transcribed >= fed.duration_s);
      if (auto done = write_stats(stats_path(s), stats); !done) return io_fail(done.error());
    }
  }
  // 9-16. Closed: enrolment, meta.json, the notes, the summary event, done.
  auto state = s.read_state();
  // Read again here because the finalisation and step 8 have changed the counts that the closing
  // event reports.
  if (!state) return io_fail(state.error());
  auto meta = s.read_meta();
  if (!meta) return io_fail(meta.error());
  Closing closing{s, &run.config, run.clock, run.run_log, &steps, lang.code(),
                  until_iso(*meta, fed.duration_s, run.clock.now())};
  // Zero means that no signal arrived, and is logged as "-".
  const std::uint32_t sig = first_signal();
  closing.sealed = {{"utterances", Value::capped(outcome.utterances)},
                    {"recognised", Value::capped(fed.outcome ? outcome.recognised : state->recognised)},
                    {"speakers", Value::capped(state->speakers)},
                    {"audio_s", Value::seconds(state->audio_s.value_or(0.0))},
                    {"duration_s", Value::seconds(core::json::hundredths(fed.duration_s))},
                    {"stopped_by", Value::code(fed.stopped ? "stop" : "end-of-file")},
                    {"route", Value::code(route_word(stop_route()))},
                    {"sig", sig == 0 ? Value::code("-") : Value::count(static_cast<std::int64_t>(sig))}};
  // The lock moves into close_recording, so a failure from it returns directly; fail would release
  // a lock no longer held here.
  if (auto closed = close_recording(closing, std::move(*lock)); !closed)
    return std::unexpected(cannot_write_failure(lang, closed.error()));
  return {};
}

}  // namespace

// A file that started at 10:00:00 and lasts 90.5 s ends at 10:01:30.5, whenever it is processed.
// Another source, an unknown duration or a start that does not parse falls back to now.
std::string until_iso(const session::Meta& meta, std::optional<double> duration_s, core::clock::Time now) {
  const bool from_file = std::find(meta.sources.begin(), meta.sources.end(), session::Source::file) != meta.sources.end();
  if (from_file && duration_s)
    if (auto start = core::clock::parse_rfc3339(meta.started_at))
      return core::clock::iso(*start + std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(*duration_s * 1000.0))));
  return core::clock::iso(now);
}

// An error that is neither a write failure nor an engine's becomes a general transcription
// failure, with the pipeline's message as its detail.
Failure source_failure(Lang lang, std::string_view recognizer, const core::pipeline::PipelineError& err) {
  if (const auto* io = err.io()) return cannot_write_failure(lang, *io);
  if (const auto* engine = err.engine()) return speech_failure(lang, *engine, recognizer);
  Failure f = cli::transcribe_failed(std::nullopt, text_by_id(lang, strings::sentence::transcription_didnt_finish),
                                     err.message());
  f.cause = err.cause();
  return f;
}

std::expected<void, Failure> run_file_source(const session::Session& s, const FileRun& run) {
  const Lang lang = run.lang;
  // 1-2. The file. A cloud placeholder was waited for by the command that
  // handed it over, which shows the download to the person waiting.
  auto taken = take_stdin(lang, run.path);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const audio::Opened& file = **taken;
  // The recogniser and its companions are needed from here on.
  if (!run.models) return std::unexpected(run.models.error().failure);
  const auto& models = *run.models;

  Fed fed;
  // The whole file is heard in the finalisation: its recogniser loads while
  // the file is read and the meeting's records are written.
  if (!run.paced) fed.recogniser = core::pipeline::finalize::start_recogniser(s, models, nullptr);
  // 3-4. Decoded in a scratch folder, which goes on every way out; the
  // samples are read in pieces, never held whole.
  std::optional<Scratch> scratch;
  // Held in an optional so that it can be removed before finishing; an early return removes it
  // through the destructor.
  scratch.emplace("decode");
  auto ready = audio::ready(fs::path(run.path), scratch->path());
  if (!ready) return std::unexpected(decode_failure(lang, run.path, ready.error()));
  fed.duration_s = static_cast<double>(ready->samples) / RATE;
  if (run.run_log) run.run_log->event(run.clock, "decoded", {{"duration_s", Value::seconds(core::json::hundredths(fed.duration_s))}});
  // 5-6. The start and the length; the notes are written once, at the end.
  if (auto moved = correct_start(s, run, file, fed.duration_s); !moved) return std::unexpected(std::move(moved.error()));
  // Saved before any recognition, so the length is already in the state while the rest runs.
  if (auto done = update_state_duration(s, core::json::hundredths(fed.duration_s)); !done)
    return std::unexpected(cannot_write_failure(lang, done.error()));

  if (!run.paced) {
    // 8. Recognition is left to the finalisation.
    if (run.stats) fed.collector.emplace(false);
  } else {
    // 9. Through the live pipeline on the wall clock, read from the file as it is fed.
    const audio::segments::Placed whole{ready->path, 0, ready->samples, audio::segments::Track::mic};
    // The whole file is one segment from sample 0. Its samples are read from the scratch folder
    // during the feed, so the folder must outlive run_file.
    auto samples = audio::track::TrackAudio::open(std::span(&whole, 1), scratch->path());
    if (!samples)
      return std::unexpected(decode_failure(
          lang, run.path, audio::AudioError(audio::AudioError::Read{ready->path, core::log::Cause::make("other"), samples.error()})));
    auto live = core::pipeline::live::Config::from_library(models, run.config, run.library);
    live.paced = true;
    live.want_stats = run.stats;
    std::optional<core::log::RunLog> log;
    // Prefers a log opened on the session's folder and falls back to the caller's. If the caller
    // has none, the pipeline runs without one.
    if (run.run_log) log = core::log::RunLog::open(s.dir()).value_or(*run.run_log);
    if (log) live.run_log = *log;
    auto outcome = core::pipeline::run_file(s, *samples, std::move(live), run.clock, log, stop_flag());
    if (!outcome) return std::unexpected(source_failure(lang, models.recognizer, outcome.error()));
    // Read after the feed, so that a stop during it is counted.
    fed.stopped = stop_requested().load();
    // 10. Its statistics.
    if (outcome->stats) {
      // Copied, because the outcome is moved as a whole into fed below.
      auto stats = *outcome->stats;
      stats.stopped_early = fed.stopped;
      if (auto done = write_stats(stats_path(s), stats); !done)
        return std::unexpected(cannot_write_failure(lang, done.error()));
    }
    fed.outcome = std::move(*outcome);
  }
  // A stop seen by now skips the pass altogether; a later one reaches it through options.stop.
  if (!run.paced) fed.stopped = stop_requested().load();
  // 7. The decoded copy is not needed for finishing.
  scratch.reset();
  // 11. Finishing.
  return finish_file_run(s, run, std::move(fed));
}

}  // namespace quorvel::run
