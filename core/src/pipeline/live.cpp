/*
 * Feeds recorded samples through an optional echo canceller and one segmenter per track, then
 * passes finished utterances over a channel to a worker thread. Microphone samples go through the
 * canceller first, while system samples go both to it as the far-end reference and straight to
 * their own segmenter. Utterances gather in pending_ until release() finds that the tracks have
 * advanced far enough. The members have no lock, so calls must not overlap; the worker is reached
 * through the channel, the atomics in shared_ and the result future. finish() drains the stages in
 * order and joins the worker, while destruction without it drops what is still pending.
 */
#include "pipeline/live.hpp"

#include <algorithm>
#include <cmath>

#include "capture.hpp"
#include "contract/render/times.hpp"
#include "contract/session/voiceprints.hpp"
#include "json/hundredths.hpp"
#include "pipeline/enroll.hpp"
#include "speech/embedder.hpp"
#include "speech/hotwords.hpp"
#include "speech/recognizer.hpp"

namespace core::pipeline::live {
namespace {

using segmenter::RATE;
using segmenter::Utterance;
constexpr std::size_t PIECE = 1600;
// Number of feed instants kept; release() searches them for the moment an utterance's end was fed,
// and the oldest goes first when the list is full.
constexpr std::size_t FED_HISTORY = 600;
constexpr std::uint64_t FAR_SILENT_FLUSH = 4800;
constexpr std::size_t MIC_QUEUE_FLUSH = 16000;

class ModelEngines final : public worker::Engines {
 public:
  ModelEngines(speech::Recognizer r, speech::embedder::Embedder e) : recognizer_(std::move(r)), embedder_(std::move(e)) {}
  speech::Recognition recognize(std::span<const float> samples) override { return recognizer_.recognize(samples); }
  std::optional<std::vector<float>> embed(std::span<const float> samples) override { return embedder_.embed(samples); }

 private:
  speech::Recognizer recognizer_;
  speech::embedder::Embedder embedder_;
};

std::int64_t whole_ms(clock::Time later, clock::Time earlier) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
}

// Lifts the atomic to at least `to` and never lowers it. A failed exchange reloads `seen`, so the
// loop also ends when another thread has already stored something as large.
void raise(std::atomic<std::uint64_t>& value, std::uint64_t to) {
  auto seen = value.load();
  while (seen < to && !value.compare_exchange_weak(seen, to)) {
  }
}

}  // namespace

Config Config::from_library(models::roles::ModelSet models, const contract::session::Config& library_config,
                            const std::filesystem::path& library) {
  Config c;
  // Must be asked before the next line moves `models` away.
  const auto store_model = enroll::store_model_of(models);
  c.models = std::move(models);
  // A failed read and an absent store both leave people empty and people_dim unset, so start()
  // then has no size to compare.
  if (auto store = contract::session::Voiceprints::read(library); store && *store) {
    c.people_dim = (*store)->dim;
    for (const auto& [name, vector] : (*store)->usable(store_model, (*store)->dim)) {
      c.people.push_back({std::string(name), std::vector<float>(vector.begin(), vector.end())});
    }
  }
  c.default_lang = library_config.default_lang;
  // A configured count of 0 becomes 1, so each engine gets at least one thread.
  c.asr_threads = std::max(library_config.asr_threads(), 1u);
  c.embed_threads = std::max(library_config.embed_threads(), 1u);
  c.diarize_threads = std::max(library_config.diarize_threads(), 1u);
  c.cancels_echo = capture::cancels_echo();
  return c;
}

// Builds the segmenters and engines first and starts the worker thread last, so an early error
// return has no worker to join. What can already be running by then is the preview, which `failed`
// stops on each of those returns. When `engines` is passed in, no recogniser or embedder is
// created and the check on the voices' size is skipped.
std::expected<std::unique_ptr<Live>, PipelineError> Live::start(const contract::session::Session& session,
                                                                 Config config, const std::vector<Track>& tracks,
                                                                 StopFlag stop, double duration_s,
                                                                 std::unique_ptr<worker::Engines> engines) {
  std::unique_ptr<Live> live(new Live());
  live->captions_ = config.captions;
  // The caption model loads on its own thread while the engines load here.
  const bool previewing = config.preview && live->captions_;
  if (previewing) live->captions_->start_preview(std::move(*config.preview), config.run_log);
  auto failed = [&](speech::SpeechError e) {
    if (previewing) live->captions_->stop_preview();
    return std::unexpected(PipelineError(std::move(e)));
  };
  for (const Track track : tracks) {
    auto seg = segmenter::Segmenter::create(track, config.models.vad, config.segmenter);
    if (!seg) return failed(std::move(seg.error()));
    live->legs_.push_back({std::move(*seg), track});
  }
  if (!engines) {
    std::vector<std::string> terms;
    if (session.dir().has_parent_path()) terms = speech::hotwords::glossary(session.dir().parent_path());
    auto recognizer = speech::Recognizer::create(config.models, config.asr_threads, terms);
    if (!recognizer) return failed(std::move(recognizer.error()));
    if (config.run_log) {
      speech::hotwords::log(&*config.run_log, clock::system(), terms.size(), recognizer->hotwords(),
                            recognizer->dropped());
    }
    auto embedder = speech::embedder::Embedder::create(config.models.speaker, config.embed_threads);
    if (!embedder) return failed(std::move(embedder.error()));
    // Voices stored by an embedder of another size cannot be compared with this one's.
    if (config.people_dim && *config.people_dim != embedder->dim()) config.people.clear();
    engines = std::make_unique<ModelEngines>(std::move(*recognizer), std::move(*embedder));
  }
  live->shared_ = std::make_shared<worker::Shared>();
  live->channel_ = std::make_shared<worker::Channel>();
  stats::Collector collector(config.paced);
  attribution::Attributor attributor(std::move(config.people), config.thresholds);

  std::promise<std::expected<Outcome, PipelineError>> promise;
  live->result_ = promise.get_future();
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  worker::Settings settings{config.default_lang, config.paced, duration_s, config.run_log};
  // The lambda owns the promise and the engines but shares the channel, the stop flag and shared_,
  // so these outlive whichever side ends first. An exception becomes a WorkerFailed result,
  // because one escaping the thread would terminate the process.
  live->worker_ = std::thread([promise = std::move(promise), session, engines = std::move(engines),
                               attributor = std::move(attributor), channel = live->channel_, stop,
                               shared = live->shared_, captions = live->captions_, settings,
                               collector]() mutable {
    try {
      promise.set_value(worker::run(session, std::move(engines), std::move(attributor), channel, stop, shared,
                                    captions, settings, collector));
    } catch (const std::exception& e) {
      promise.set_value(std::unexpected(PipelineError(PipelineError::WorkerFailed{e.what()})));
    } catch (...) {
      promise.set_value(std::unexpected(PipelineError(PipelineError::WorkerFailed{"unknown failure"})));
    }
    // Utterances released after this are dropped.
    channel->close();
  });

  const bool both = std::ranges::find(tracks, Track::mic) != tracks.end() &&
                    std::ranges::find(tracks, Track::system) != tracks.end();
  // Cancelling needs the system track as reference, so the canceller exists only when both tracks
  // are transcribed.
  if (both && config.cancels_echo) live->canceller_ = audio::aec::Canceller::make();
  if (both) {
    // The extra time a mic utterance waits after its end: one segmenter window, the silence that
    // closes an utterance, and a 0.1 s margin. System speech over the same moment can then reach
    // spans_ before release() asks whether the mic utterance is an echo.
    live->hold_s_ = static_cast<double>(config.segmenter.window) / RATE + config.segmenter.min_silence_s + 0.1;
  }
  live->run_log_ = std::move(config.run_log);
  live->want_stats_ = config.want_stats;
  return live;
}

Live::~Live() {
  // Destroying a joinable std::thread terminates the process. The channel is closed before the
  // join so that the worker is not left waiting for more messages.
  if (worker_.joinable()) {
    channel_->close();
    worker_.join();
  }
}

Live::Leg* Live::leg(Track track) {
  for (auto& l : legs_) {
    if (l.track == track) return &l;
  }
  return nullptr;
}
const Live::Leg* Live::leg(Track track) const { return const_cast<Live*>(this)->leg(track); }

// With a canceller, mic samples count as taken once pushed into it, although some may still be
// queued there and unseen by the segmenter. Using the segmenter's count would make catch_up() pad
// audio that has already arrived.
std::uint64_t Live::taken(const Leg& l) const {
  if (canceller_ && l.track == Track::mic) return canceller_->mic_in();
  return l.segmenter.total_in();
}

void Live::accept(Leg& l, std::span<const float> samples, bool to_captions) {
  auto done = l.segmenter.accept(samples);
  // Muting a track only keeps its blocks from the captions; it is still segmented and transcribed.
  // The block's start is the segmenter's total less the block's length, because the total already
  // includes it.
  if (to_captions && captions_ && std::ranges::find(muted_, l.track) == muted_.end()) {
    const auto block = l.segmenter.last_block();
    captions_->block(l.track, l.segmenter.total_in() - block.size(), block);
  }
  if (l.track == Track::system) spans_.follow(l.segmenter);
  after_accept(l, std::move(done));
}

void Live::after_accept(Leg& l, std::vector<Utterance> done) {
  if (captions_) {
    const Utterance* previous = nullptr;
    for (const auto& u : done) {
      // A cut is announced unless the utterance begins exactly where the previous one of this
      // batch ended. With a start of 1000 and 500 samples, a next start of 1500 gives no cut and
      // 1700 gives one; the first of a batch always does.
      if (!previous || u.start != previous->start + previous->audio.size()) captions_->cut(l.track, u.start);
      previous = &u;
    }
  }
  if (l.track == Track::system) {
    // Done before the utterances are moved out by the loop below.
    for (const auto& u : done) spans_.push(u.t0, u.t1);
  }
  for (auto& u : done) pending_.push_back(std::move(u));
}

void Live::take_in(Track track, std::span<const float> samples) {
  Leg* l = leg(track);
  std::uint64_t position = 0;
  // Mic samples stop at the canceller here and reach the segmenter later through accept_cleaned().
  // System samples are pushed as reference first and then segmented unchanged.
  if (canceller_ && track == Track::mic) {
    canceller_->push_mic(samples);
    position = canceller_->mic_in();
  } else {
    if (canceller_) canceller_->push_far(samples);
    if (l) {
      accept(*l, samples, true);
      position = l->segmenter.total_in();
    }
  }
  const double seconds = static_cast<double>(position) / RATE;
  raise(shared_->reached_ms, static_cast<std::uint64_t>(seconds * 1000));
  // Each entry pairs the position reached with the instant it was reached, which release() uses to
  // date an utterance.
  if (fed_history_.size() == FED_HISTORY) fed_history_.pop_front();
  fed_history_.emplace_back(seconds, std::chrono::steady_clock::now());
  if (canceller_) canceller_step(false);
}

void Live::accept_cleaned(std::vector<float> cleaned) {
  Leg* mic = leg(Track::mic);
  if (!mic) return;
  // The canceller can return a long run at once, so it is passed on in the piece size catch_up()
  // uses too: 4000 samples go as 1600, 1600 and 800.
  for (std::size_t p = 0; p < cleaned.size(); p += PIECE) {
    accept(*mic, std::span(cleaned).subspan(p, std::min(PIECE, cleaned.size() - p)), true);
  }
}

void Live::canceller_step(bool flush) {
  canceller_->run(flush);
  accept_cleaned(canceller_->take_output());
  log_switches();
}

void Live::log_switches() {
  // The switches are taken from the canceller even without a run log, and are then simply
  // discarded.
  for (const auto& s : canceller_->take_switches()) {
    if (!run_log_) continue;
    run_log_->event(clock::system(), "echo_cancel",
                    {{"on", log::Value::count(s.on ? 1 : 0)},
                     {"at_s", log::Value::seconds(json::hundredths(static_cast<double>(s.at) / RATE))},
                     {"why", log::Value::code(audio::aec::word(s.why))}});
  }
}

// Tells whether the canceller should stop waiting for far-end audio: either more than 4800 mic
// samples have come since the last far-end ones, or more than 16000 are queued. Without this, a
// silent system track would hold the mic back.
bool Live::flush_due() const {
  if (!canceller_) return false;
  return canceller_->mic_in() - canceller_->mic_in_at_far() > FAR_SILENT_FLUSH ||
         canceller_->mic_queued() > MIC_QUEUE_FLUSH;
}

void Live::started_at(std::optional<clock::Time> start) { started_ = start; }

void Live::feed(std::vector<capture::Block> blocks) {
  for (const auto& b : blocks) take_in(track_of(b.track), b.samples);
  // The steps inside take_in() never flush. Whether to do so is decided here, after the whole
  // batch, so that a mic block is not flushed just because its matching system block comes later
  // in the same batch.
  if (canceller_) canceller_step(flush_due());
  release(false);
}

void Live::clock_at(clock::Time now) {
  if (!started_) return;
  // A time before the start counts as 0 ms, since a negative value would turn into a huge unsigned
  // one.
  raise(shared_->reached_ms, static_cast<std::uint64_t>(std::max<std::int64_t>(whole_ms(now, *started_), 0)));
}

// Pads each track that lags behind the wall clock with silence and returns the largest gap filled,
// in samples. Gaps are rounded down to whole pieces: if 16000 are expected and 11000 taken, the
// gap of 5000 becomes 4800, or three pieces, and the remaining 200 wait for a later call.
std::uint64_t Live::catch_up(clock::Time now) {
  if (!started_) return 0;
  const std::int64_t elapsed = whole_ms(now, *started_);
  const auto expected = elapsed <= 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(elapsed) / 1000.0 * RATE);
  std::vector<std::uint64_t> owed;
  std::uint64_t largest = 0;
  for (const auto& l : legs_) {
    const std::uint64_t have = taken(l);
    const std::uint64_t gap = expected > have ? (expected - have) / PIECE * PIECE : 0;
    owed.push_back(gap);
    largest = std::max(largest, gap);
  }
  const std::vector<float> zeros(PIECE, 0.0f);
  // One piece per track in turn, so the tracks advance together and the canceller gets mic and
  // far-end silence side by side instead of one long run of each.
  for (bool any = true; any;) {
    any = false;
    for (std::size_t i = 0; i < legs_.size(); ++i) {
      if (owed[i] < PIECE) continue;
      take_in(legs_[i].track, zeros);
      owed[i] -= PIECE;
      any = true;
    }
  }
  if (canceller_) canceller_step(flush_due());
  release(false);
  return largest;
}

double Live::position_s() const {
  std::uint64_t most = 0;
  for (const auto& l : legs_) most = std::max(most, taken(l));
  return static_cast<double>(most) / RATE;
}

std::uint64_t Live::fed(Track track) const {
  const Leg* l = leg(track);
  return l ? taken(*l) : 0;
}

void Live::refresh_view() { shared_->refresh.store(true, std::memory_order_release); }

void Live::output(std::uint64_t at, Output kind) {
  outputs_.emplace_back(at, kind);
  if (canceller_) canceller_->note_output(at, kind);
}

void Live::recording(Track track, bool on) {
  // Erasing first keeps a track from being listed twice, however often it is switched off.
  std::erase(muted_, track);
  if (!on) muted_.push_back(track);
}

// Decides whether a suspected echo in samples s0 to s1 may be real echo left in the audio. The
// output noted last at or before the middle settles it if it was headphones: no doubt. Otherwise
// there is doubt without a canceller, for an empty range, or when at least half of the range was
// not cancelled.
bool Live::doubtful(std::uint64_t s0, std::uint64_t s1) const {
  const std::uint64_t middle = s0 + (s1 > s0 ? (s1 - s0) / 2 : 0);
  for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it) {
    if (it->first > middle) continue;
    if (it->second == Output::headphones) return false;
    break;
  }
  if (!canceller_ || s1 <= s0) return true;
  const auto& modes = canceller_->modes();
  const std::uint64_t out_pos = canceller_->out_pos();
  auto overlap = [&](std::uint64_t a, std::uint64_t b) {
    const std::uint64_t lo = std::max(a, s0);
    const std::uint64_t hi = std::min(b, s1);
    return hi > lo ? hi - lo : 0;
  };
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // Each entry holds from its position up to the next one, and the last up to the canceller's
    // output position. Only entries with the flag set add to `off`.
    if (!modes[i].second) continue;
    const std::uint64_t end = i + 1 < modes.size() ? modes[i + 1].first : out_pos;
    off += overlap(modes[i].first, end);
  }
  // Samples the canceller has not put out yet count as not cancelled. For 1000 to 3000 with an
  // output position of 2000 and no flagged entry, off is 1000, exactly half, so the answer is
  // doubt.
  if (s1 > out_pos) off += overlap(out_pos, s1);
  return s1 - s0 <= 2 * off;
}

void Live::release(bool flush) {
  double horizon = std::numeric_limits<double>::infinity();
  if (!legs_.empty()) {
    double lowest = std::numeric_limits<double>::infinity();
    double highest = 0.0;
    for (const auto& l : legs_) {
      const double p = static_cast<double>(l.segmenter.total_in()) / RATE;
      lowest = std::min(lowest, p);
      highest = std::max(highest, p);
    }
    // The slowest track sets the limit, but one more than 2 s behind the fastest no longer holds
    // the others up: at 10 s and 5 s the horizon is 8 s, at 10 s and 9 s it is 9 s.
    horizon = std::max(lowest, highest - 2.0);
  }
  if (pending_.size() > 1) segmenter::merge_by_t0(pending_);
  std::size_t n = pending_.size();
  if (!flush) {
    n = 0;
    while (n < pending_.size()) {
      const auto& u = pending_[n];
      const double wait = u.track == Track::mic ? hold_s_ : 0.0;
      // Stops at the first utterance that is not ready, even if later ones are, because skipping
      // it would break the time order the worker receives.
      if (u.t1 + wait > horizon) break;
      ++n;
    }
  }
  std::vector<Utterance> released(std::make_move_iterator(pending_.begin()),
                                  std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(n)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  if (released.empty() || channel_->closed()) {
    released.clear();
  }
  for (auto& u : released) {
    bool suspect = false;
    bool doubt = false;
    if (u.track == Track::mic && spans_.echoes(u.t0, u.t1)) {
      suspect = true;
      suspect_until_s_ = std::max(suspect_until_s_, u.t1);
      const auto s0 = static_cast<std::uint64_t>(std::max(u.t0, 0.0) * RATE);
      const auto s1 = static_cast<std::uint64_t>(std::max(u.t1, 0.0) * RATE);
      doubt = doubtful(s0, s1);
    }
    // Stays at the present instant when no kept entry reaches the utterance's end.
    auto fed_at = std::chrono::steady_clock::now();
    for (const auto& [position, at] : fed_history_) {
      if (position >= u.t1) {
        fed_at = at;
        break;
      }
    }
    // Measured before the send, which moves `u` away. The backlog is raised first as well, so a
    // refused send only has to take the same amount back.
    const std::uint64_t ms = worker::speech_ms(u);
    shared_->backlog_ms.fetch_add(ms);
    if (!channel_->send(worker::Heard{std::move(u), fed_at, suspect, doubt})) worker::take_backlog(shared_->backlog_ms, ms);
  }
  const Leg* system = leg(Track::system);
  // Tells the worker up to which time the system track is settled, but only while a suspected echo
  // ends later than the time last sent. That time is 1 s behind the track, 1 s before any open
  // speech and no later than a system utterance still pending. At 20 s with speech open since 18.5
  // s it is 17.5 s.
  if (suspect_until_s_ > far_end_sent_s_ && system) {
    double m = static_cast<double>(system->segmenter.total_in()) / RATE - 1.0;
    if (const auto since = system->segmenter.speech_since()) m = std::min(m, *since - 1.0);
    for (const auto& u : pending_) {
      if (u.track == Track::system) m = std::min(m, u.t0);
    }
    if (m > far_end_sent_s_) {
      far_end_sent_s_ = m;
      channel_->send(worker::FarEnd{m});
    }
  }
}

const PipelineError* Live::failed() {
  // A future gives its result only once, so an early one is parked in ended_, where finish() looks
  // before asking the future.
  if (!ended_ && !closed_ && result_.valid() &&
      result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    ended_ = result_.get();
  return ended_ && !*ended_ ? &ended_->error() : nullptr;
}

std::expected<Outcome, PipelineError> Live::close(double duration_s) { return finish(duration_s); }

std::expected<Outcome, PipelineError> Live::finish(double duration_s) {
  if (closed_) return std::unexpected(PipelineError(PipelineError::WorkerFailed{"the pipeline was already closed"}));
  closed_ = true;
  if (canceller_) {
    // The canceller's tail has to reach the mic segmenter before the loop below finishes it, or
    // the last words would be lost.
    canceller_->finish();
    accept_cleaned(canceller_->take_output());
    log_switches();
  }
  double reached = 0.0;
  for (auto& l : legs_) {
    auto done = l.segmenter.finish();
    if (l.track == Track::system) spans_.close_open();
    after_accept(l, std::move(done));
    reached = std::max(reached, static_cast<double>(l.segmenter.total_in()) / RATE);
  }
  // Flushing ignores both horizon and hold time. It must precede End, the last message sent before
  // the channel closes.
  release(true);
  channel_->send(worker::End{reached, duration_s});
  channel_->close();
  if (worker_.joinable()) worker_.join();
  auto result = ended_ ? std::move(*ended_) : result_.get();
  if (captions_) captions_->close();
  if (!result) return result;
  Outcome outcome = std::move(*result);
  if (!want_stats_) outcome.stats.reset();
  if (outcome.transcribed_s) {
    // Padding can carry the audio past the recording's length, so both durations are capped at it.
    outcome.transcribed_s = json::hundredths(std::min(*outcome.transcribed_s, duration_s));
  }
  outcome.audio_s = json::hundredths(std::min(outcome.audio_s, duration_s));
  return outcome;
}

}  // namespace core::pipeline::live
