#pragma once
// The pace of background transcription: the work makes way while another
// meeting records (pauses while that recording falls behind or the machine
// runs hot, fewer threads, lower priority), keeps its locks young, and leaves
// in each meeting's run log how long it stood aside.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "pipeline/finalized.hpp"

namespace quorvel::again {

using core::contract::session::Session;

// What the pace asks of the machine; replaceable for tests.
struct Pacing {
  using Instant = std::chrono::steady_clock::time_point;
  std::function<Instant()> now;
  // The first meeting folder of the library, in directory order, whose recorder is alive.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& library)> find_recording;
  // The meeting's recorder is still alive.
  std::function<bool(const std::filesystem::path& meeting)> still_recording;
  // The recording meeting's state.json says it falls behind.
  std::function<bool(const std::filesystem::path& meeting)> falling_behind;
  std::function<bool()> running_hot;
  // Lowers (true) or restores (false) the process priority.
  std::function<void(bool lower)> make_way;
  // CPU seconds of this process and the part spent at background priority.
  std::function<std::optional<std::pair<double, double>>()> cpu_seconds;
  // Renews a held lock file; failures are ignored.
  std::function<void(const std::filesystem::path& lock, const core::clock::Clock&)> renew;
  std::function<void(std::chrono::milliseconds)> sleep;

  static Pacing system();
};

// The pace finalisation is given in the background.
class MakingWay final : public core::pipeline::finalize::Pace {
 public:
  // One byte, as the pace reports it.
  enum class Verdict : std::uint8_t {
    behind = 0,    // pause: a recording meeting falls behind
    hot = 1,       // pause: the machine runs hot
    clear = 2,     // go on: no meeting records
    make_way = 3,  // go on, but make way: a meeting records and keeps up
  };

  // The accounting of the current meeting, for tests and logs.
  struct Current {
    std::filesystem::path session_lock;
    std::optional<core::log::RunLog> run_log;
    std::optional<std::pair<double, double>> cpu_baseline;
  };

  // An empty transcripts lock is none: a command of its own holds no such lock.
  MakingWay(std::filesystem::path library, std::filesystem::path transcripts_lock, const core::clock::Clock& clock,
            Pacing pacing = Pacing::system());
  MakingWay(const MakingWay&) = delete;
  MakingWay& operator=(const MakingWay&) = delete;

  // Closes the current meeting's accounting ("made_way" in its run log) and
  // makes `meeting` current; none leaves no meeting current.
  void switch_to(const Session* meeting);
  // The pace's check: the verdict for now (reused for 1 s); renews the locks
  // at most every 60 s and lowers or restores the priority.
  Verdict keep_going();
  // Returns when the work may go on, after waiting while it must pause.
  void go_on() override;
  // The threads the work may use of those it asks for.
  std::uint32_t threads(std::uint32_t requested) override;

  // Snapshots, under the mutex.
  bool has_current() const;
  std::optional<Verdict> last_verdict() const;
  double aside_s() const;
  double paused_s() const;

 private:
  Verdict check_locked();
  void add_aside_locked(Pacing::Instant now);

  const std::filesystem::path library_;
  const std::filesystem::path transcripts_lock_;
  const core::clock::Clock& clock_;
  const Pacing pacing_;

  mutable std::mutex mutex_;
  std::optional<Current> current_;
  Pacing::Instant mark_;
  double aside_s_ = 0.0;
  double paused_s_ = 0.0;
  std::optional<Verdict> last_;
  std::optional<Pacing::Instant> verdict_at_;
  std::optional<std::filesystem::path> recording_;
  std::optional<Pacing::Instant> scanned_at_;
  std::optional<Pacing::Instant> renewed_at_;
  std::optional<Pacing::Instant> paused_since_;  // a pause stretch in progress
  bool lowered_ = false;
};

}  // namespace quorvel::again
