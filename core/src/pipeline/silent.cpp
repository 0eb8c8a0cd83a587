/*
 * Keeps a recording's state, notes and view up to date while recognising nothing, by counting
 * samples per track. feed adds the counts and, when due, triggers both refreshes; catch_up credits
 * audio that did not arrive, and clock_at moves the wall-clock position. The periodic refreshes
 * hang on feed, so it must keep being called; close does one last round of both.
 */
#include "pipeline/silent.hpp"

#include <algorithm>

#include "contract/render/times.hpp"
#include "contract/view/regenerate.hpp"
#include "json/hundredths.hpp"

namespace core::pipeline::silent {
namespace {

constexpr std::uint64_t RATE = 16000;
// 100 ms at RATE; catch_up credits whole pieces only.
constexpr std::uint64_t PIECE = 1600;
constexpr auto STATE_EVERY = std::chrono::seconds(2);
constexpr auto VIEW_EVERY = std::chrono::seconds(3);

std::int64_t whole_ms(clock::Time later, clock::Time earlier) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
}

}  // namespace

// Without a stop flag from the caller it makes its own, so stop_ can be read without a null check.
Silent::Silent(contract::session::Session session, std::string lang, std::shared_ptr<std::atomic<bool>> stop)
    : session_(std::move(session)),
      view_(contract::view::RecorderView::in(session_.data())),
      default_lang_(std::move(lang)),
      stop_(stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false)) {
  // Both refreshes are due at the first feed.
  const auto now = Clock::now();
  // 60 s exceeds both intervals; a clock reading of 60 s or less is not stepped back.
  const auto back = now.time_since_epoch() > std::chrono::seconds(60) ? now - std::chrono::seconds(60) : now;
  state_at_ = back;
  view_at_ = back;
}

std::unique_ptr<Silent> Silent::start(const contract::session::Session& session, const std::vector<Track>& tracks,
                                      std::string default_lang, std::shared_ptr<std::atomic<bool>> stop) {
  std::unique_ptr<Silent> s(new Silent(session, std::move(default_lang), std::move(stop)));
  for (const Track t : tracks) s->lanes_.push_back({t, 0});
  return s;
}

// The track furthest ahead sets the position: 32000 and 48000 samples give 3 s.
std::uint64_t Silent::most() const {
  std::uint64_t m = 0;
  for (const auto& l : lanes_) m = std::max(m, l.fed);
  return m;
}

double Silent::position_s() const { return static_cast<double>(most()) / RATE; }

std::uint64_t Silent::fed(Track track) const {
  for (const auto& l : lanes_) {
    if (l.track == track) return l.fed;
  }
  return 0;
}

// The detail changes only while the state is still recording, and a stop outranks a pause. The
// counts are zero because nothing is recognised here.
std::expected<void, io::Error> Silent::update_state(double audio_s) const {
  const bool stopping = stop_->load();
  return session_.update_state([&](contract::session::State& s) {
    if (s.state == contract::session::RunState::recording) {
      if (stopping) {
        s.detail = contract::session::Detail::interrupted;
      } else if (contract::session::open_now(s.paused)) {
        s.detail = contract::session::Detail::paused;
      } else {
        s.detail = contract::session::Detail::capturing;
      }
    }
    s.audio_s = audio_s;
    s.utterances = 0;
    s.recognised = 0;
    s.speakers = 0;
  });
}

std::expected<void, io::Error> Silent::write_notes_and_view() {
  auto v = view_.kept_view(session_);
  if (!v) return std::unexpected(std::move(v.error()));
  auto notes = view_.write_notes(session_, default_lang_);
  (void)view_.emit_kept(Clock::now());
  return notes;
}

void Silent::feed(std::vector<capture::Block> blocks) {
  for (const auto& b : blocks) {
    for (auto& l : lanes_) {
      if (l.track == track_of(b.track)) l.fed += b.samples.size();
    }
  }
  const auto now = Clock::now();
  if (now - state_at_ >= STATE_EVERY) {
    // Set before the write, so a failed one is tried again only after the next interval.
    state_at_ = now;
    const double audio = lanes_.empty() ? wall_s_ : std::max(position_s(), wall_s_);
    (void)update_state(json::hundredths(audio));
  }
  // A set refresh_ brings the view forward and is cleared by the exchange. When the interval is
  // due the flag is not read, so it stays set for the next feed.
  if (now - view_at_ >= VIEW_EVERY || refresh_.exchange(false)) {
    view_at_ = now;
    (void)write_notes_and_view();
  }
}

void Silent::clock_at(clock::Time now) {
  if (!started_) return;
  // Never moves back, and a time before the start counts as 0.
  wall_s_ = std::max(wall_s_, static_cast<double>(std::max<std::int64_t>(whole_ms(now, *started_), 0)) / 1000.0);
}

std::uint64_t Silent::catch_up(clock::Time now) {
  if (!started_) return 0;
  const std::int64_t elapsed = whole_ms(now, *started_);
  std::uint64_t largest = 0;
  for (auto& l : lanes_) {
    if (elapsed <= 0) continue;
    const auto expected = static_cast<std::uint64_t>(static_cast<double>(elapsed) / 1000.0 * RATE);
    // The remainder stays owed: 1250 ms expects 20000 samples; with 16500 fed, 3500 are missing,
    // 3200 are credited and 300 wait for a later call.
    const std::uint64_t owed = expected > l.fed ? (expected - l.fed) / PIECE * PIECE : 0;
    l.fed += owed;
    largest = std::max(largest, owed);
  }
  return largest;
}

std::expected<Outcome, PipelineError> Silent::close(double duration_s) {
  // Here the samples alone count, not wall_s_, and the reported audio_s is capped by the given
  // duration.
  const double position = position_s();
  // The recorder's finishing writes both again and reports a lasting failure.
  (void)update_state(json::hundredths(position));
  (void)write_notes_and_view();
  Outcome o;
  o.audio_s = json::hundredths(std::min(position, duration_s));
  o.stopped_early = stop_->load();
  return o;
}

}  // namespace core::pipeline::silent
