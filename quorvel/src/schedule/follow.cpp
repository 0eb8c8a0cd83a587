/*
 * Takes the schedules that record into one library folder over to another, first in the store and
 * then in their unit files. follow_library rewrites the store under its lock, then rebuilds the
 * units of the matching entries one by one through write_agent. As it goes it gathers the old
 * store and the old unit texts in a Followed, which undo writes back when a later step fails.
 */
#include "schedule/follow.hpp"

#include "contract/atomic.hpp"
#include "io/file.hpp"
#include "schedule/agents.hpp"
#include "spawn/spawn.hpp"
#include "text/utf8.hpp"

namespace quorvel::schedule {

namespace fs = std::filesystem;
using core::io::Error;

namespace {

// The error code keeps a folder that is gone or unreachable from throwing; its path is then
// compared as written.
fs::path resolved_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p : r;
}

std::optional<std::string> read_text(const fs::path& p) {
  // A unit file of a few lines.
  auto text = core::io::read_all(p, 65536);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

bool same_library(const fs::path& a, const fs::path& b) { return resolved_or_same(a) == resolved_or_same(b); }

void Followed::undo() && {
  auto lock = lock_store(app_data);  // written even when the lock cannot be had
  (void)write_store(app_data, old_store);
  for (const auto& m : moved) {
    auto paths = agent_path_of(label_for(app_data, m.entry.id));
    if (!paths) continue;
    (void)core::contract::atomic::write_atomic_str(paths->service, m.service);
    (void)core::contract::atomic::write_atomic_str(paths->timer, m.timer);
  }
}

std::expected<Followed, FollowError> follow_library(const fs::path& app_data, const fs::path& old_library,
                                                    const fs::path& new_library) {
  const fs::path store = store_path(app_data);
  Followed followed{app_data, {}, {}};
  std::vector<Entry> matching;
  {
    // The lock lives only in this block. undo takes the same lock, so it has to be free again
    // before fail can run below.
    auto lock = lock_store(app_data);
    if (!lock) return std::unexpected(FollowError{store, lock.error()});
    auto stored = read_store(app_data);
    if (!stored) return std::unexpected(FollowError{store, stored.error()});
    followed.old_store = *stored;
    for (auto& e : stored->schedules) {
      if (!same_library(e.library, old_library)) continue;
      // Copied before the library is changed, so the entry kept for Followed still names the old
      // folder.
      matching.push_back(e);
      e.library = core::text::utf8::replaced(new_library.string());
    }
    if (matching.empty()) return followed;
    if (auto w = write_store(app_data, *stored); !w) return std::unexpected(FollowError{store, w.error()});
  }
  // Puts back the store and the units rewritten so far before the error is returned.
  auto fail = [&](fs::path path, Error error) {
    std::move(followed).undo();
    return std::unexpected(FollowError{std::move(path), std::move(error)});
  };
  for (const auto& e : matching) {
    const std::string label = label_for(app_data, e.id);
    auto paths = agent_path_of(label);
    if (!paths) return fail(store, paths.error().error);
    auto service = read_text(paths->service);
    auto timer = read_text(paths->timer);
    if (!service || !timer) continue;  // no agent to rewrite: the store already names the new folder
    auto schedule = e.schedule();
    if (!schedule)
      return fail(paths->service, Error::make(core::io::Kind::invalid_data, "the schedule in schedules.json does not read"));
    // The program already named in the service file is kept, so a move does not change which
    // program the timer runs; the running one only fills in when none can be read.
    fs::path program;
    if (auto named = program_in(*service)) {
      program = *named;
    } else if (auto own = spawn::own_executable()) {
      program = *own;
    } else {
      return fail(paths->service, own.error());
    }
    auto written = write_agent(program, *schedule, new_library, LaunchAgent{label, e.title, e.id});
    if (!written) return fail(paths->service, written.error().error);
    // Noted only once both units are written, with the texts read before the rewrite.
    followed.moved.push_back({e, std::move(*service), std::move(*timer)});
  }
  return followed;
}

}  // namespace quorvel::schedule
