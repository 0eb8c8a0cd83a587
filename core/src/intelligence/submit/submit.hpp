#pragma once
// Filing one answer into its meeting: under the session lock the answer is
// checked, and what the check accepts is written (summaries.jsonl, the
// minutes file, revised transcript lines, speaker guesses, glossary terms,
// context.json) and its job taken off the queue. The notes are the caller's
// to regenerate once this returns.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "intelligence/render.hpp"
#include "intelligence/submit/answer.hpp"
#include "io/error.hpp"

namespace core::intelligence::submit {

using contract::session::GeneratedBy;

// The queue entry a caller holds a claim on.
struct ClaimedJob {
  Kind kind = Kind::summary;
  std::string lang;
  std::optional<std::string> range;
};

struct Submission {
  Kind kind = Kind::summary;
  std::string lang;
  std::string main_lang;
  std::optional<render::Range> range;
  std::string answer;
  bool second_try = false;
  GeneratedBy mode = GeneratedBy::skill;
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::string source_label;  // appended to the notes of glossary terms the answer adds
  // When set, the claim must still stand under the session lock, or nothing is written.
  std::optional<ClaimedJob> claimed;
};

struct Warning {
  std::string file;    // "glossary.md" or "context.json"
  std::string code;    // "cannot_write" or "package_corrupt"
  std::string detail;
};

struct Submitted {
  std::vector<Dropped> dropped;
  std::vector<Warning> warnings;
  std::uint64_t written = 0;
  std::uint64_t corrected = 0;
  std::uint64_t terms = 0;
  std::uint64_t left_out = 0;
  bool cleared = false;
  Kind kind = Kind::summary;
  std::optional<RejectionKind> corrections_dropped;
};

class SubmitError {
 public:
  struct Locked { contract::lock::LockError failure; };
  struct BadResult { Rejection rejection; };
  struct PackageCorrupt { std::string file; io::Error error; };
  struct NoMinutes {};
  struct CannotWrite { io::Error error; };
  // The caller's claim was taken over, or the job is gone.
  struct NotClaimed {};
  using Value = std::variant<Locked, BadResult, PackageCorrupt, NoMinutes, CannotWrite, NotClaimed>;

  SubmitError(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  // "locked", "bad_result", "package_corrupt", "no_minutes", "cannot_write", "not_claimed".
  std::string_view code() const;
  std::string message() const;

 private:
  Value v_;
};

// `lock_wait`: how long a session lock held by something other than a job is waited for.
[[nodiscard]]
std::expected<Submitted, SubmitError> submit(const contract::session::Session& session, const Submission& submission,
                                             const clock::Clock& clock,
                                             std::chrono::milliseconds lock_wait = std::chrono::milliseconds(2'000));

// Glossary notes as one table cell: line breaks and "|" can never add rows or cells.
std::string cell_text(std::string_view text);

}  // namespace core::intelligence::submit
