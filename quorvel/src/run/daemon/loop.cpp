#include "run/daemon/loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "contract/session/enums.hpp"
#include "disk.hpp"
#include "json/hundredths.hpp"
#include "library/device.hpp"
#include "log/value_lookup.hpp"
#include "meeting/state_edits.hpp"
#include "pipeline/captions_hub.hpp"
#include "pipeline/silent.hpp"
#include "report/failure_reports.hpp"
#include "run/daemon/requests.hpp"
#include "run/daemon/silence.hpp"
#include "run/daemon/state.hpp"
#include "run/stop.hpp"
#include "strings/duration.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "trail/trail.hpp"

namespace quorvel::daemon {

namespace fs = std::filesystem;
using core::capture::CaptureError;
using core::capture::Polled;
using core::clock::Time;
using core::log::Cause;
using core::log::Fields;
using core::log::Value;
using core::pipeline::Chain;

namespace {

constexpr double rate = 16'000.0;
constexpr auto poll_for = std::chrono::milliseconds(100);
constexpr auto disk_every = std::chrono::seconds(10);
constexpr auto rebuild_every = std::chrono::seconds(3);
constexpr std::uint64_t low_disk = 500'000'000;

Value seconds_of(std::uint64_t samples) { return Value::seconds(core::json::hundredths(static_cast<double>(samples) / rate)); }
Value word_of(Track t) { return Value::code(core::contract::session::word(t)); }

std::uint64_t samples_of(const Polled& batch, Track t) {
  std::uint64_t n = 0;
  for (const auto& b : batch.blocks)
    if (track_of(b.track) == t) n += b.samples.size();
  return n;
}

std::optional<Instant> heard_at(const Polled& batch, Track t) {
  for (const auto& [w, at] : batch.heard)
    if (track_of(w) == t) return at;
  return std::nullopt;
}

// Wall time moved back by how long ago a steady instant was.
Time back_to(const Loop& loop, Time wall_now, Instant at) {
  const auto ago = loop.steady.now() - at;
  return ago > std::chrono::nanoseconds(0) ? wall_now - std::chrono::duration_cast<std::chrono::nanoseconds>(ago)
                                           : wall_now;
}

// The kind of output: pending until two readings a second apart agree.
struct OutputFollow {
  std::optional<Output> pending{};
  std::uint64_t pending_at = 0;
  std::optional<Output> confirmed{};
  std::optional<Instant> last{};
};

struct LowDisk {
  fs::path root;
  std::uint64_t free = 0;
};

// The first folder whose disk has less than `low_disk` free: the audio
// folder, then the library, which can lie on another disk and takes the
// manifest, the transcript and the notes. A reading that fails is no answer.
std::optional<LowDisk> low_disk_at(std::initializer_list<std::pair<fs::path, fs::path>> folders) {
  for (const auto& [measured, root] : folders) {
    if (auto free = core::disk::free_bytes(measured); free && *free < low_disk) return LowDisk{root, *free};
  }
  return std::nullopt;
}

// The transcript can no longer be written: told in the run log and the
// command trail (when it is what stops the recording), and kept in
// state.json for status. A full disk makes it a stop for `disk`.
std::optional<session::StopReason> transcript_stopped(Loop& loop, const core::pipeline::PipelineError& err,
                                                      double at_s, bool stops) {
  const auto* io = err.io();
  const bool full = io && (io->is(core::io::Kind::storage_full) || io->is(core::io::Kind::quota));
  Cause c = err.cause();
  Fields fields{{"at_s", Value::seconds(core::json::hundredths(at_s))}};
  for (auto& f : c.fields()) fields.push_back(std::move(f));
  loop.event("transcript_failed", fields);
  if (stops) {
    trail::field("stopped_by", Value::code(full ? "disk" : "transcript_failed"));
    trail::caused(c);
    trail::mark_stopped();
  }
  const strings::Lang lang = loop.options.lang;
  const std::string why = io ? *run::cannot_write_failure(lang, *io).sentence
                             : std::string(strings::table::text_by_id(lang, strings::sentence::transcription_didnt_finish));
  // The words reach as far as the last line the worker saved.
  double from_s = 0.0;
  if (auto st = loop.session.read_state(); st && st->transcribed_s) from_s = std::min(*st->transcribed_s, at_s);
  (void)run::update_state_error(loop.session,
                                strings::table::say::transcript_not_saved(lang, strings::duration(lang, from_s), why));
  if (full) return session::StopReason::disk;
  return std::nullopt;
}

// A closing result from what the worker left in state.json.
core::pipeline::Outcome written_so_far(const session::Session& session, double position_s) {
  core::pipeline::Outcome o;
  o.audio_s = core::json::hundredths(position_s);
  if (auto st = session.read_state()) {
    o.utterances = st->utterances;
    o.recognised = st->recognised;
    o.speakers = st->speakers;
    o.transcribed_s = st->transcribed_s;
  }
  o.stopped_early = true;
  return o;
}

}  // namespace

run::Failure pipeline_failure(const core::pipeline::PipelineError& err, strings::Lang lang,
                              std::string_view recognizer) {
  if (const auto* engine = err.engine()) return run::speech_failure(lang, *engine, recognizer);
  if (const auto* io = err.io()) return run::cannot_write_failure(lang, *io);
  run::Failure f = cli::transcribe_failed(
      std::nullopt, strings::table::text_by_id(lang, strings::sentence::transcription_didnt_finish), err.message());
  f.cause = err.cause();
  return f;
}

namespace {

using Stop = std::shared_ptr<std::atomic<bool>>;

// What only the main loop keeps from turn to turn, and how the recording ended.
struct Course {
  bool told_capturing = false;
  // Tracks that have delivered audio since the start.
  std::set<Track> started{};
  // Both tracks are recorded: where the sound comes out matters.
  bool both = false;
  OutputFollow output{};
  Instant disk_checked{};
  std::optional<Instant> last_rebuild{};
  std::uint32_t interruptions = 0;

  Time stopped_at{};
  std::optional<session::StopReason> reason{};
  // The source said it had nothing more while audio was taken in between turns.
  bool source_ended = false;
  // The stop word when the transcript's failure ended the recording.
  std::optional<std::string_view> stopped_by{};
  bool capture_lost = false;
};

// 1. The chain: the live pipeline, whose captions go to the hub that
// `preview` requests subscribe to, or the silent one without transcription.
[[nodiscard]]
std::expected<std::unique_ptr<Chain>, run::Failure> start_chain(const session::Session& session, const Options& options,
                                                                const Opened& opened,
                                                                std::optional<core::pipeline::live::Config> live,
                                                                const std::shared_ptr<core::pipeline::preview::Hub>& hub,
                                                                const Stop& stop) {
  if (!live) return core::pipeline::silent::Silent::start(session, opened.tracks, options.config.default_lang, stop);
  const std::string recognizer = live->models.recognizer;
  if (!live->captions) live->captions = std::make_shared<core::pipeline::captions::HubSink>(hub);
  auto started = core::pipeline::live::Live::start(session, std::move(*live), opened.tracks, stop, 0.0);
  if (!started) return std::unexpected(pipeline_failure(started.error(), options.lang, recognizer));
  return std::move(*started);
}

core::audio::segments::Segments meeting_segments(const session::Session& session, const Options& options) {
  core::audio::segments::Segments segments(options.audio_dir / session.id(), cli::this_device_name(),
                                           session.manifest_path());
  segments.recorded_by(cli::this_device().id);
  return segments;
}

// Before the first turn: a segment open on every track captured, and each
// track watched for silence from the start.
Course set_up(Loop& loop, const Opened& opened) {
  if (auto every = loop.capture.segment_every())
    loop.segment_length_s = std::chrono::duration<double>(*every).count();
  for (Which w : loop.capture.tracks()) loop.open_segments.push_back(run::segments::begin(loop.segments, track_of(w), 0));
  Course course{.both = loop.holds(Track::mic) && loop.holds(Track::system),
                .output = {.pending = opened.output, .last = opened.output_at},
                .disk_checked = loop.steady.now()};
  loop.summaries.set_up(loop);
  for (Track t : loop.tracks) {
    loop.watches[t] = {.since = opened.start_instant,
                       .not_expected = std::find(loop.no_permission.begin(), loop.no_permission.end(), t) !=
                                           loop.no_permission.end() ||
                                       (t == Track::mic && loop.mic_off_now())};
    loop.last_audio[t] = opened.start_wall;
  }
  return course;
}

// 1-2. The moment a batch stands for: when its poll's last pass began.
Time moment_of(const Loop& loop, const Polled& batch) {
  const Time now = loop.clock.now();
  return batch.at != Instant{} ? back_to(loop, now, batch.at) : now;
}

void tell_capturing(const Loop& loop, Course& course) {
  if (course.told_capturing) return;
  (void)run::update_state_detail(loop.session, session::Detail::capturing, std::nullopt);
  course.told_capturing = true;
}

// After `fill` samples of silence the track's audio goes on from where it
// now stands: the silence is a quiet stretch, and the track's segment begins
// after it. A track heard for the first time after joining late has the
// joined-late record for that stretch instead; one back after a pause or a
// microphone switched on was kept on the clock until then, and the silence
// is only the wait for its first audio.
void go_on_after_fill(Loop& loop, Track t, std::uint64_t fill, bool joined_late) {
  const std::uint64_t position = loop.chain.fed(t);
  if (!joined_late) run::segments::quiet(loop.segments, t, position - fill, fill, loop.clock, loop.run_log);
  if (auto* open = loop.open_of(t)) {
    if (open->state == run::segments::Open::State::pending && open->received == 0) {
      open->start = position;
    } else {
      loop.seal_segment(t);
      loop.open_segments.push_back(run::segments::begin(loop.segments, t, position));
    }
  }
}

// 3. Gaps in each track's arrivals.
void place_arrivals(Loop& loop, Course& course, const Polled& batch, Time now) {
  for (Track t : loop.tracks) {
    const std::uint64_t here = samples_of(batch, t);
    if (here == 0) continue;
    const bool was_rejoined = std::find(loop.rejoined.begin(), loop.rejoined.end(), t) != loop.rejoined.end();
    std::erase(loop.rejoined, t);
    const auto at = heard_at(batch, t);
    const Time arrival = at ? back_to(loop, loop.clock.now(), *at) : now;
    const auto gap = arrival - loop.last_audio[t];
    loop.last_audio[t] = arrival;
    // Every track's first audio is placed where it was heard, to the sample,
    // however late it came: the tracks share one timeline from the start.
    const bool first = course.started.insert(t).second;
    const Value quiet_s = Value::seconds(core::json::hundredths(std::chrono::duration<double>(gap).count()));
    if (gap < std::chrono::seconds(1)) {
      std::uint64_t fill = 0;
      const core::audio::segments::Timeline line{loop.start_wall, loop.chain.fed(t) + here};
      const Value behind_s = seconds_of(line.catch_up_samples(arrival));
      if (first && batch.interruptions.empty() && !batch.ended)
        fill = run::segments::place(loop.chain, t, here, loop.start_wall, arrival);
      if (gap >= std::chrono::milliseconds(300)) {
        Fields fields{{"track", word_of(t)}, {"quiet_s", quiet_s}, {"behind_s", behind_s}};
        if (fill > 0) fields.emplace_back("filled_s", seconds_of(fill));
        loop.event("track_gap", fields);
      }
      if (fill > 0) go_on_after_fill(loop, t, fill, was_rejoined && first);
      continue;
    }
    if (!batch.interruptions.empty() || batch.ended) continue;
    const std::uint64_t fill = first ? run::segments::place(loop.chain, t, here, loop.start_wall, arrival)
                                     : run::segments::catch_up(loop.chain, t, here, loop.start_wall, arrival);
    if (fill == 0) continue;
    loop.event("track_resumed", {{"track", word_of(t)}, {"quiet_s", quiet_s}, {"filled_s", seconds_of(fill)}});
    go_on_after_fill(loop, t, fill, was_rejoined && first);
  }
}

// 4. Segments, and the tracks heard.
void write_blocks(Loop& loop, const Polled& batch) {
  for (const auto& block : batch.blocks) {
    const Track t = track_of(block.track);
    if (auto* open = loop.open_of(t)) {
      if (run::segments::write(*open, block.samples, loop.book())) ++loop.lost_segments;
    }
    hear(loop.watches, t, block.samples, loop.told());
  }
}

// 5. Where the sound comes out, read once a second while both tracks record.
void follow_output(Loop& loop, Course& course, const Polled& batch) {
  auto& output = course.output;
  if (!course.both) return;
  const Instant now = loop.steady.now();
  if (output.last && now - *output.last < std::chrono::seconds(1)) return;
  output.last = now;
  const std::uint64_t position = loop.chain.fed(Track::mic) + samples_of(batch, Track::mic);
  auto kind = loop.capture.output();
  if (!kind) return;
  if (kind != output.pending) {
    output.pending = kind;
    output.pending_at = position;
  } else if (kind != output.confirmed) {
    loop.chain.output(output.pending_at, *kind);
    run::segments::output(loop.segments, output.pending_at, *kind, loop.clock, loop.run_log);
    loop.event("output", {{"is", Value::code(*kind == Output::speakers ? "speakers" : "headphones")},
                          {"at_samples", Value::count(static_cast<std::int64_t>(output.pending_at))}});
    output.confirmed = kind;
  }
}

// 6. Feed.
void feed_chain(Loop& loop, Polled& batch) {
  loop.chain.clock_at(loop.clock.now());
  loop.chain.feed(std::move(batch.blocks));
}

// 7. Tracks that are not recording keep the clock with silence.
void keep_idle_tracks(Loop& loop) {
  for (Track t : loop.tracks) {
    const bool permitted =
        std::find(loop.no_permission.begin(), loop.no_permission.end(), t) == loop.no_permission.end();
    const bool recording = permitted && !(t == Track::mic && loop.mic_off_now()) && !loop.paused_now();
    loop.chain.recording(t, recording);
    if (!recording) {
      const Time wall = loop.clock.now();
      run::segments::catch_up(loop.chain, t, 0, loop.start_wall, wall);
      loop.last_audio[t] = wall;
    }
  }
}

// 12, in turn: asked to stop, or past the deadline.
bool stop_asked(const Loop& loop, Course& course, const Stop& stop) {
  if (stop->load(std::memory_order_acquire)) {
    course.stopped_at = loop.clock.now();
    course.reason = session::StopReason::user;
    return true;
  }
  if (loop.options.deadline && loop.clock.now() >= *loop.options.deadline) {
    course.stopped_at = loop.clock.now();
    course.reason = session::StopReason::scheduled;
    return true;
  }
  return false;
}

// A disk running low, looked at every `disk_every`.
bool disk_ran_low(Loop& loop, Course& course, const Stop& stop) {
  if (loop.steady.now() - course.disk_checked < disk_every) return false;
  course.disk_checked = loop.steady.now();
  const auto& session = loop.session;
  auto low = low_disk_at({{loop.segments.dir().parent_path(), loop.segments.dir()},
                          {session.dir().parent_path(), session.dir()}});
  if (!low) return false;
  loop.event("disk_low", {{"free_mb", Value::count(static_cast<std::int64_t>(low->free / 1'000'000))}});
  course.stopped_at = loop.clock.now();
  trail::field("stopped_by", Value::code("disk"));
  Cause c = Cause::make("disk_low");
  c.with("free_bytes", Value::bytes(low->free));
  c.with("root", core::log::path_value(low->root, session.dir().parent_path()));
  trail::caused(c);
  trail::mark_stopped();
  stop->store(true, std::memory_order_release);
  course.reason = session::StopReason::disk;
  return true;
}

// The transcript that can no longer be written.
bool transcript_broke(Loop& loop, Course& course, const Stop& stop) {
  const auto* failed = loop.chain.failed();
  if (!failed) return false;
  course.stopped_at = loop.clock.now();
  course.reason = transcript_stopped(loop, *failed, loop.chain.position_s(), true);
  course.stopped_by = course.reason ? "disk" : "transcript_failed";
  stop->store(true, std::memory_order_release);
  return true;
}

// The batch's interruptions wait for the next rebuild, unless the meeting is paused.
void note_interruptions(Loop& loop, const Polled& batch) {
  if (loop.paused_now()) return;
  for (auto why : batch.interruptions) {
    if (!loop.interruption)
      loop.interruption = PendingInterruption{loop.steady.now(), 0, why};
    else
      ++loop.interruption->further;
  }
}

enum class Rebuild { not_due, rebuilt, lost };

// The capture rebuilt after an interruption, at most every `rebuild_every`.
Rebuild rebuild_if_due(Loop& loop, Course& course, const Stop& stop) {
  if (!loop.interruption || (course.last_rebuild && loop.steady.now() - *course.last_rebuild < rebuild_every))
    return Rebuild::not_due;
  const auto& session = loop.session;
  const PendingInterruption pending = *loop.interruption;
  loop.interruption.reset();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(loop.steady.now() - pending.first);
  loop.event("interrupted", {{"why", Value::code(core::capture::word(pending.why))},
                             {"deferred_ms", Value::ms(static_cast<std::uint64_t>(waited.count()))},
                             {"also", Value::count(pending.further)}});
  (void)run::update_state_detail_interrupted(session);
  loop.seal_all();
  course.last_rebuild = loop.steady.now();
  auto rebuilt = loop.capture.rebuild();
  const Time at = loop.clock.now();
  course.interruptions += 1 + pending.further;
  if (!rebuilt) {
    loop.event("capture_lost", capture_fields(rebuilt.error()));
    trail::field("stopped_by", Value::code("capture_lost"));
    trail::caused(rebuilt.error().cause());
    trail::mark_stopped();
    stop->store(true, std::memory_order_release);
    course.stopped_at = at;
    course.reason = session::StopReason::capture_lost;
    course.capture_lost = true;
    return Rebuild::lost;
  }
  (void)run::add_interruption(session, loop.chain.position_s(), core::capture::word(pending.why));
  const std::uint64_t filled = loop.chain.catch_up(at);
  for (Track t : loop.tracks) loop.last_audio[t] = at;
  loop.event("resumed", {{"filled_s", seconds_of(filled)}});
  (void)run::update_state_detail(session, session::Detail::capturing, std::nullopt);
  for (Which w : loop.capture.tracks()) loop.begin_segment(track_of(w));
  return Rebuild::rebuilt;
}

// 12. Does the recording end? A turn that rebuilt the capture goes on.
bool ends(Loop& loop, Course& course, const Polled& batch, Time now, const Stop& stop) {
  if (stop_asked(loop, course, stop) || disk_ran_low(loop, course, stop) || transcript_broke(loop, course, stop))
    return true;
  note_interruptions(loop, batch);
  switch (rebuild_if_due(loop, course, stop)) {
    case Rebuild::lost:
      return true;
    case Rebuild::rebuilt:
      return false;
    case Rebuild::not_due:
      break;
  }
  if (!batch.ended && !course.source_ended) return false;
  course.stopped_at = now;
  return true;
}

// 2-6 of a turn: what a poll brought, placed, written to the segments, heard and fed.
void absorb(Loop& loop, Course& course, Polled& batch, Time now) {
  tell_capturing(loop, course);
  place_arrivals(loop, course, batch, now);
  write_blocks(loop, batch);
  follow_output(loop, course, batch);
  feed_chain(loop, batch);
}

// Between turns: what the capture holds now, taken in at once. An
// interruption or the source's end in it is left to the next turn's handling.
void take_in_flight(Loop& loop, Course& course) {
  Polled late = loop.capture.poll(std::chrono::nanoseconds(0));
  absorb(loop, course, late, moment_of(loop, late));
  note_interruptions(loop, late);
  if (late.ended) course.source_ended = true;
}

// One turn of the loop; true when the recording ends with it.
bool turn(Loop& loop, Course& course, const Stop& stop) {
  Polled batch = loop.capture.poll(poll_for);
  const Time now = moment_of(loop, batch);
  absorb(loop, course, batch, now);
  keep_idle_tracks(loop);
  // 8. Tracks that stay silent.
  declare_silent(loop.watches, loop.tracks, loop.steady.now(), loop.told());
  // 9-10. Late permissions, interval summaries.
  if (!loop.no_permission.empty() && !loop.paused_now()) loop.permission.step(loop);
  if (!stop->load(std::memory_order_acquire) && !loop.paused_now()) loop.summaries.step(loop);
  // 11. A few control requests.
  serve_requests(loop, requests_per_turn);
  return ends(loop, course, batch, now, stop);
}

// The capture ends: the recorder says it is stopping, which a device change
// never is. The run log keeps it: from here on the live worker's state writes
// say "interrupted" over the detail.
void wind_down(Loop& loop, const Course& course, Opened& opened) {
  if (!course.capture_lost) {
    loop.event("stopping", {{"pid", Value::count(::getpid())}});
    (void)run::update_state_detail_stopping(loop.session);
  }
  loop.summaries.end(loop);
  loop.seal_all();
  loop.capture.stop();
  opened.capture.reset();
  opened.listener.reset();
  (void)run::update_state_control_socket(loop.session, std::nullopt);
}

// Every track filled with silence up to the stop; the silence is a quiet
// stretch of the tracks that were recording.
void fill_to_stop(Loop& loop, const Course& course) {
  if (course.capture_lost) return;
  for (Track t : loop.tracks) {
    const std::uint64_t filled = run::segments::catch_up(loop.chain, t, 0, loop.start_wall, course.stopped_at);
    const bool quiet_counts =
        std::find(loop.no_permission.begin(), loop.no_permission.end(), t) == loop.no_permission.end() &&
        std::find(loop.rejoined.begin(), loop.rejoined.end(), t) == loop.rejoined.end() &&
        !(t == Track::mic && loop.mic_off_now()) && !loop.paused_now();
    if (!quiet_counts) continue;
    run::segments::quiet(loop.segments, t, loop.chain.fed(t) - filled, filled, loop.clock, loop.run_log);
    if (filled > 0)
      loop.event("track_resumed", {{"track", word_of(t)}, {"at_end", Value::count(1)}, {"filled_s", seconds_of(filled)}});
  }
}

// The chain closed at `position` seconds. Failing at the very end, the
// meeting is finished all the same, with what the worker wrote, and status
// tells why its transcript stops.
core::pipeline::Outcome close_chain(Loop& loop, Course& course, double position) {
  auto closed = loop.chain.close(position);
  if (!closed) {
    if (!course.stopped_by) {
      const auto disk = transcript_stopped(loop, closed.error(), position, false);
      if (disk && !course.reason) course.reason = disk;
    }
    closed = written_so_far(loop.session, position);
  }
  loop.event("pipeline", {{"utterances", Value::count(static_cast<std::int64_t>(closed->utterances))},
                          {"recognised", Value::count(static_cast<std::int64_t>(closed->recognised))},
                          {"speakers", Value::count(static_cast<std::int64_t>(closed->speakers))},
                          {"audio_s", Value::seconds(core::json::hundredths(closed->audio_s))},
                          {"duration_s", Value::seconds(core::json::hundredths(position))},
                          {"interruptions", Value::count(course.interruptions)},
                          {"lost_segments", Value::count(loop.lost_segments)}});
  return std::move(*closed);
}

}  // namespace

std::expected<Ended, run::Failure> run(const session::Session& session, const Options& options, Opened opened,
                                       std::optional<core::pipeline::live::Config> live,
                                       const core::clock::Clock& clock, const core::log::RunLog* run_log,
                                       const core::clock::SteadyClock& steady) {
  auto stop = run::stop_flag();
  auto hub = std::make_shared<core::pipeline::preview::Hub>();
  auto chain = start_chain(session, options, opened, std::move(live), hub, stop);
  if (!chain) return std::unexpected(std::move(chain.error()));
  (*chain)->started_at(opened.start_wall);

  Loop loop{.session = session,
            .options = options,
            .clock = clock,
            .steady = steady,
            .run_log = run_log,
            .capture = *opened.capture,
            .chain = **chain,
            .hub = hub,
            .listener = opened.listener,
            .tracks = opened.tracks,
            .no_permission = opened.no_permission,
            .mic_off = opened.mic_off,
            .start_wall = opened.start_wall,
            .start_instant = opened.start_instant,
            .segments = meeting_segments(session, options)};
  Course course = set_up(loop, opened);
  loop.take_in_flight = [&loop, &course] { take_in_flight(loop, course); };
  while (!turn(loop, course, stop)) {
  }
  loop.take_in_flight = {};

  wind_down(loop, course, opened);
  fill_to_stop(loop, course);
  const double position = loop.chain.position_s();
  auto outcome = close_chain(loop, course, position);
  Ended ended;
  ended.stats = outcome.stats;
  ended.outcome = std::move(outcome);
  ended.manifest = loop.segments.manifest();
  ended.position_s = position;
  ended.stopped_at = course.stopped_at;
  ended.reason = course.reason;
  ended.stopped_by = course.stopped_by;
  return ended;
}

}  // namespace quorvel::daemon
