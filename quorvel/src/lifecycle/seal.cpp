/*
 * Closes a meeting whose recorder died while recording or finalizing, and tells the user what was
 * kept. seal_left_behind works under the session lock: it takes over the state, recovers the
 * audio, finalises with the models at hand, rebuilds the speakers and closes the meeting. The
 * order matters, because later steps count what earlier ones wrote, and the recorder's last sign
 * of life has to be read before the first write to the state. kept_lines words the resulting
 * report, and seal_and_answer joins the two into a command's answer.
 */
#include "lifecycle/seal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "audio/recover.hpp"
#include "contract/caps.hpp"
#include "contract/lock_wait.hpp"
#include "contract/render/card_words.hpp"
#include "contract/render/times.hpp"
#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "diagnose/recorder_crash.hpp"
#include "io/error.hpp"
#include "io/file.hpp"
#include "json/hundredths.hpp"
#include "library/device.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "log/machine.hpp"
#include "meeting/ended.hpp"
#include "models/manifest.hpp"
#include "models/verify.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "run/done.hpp"
#include "run/enrolments.hpp"
#include "run/finalize.hpp"
#include "run/finish.hpp"
#include "run/steps.hpp"
#include "strings/card/words.hpp"
#include "strings/cmd.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::log::Value;
using session::Detail;
using session::Kind;
using session::RunState;
using session::Source;
using session::StopReason;
using strings::Lang;

namespace {

// Turns a segment's start from samples into seconds: 48000 samples are 3.0 s.
constexpr double samples_per_s = 16000.0;

bool contains_source(const std::vector<Source>& v, Source s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Gives nothing when the file cannot be examined; the sealer then uses the current time instead.
std::optional<core::clock::Time> modified_at(const fs::path& path) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return core::clock::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Runs of spaces and tabs separate words and yield no empty ones. The views point into the given
// line, so its text has to outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The error= of the last "failed" line of run.log that carries one.
std::optional<std::string> last_failure_code(const Session& meeting) {
  auto text = core::io::read_all(cli::run_log_of(meeting.dir()), core::contract::caps::run_log);
  if (!text) return std::nullopt;
  const auto lines = core::text::lines(*text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const auto words = words_of(*line);
    // The event name is the second word and its fields start at the third: a line whose second
    // word is "failed" and whose third is "error=disk" gives "disk". A "failed" line without
    // error= is passed over in favour of an earlier one.
    if (words.size() < 3 || words[1] != "failed") continue;
    for (std::size_t i = 2; i < words.size(); ++i)
      if (words[i].starts_with("error=")) return std::string(words[i].substr(6));
  }
  return std::nullopt;
}

// Where the recovered audio reaches on its longest track.
std::optional<double> recorded_length(const Session& meeting) {
  auto manifest = meeting.read_manifest();
  if (!manifest || !*manifest || (*manifest)->segments.empty()) return std::nullopt;
  // Three measures compete: the summed durations of each track, and the furthest end of a segment
  // whose start is known. With mic segments of 10 s at 0 and 5 s at sample 320000, the sum is 15 s
  // but the end is 20 + 5 = 25 s, so 25 is taken. A segment without a start counts only in its
  // sum.
  double mic = 0, system = 0, end = 0;
  for (const auto& s : (*manifest)->segments) {
    double& sum = s.track == session::Track::mic ? mic : system;
    sum += s.duration_s;
    if (s.t0_samples) end = std::max(end, static_cast<double>(*s.t0_samples) / samples_per_s + s.duration_s);
  }
  const double longest = std::max({mic, system, end});
  // No length at all is reported as nothing, so that the caller keeps the figure it already had.
  if (longest <= 0) return std::nullopt;
  return core::json::hundredths(longest);
}

Lang notes_language(const std::optional<session::Config>& config) {
  if (!config) return strings::system_language();
  return strings::of_setting(config->default_lang);
}

// The recorder is gone: the machine log says so, with what the system's reports know of it.
void log_gone(const Session& meeting, const State& caller) {
  core::log::Fields fields{{"mtg", Value::meeting(meeting.id())}};
  if (caller.pid) {
    std::optional<core::clock::Time> since;
    // The search begins a minute before the state's own `since`. If that time does not parse, the
    // reports are searched without a time limit.
    if (auto start = core::clock::parse_rfc3339(caller.since)) since = *start - std::chrono::seconds(60);
    const auto reports = diagnose::crash_report_of(*caller.pid, since);
    fields.emplace_back("pid", Value::count(*caller.pid));
    fields.emplace_back("ips", Value::code(reports.crashed ? "true" : "false"));
    fields.emplace_back("jetsam", Value::code(reports.jetsam ? "true" : "false"));
  }
  core::log::machine::error("recorder", "gone", fields);
}

// Both halves are needed: a closed state has nothing left to seal, and an open one may still have
// its recorder.
bool still_left_behind(const Session& meeting, const State& state) {
  return (state.state == RunState::recording || state.state == RunState::finalizing) &&
         cli::recorder_of(meeting, state) == core::contract::session::Recorder::gone;
}

}  // namespace

// Liveness is judged once and put into both the verdict and the view, so the two cannot disagree.
LeftBehind left_behind(const Session& meeting, const State& state, Lang lang, const core::clock::Clock& clock) {
  const auto judged = recorder_liveness(meeting, state, clock);
  return {judged, {&strings::card::in_language(lang), core::contract::render::local_zone(), judged}};
}

// Each failure is a short code and not a sentence, because the sealer passes it to log_finalized
// as the reason why no models were used.
std::expected<SessionModels, std::string> session_models(const Session& meeting) {
  const fs::path library = meeting.dir().parent_path();
  if (library.empty()) return std::unexpected("no_library");
  auto config = session::Config::read(library);
  if (!config) return std::unexpected("config_unreadable");
  const auto* models = core::models::manifest::builtin();
  if (!models) return std::unexpected("no_models");
  const fs::path dir = core::platform::models_dir();
  auto entries = core::models::roles::required(*models, config->recognizer);
  if (!entries) return std::unexpected("no_models");
  std::vector<core::models::manifest::ModelEntry> copies;
  for (const auto* entry : *entries) copies.push_back(*entry);
  // The set is checked against the disk before it is resolved, and one bad entry rejects the whole
  // set: the seal then goes on without finalising.
  if (!core::models::verify::verified(dir, copies)) return std::unexpected("no_models");
  auto set = core::models::roles::ModelSet::resolve(*models, dir, config->recognizer);
  if (!set) return std::unexpected("no_models");
  return SessionModels{std::move(*set), config->diarize_threads(), config->embed_threads()};
}

// `caller` is the state as read before the seal. It stays the source of the pid, the pending work
// and the old lengths after step 3 has rewritten the file. SealLocked covers three outcomes: a
// recorder on another computer, a lock that could not be had, and a meeting no longer left behind.
// Each early return after the lock is taken releases it, until step 16 hands it over.
std::expected<SealReport, SealError> seal_left_behind(const Session& meeting, const State& caller,
                                                      const core::clock::Clock& clock) {
  // Another computer's recorder may well be alive: its meeting is never ours to seal.
  if (cli::recorder_of(meeting, caller) == core::contract::session::Recorder::elsewhere)
    return std::unexpected(SealError(SealLocked{}));
  // 1. Nothing changes until the session lock is ours.
  auto lock = core::contract::lock::acquire_patiently(meeting, clock);
  if (!lock) {
    if (const auto* io = std::get_if<core::contract::lock::LockError::Io>(&lock.error().value()))
      return std::unexpected(SealError(io->error));
    return std::unexpected(SealError(SealLocked{}));
  }
  auto fail = [&](core::io::Error err) -> std::expected<SealReport, SealError> {
    (void)lock->release();
    // The result of the release is dropped, so the caller sees the error that stopped the seal.
    return std::unexpected(SealError(std::move(err)));
  };
  // A sealer that held the lock before us may have closed the meeting already.
  if (auto now = meeting.read_state(); !now || !still_left_behind(meeting, *now)) {
    (void)lock->release();
    // Nothing has been written at this point. A state that cannot be read ends here too.
    return std::unexpected(SealError(SealLocked{}));
  }
  const auto log = core::log::RunLog::open(meeting.dir());
  // Null when the run log cannot be opened; the seal goes on without it.
  const core::log::RunLog* run_log = log ? &*log : nullptr;

  // 2. The recorder's last sign of life and its last failure.
  const core::clock::Time at = modified_at(meeting.state_path()).value_or(clock.now());
  // Both are read ahead of step 3, whose update of the state would replace the modification time
  // taken as the recorder's last sign of life.
  const std::optional<std::string> last_error = last_failure_code(meeting);

  // 3. Taken over from the recorder.
  if (auto done = meeting.update_state([](State& s) {
        s.state = RunState::finalizing;
        s.detail = Detail::sealing;
        s.progress.reset();
        s.release();
      });
      !done)
    return fail(done.error());

  // 4, 5. The audio it left unsealed.
  {
    run::Steps steps(meeting);
    steps.run_log = run_log;
    steps.clock = &clock;
    steps.step(Detail::sealing, std::nullopt);
  }
  const auto device = cli::this_device();
  core::audio::recover::recover_unsealed(meeting, {device.name, device.id}, run_log, clock);

  // 6. The transcript as it stands.
  if (auto done = meeting.ensure_transcript(); !done) return fail(done.error());
  // Kept from before finalising, because the choice below depends on whether the recorder itself
  // had written any line.
  const auto before = meeting.read_transcript().value_or(std::vector<session::TranscriptLine>{});

  // 7, 8. Finalised with the models this machine has.
  {
    run::Steps steps(meeting);
    steps.run_log = run_log;
    steps.clock = &clock;
      // A live recorder that died heard its audio only as far as its last line,
    // if it wrote one: all of what was recovered is heard again. A file run
    // stopped on request is heard only as far as it got.
    bool rehear = !caller.pending_transcription.empty();
    if (auto meta = meeting.read_meta(); meta && !rehear) {
      const bool only_file = meta->sources.size() == 1 && meta->sources.front() == Source::file;
      const bool asked = meta->stop_reason == StopReason::user || meta->stop_reason == StopReason::agent;
      // A lone file that ended without a request is heard again if its transcript was empty, but
      // not if it already had lines. A meeting with other sources is heard again whatever it had.
      // Pending transcription has already settled the matter, and with an unreadable meta it alone
      // decides.
      rehear = only_file ? !asked && before.empty() : true;
    }
    auto models = session_models(meeting);
    if (!models) {
      // Missing models do not stop the seal: the reason is logged and the transcript stays as step
      // 6 found it.
      run::log_finalized(meeting, clock, models.error());
    } else {
      // What finalize_session returns is dropped, so a failure there does not end the seal; the
      // steps below count whatever transcript there is.
      run::FinalizeOptions options;
      options.models = std::move(models->models);
      options.diarize_threads = models->diarize_threads;
      options.embed_threads = models->embed_threads;
      options.rehear_all = rehear;
      (void)run::finalize_session(meeting, options, clock, run_log, &steps);
    }
  }

  // 9. How far it got.
  const auto view_lines = meeting.transcript_view().value_or(std::vector<session::TranscriptLine>{});
  const State completed = state_with_view(meeting, caller, clock);
  const std::uint64_t u = completed.utterances;
  const std::uint64_t r = completed.recognised;
  std::optional<double> reached = core::contract::render::reached_s(view_lines);
  // Without a time from the transcript lines, the old state's transcribed_s is used, and failing
  // that its audio_s.
  if (!reached) reached = caller.transcribed_s ? caller.transcribed_s : caller.audio_s;

  // 10. speakers.json rebuilt over the transcript.
  session::Speakers speakers;
  {
    auto file = meeting.lock_speakers();
    if (!file) return fail(file.error());
    // Reading, rebuilding and writing go through one handle from lock_speakers, which ends with
    // this block. An unreadable file starts from an empty set.
    speakers = file->read().value_or(session::Speakers{});
    speakers.rebuild_from(view_lines);
    if (auto done = file->write(speakers); !done) return fail(done.error());
  }

  // 11. The closed state.
  const auto lines = meeting.read_transcript().value_or(std::vector<session::TranscriptLine>{});
  State closed = caller;
  // One utterance is enough for done, even if none was recognised. With 3 utterances and 0
  // recognised the meeting is done, and its pending transcription is kept because of the test on r
  // below.
  closed.state = u > 0 ? RunState::done : RunState::failed;
  closed.detail.reset();
  closed.progress.reset();
  closed.release();
  if (r > 0) closed.pending_transcription.clear();
  // The stored counts come from the transcript itself, while u and r, which the report carries,
  // come from the view; the two can differ.
  closed.utterances = lines.size();
  closed.recognised =
      static_cast<std::uint64_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.has_words(); }));
  closed.speakers = speakers.people(view_lines);
  if (!view_lines.empty()) closed.transcribed_s = view_lines.back().t1;
  // The recovered audio counts too: state.json's audio_s lags the last writes.
  const std::optional<double> recorded = recorded_length(meeting);
  // The length is raised but not lowered: 58.0 with 61.2 recovered becomes 61.2, while 61.2 with
  // 58.0 recovered stays.
  if (recorded && (!closed.audio_s || *recorded > *closed.audio_s)) closed.audio_s = recorded;
  {
    // crashed_length_s takes three values, so a second call brings in the fourth, the recovered
    // length. If no finite length comes out, the duration is 0.
    const auto longest = core::contract::render::crashed_length_s(
        core::contract::render::crashed_length_s(caller.duration_s, caller.audio_s, reached), recorded, std::nullopt);
    closed.duration_s = longest && std::isfinite(*longest) ? core::json::hundredths(*longest) : 0.0;
  }
  closed.error = last_error;

  // 12. What it is owed.
  const fs::path library = meeting.dir().parent_path();
  // Stays empty when the library or its config cannot be read. No intelligence job is then owed,
  // and the later steps get a null pointer.
  std::optional<session::Config> config;
  if (!library.empty())
    if (auto read = session::Config::read(library)) config = std::move(*read);
  if (u > 0 && config) run::owe_intelligence(closed, *config, meeting);

  // 13, 14. The crash, in the run log and the machine log.
  if (run_log) run_log->event(clock, "crashed", {{"at", Value::at(at)}});
  log_gone(meeting, caller);

  // 15. The counts written, still finalizing.
  const cli::OweIntelligence owe = run::owe_intelligence;
  // Applied here and again by close_recording through closing.carry, so both updates of the state
  // bring in the same closed figures. It captures by reference: closed, config and owe have to
  // outlive the closing.
  const auto carry = [&](State& s) { cli::release_recorder_claim(s, closed, config ? &*config : nullptr, meeting, owe); };
  if (auto done = meeting.update_state(carry); !done) return fail(done.error());

  // 16. Closed as the recorder would have, worded for a meeting that ended.
  auto before_close = meeting.read_meta();
  if (!before_close) return fail(before_close.error());
  std::string ended_at = core::clock::iso(at);
  if (const auto started = core::clock::parse_rfc3339(before_close->started_at);
      contains_source(before_close->sources, Source::file) && started) {
    // A file is not processed at the pace of the clock, so its end is the start plus its length,
    // not the last sign of life: a start at 10:00:00 and 90.5 s give 90500 ms and an end at
    // 10:01:30.500.
    const auto ms = std::llround(closed.duration_s.value_or(0) * 1000.0);
    ended_at = core::clock::iso_millis(*started + std::chrono::milliseconds(ms));
  }
  const Lang lang = notes_language(config);
  // The view is set on a copy, so the other uses of `meeting` keep the view they had.
  Session worded = meeting;
  worded.set_view(left_behind(meeting, closed, lang, clock).view);
  run::Steps steps(meeting);
  steps.run_log = run_log;
  steps.clock = &clock;
  run::Closing closing{worded, config ? &*config : nullptr, clock, run_log, &steps, lang.code(), ended_at};
  closing.failed = closed.state != RunState::done;
  // A stop reason already in the meta is kept; crash fills in only where there is none. The
  // stopped_by field below follows the same rule.
  closing.stop_reason_if_none = StopReason::crash;
  closing.carry = carry;
  closing.start_transcripts = false;
  {
    // The log counts lines of the view, or of the stored transcript when the view is empty.
    const bool by_view = !view_lines.empty();
    const auto& counted = by_view ? view_lines : lines;
    const auto said =
        static_cast<std::uint64_t>(std::count_if(counted.begin(), counted.end(), [](const auto& l) { return l.has_words(); }));
    closing.sealed = {{"utterances", Value::capped(counted.size())},
                      {"recognised", Value::capped(said)},
                      {"speakers", Value::capped(closed.speakers)},
                      {"audio_s", Value::seconds(closed.audio_s.value_or(0.0))},
                      {"duration_s", Value::seconds(closed.duration_s.value_or(0.0))},
                      {"stopped_by", Value::code(run::stop_word(before_close->stop_reason.value_or(StopReason::crash)))}};
  }
  // The lock moves into close_recording, so an error from here on is returned directly: `fail`
  // would release a moved-from lock.
  auto meta = run::close_recording(closing, std::move(*lock));
  if (!meta) return std::unexpected(SealError(std::move(meta.error())));

  SealReport report;
  // The state is read back because closing may have changed it; `closed` stands in if that read
  // fails.
  if (auto st = meeting.read_state()) report.state = std::move(*st);
  else report.state = closed;
  report.meta = std::move(*meta);
  report.reached = reached;
  report.duration_s = closed.duration_s;
  report.utterances = u;
  report.recognised = r;
  report.speakers = closed.speakers;
  return report;
}

std::vector<std::string> kept_lines(Lang lang, const Session& meeting, const SealReport& sealed,
                                    const core::clock::Clock& clock) {
  std::vector<std::string> out;
  const State completed = state_with_view(meeting, sealed.state, clock);
  const MeetingView view = meeting_view_of(meeting, sealed.meta, completed, clock);
  const Reach figures = reach_of(view);
  fs::path parent = meeting.dir().parent_path();
  // A folder path without a parent serves as its own base for the commands named in the sentences.
  if (parent.empty()) parent = meeting.dir();
  const strings::Cmd prefix = strings::Cmd::of(parent);
  const double length = meeting_length(figures, completed, recording_ended_at(meeting, completed, clock));
  std::optional<session::AudioManifest> manifest;
  if (auto read = meeting.read_manifest(); read && *read) manifest = std::move(**read);
  const auto kept = core::contract::render::audio_kept(sealed.meta, manifest, sealed.duration_s, completed.mic_off,
                                                       completed.paused);
  out.push_back(crashed_text(lang, prefix, meeting, sealed.meta, completed, figures, length, kept.kind));
  if (auto line = kept_audio_sentence(lang, kept, sealed.duration_s.value_or(0),
                                      sealed.meta.stop_reason == StopReason::crash))
    out.push_back(std::move(*line));
  // The count notice is given for a done meeting; a failed one has no utterances to count.
  if (sealed.state.state == RunState::done)
    for (auto& line : count_notice(lang, meeting)) out.push_back(std::move(line));
  return out;
}

// A seal that ends in a failed meeting is still a normal answer unless failed_is_failure is set;
// then the same lines go out as a failure. A seal that could not be made is a failure either way.
cli::Ended seal_and_answer(const Session& meeting, const State& state, const cli::OutputContext& ctx,
                           const core::clock::Clock& clock, bool failed_is_failure) {
  auto sealed = seal_left_behind(meeting, state, clock);
  if (!sealed) {
    const auto* err = std::get_if<core::io::Error>(&sealed.error());
    // The I/O error is passed along when there was one; otherwise the meeting is reported as
    // merely locked.
    return std::unexpected(cli::locked_failure(ctx.lang, meeting, err ? std::optional(*err) : std::nullopt));
  }
  std::vector<std::string> lines = kept_lines(ctx.lang, meeting, *sealed, clock);
  Json o = Json::object();
  o["session"] = meeting.id();
  o["state"] = std::string(session::word(sealed->state.state));
  if (sealed->state.state == RunState::done) {
    auto [minutes, notice_given] = minutes_pending_notice(ctx.lang, meeting);
    const fs::path parent = meeting.dir().parent_path();
    if (!parent.empty()) {
      // Takes notice_given from the minutes notice, which is therefore worked out first, although
      // its sentence is added last.
      Due due = minutes_due_now(parent, meeting, sealed->state.pending_intelligence, strings::Cmd::of(parent),
                                ctx.lang, notice_given);
      for (auto& s : due.sentences) lines.push_back(std::move(s));
      if (due.value) o["pending"] = std::move(*due.value);
    }
    lines.push_back(std::move(minutes));
  } else if (failed_is_failure) {
    return std::unexpected(cli::in_sentences(cli::Exit::failed, "failed", meeting.id(), lines, "",
                                             {{"session", meeting.id()}, {"state", "failed"}}));
  }
  return cli::emit_done(ctx, o, lines);
}

}  // namespace quorvel::lifecycle
