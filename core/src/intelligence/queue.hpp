#pragma once
// The owed-work queue in a meeting's state.json (pending_intelligence): which
// jobs are due now, every edit of the list under state.json.lock, and the
// claim a process holds while it works on one job.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/session/queue.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"

namespace core::intelligence::queue {

using contract::session::Kind;
using contract::session::Pending;
using contract::session::Running;
using contract::session::Session;
using contract::session::State;
using Range = std::optional<std::string>;

using contract::session::minutes_job;
using contract::session::Written;

// What a meeting has written: its minutes files, and whether everyone heard is named.
Written written_of(const std::filesystem::path& meeting_folder);
// The same from what the caller has already read: the standing transcript and
// the speaker table (null when speakers.json does not read).
Written written_of(const std::filesystem::path& meeting_folder,
                   const std::vector<contract::session::TranscriptLine>& standing,
                   const contract::session::Speakers* speakers);

// "zh" for "en", "en" for every other code.
std::string other_language(std::string_view lang);

bool same_job(const Pending& entry, Kind kind, std::string_view lang, const Range& range);
// The stored list as it is due now; never reorders, adds or resets an entry.
std::vector<Pending> as_now(const std::vector<Pending>& list, std::string_view main_lang, const Written& written);
[[nodiscard]] std::expected<std::vector<Pending>, io::Error> now(const Session& session, std::string_view main_lang);
[[nodiscard]]
std::expected<bool, io::Error> still_waiting(const Session& session, Kind kind, std::string_view lang,
                                             const Range& range, std::string_view main_lang);

bool owe(State& state, Kind kind, std::string_view lang, const Range& range);
bool retarget(State& state, std::string_view main_lang, const Written& written);
bool meeting_over(State& state);

[[nodiscard]]
std::expected<bool, io::Error> add(const Session& session, Kind kind, std::string_view lang, const Range& range,
                                   std::string_view main_lang);
[[nodiscard]]
std::expected<bool, io::Error> clear(const Session& session, Kind kind, std::string_view lang, const Range& range);

// A job that could not run, as its queue entry records it. The kind, the
// language and the code have no default: every call names them.
struct NotRun {
  Kind kind;
  std::string_view lang;
  Range range = std::nullopt;
  bool append_if_missing = false;  // queued first when it is not there
  std::string_view code;
  std::optional<std::string> who = std::nullopt;
  std::optional<std::string> main_lang = std::nullopt;  // the queue is retargeted to it first
  bool count_the_try = true;
};
// Marks the job's entry with the code and who; false when it is not queued
// (and not to be added) or is running.
[[nodiscard]]
std::expected<bool, io::Error> not_run(const Session& session, const NotRun& job);

// One line of at most 200 characters, control characters gone; a long text keeps its end.
std::optional<std::string> quote_line(std::string_view text);
void record_failure(Pending& entry, std::string_view code, const std::optional<std::string>& detail,
                    std::optional<std::uint64_t> limit_s, const std::optional<std::string>& who);

class ClaimError {
 public:
  struct Busy { Running running; };
  struct Locked { contract::lock::LockError failure; };
  struct NotQueued {};
  struct Io { io::Error error; };
  using Value = std::variant<Busy, Locked, NotQueued, Io>;

  ClaimError(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  std::string_view code() const;  // "busy", "locked", "not_queued", "cannot_write"

 private:
  Value v_;
};

[[nodiscard]]
std::expected<std::uint32_t, ClaimError> drop_summaries(const Session& session, const clock::Clock& clock);

// One job marked running in this process. Dropping it unmarks the job.
class Claim {
 public:
  Claim(Session meeting, Kind kind, std::string lang, Range range);
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  ~Claim();

  void progress(std::uint32_t part, std::uint32_t parts, std::optional<std::uint64_t> eta_s) const;
  // Ends the claim with a failure recorded in the entry.
  void failed(std::string_view code, const std::optional<std::string>& detail, std::optional<std::uint64_t> limit_s);
  // Ends the claim and gives the attempt back.
  void gave_up();

  const Session& meeting() const { return meeting_; }
  Kind kind() const { return kind_; }
  const std::string& lang() const { return lang_; }
  const Range& range() const { return range_; }

 private:
  enum class End { drop, failed, gave_up };
  void end(End how, std::string_view code = {}, const std::optional<std::string>& detail = std::nullopt,
           std::optional<std::uint64_t> limit_s = std::nullopt);
  Session meeting_;
  Kind kind_;
  std::string lang_;
  Range range_;
  bool ended_ = false;
};

[[nodiscard]]
std::expected<Claim, ClaimError> claim(const Session& session, Kind kind, std::string_view lang, const Range& range,
                                       bool queued_only, const std::optional<std::string>& who,
                                       std::string_view main_lang, const clock::Clock& clock);

}  // namespace core::intelligence::queue
