/*
 * Implements the Chain interface with plain counters and timers in place of speech engines. An
 * instance comes from start, takes audio blocks and clock readings while the meeting runs, and is
 * ended by close, which reports the outcome or an error. Between calls it holds one running count
 * per track, the session and its view, and the steady-clock points used for pacing.
 */
#pragma once
// The chain of a meeting recorded without transcription (no recogniser could
// be loaded): it counts the audio of each track, follows the wall clock and
// keeps state.json, the view and the notes current.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/session.hpp"
#include "contract/view/live.hpp"
#include "pipeline/chain.hpp"

namespace core::pipeline::silent {

class Silent final : public Chain {
 public:
  static std::unique_ptr<Silent> start(const contract::session::Session& session, const std::vector<Track>& tracks,
                                       std::string default_lang, std::shared_ptr<std::atomic<bool>> stop);

  void started_at(std::optional<clock::Time> start) override { started_ = start; }
  void feed(std::vector<capture::Block> blocks) override;
  void clock_at(clock::Time now) override;
  std::uint64_t catch_up(clock::Time now) override;
  double position_s() const override;
  std::uint64_t fed(Track track) const override;
  [[nodiscard]] std::expected<Outcome, PipelineError> close(double duration_s) override;
  // Only raises an atomic flag, so the caller does no file work here and may be on another thread
  // than the feeding one.
  void refresh_view() override { refresh_.store(true); }
  void output(std::uint64_t, Output) override {}
  void recording(Track, bool) override {}

 private:
  using Clock = std::chrono::steady_clock;
  struct Lane {
    Track track;
    std::uint64_t fed = 0;
  };
  Silent(contract::session::Session session, std::string lang, std::shared_ptr<std::atomic<bool>> stop);
  std::uint64_t most() const;
  [[nodiscard]] std::expected<void, io::Error> update_state(double audio_s) const;
  [[nodiscard]] std::expected<void, io::Error> write_notes_and_view();

  contract::session::Session session_;
  contract::view::RecorderView view_;
  std::vector<Lane> lanes_;
  std::string default_lang_;
  std::shared_ptr<std::atomic<bool>> stop_;
  // Monotonic points, so a change of the system time cannot make the intervals measured from them
  // jump.
  Clock::time_point state_at_;
  Clock::time_point view_at_;
  double wall_s_ = 0.0;
  std::optional<clock::Time> started_;
  std::atomic<bool> refresh_{false};
};

}  // namespace core::pipeline::silent
