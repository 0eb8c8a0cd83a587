/*
 * Finds and orders a library's meetings, judges whether a recorder still works on one, and keeps
 * its written view up to date. find_session settles on a folder by path, by title or by what is
 * most urgent, then opens it, gives it the library's language and writes a missing view. Liveness
 * comes from the stored state, the recorder as judged on this device, and the session lock; the
 * view code asks for the last two through callbacks. refresh_view uses that judgement to word the
 * view and to tell a live recorder. The last functions hand over a recorder's state and clear away
 * a failed start.
 */
#include "library/sessions.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/lock.hpp"
#include "contract/lock_wait.hpp"
#include "contract/naming.hpp"
#include "contract/render/times.hpp"
#include "contract/view/log.hpp"
#include "contract/view/regenerate.hpp"
#include "io/fd.hpp"
#include "library/device.hpp"
#include "library/meeting_lang.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "trail/trail.hpp"

namespace quorvel::cli {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::clock::parse_rfc3339;
using core::clock::Time;
using core::contract::session::RunState;
using core::contract::view::LivenessFor;
using strings::table::text_by_id;

namespace {

std::optional<State> state_of(const Session& session) {
  auto read = session.read_state();
  // A state that does not read is treated as no state; the error is dropped.
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::function<core::contract::session::Recorder(const State&)> judged_for(const Session& session) {
  // The callback holds session by reference, so it must not outlive it.
  return [&session](const State& state) { return recorder_of(session, state); };
}

Liveness liveness_of(const Session& session, LivenessFor asker, const core::clock::Clock& clock) {
  // The lock is passed as a question, so it is looked at only if recorder_liveness asks.
  return core::contract::view::recorder_liveness(state_of(session), asker, [&] { return lock_state(session, clock); },
                                                 judged_for(session));
}

// The same session, worded and timed for now with this liveness.
Session with_view(const Session& session, const core::contract::render::CardWords& words, Liveness recorder) {
  Session out = session;
  // The view is given a pointer to words, so words must outlive the returned session.
  out.set_view({&words, core::contract::render::local_zone(), recorder});
  return out;
}

// Asks a live recorder to re-read the meeting; its answer and any failure are ignored.
void tell_recorder_view(const std::string& socket_path) {
  sockaddr_un addr{};
  // The path must be shorter than sun_path, which leaves room for the closing zero that the zeroed
  // addr supplies.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  core::io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // Half a second for each send and receive, so a recorder that hangs cannot hold up the command
  // for long.
  timeval limit{0, 500'000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
  constexpr std::string_view request = "{\"do\":\"view\"}\n";
  // MSG_NOSIGNAL turns a closed connection into an error here; without it SIGPIPE could end the
  // command.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
  char buf[512];
  // The socket's limit starts anew with each recv, so an answer arriving in small pieces needs a
  // limit of its own. A recv begun just before this one can still take its half second, about one
  // second in total.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    // The answer ends at its first newline; a closed connection, an error or a timeout ends the
    // wait too.
    if (got <= 0 || std::memchr(buf, '\n', static_cast<std::size_t>(got))) break;
  }
}

// An instant is "later" first; an unreadable time goes after every readable one.
int newer_first(const std::optional<Time>& a, const std::optional<Time>& b) {
  // Negative puts a first, as in a comparison function. Two unreadable times are equal, which lets
  // the caller's tie-break decide.
  if (a && !b) return -1;
  if (!a && b) return 1;
  if (a && b && *a != *b) return *a > *b ? -1 : 1;
  return 0;
}

}  // namespace

std::vector<fs::path> sessions(const fs::path& library) {
  struct Keyed {
    fs::path path;
    std::optional<Time> created;
  };
  std::vector<Keyed> found;
  std::error_code ec;
  fs::directory_iterator it(library, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!core::contract::layout::is_session(path)) continue;
    // A folder whose session or meta does not read keeps its place in the result with no time, so
    // damaged meetings are still found.
    Keyed k{path, std::nullopt};
    if (auto session = Session::new_from_path(path)) {
      if (auto meta = session->read_meta()) k.created = parse_rfc3339(meta->created_at ? *meta->created_at : meta->started_at);
    }
    found.push_back(std::move(k));
  }
  // Oldest first by the instant of creation (not by its text: offsets and
  // fractions differ); folders without a readable time first.
  std::stable_sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) {
    if (a.created != b.created) {
      if (!a.created) return true;
      if (!b.created) return false;
      return *a.created < *b.created;
    }
    // The path settles equal times, so the result does not depend on the order in which the
    // directory is read.
    return a.path < b.path;
  });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& k : found) out.push_back(std::move(k.path));
  return out;
}

std::vector<std::pair<Session, Meta>> by_meeting_time(const fs::path& library) {
  return std::move(listing_by_meeting_time(library).readable);
}

Listing listing_by_meeting_time(const fs::path& library) {
  Listing listing;
  auto& out = listing.readable;
  for (const fs::path& folder : sessions(library)) {
    auto session = Session::new_from_path(folder);
    // A folder that does not open as a session is in neither list; one that opens but whose meta
    // does not read goes to unreadable with its error.
    if (!session) continue;
    auto meta = session->read_meta();
    if (!meta) {
      listing.unreadable.emplace_back(std::move(*session), std::move(meta.error()));
      continue;
    }
    out.emplace_back(std::move(*session), std::move(*meta));
  }
  // Newest start first, the reverse of sessions(). Meetings with the same start are ordered by
  // creation, newest first, with started_at standing in for a missing created_at.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (int c = newer_first(parse_rfc3339(a.second.started_at), parse_rfc3339(b.second.started_at)); c != 0)
      return c < 0;
    auto tie = [](const Meta& m) { return parse_rfc3339(m.created_at ? *m.created_at : m.started_at); };
    return newer_first(tie(a.second), tie(b.second)) < 0;
  });
  return listing;
}

Failure no_such_session(strings::Lang lang, std::string_view name, const strings::Cmd& prefix) {
  return {.code = "no_such_session",
          .which = name,
          .sentence = say::session_not_found(lang, name, prefix.say("status")),
          .print_which = true,
          .exit = Exit::usage};
}

std::expected<FoundSession, Failure> find_session(const fs::path& library, const std::optional<std::string>& name,
                                                  const strings::Cmd& prefix, strings::Lang lang) {
  fs::path chosen;
  bool without_name = false;
  if (name) {
    // The name is tried as a folder first, and the meta file decides. Joining an absolute path
    // replaces the library, so /a/lib with /b/m1 gives /b/m1.
    const fs::path as_folder = library / *name;
    std::error_code ec;
    if (fs::is_regular_file(as_folder / core::contract::layout::data_folder / core::contract::layout::meta_file, ec)) {
      chosen = as_folder;
    } else {
      const std::string wanted = core::contract::naming::composed(*name);
      std::vector<std::pair<Session, Meta>> matches;
      // Only meetings whose meta reads have a title to compare, so a damaged one can be reached by
      // its folder but not by its title.
      for (auto& entry : by_meeting_time(library))
        if (core::contract::naming::composed(entry.second.title) == wanted) matches.push_back(std::move(entry));
      if (matches.empty()) return std::unexpected(no_such_session(lang, *name, prefix));
      if (matches.size() > 1) {
        const core::contract::render::Zone zone = core::contract::render::local_zone();
        Failure ambiguous{.code = "ambiguous_session",
                          .which = *name,
                          .sentence = say::session_ambiguous(lang, std::uint64_t{matches.size()}, *name),
                          .print_which = true,
                          .exit = Exit::usage};
        Json listed = Json::array();
        // Each match is listed twice, as a line of text in more and as an object in the matches
        // field, newest start first in both.
        for (const auto& [session, meta] : matches) {
          const std::string when = core::contract::render::instant_of(meta.started_at)
                                       ? core::contract::render::local_stamp(meta.started_at, zone)
                                       : std::string(text_by_id(lang, strings::sentence::status_date_unknown));
          ambiguous.more.push_back(say::session_ambiguous_row(lang, when, meta.id));
          Json row = Json::object();
          row["session"] = meta.id;
          row["path"] = session.dir().string();
          row["started_at"] = meta.started_at;
          listed.push_back(std::move(row));
        }
        ambiguous.fields.emplace_back("matches", std::move(listed));
        return std::unexpected(std::move(ambiguous));
      }
      chosen = matches.front().first.dir();
    }
  } else {
    without_name = true;
    const auto all = sessions(library);
    if (all.empty()) {
      return std::unexpected(Failure{.code = "no_session",
                                     .sentence = text_by_id(lang, strings::sentence::no_meetings_yet),
                                     .print_which = true,
                                     .exit = Exit::failed});
    }
    // all runs from oldest to newest creation, so the search goes backwards and stops at the first
    // folder that pick accepts.
    auto newest = [&](const auto& pick) -> std::optional<fs::path> {
      for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (pick(*it)) return *it;
      return std::nullopt;
    };
    // The state still says recording or finalizing but the recorder is gone: a meeting cut short.
    // A state that does not read does not count.
    auto left_behind = [](const fs::path& folder) {
      auto session = Session::new_from_path(folder);
      if (!session) return false;
      auto state = state_of(*session);
      if (!state || (state->state != RunState::recording && state->state != RunState::finalizing)) return false;
      return recorder_of(*session, *state) == core::contract::session::Recorder::gone;
    };
    // A live recording wins over a meeting left behind, and that over the newest. With A, B and C
    // created in that order and A live, A is chosen although C is newer.
    if (auto live = newest(session_is_live))
      chosen = *live;
    else if (auto stuck = newest(left_behind))
      chosen = *stuck;
    else
      chosen = all.back();
  }

  auto session = Session::new_from_path(chosen);
  if (!session) {
    return std::unexpected(package_corrupt(lang, chosen.string(), session.error()));
  }
  trail::about_meeting(session->dir());
  const auto view = session->view();
  // Only the words change, to the language of the meeting's library; zone and recorder are carried
  // over from the view the session already had.
  session->set_view({&strings::card::in_language(lang_of_library(session->dir())), view.zone, view.recorder});
  ensure_view_written(*session);
  return FoundSession{std::move(*session), without_name};
}

core::contract::session::Recorder recorder_of(const Session& session, const State& state) {
  return core::contract::session::recorder_of(session, state, this_device());
}

bool recorder_alive(const Session& session, const State& state) {
  return recorder_of(session, state) == core::contract::session::Recorder::alive;
}

bool session_is_live(const fs::path& folder) {
  auto session = Session::new_from_path(folder);
  if (!session) return false;
  auto state = state_of(*session);
  // Only the recording state counts as live; a meeting being finalized does not, even while its
  // recorder is alive.
  return state && state->state == RunState::recording && recorder_alive(*session, *state);
}

bool meeting_is_recording(const fs::path& folder) {
  if (!session_is_live(folder)) return false;
  auto session = Session::new_from_path(folder);
  // The session was live a moment ago, so a folder or meta that does not read now is still taken
  // as recording.
  if (!session) return true;
  auto meta = session->read_meta();
  if (!meta) return true;
  // A live session whose single source is a file is not a recording; one with a file beside
  // another source is.
  return !(meta->sources.size() == 1 && meta->sources.front() == core::contract::session::Source::file);
}

bool lock_state(const Session& session, const core::clock::Clock& clock) {
  namespace lock = core::contract::lock;
  // True means free. No lock at all is free, and so is one held for an item, although somebody
  // holds it. A lock that does not read is judged by unreadable_is_free.
  auto peeked = lock::peek(session.lock_path());
  if (!peeked) return lock::unreadable_is_free(session.lock_path(), clock);
  if (!*peeked) return true;
  if (lock::is_free(**peeked, clock)) return true;
  return lock::held_for_an_item(session, **peeked);
}

Liveness liveness_for_refresh(const Session& session, const core::clock::Clock& clock) {
  return liveness_for_refresh(session, state_of(session), clock);
}

Liveness liveness_for_refresh(const Session& session, const std::optional<State>& state,
                              const core::clock::Clock& clock) {
  return core::contract::view::recorder_liveness(state, LivenessFor::refresh, [&] { return lock_state(session, clock); },
                                                 judged_for(session));
}

Liveness liveness_for_missing_view(const Session& session, const core::clock::Clock& clock) {
  return liveness_of(session, LivenessFor::missing_view, clock);
}

void ensure_view_written(const Session& session) {
  std::error_code ec;
  // When it cannot be told whether the view exists, nothing is written.
  if (fs::exists(session.view_path(), ec) || ec) return;
  const Liveness recorder = liveness_for_missing_view(session, core::clock::system());
  const Session worded =
      with_view(session, strings::card::in_language(lang_of_library(session.dir())), recorder);
  (void)worded.write_view_if_missing();
}

std::expected<void, core::io::Error> refresh_view(const Session& session, std::string_view default_lang,
                                                  const core::clock::Clock& clock) {
  // Read once, so that the liveness and the control socket used below come from the same state.
  const auto state = state_of(session);
  const Liveness recorder = liveness_for_refresh(session, state, clock);
  const Session worded = with_view(session, strings::card::in_language(strings::of_setting(default_lang)), recorder);
  auto done = worded.regenerate(default_lang);
  // The recorder is told only after the view has been written, since it is asked to read the
  // meeting again. Its reply does not affect the result.
  if (done && recorder == Liveness::alive && state && state->control_socket) tell_recorder_view(*state->control_socket);
  return done;
}

void release_recorder_claim(State& written, const State& snapshot, const core::contract::session::Config* config,
                            const Session& session, const OweIntelligence& owe) {
  // The state stays finalizing unless owe sets another. The figures are copied before owe runs, so
  // it sees the snapshot's; the error is copied after it, so the snapshot's error stands whatever
  // owe wrote.
  written.state = RunState::finalizing;
  written.release();
  written.utterances = snapshot.utterances;
  written.recognised = snapshot.recognised;
  written.speakers = snapshot.speakers;
  written.transcribed_s = snapshot.transcribed_s;
  written.duration_s = snapshot.duration_s;
  // Only an empty list is carried over; when the snapshot still has items, written keeps its own
  // list.
  if (snapshot.pending_transcription.empty()) written.pending_transcription.clear();
  if (config && snapshot.state == RunState::done && owe) owe(written, *config, session);
  written.error = snapshot.error;
  written.error_code = snapshot.error_code;
}

bool remove_failed_start(const fs::path& folder, const std::function<bool()>& ended) {
  std::error_code ec;
  const fs::path transcript = core::contract::layout::session_data(folder) / "transcript.jsonl";
  // A transcript with any content means something was recorded, so the folder is not removed.
  if (fs::is_regular_file(transcript, ec) && fs::file_size(transcript, ec) > 0 && !ec) return false;
  const auto start = std::chrono::steady_clock::now();
  // Asks every 10 ms for up to 2 seconds, about 200 times. A start that has not ended by then
  // keeps its folder.
  while (!ended()) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(2)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A stop sealing the meeting holds its session lock: the folder stays then.
  std::optional<core::contract::lock::Lock> held;
  // A folder that does not open as a session has no lock to take and is removed without one.
  if (auto session = Session::new_from_path(folder)) {
    auto taken = core::contract::lock::acquire(session->lock_path(), core::clock::system());
    if (!taken) return false;
    held.emplace(std::move(*taken));
  }
  (void)core::contract::gate::remove_dir_all(folder);
  // The answer comes from looking for the folder, not from the removal's own result, so one that
  // was already gone counts as removed.
  return !fs::exists(folder, ec) && !ec;
}

Failure locked_failure(strings::Lang lang, const Session& session, const std::optional<core::io::Error>& err) {
  // With an error the lock itself failed and is reported as a failed write; without one, somebody
  // else holds it.
  if (err) return write_failed(lang, session.dir(), *err);
  return locked(lang, session.id(), strings::sentence::processed_elsewhere_wait);
}

}  // namespace quorvel::cli
