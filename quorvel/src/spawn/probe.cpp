/*
 * Runs permission checks and the tone test in child processes and reads their answers through a
 * pipe. A probe starts its child, reads to the end of the output, waits for the exit and parses
 * one or two words; a stop check and an optional deadline bound both waits, and the outcome is
 * logged with its duration. The unasked form sets a short deadline, while the asking form has none
 * and follows the prompt with a second, unasked probe.
 */
#include "spawn/probe.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>

#include "capture/types.hpp"
#include "log/machine.hpp"
#include "spawn/host.hpp"
#include "trail/trail.hpp"
#include "platform/child.hpp"

namespace quorvel::spawn {

namespace {

using core::log::Cause;
using core::log::Value;
using Clock = std::chrono::steady_clock;

// How long an unasked probe child has to answer and exit. The sanitizers'
// start-up alone can take longer than that on a busy machine, so their build
// (which only runs the tests) waits longer; the shipped program keeps 1 s.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto unasked_within = std::chrono::seconds(15);
#else
constexpr auto unasked_within = std::chrono::seconds(1);
#endif

// On success the caller gets the pid, still to be reaped, and the pipe's read end, still to be
// closed. A replacement program receives just its own arguments: neither the track nor `asking` is
// passed to it.
[[nodiscard]]
std::expected<std::pair<pid_t, int>, core::io::Error> start_probe(Which track, bool asking,
                                                                  const ProbeCommand& command) {
  if (command.program.empty()) {
    std::vector<std::string> args{"_permission", std::string(core::capture::word(track))};
    if (asking) args.emplace_back("--ask");
    return spawn_piped(args);
  }
  // The same pipe set-up around another program.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(core::io::Error::last_os("pipe"));
  // The parent's write end must be closed after the spawn whether it worked or not: while a copy
  // is open, the reader sees no end of file, and read_answer takes nothing else as a whole answer.
  auto pid = spawn_program(command.program, command.args, false, ToPipe{fds[1]}, std::nullopt);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  return std::pair{*pid, fds[0]};
}

// Only a missing or unknown first word makes this fail. The second word is kept as it came, and
// anything after it is ignored.
std::optional<ProbeAnswer> parse_answer(const std::string& text) {
  std::istringstream in(text);
  std::string first, second;
  in >> first;
  auto standing = core::capture::parse_standing(first);
  if (!standing) return std::nullopt;
  ProbeAnswer a{*standing, std::nullopt};
  if (in >> second) a.host = second;
  return a;
}

void log_probe(Which track, const Probed& outcome, Clock::time_point start) {
  core::log::Fields fields{{"which", Value::code(core::capture::word(track))}};
  if (const auto* a = std::get_if<ProbeAnswer>(&outcome)) {
    fields.emplace_back("standing", Value::code(core::capture::word(a->standing)));
    if (a->standing == Standing::denied && a->host) {
      // The child's word goes through parse_host, so the log receives a token of the fixed table;
      // an unknown word is logged as "other".
      const auto token = parse_host(*a->host);
      fields.emplace_back("responsible", Value::code(token));
      trail::field("responsible", Value::code(token));
    }
  } else if (std::holds_alternative<Stopped>(outcome)) {
    fields.emplace_back("standing", Value::code("stopped"));
  } else {
    for (auto& f : std::get<Cause>(outcome).fields()) fields.push_back(std::move(f));
  }
  fields.emplace_back("took_ms", Value::ms(static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())));
  core::log::machine::debug("permission", "probe", fields);
  if (std::holds_alternative<Cause>(outcome)) core::log::machine::warn("permission", "probe_failed", fields);
}

Probed run_probe(Which track, bool asking, std::optional<Deadline> deadline, const StopCheck& stop,
                 const ProbeCommand& command) {
  auto started = start_probe(track, asking, command);
  if (!started) {
    Cause c = Cause::io(started.error());
    c.within("spawn").within("probe");
    return c;
  }
  const auto [pid, fd] = *started;
  const auto stopping = [&] { return stop && stop(); };
  // Reading comes before waiting, because a child blocked on a full pipe could not exit.
  // read_answer closes `fd` on each of its returns, so nothing below may use it.
  Answer read = read_answer(fd, deadline, stop);
  if (auto* text = std::get_if<std::string>(&read)) {
    int status = 0;
    bool exited = false;
    for (;;) {
      // A child can close its output and still not exit, so the wait is polled to let a stop or
      // the deadline break it. The exit is tested first: a child already gone at the deadline
      // still counts as exited.
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        break;
      }
      if (r < 0) break;
      if (stopping() || (deadline && Clock::now() >= *deadline)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (exited) {
      // A readable answer wins whatever the exit status was; the status serves only to explain
      // output that is no answer.
      if (auto a = parse_answer(*text)) return *a;
      if (stopping()) return Stopped{};
      Cause c = Cause::make("not_an_answer");
      c.within("probe");
      if (WIFSIGNALED(status)) c.sig(WTERMSIG(status));
      else c.exit(WEXITSTATUS(status));
      return c;
    }
    core::platform::child::end(pid, SIGKILL, std::chrono::milliseconds(0));
    if (stopping()) return Stopped{};
    Cause c = Cause::make("no_exit");
    c.within("probe");
    return c;
  }
  core::platform::child::end(pid, SIGKILL, std::chrono::milliseconds(0));
  // `stop` is asked once more, so a read that failed just as a stop was requested is reported as
  // Stopped and not as a failure.
  if (std::holds_alternative<Stopped>(read) || stopping()) return Stopped{};
  Cause c = Cause::make(std::get<ReadFailed>(read).word);
  c.within("read").within("probe");
  return c;
}

}  // namespace

std::string permission_answer(std::string_view standing) {
  std::string line(standing);
  if (auto host = responsible_host()) {
    line += ' ';
    line += *host;
  }
  return line;
}

Probed probe(Which track, bool asking, std::optional<Deadline> deadline, const StopCheck& stop,
             const ProbeCommand& command) {
  // Taken before the spawn, so that took_ms includes starting the child.
  const auto start = Clock::now();
  Probed outcome = run_probe(track, asking, deadline, stop, command);
  log_probe(track, outcome, start);
  return outcome;
}

Standing standing(Which track, const ProbeCommand& command) {
  const auto deadline = Clock::now() + unasked_within;
  auto outcome = probe(track, false, deadline, [] { return false; }, command);
  if (const auto* a = std::get_if<ProbeAnswer>(&outcome)) return a->standing;
  return Standing::cannot_check;
}

int ask(Which track, const StopCheck& stop, const ProbeCommand& command) {
  auto outcome = probe(track, true, std::nullopt, stop, command);
  if (const auto* a = std::get_if<ProbeAnswer>(&outcome)) {
    // A new child takes the reading again after the prompt. Its standing wins unless it could not
    // check, when the first answer holds. The enumerator's number is the return value, so it has
    // to stay clear of 4 and 5.
    const Standing fresh = standing(track, command);
    return static_cast<int>(fresh == Standing::cannot_check ? a->standing : fresh);
  }
  if (std::holds_alternative<Stopped>(outcome)) return 4;
  return 5;
}

std::optional<std::string> hear_tone(std::chrono::milliseconds limit) {
  auto started = spawn_piped({"_hear-tone", "--here"});
  if (!started) return std::nullopt;
  const auto [pid, fd] = *started;
  // One limit covers both the reading and the exit: with 3000 ms, of which reading took 2900, the
  // child has 100 ms left to go. The remainder is held at zero or above.
  const auto deadline = Clock::now() + limit;
  Answer read = read_answer(fd, deadline, [] { return false; });
  if (auto* text = std::get_if<std::string>(&read)) {
    // Its answer is whole; a child slow to go after it is ended at the limit.
    core::platform::child::wait_within(
        pid, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                      std::chrono::milliseconds(0)));
    return std::move(*text);
  }
  core::platform::child::end(pid, SIGKILL, std::chrono::milliseconds(0));
  return std::nullopt;
}

}  // namespace quorvel::spawn
