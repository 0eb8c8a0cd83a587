/*
 * Starts a child process for a summary at each interval, without ever blocking the loop on it.
 * set_up must run before the first step, because it fixes the interval, the language and the first
 * due time. Each step reaps a finished child, then, once due, starts another unless the last one
 * still runs or nothing new was said. child_ is the pid being followed, at most one at a time.
 */
#include "run/daemon/state.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "contract/session/transcript.hpp"
#include "io/error.hpp"
#include "log/cause.hpp"
#include "platform.hpp"
#include "platform/child.hpp"
#include "spawn/spawn.hpp"

namespace quorvel::daemon {

using core::log::Cause;
using core::log::Value;

namespace {

// The program's own executable, with its streams on /dev/null, in this
// process's session: an ordinary child nobody waits for.
[[nodiscard]]
std::expected<pid_t, core::io::Error> start_summary(const std::vector<std::string>& args) {
  auto exe = core::platform::pid_path(static_cast<std::int32_t>(::getpid()));
  if (!exe) return std::unexpected(core::io::Error::make(core::io::Kind::not_found, "this program's path"));
  return core::platform::child::start({.program = *exe, .args = args});
}

// Whether something was said after the last summary ends.
std::optional<bool> anything_new(const core::contract::session::Session& session) {
  // Gives nullopt when either record cannot be read; step then starts the summary anyway.
  auto lines = session.read_transcript();
  auto summaries = session.read_summaries();
  if (!lines || !summaries) return std::nullopt;
  // With summaries ending at 300 and 600, a line ending at 610 is new and one ending at 600 is
  // not. Without summaries, any line with words that ends after 0 counts.
  double last = 0.0;
  for (const auto& s : *summaries) last = std::max(last, s.t1);
  return std::any_of(lines->begin(), lines->end(),
                     [&](const auto& line) { return line.has_words() && line.t1 > last; });
}

}  // namespace

void Summaries::set_up(const Loop& loop) {
  if (auto every = loop.capture.summary_every()) {
    interval_ = *every;
  } else {
    const double s = loop.options.config.summary_every_s();
    constexpr double largest_s = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1000.0;
    // Zero, negative, NaN and huge settings fall back to 300 s. The cap keeps the cast in range:
    // 9.0e9 s is 9.0e18 ns, just under the 64-bit limit of about 9.22e18.
    interval_ = s > 0 && s < largest_s ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(std::min(s, 9.0e9)))
                                       : std::chrono::seconds(300);
  }
  next_ = loop.clock.now() + interval_;
  lang_ = std::string(strings::of_setting(loop.options.config.default_lang).code());
}

void Summaries::reap(Loop& loop) {
  if (!child_) return;
  int status = 0;
  const pid_t got = ::waitpid(*child_, &status, WNOHANG);
  if (got == 0) return;
  // A failed wait also drops the pid below, or every later round would be skipped as still
  // running.
  if (got < 0) {
    Cause c = Cause::io(core::io::Error::last_os("wait"));
    c.within("wait");
    loop.event("summary_ended", c.fields());
  } else {
    loop.event("summary_ended", core::log::cause::ended(status));
  }
  child_.reset();
}

void Summaries::step(Loop& loop) {
  const auto now = loop.clock.now();
  // Reaped before the check on child_, so a child that has finished since the last turn does not
  // cost a round.
  reap(loop);
  if (now < next_) return;
  // Counted from now and set before the checks: a late turn brings no burst of rounds, and a
  // skipped or failed round waits a full interval too.
  next_ = now + interval_;
  if (child_) {
    loop.event("summary_skipped", {{"why", Value::code("still_running")}});
    return;
  }
  if (auto fresh = anything_new(loop.session); fresh && !*fresh) {
    loop.event("summary_skipped", {{"why", Value::code("nothing_new")}});
    return;
  }
  const std::vector<std::string> args{"_summary", loop.session.dir().string(), "--lang", lang_};
  auto started = start_summary(args);
  if (!started) {
    spawn::warn_not_started(args, started.error());
    loop.event("summary_not_started", {{"error", core::io::error_value(started.error())}});
    return;
  }
  child_ = *started;
  loop.event("summary_started", {{"pid", Value::count(*started)}});
}

void Summaries::end(Loop& loop) {
  reap(loop);
  if (!child_) return;
  loop.event("summary_left_running", {{"pid", Value::count(*child_)}});
  // Only the pid is forgotten; the child gets no signal.
  child_.reset();
}

}  // namespace quorvel::daemon
