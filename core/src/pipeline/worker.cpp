/*
 * Runs the slow half of a recording on one thread, fed through a bounded queue. The sender puts
 * utterances, far-end marks and a final End into the Channel; Loop takes them one at a time,
 * recognises and attributes each utterance, and appends it to the transcript before captions, cuts
 * and view hear of it. Between messages the loop rewrites the state, speakers, notes and view
 * files when their timers are due. The backlog counter, the reached position and the refresh flag
 * are shared with the sender as atomics, while everything in Loop belongs to the worker's thread
 * alone.
 */
#include "pipeline/worker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "contract/render/text.hpp"
#include "contract/render/times.hpp"
#include "contract/session/appender.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/live.hpp"
#include "contract/view/regenerate.hpp"
#include "json/hundredths.hpp"
#include "log/cause.hpp"

namespace core::pipeline::worker {
namespace {

using contract::session::Detail;
using contract::session::RunState;
using contract::session::State;
using contract::session::TranscriptLine;
using Clock = std::chrono::steady_clock;

// The longest the loop sleeps without a message, and so the delay after which it notices a stop or
// a due timer in silence.
constexpr auto WAIT = std::chrono::milliseconds(200);
constexpr double BEHIND_S = 30.0;
// Seconds of speech still recognised after a stop, not seconds on the clock.
constexpr double STOP_BUDGET_S = 30.0;
constexpr auto STATE_EVERY = std::chrono::seconds(2);
constexpr auto SPEAKERS_EVERY = std::chrono::seconds(3);
constexpr std::uint64_t SPEAKERS_AFTER = 20;

// The number of "u000123" or "S12" after its letter; nothing for other texts.
std::optional<std::uint64_t> number_in(std::string_view text, char letter) {
  if (text.size() < 2 || text[0] != letter) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), n);
  // Both checks are needed: a number too large for 64 bits sets ec, while "u12x" parses as 12 but
  // ends before the text does.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::uint64_t speech_ms(const segmenter::Utterance& u) {
  // The clamp comes before the cast because converting a negative double to an unsigned integer is
  // undefined. Fractions of a millisecond are cut off.
  return static_cast<std::uint64_t>(std::max((u.t1 - u.t0) * 1000, 0.0));
}

bool Channel::send(ToWorker message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::uint64_t ms = 0;
    if (const auto* h = std::get_if<Heard>(&message)) {
      ms = speech_ms(h->utterance);
      // With a bound of 600000 ms and 595000 queued, an utterance of 5000 still fits and one of
      // 8000 is dropped. Only drops for lack of room are counted; a closed channel refuses without
      // counting.
      if (queued_ms_ + ms > most_ms_) {
        ++dropped_;
        dropped_ms_ += ms;
        return false;
      }
      queued_ms_ += ms;
    }
    // Messages other than Heard carry a weight of 0, so they pass a full queue and take nothing
    // off the total when received.
    queue_.emplace_back(std::move(message), ms);
  }
  // Notified after the lock is released, so the woken receiver does not at once block on the
  // mutex.
  ready_.notify_one();
  return true;
}

std::optional<ToWorker> Channel::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
  // The queue is looked at before closed_ matters, so messages sent before the close are still
  // delivered. An empty result may be a timeout or the end; the caller asks closed() to tell them
  // apart.
  if (queue_.empty()) return std::nullopt;
  auto [m, ms] = std::move(queue_.front());
  queue_.pop_front();
  queued_ms_ -= std::min(queued_ms_, ms);
  return std::move(m);
}

void Channel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool Channel::closed() const {
  std::lock_guard lock(mutex_);
  // True only once the queue is drained as well; leaving the loop on closed_ alone would lose what
  // still waits.
  return closed_ && queue_.empty();
}

std::uint64_t Channel::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t Channel::dropped_ms() const {
  std::lock_guard lock(mutex_);
  return dropped_ms_;
}

void take_backlog(std::atomic<std::uint64_t>& backlog, std::uint64_t ms) {
  auto seen = backlog.load();
  // A failed exchange reloads seen, so the subtraction is redone on the latest value and an
  // addition by the other thread is not lost. Taking 5000 from 3000 gives 0 instead of wrapping
  // round.
  while (!backlog.compare_exchange_weak(seen, seen - std::min(seen, ms))) {
  }
}

namespace {

// Holds everything the worker's thread owns for one run. start picks up what the session already
// contains, run drives the message loop, heard and hear deal with one utterance, and the refresh
// methods rewrite the files.
class Loop {
 public:
  Loop(contract::session::Session session, std::unique_ptr<Engines> engines, attribution::Attributor attributor,
       std::shared_ptr<Channel> channel, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Shared> shared,
       std::shared_ptr<captions::Sink> captions, Settings settings, stats::Collector collector)
      : session_(std::move(session)),
        transcript_(session_.transcript_path()),
        cuts_(session_.cuts_path(), session_.audio_dir()),
        engines_(std::move(engines)),
        attributor_(std::move(attributor)),
        channel_(std::move(channel)),
        stop_(std::move(stop)),
        shared_(std::move(shared)),
        captions_(std::move(captions)),
        settings_(std::move(settings)),
        collector_(std::move(collector)),
        view_(contract::view::RecorderView::in(session_.data())) {}

  std::expected<Outcome, PipelineError> run();

 private:
  std::expected<void, io::Error> heard(Heard h);
  TranscriptLine hear(const segmenter::Utterance& u, bool doubtful, contract::session::Cut& cut);
  std::expected<void, io::Error> refresh_state(bool stopping, bool behind, double audio_s);
  std::expected<void, io::Error> refresh_speakers();
  std::expected<void, io::Error> refresh_notes();
  void refresh_view();
  void start();
  // A file kept current whose write failed is told once and tried again at
  // its next refresh; its recovery is told too. Only the transcript stops
  // the worker: the rest is rewritten whole the next time.
  struct Retried {
    std::string_view what;
    std::uint32_t failures = 0;
  };
  void note(Retried& file, const std::expected<void, io::Error>& wrote);
  void refresh_files();
  // Speech lost in two places: dropped here after the stop's budget ran out, and refused by the
  // channel while it was full.
  std::uint64_t unheard_ms() const { return unheard_ms_ + channel_->dropped_ms(); }

  // Must stay declared ahead of transcript_, cuts_ and view_, whose initialisers read their paths
  // from it; members are initialised in order of declaration.
  contract::session::Session session_;
  // The meeting's transcript and cuts, appended to line by line for the whole run.
  contract::session::Appender transcript_;
  contract::session::Appender cuts_;
  std::unique_ptr<Engines> engines_;
  attribution::Attributor attributor_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<captions::Sink> captions_;
  Settings settings_;
  stats::Collector collector_;
  // With the meeting's view kept in memory, brought up to date at each refresh.
  contract::view::RecorderView view_;

  contract::session::Speakers speakers_;
  // Labels of the speakers with at least one line that has words, passed to people_in for the
  // count of people.
  std::set<std::string> seen_;
  std::uint64_t first_id_ = 0;  // the highest line number already in the transcript
  std::uint64_t utterances_ = 0;
  std::uint64_t recognised_ = 0;
  double transcribed_s_ = 0.0;
  bool behind_ = false;
  bool stopped_early_ = false;
  bool stop_seen_ = false;
  double budget_s_ = STOP_BUDGET_S;
  Clock::time_point state_at_;
  Clock::time_point speakers_at_;
  std::uint64_t speakers_count_ = 0;
  Clock::time_point view_at_;
  bool view_dirty_ = false;
  // Utterances dropped unheard once the stop's budget ran out.
  std::uint64_t unheard_ = 0;
  std::uint64_t unheard_ms_ = 0;
  Retried state_file_{"state"};
  Retried speakers_file_{"speakers"};
  Retried notes_file_{"notes"};
};

void Loop::note(Retried& file, const std::expected<void, io::Error>& wrote) {
  const auto& run_log = settings_.run_log;
  if (!wrote) {
    // Three failures in a row followed by a success log one write_failed and then one
    // write_recovered with tries 3.
    if (file.failures++ == 0 && run_log) {
      log::Fields fields{{"what", log::Value::code(file.what)}};
      for (auto& f : log::Cause::io(wrote.error()).fields()) fields.push_back(std::move(f));
      run_log->event(clock::system(), "write_failed", fields);
    }
    return;
  }
  if (file.failures > 0 && run_log) {
    run_log->event(clock::system(), "write_recovered",
               {{"what", log::Value::code(file.what)}, {"tries", log::Value::count(file.failures)}});
  }
  file.failures = 0;
}

void Loop::refresh_files() {
  note(speakers_file_, refresh_speakers());
  note(notes_file_, refresh_notes());
}

void Loop::start() {
  if (auto s = session_.read_speakers()) speakers_ = std::move(*s);
  std::uint32_t highest_speaker = 0;
  for (const auto& [label, info] : speakers_.speakers) {
    if (const auto n = number_in(label, 'S')) highest_speaker = std::max<std::uint32_t>(highest_speaker, *n);
  }
  if (auto lines = session_.transcript_view()) {
    for (const auto& line : *lines) {
      // Taken from the transcript's view, unlike the numbering below, which reads every stored
      // line.
      if (line.has_words() && line.speaker != "?") seen_.insert(line.speaker);
    }
  }
  // Numbering goes on after everything already written, replaced lines included.
  if (auto all = session_.read_transcript()) {
    for (const auto& line : *all) {
      if (const auto n = number_in(line.id, 'u')) first_id_ = std::max(first_id_, *n);
      if (const auto n = number_in(line.speaker, 'S')) highest_speaker = std::max<std::uint32_t>(highest_speaker, *n);
    }
  }
  // New speakers get labels above the highest one found in the speakers file or the transcript, so
  // a continued session does not give an old label to a new voice.
  attributor_.number_after(highest_speaker);
  const auto now = Clock::now();
  // Counting from now puts the first periodic state write a full interval after the start.
  state_at_ = now;
  speakers_at_ = now;
  refresh_view();
  view_at_ = now;
}

void Loop::refresh_view() {
  if (view_.kept_view(session_)) (void)view_.emit_kept(Clock::now());
}

std::expected<void, io::Error> Loop::refresh_notes() {
  auto v = view_.kept_view(session_);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto written = view_.write_notes(session_, settings_.default_lang); !written) return written;
  (void)view_.emit_kept(Clock::now());
  return {};
}

std::expected<void, io::Error> Loop::refresh_speakers() {
  auto file = session_.lock_speakers();
  if (!file) return std::unexpected(std::move(file.error()));
  auto disk = file->read();
  contract::session::Speakers on_disk = disk ? std::move(*disk) : contract::session::Speakers{};
  // Has to come before the next line, which replaces the speakers read from disk with those in
  // memory; names given in the file meanwhile would otherwise be overwritten. The lock is held
  // from the read to the write.
  speakers_.adopt_names(on_disk);
  on_disk.speakers = speakers_.speakers;
  return file->write(on_disk);
}

std::expected<void, io::Error> Loop::refresh_state(bool stopping, bool behind, double audio_s) {
  const std::uint64_t people = contract::session::people_in(speakers_.speakers, seen_);
  return session_.update_state([&](State& s) {
    // The detail is touched only while the session is still recording. An interruption outranks a
    // pause, and a pause outranks being behind.
    if (s.state == RunState::recording) {
      if (stopping) {
        s.detail = Detail::interrupted;
      } else if (contract::session::open_now(s.paused)) {
        s.detail = Detail::paused;
      } else {
        s.detail = behind ? Detail::behind : Detail::capturing;
      }
    }
    s.audio_s = json::hundredths(audio_s);
    if (utterances_ > 0) {
      s.transcribed_s = json::hundredths(transcribed_s_);
    } else {
      // Left unset rather than 0 until something was transcribed.
      s.transcribed_s.reset();
    }
    s.utterances = utterances_;
    s.recognised = recognised_;
    s.speakers = people;
    if (const std::uint64_t ms = unheard_ms(); ms > 0) s.untranscribed_s = json::hundredths(static_cast<double>(ms) / 1000.0);
  });
}

TranscriptLine Loop::hear(const segmenter::Utterance& u, bool doubtful, contract::session::Cut& cut) {
  const auto r = engines_->recognize(u.audio);
  TranscriptLine line;
  // heard has already counted this utterance, so with 41 as the highest number on disk the first
  // new line gets 42.
  line.id = contract::session::line_id(contract::session::LineOf::transcript, first_id_ + utterances_);
  line.t0 = u.t0;
  line.t1 = u.t1;
  line.track = u.track;
  line.text = contract::render::tidy(r.text);
  line.lang = r.lang;
  line.conf = line.has_words() ? (doubtful ? r.conf / 2 : r.conf) : 0.0;
  line.src = contract::session::Src::live;
  line.rev = 1;

  const double duration = u.t1 - u.t0;
  std::optional<std::vector<float>> embedding;
  attribution::Assignment who;
  if (doubtful) {
    // A doubtful utterance is assigned without a voice embedding, so its sound is not used to tell
    // who spoke.
    who = attributor_.assign(std::nullopt, u.track, duration);
  } else {
    // Embedding is skipped while a live recording is behind, which saves time for recognition.
    // Audio that is not paced by the clock can wait, so it is embedded regardless.
    if (!(behind_ && settings_.paced)) embedding = engines_->embed(u.raw);
    // Speech under one second goes by the separate path for short utterances, which gets no
    // duration.
    who = duration >= 1.0 ? attributor_.assign(embedding, u.track, duration)
                          : attributor_.assign_short(embedding, u.track);
  }
  line.speaker = who.speaker;
  // "?" stands for no known speaker and gets no entry and no speaking time.
  if (who.speaker != "?") {
    auto& info = speakers_.speakers[who.speaker];
    info.seconds = json::hundredths(info.seconds + duration);
    if (who.person) {
      info.name = *who.person;
      info.source = contract::session::NameSource::voice;
      info.enrolled = true;
    }
  }
  cut.id = line.id;
  cut.track = u.track;
  cut.start = u.start;
  // One past the last sample: a start of 16000 with 8000 samples of audio ends at 24000.
  cut.end = u.start + u.audio.size();
  cut.chars = speech::char_samples(line.text, r.tokens, u.start);
  return line;
}

std::expected<void, io::Error> Loop::heard(Heard h) {
  const auto& u = h.utterance;
  const double backlog_s = static_cast<double>(shared_->backlog_ms.load()) / 1000.0;
  collector_.backlog(backlog_s);
  const bool now_behind = backlog_s > BEHIND_S;
  const bool stopping = stop_->load();
  // Taken off before the choice below, since an utterance dropped for the stop's budget leaves the
  // backlog too. The reading above still includes this utterance.
  take_backlog(shared_->backlog_ms, speech_ms(u));
  // The budget is checked before it is charged, so the utterance that crosses it is still heard:
  // with 5 s left, one of 12 s is recognised, the budget falls to -7 and the next is dropped.
  if (stopping && budget_s_ <= 0) {
    ++unheard_;
    unheard_ms_ += speech_ms(u);
  } else {
    if (stopping) budget_s_ -= u.t1 - u.t0;
    ++utterances_;
    contract::session::Cut cut;
    const auto line = hear(u, h.doubtful, cut);
    if (!line.text.empty()) ++recognised_;
    if (line.has_words() && line.speaker != "?") seen_.insert(line.speaker);
    std::string text;
    line.append_line(text);
    // The only write whose failure ends the run. It comes before the caption, the cut and the
    // view, so none of them refers to a line the transcript lacks.
    if (auto appended = transcript_.append_line(text); !appended) return appended;
    if (captions_) captions_->line(u.track, u.start, line.id);
    (void)cuts_.append_line(contract::session::compact(cut.to_json()));
    collector_.lag(std::max(std::chrono::duration<double>(Clock::now() - h.fed_at).count(), 0.0));
    view_.written(line, h.suspect);
    // The maximum, because an utterance may end earlier than one already handled, for instance on
    // another track.
    transcribed_s_ = std::max(transcribed_s_, u.t1);
    view_dirty_ = true;
  }
  // Moves the timer back a whole interval, so run writes the changed detail right after this
  // message.
  if (now_behind != behind_) state_at_ -= STATE_EVERY;
  behind_ = now_behind;
  stopped_early_ |= stopping;
  return {};
}

std::expected<Outcome, PipelineError> Loop::run() {
  start();
  std::optional<End> end;
  for (;;) {
    auto message = channel_->receive(WAIT);
    if (!message) {
      const double backlog_s = static_cast<double>(shared_->backlog_ms.load()) / 1000.0;
      collector_.backlog(backlog_s);
      // Without this an idle worker would stay marked as behind, as heard updates the mark only
      // when an utterance comes.
      behind_ = backlog_s > BEHIND_S;
      if (channel_->closed()) break;
    } else if (auto* far = std::get_if<FarEnd>(&*message)) {
      if (view_.far_end_settled(far->settled_s)) view_dirty_ = true;
    } else if (auto* e = std::get_if<End>(&*message)) {
      end = *e;
    } else if (auto* h = std::get_if<Heard>(&*message)) {
      if (auto done = heard(std::move(*h)); !done) return std::unexpected(PipelineError(std::move(done.error())));
    }
    const auto now = Clock::now();
    const bool stopping = stop_->load();
    const double reached_s = static_cast<double>(shared_->reached_ms.load()) / 1000.0;
    // The first sight of the stop writes the state at once instead of waiting for the timer. This
    // precedes the check of end, so a stop arriving together with End is recorded too.
    if (stopping && !stop_seen_) {
      stop_seen_ = true;
      note(state_file_, refresh_state(true, behind_, std::max(reached_s, transcribed_s_)));
      state_at_ = now;
    }
    if (end) break;
    // exchange reads and clears in one step, so a request raised just afterwards is kept for the
    // next turn.
    if (shared_->refresh.exchange(false)) view_dirty_ = true;
    const auto view_every = settings_.paced ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    if (view_dirty_ && now - view_at_ >= view_every) {
      refresh_view();
      view_at_ = now;
      view_dirty_ = false;
    }
    if (now - state_at_ >= STATE_EVERY) {
      state_at_ = now;
      note(state_file_, refresh_state(stopping, behind_, std::max(reached_s, transcribed_s_)));
    }
    // Whichever comes first: three seconds, or 20 utterances since the last write, which matters
    // when audio is handled faster than real time.
    if (now - speakers_at_ >= SPEAKERS_EVERY || utterances_ - speakers_count_ >= SPEAKERS_AFTER) {
      refresh_files();
      speakers_at_ = now;
      speakers_count_ = utterances_;
    }
  }

  // The recorder's finishing writes these files again; failing here too is only told.
  view_.let_go();
  refresh_files();
  // A channel closed without End leaves no reached position, so the configured duration is used.
  // In both cases the audio is at least as long as what was transcribed.
  double audio = end ? end->reached_s : settings_.duration_s;
  audio = std::max(audio, transcribed_s_);
  note(state_file_, refresh_state(stop_->load(), false, audio));
  if (const std::uint64_t dropped = unheard_ + channel_->dropped(); dropped > 0 && settings_.run_log) {
    settings_.run_log->event(
        clock::system(), "unheard",
        {{"utterances", log::Value::count(static_cast<std::int64_t>(dropped))},
         {"speech_s", log::Value::seconds(json::hundredths(static_cast<double>(unheard_ms()) / 1000.0))}});
  }
  const std::uint64_t people = contract::session::people_in(speakers_.speakers, seen_);
  Outcome o;
  if (utterances_ > 0) o.transcribed_s = json::hundredths(transcribed_s_);
  o.stats = collector_.finish(end ? end->duration_s : settings_.duration_s, utterances_, recognised_, people);
  o.utterances = utterances_;
  o.recognised = recognised_;
  o.speakers = people;
  o.audio_s = json::hundredths(audio);
  o.stopped_early = stopped_early_;
  return o;
}

}  // namespace

std::expected<Outcome, PipelineError> run(contract::session::Session session, std::unique_ptr<Engines> engines,
                                          attribution::Attributor attributor, std::shared_ptr<Channel> channel,
                                          std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Shared> shared,
                                          std::shared_ptr<captions::Sink> captions, Settings settings,
                                          stats::Collector collector) {
  Loop loop(std::move(session), std::move(engines), std::move(attributor), std::move(channel), std::move(stop),
            std::move(shared), std::move(captions), std::move(settings), std::move(collector));
  return loop.run();
}

}  // namespace core::pipeline::worker
