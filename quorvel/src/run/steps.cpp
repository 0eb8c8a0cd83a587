/*
 * Passes finishing steps on to the meeting's state and its view, thinning out repeats. It
 * remembers the last step and share written and when, and compares each call with them.
 */
#include "run/steps.hpp"

#include "meeting/state_edits.hpp"

namespace quorvel::run {

namespace session = core::contract::session;
using core::log::Value;

// Only a reference to the session is kept, so the session has to outlive this object.
Steps::Steps(const session::Session& session)
    : session_(session),
      view_(session.view_writer()),
      last_(std::chrono::steady_clock::now() - std::chrono::seconds(2)) {}

void Steps::step(session::Detail detail, std::optional<double> progress) {
  const auto now = std::chrono::steady_clock::now();
  if (current_ == detail) {
    // Finalisation tells its share again while it waits: only news is written.
    if (progress == written_) return;
    const bool at_once = progress && *progress == 1.0;
    // With 0.40 written at 0 s, 0.45 at 1 s is dropped and 0.50 at 2.1 s goes out. A share of 1.0
    // skips the wait, since no later call may come to deliver it.
    if (!at_once && now - last_ < std::chrono::seconds(2)) return;
  } else if (run_log && clock) {
    // The detail's numeric value indexes the word table, so both must keep the same order.
    run_log->event(*clock, "step",
                   {{"detail", Value::code(core::contract::session::Words<session::Detail>::words[static_cast<std::size_t>(detail)])}});
  }
  current_ = detail;
  written_ = progress;
  last_ = now;
  (void)update_state_detail(session_, detail, progress);
  if (auto view = session_.meeting_view()) (void)view_.emit(*view, [](std::string_view) { return false; });
}

}  // namespace quorvel::run
