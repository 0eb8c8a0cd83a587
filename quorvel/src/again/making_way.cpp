/*
 * Decides how hard background work may press on while a meeting records, and keeps account of the
 * time given up. Both `keep_going` and `go_on` take the mutex and pass through `check_locked`,
 * which finds the recording, picks a verdict, then adjusts priority and renews locks. `threads`
 * turns that verdict into a thread count, while `go_on` blocks for as long as it says pause.
 * `switch_to` brackets one meeting: it writes the totals of the old one to its run log and starts
 * the next from zero.
 */
#include "again/making_way.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "again/recording.hpp"
#include "contract/lock.hpp"
#include "library/sessions.hpp"
#include "platform.hpp"

namespace quorvel::again {

namespace {

namespace fs = std::filesystem;
using core::log::Value;
using namespace std::chrono_literals;

constexpr auto reuse_verdict = 1s;
constexpr auto scan_every = 5s;
constexpr auto renew_every = 60s;
constexpr std::uint32_t threads_beside_recording = 2;

double seconds_between(Pacing::Instant from, Pacing::Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

// A meeting or state that cannot be read counts as keeping up, so it causes no pause.
bool state_says_behind(const fs::path& meeting) {
  auto session = Session::new_from_path(meeting);
  if (!session) return false;
  auto state = session->read_state();
  return state && state->detail == core::contract::session::Detail::behind;
}

}  // namespace

Pacing Pacing::system() {
  Pacing p;
  p.now = [] { return std::chrono::steady_clock::now(); };
  p.find_recording = recording_meeting;
  p.still_recording = [](const fs::path& meeting) { return cli::meeting_is_recording(meeting); };
  p.falling_behind = state_says_behind;
  p.running_hot = [] { return core::platform::running_hot(); };
  p.make_way = [](bool lower) { (void)core::platform::make_way(lower); };
  p.cpu_seconds = [] { return core::platform::cpu_seconds(); };
  p.renew = [](const fs::path& lock, const core::clock::Clock& clock) {
    (void)core::contract::lock::renew(lock, clock);
  };
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return p;
}

// `mark_` is read through the member `pacing_`, since the parameter has been moved from; this
// relies on `pacing_` being declared before `mark_`. The clock is held by reference and must
// outlive this object.
MakingWay::MakingWay(fs::path library, fs::path transcripts_lock, const core::clock::Clock& clock, Pacing pacing)
    : library_(std::move(library)),
      transcripts_lock_(std::move(transcripts_lock)),
      clock_(clock),
      pacing_(std::move(pacing)),
      mark_(pacing_.now()) {}

// Must run before `last_` is replaced: with make_way given at 10 s and clear at 14 s, the 4 s
// between belong to the older verdict.
void MakingWay::add_aside_locked(Pacing::Instant now) {
  // Time under a verdict other than full pace was time spent making way.
  if (last_ && *last_ != Verdict::clear) aside_s_ += seconds_between(mark_, now);
  mark_ = now;
}

void MakingWay::switch_to(const Session* meeting) {
  {
    std::lock_guard lock(mutex_);
    const auto now = pacing_.now();
    if (current_) {
      add_aside_locked(now);
      Current closing = std::move(*current_);
      current_.reset();
      paused_since_.reset();
      if (closing.run_log) {
        core::log::Fields fields{{"aside_s", Value::seconds(aside_s_)}, {"paused_s", Value::seconds(paused_s_)}};
        // The CPU fields are left out unless both the opening and the closing reading succeeded.
        if (closing.cpu_baseline) {
          if (auto cpu = pacing_.cpu_seconds()) {
            fields.emplace_back("cpu_s", Value::seconds(std::max(0.0, cpu->first - closing.cpu_baseline->first)));
            fields.emplace_back("background_cpu_s",
                                Value::seconds(std::max(0.0, cpu->second - closing.cpu_baseline->second)));
          }
        }
        closing.run_log->event(clock_, "made_way", fields);
      }
    }
    if (meeting) {
      Current next;
      next.session_lock = meeting->lock_path();
      if (auto log = core::log::RunLog::open(meeting->dir())) next.run_log = std::move(*log);
      next.cpu_baseline = pacing_.cpu_seconds();
      current_ = std::move(next);
      mark_ = now;
      aside_s_ = 0.0;
      paused_s_ = 0.0;
    }
  }
  // Called outside the block above because `keep_going` takes the same mutex, which is not
  // recursive.
  if (meeting) (void)keep_going();
}

MakingWay::Verdict MakingWay::keep_going() {
  std::lock_guard lock(mutex_);
  return check_locked();
}

MakingWay::Verdict MakingWay::check_locked() {
  const auto now = pacing_.now();
  // A reused verdict skips everything below; the time it covers is added at the next fresh check.
  if (last_ && verdict_at_ && now - *verdict_at_ < reuse_verdict) return *last_;

  if (recording_ && !pacing_.still_recording(*recording_)) recording_.reset();
  // A known recording is only asked whether it still runs; the library is listed again once none
  // is known, at most every 5 s.
  if (!recording_ && (!scanned_at_ || now - *scanned_at_ >= scan_every)) {
    recording_ = pacing_.find_recording(library_);
    scanned_at_ = now;
  }
  Verdict verdict = Verdict::clear;
  if (recording_) {
    // Falling behind is tested first, so it is the reason logged when the machine is hot too.
    if (pacing_.falling_behind(*recording_))
      verdict = Verdict::behind;
    else if (pacing_.running_hot())
      verdict = Verdict::hot;
    else
      verdict = Verdict::make_way;
  }

  add_aside_locked(now);
  const bool lower = verdict != Verdict::clear;
  // The priority is touched only when it has to change.
  if (lower != lowered_) {
    pacing_.make_way(lower);
    lowered_ = lower;
  }
  if (!renewed_at_ || now - *renewed_at_ >= renew_every) {
    if (!transcripts_lock_.empty()) pacing_.renew(transcripts_lock_, clock_);
    if (current_) pacing_.renew(current_->session_lock, clock_);
    renewed_at_ = now;
  }
  last_ = verdict;
  verdict_at_ = now;
  return verdict;
}

void MakingWay::go_on() {
  for (;;) {
    std::unique_lock lock(mutex_);
    const Verdict verdict = check_locked();
    const auto now = pacing_.now();
    const bool pause = verdict == Verdict::behind || verdict == Verdict::hot;
    if (!pause) {
      // Paused seconds are added when the stretch ends, and count in `aside_s_` as well.
      if (paused_since_) {
        paused_s_ += seconds_between(*paused_since_, now);
        paused_since_.reset();
        if (current_ && current_->run_log) current_->run_log->event(clock_, "resumed", {});
      }
      return;
    }
    if (!paused_since_) {
      paused_since_ = now;
      if (current_ && current_->run_log)
        current_->run_log->event(clock_, "paused",
                                 {{"why", Value::code(verdict == Verdict::behind ? "behind" : "hot")}});
    }
    // Other threads can take the mutex during the sleep, which lasts long enough for the verdict
    // to expire.
    lock.unlock();
    pacing_.sleep(1000ms);
  }
}

std::uint32_t MakingWay::threads(std::uint32_t requested) {
  if (keep_going() == Verdict::clear) return requested;
  // Beside a recording, 8 requested threads become 2, while 1 stays 1.
  return std::min(requested, threads_beside_recording);
}

bool MakingWay::has_current() const {
  std::lock_guard lock(mutex_);
  return current_.has_value();
}

std::optional<MakingWay::Verdict> MakingWay::last_verdict() const {
  std::lock_guard lock(mutex_);
  return last_;
}

double MakingWay::aside_s() const {
  std::lock_guard lock(mutex_);
  return aside_s_;
}

double MakingWay::paused_s() const {
  std::lock_guard lock(mutex_);
  return paused_s_;
}

}  // namespace quorvel::again
