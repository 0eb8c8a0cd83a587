/*
 * Moves a library's own entries into another folder while it may still be in use, switches the
 * default library to the copy and then removes the originals. A Move repeats copy passes until one
 * finds nothing changed, holds new recordings, settles again and asks the host to switch; a stop
 * during this work undoes what was made in the target. A journal in the target lists the names
 * made and whether the switch was reached, so finish_clear can complete the removal after a crash.
 */
#include "contract/relocate/relocate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "contract/layout.hpp"
#include "contract/relocate/copy.hpp"
#include "io/fd.hpp"
#include "io/file.hpp"
#include "log/cause.hpp"
#include "log/machine.hpp"
#include "platform.hpp"

namespace core::contract::relocate {

namespace fs = std::filesystem;

namespace {

// A pass settles the copy when it changes nothing, so a library with files needs at least two: one
// to copy and one to confirm.
constexpr int passes_before_hold = 6;
// One pass picks up what was written before the hold took effect, the second confirms it.
constexpr int passes_after_hold = 2;

// Orders paths component by component.
struct ByComponents {
  // Keeps a folder's contents together: "a/b" sorts before "a-b", while plain text order would put
  // "a-b" first.
  bool operator()(const fs::path& a, const fs::path& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};
using Record = std::map<fs::path, EntryState, ByComponents>;

// Wraps an outcome that ends the move early, so the steps can return it as their error.
struct Stop {
  Outcome outcome;
};

Stop failed(io::Error e, fs::path p) { return Stop{Failed{std::move(e), std::move(p)}}; }

// lstat also counts a link to nothing as present, so such a name is not taken for free.
bool entry_there(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Compares the links themselves, not what they lead to; an entry that is gone or is no link is
// never the same.
bool same_link(const fs::path& a, const fs::path& b) {
  const EntryState sa = state_of(a), sb = state_of(b);
  const auto* la = std::get_if<Link>(&sa);
  const auto* lb = std::get_if<Link>(&sb);
  return la && lb && *la == *lb;
}

bool regular(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Carries one move from start to end. The journal describes the target for undo and for a later
// start, while the record, kept in memory alone, tells a pass which entries are already copied as
// they stand.
class Move {
 public:
  Move(const fs::path& library, const fs::path& target, Host& host) : library_(library), target_(target), host_(host) {
    journal_.target = target;
    journal_.from = library;
    journal_.pid = static_cast<std::uint32_t>(::getpid());
  }

  Outcome run() {
    // Counted before the copying starts, so the totals reported at the end leave out what is added
    // during the move.
    const Survey counts = survey(library_);
    if (auto prepared = prepare(); !prepared) return std::move(prepared.error().outcome);
    if (auto written = write_journal(journal_); !written) return Failed{written.error(), target_ / journal_name};

    std::unique_ptr<Hold> hold;
    auto stopped = copy_and_switch(counts, hold);
    // Dropped before the undo or the clear, so new recordings need not wait for either.
    hold.reset();
    if (!stopped) {
      undo();
      return std::move(stopped.error().outcome);
    }
    Moved moved{counts.meetings, counts.bytes, 0, {}};
    moved.left_paths = clear(library_, target_, journal_.made);
    moved.left = moved.left_paths.size();
    // The journal goes last: a crash during the clear leaves it behind, and pending_clear can then
    // find the unfinished work.
    std::error_code ec;
    fs::remove(target_ / journal_name, ec);
    return moved;
  }

 private:
  std::expected<void, Stop> prepare() {
    struct stat st{};
    if (::lstat(target_.c_str(), &st) != 0) {
      fs::path top = target_;
      while (top.has_parent_path() && top.parent_path() != top && !entry_there(top.parent_path())) top = top.parent_path();
      std::error_code ec;
      fs::create_directories(target_, ec);
      if (ec) return std::unexpected(failed(io::Error::os(ec.value(), "mkdir " + target_.string()), target_));
      // Names the highest folder that was missing, so undo can take away the whole new branch.
      // With /data present and /data/a/b as target, this is /data/a.
      journal_.created_top = top;
      return {};
    }
    auto earlier = read_journal(target_);
    // Without a readable journal nothing in the target is touched; a name already taken there
    // stops the move later, in pass_once.
    if (!earlier) return {};
    // Only the leftovers of a move that is over: its process gone, or this one.
    if (earlier->pid && *earlier->pid != journal_.pid && platform::pid_alive(static_cast<std::int32_t>(*earlier->pid)))
      return std::unexpected(failed(io::Error::make(io::Kind::busy, "another move into this folder is still running"),
                                    target_ / journal_name));
    // Leftovers of the earlier move must go, or pass_once would find their names taken and stop.
    const std::vector<std::string> own = own_names(library_);
    for (const std::string& name : earlier->made) {
      const fs::path p = target_ / name;
      struct stat at{};
      if (::lstat(p.c_str(), &at) != 0) continue;
      // Only a name this library has, and only what this user made.
      if (std::find(own.begin(), own.end(), name) == own.end() || at.st_uid != ::geteuid()) continue;
      if (auto gone = host_.set_aside(p); !gone) return std::unexpected(failed(gone.error(), p));
    }
    return {};
  }

  std::expected<void, Stop> copy_and_switch(const Survey& counts, std::unique_ptr<Hold>& hold) {
    bool settled = false;
    for (int pass = 0; pass < passes_before_hold && !settled; ++pass) {
      // Checked before each pass, as a meeting can become busy while the last one was copying; the
      // flag tells the outcome whether copying had begun.
      if (auto busy = first_busy(pass > 0); busy) return std::unexpected(Stop{std::move(*busy)});
      auto changes = pass_once(pass == 0, counts.meetings);
      if (!changes) return std::unexpected(std::move(changes.error()));
      settled = *changes == 0;
    }
    if (!settled) return std::unexpected(Stop{Unsettled{}});

    if (!host_.step("hold new recordings")) return std::unexpected(Stop{Interrupted{}});
    // Stored in the caller's variable so that the hold lasts past this method's return and covers
    // the switch.
    hold = host_.hold_starts();
    if (!hold) {
      // Asked a second time to tell an interruption from a recording that kept the hold from being
      // taken.
      if (!host_.step("hold new recordings")) return std::unexpected(Stop{Interrupted{}});
      return std::unexpected(Stop{MeetingBusy{Busy::Recording, true, std::nullopt}});
    }
    // Files may have changed between the last quiet pass and the hold, so the copy has to settle
    // again.
    settled = false;
    for (int pass = 0; pass < passes_after_hold && !settled; ++pass) {
      if (auto busy = first_busy(true); busy) return std::unexpected(Stop{std::move(*busy)});
      auto changes = pass_once(false, counts.meetings);
      if (!changes) return std::unexpected(std::move(changes.error()));
      settled = *changes == 0;
    }
    if (!settled) return std::unexpected(Stop{Unsettled{}});

    // The last point at which the host can interrupt; past it the move either switches or fails.
    if (!host_.step("switch the default library")) return std::unexpected(Stop{Interrupted{}});
    // The journal says so first: a crash past the switch leaves a clear to finish, not a copy to undo.
    journal_.switched = true;
    if (auto written = write_journal(journal_); !written) {
      journal_.switched = false;
      return std::unexpected(failed(written.error(), target_ / journal_name));
    }
    if (auto switched = host_.switch_to(target_); !switched) {
      // The default library did not change, so the journal is put back; left as switched, it would
      // let pending_clear offer the originals for removal.
      journal_.switched = false;
      (void)write_journal(journal_);
      return std::unexpected(failed(switched.error().error, switched.error().path));
    }
    return {};
  }

  std::optional<Outcome> first_busy(bool during) {
    for (const fs::path& meeting : sessions(library_))
      if (auto reason = host_.busy(meeting)) return MeetingBusy{*reason, during, meeting};
    return std::nullopt;
  }

  // Brings the target up to date once and returns how many files and links were copied or removed.
  // Folders are made but not counted, so a new empty folder alone does not call for another pass.
  std::expected<std::uint64_t, Stop> pass_once(bool first, std::uint64_t meetings) {
    const fs::path settings = layout::library_data(library_).lexically_relative(library_) / layout::config_file;
    const bool settings_here = entry_there(library_ / settings);
    std::vector<Walked> walked;
    walk_own(library_, [&](const Walked& w) { walked.push_back(w); });
    // Entries that pass the test go first, so the settings file is copied last, after the rest of
    // the library; the others keep the order of the walk.
    if (settings_here)
      std::stable_partition(walked.begin(), walked.end(), [&](const Walked& w) { return w.rel.lexically_normal() != settings.lexically_normal(); });

    std::uint64_t changes = 0, finished = 0;
    std::optional<fs::path> top_before;
    // The files and links met in this pass; whatever the record holds beyond these has left the
    // library.
    std::map<fs::path, bool, ByComponents> seen;
    for (const Walked& w : walked) {
      const fs::path top = *w.rel.begin();
      // A change of top-level name means the previous entry is finished. For entries A, A, B,
      // meeting A is reported on reaching B, and B after the loop.
      if (first && top_before && top != *top_before) {
        if (layout::is_session(library_ / *top_before)) host_.progress(++finished, meetings);
      }
      top_before = top;
      const std::string name = top.string();
      if (std::distance(w.rel.begin(), w.rel.end()) == 1 &&
          std::find(journal_.made.begin(), journal_.made.end(), name) == journal_.made.end()) {
        // A name this move has not made belongs to someone else, so the move stops instead of
        // writing over it.
        if (entry_there(target_ / name)) return std::unexpected(Stop{Holds{name}});
        // Journaled before the entry is created, so a crash cannot leave a copy that the journal
        // does not name.
        journal_.made.push_back(name);
        if (auto written = write_journal(journal_); !written) return std::unexpected(failed(written.error(), target_ / journal_name));
      }
      const fs::path to = target_ / w.rel;
      if (std::holds_alternative<Folder>(w.kind)) {
        if (auto made = ensure_dirs(target_, w.rel); !made) return std::unexpected(failed(made.error(), to));
        continue;
      }
      seen[w.rel] = true;
      if (const auto* file = std::get_if<File>(&w.kind)) {
        // Skips a file whose state still equals the one recorded at its last copy.
        if (auto it = record_.find(w.rel); it != record_.end())
          if (const auto* was = std::get_if<File>(&it->second); was && *was == *file) continue;
        if (!host_.step("copy " + w.rel.string())) return std::unexpected(Stop{Interrupted{}});
        if (auto made = ensure_dirs(target_, w.rel.parent_path()); !made) return std::unexpected(failed(made.error(), to.parent_path()));
        if (auto copied = copy_file(library_ / w.rel, to, *file); !copied)
          return std::unexpected(failed(copied.error(), library_ / w.rel));
        auto same = same_contents(library_ / w.rel, to);
        if (!same) return std::unexpected(failed(same.error(), to));
        if (!*same)
          return std::unexpected(
              failed(io::Error::make(io::Kind::other, "the copy does not read back the same as the original"), to));
        ++changes;
        // Looks at the source again after the copy. If it changed meanwhile, its record is dropped
        // and the next pass copies it anew; the counted change ensures this pass does not settle.
        const EntryState now = state_of(library_ / w.rel);
        if (const auto* f = std::get_if<File>(&now); f && *f == *file)
          record_[w.rel] = *f;
        else
          record_.erase(w.rel);
      } else {
        const auto& link = std::get<Link>(w.kind);
        if (auto it = record_.find(w.rel); it != record_.end())
          if (const auto* was = std::get_if<Link>(&it->second); was && *was == link) continue;
        if (!host_.step("copy " + w.rel.string())) return std::unexpected(Stop{Interrupted{}});
        if (auto made = ensure_dirs(target_, w.rel.parent_path()); !made) return std::unexpected(failed(made.error(), to.parent_path()));
        ::unlink(to.c_str());
        // symlink fails on an existing name, which is why any earlier copy is unlinked first.
        if (::symlink(link.target.c_str(), to.c_str()) != 0) return std::unexpected(failed(io::Error::last_os("symlink " + to.string()), to));
        record_[w.rel] = link;
        ++changes;
      }
    }
    if (first && top_before && layout::is_session(library_ / *top_before)) host_.progress(finished + 1, meetings);
    // Drops copies whose originals were deleted or renamed since an earlier pass; erase returns
    // the next entry, so the loop does not advance by itself.
    for (auto it = record_.begin(); it != record_.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      if (!host_.step("remove " + it->first.string())) return std::unexpected(Stop{Interrupted{}});
      ::unlink((target_ / it->first).c_str());
      it = record_.erase(it);
      ++changes;
    }
    return changes;
  }

  void undo() {
    std::uint64_t failures = 0;
    std::optional<io::Error> first;
    // Failures do not end the undo: each is counted, and the first is kept for the log.
    auto count = [&](const io::Error& e) {
      if (!first) first = e;
      ++failures;
    };
    // Setting aside the top folder takes the journal and all copies with it, so the names need no
    // separate handling.
    if (journal_.created_top) {
      if (auto gone = host_.set_aside(*journal_.created_top); !gone) count(gone.error());
    } else {
      for (const std::string& name : journal_.made)
        if (entry_there(target_ / name))
          if (auto gone = host_.set_aside(target_ / name); !gone) count(gone.error());
      if (::unlink((target_ / journal_name).c_str()) != 0 && errno != ENOENT) count(io::Error::last_os("remove journal"));
    }
    // A failed undo is only logged; the caller still receives the outcome that stopped the move.
    if (failures == 0) return;
    log::Cause cause = log::Cause::io(*first);
    cause.within("undo");
    log::Fields fields{{"left", log::Value::count(static_cast<std::int64_t>(failures))}};
    for (auto& f : cause.fields()) fields.push_back(f);
    log::machine::warn("library", "move_undo_failed", fields);
  }

  fs::path library_;
  fs::path target_;
  Host& host_;
  Journal journal_;
  Record record_;
};

}  // namespace

Outcome run(const fs::path& library, const fs::path& target, Host& host) { return Move(library, target, host).run(); }

// Works in three steps: unlinks each original that matches its copy, removes the folders this
// emptied, then walks again to list what remains. Originals are compared afresh because they may
// have changed since the last pass.
std::vector<fs::path> clear(const fs::path& old_library, const fs::path& library,
                            const std::vector<std::string>& names) {
  // The names the move made that the library now has, not what the old folder
  // still looks like: a meeting folder whose meta.json went first is still the
  // move's to clear.
  const std::vector<std::string> own = own_names(library);
  std::vector<std::string> made;
  for (const std::string& name : names)
    if (std::find(own.begin(), own.end(), name) != own.end()) made.push_back(name);
  std::vector<fs::path> folders;
  std::vector<Walked> walked;
  for (const std::string& name : made) walk(old_library, old_library / name, [&](const Walked& w) { walked.push_back(w); });
  for (const Walked& w : walked) {
    if (std::holds_alternative<Folder>(w.kind)) {
      folders.push_back(w.rel);
      continue;
    }
    const fs::path old = old_library / w.rel, copy = library / w.rel;
    bool confirmed = false;
    if (std::holds_alternative<Link>(w.kind)) {
      confirmed = same_link(old, copy);
    } else if (regular(old) && regular(copy)) {
      auto same = same_contents(old, copy);
      // A comparison that fails counts as no match, so the original stays.
      confirmed = same && *same;
    }
    if (confirmed) ::unlink(old.c_str());
  }
  // Deepest first, since a folder can go only after those inside it: "m/x" with two parts comes
  // before "m" with one.
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  // rmdir refuses a folder that is not empty, so one holding an unconfirmed file survives.
  for (const fs::path& f : folders) ::rmdir((old_library / f).c_str());
  // What stays, as it stands now: every file and link still there under those names.
  std::vector<fs::path> left;
  for (const std::string& name : made)
    walk(old_library, old_library / name, [&](const Walked& w) {
      if (!std::holds_alternative<Folder>(w.kind)) left.push_back(old_library / w.rel);
    });
  return left;
}

std::optional<fs::path> pending_clear(const fs::path& library) {
  auto journal = read_journal(library);
  if (!journal || !journal->switched || journal->from.empty()) return std::nullopt;
  const fs::path from = journal->from;
  std::error_code ec;
  // If both paths named the same folder, each file would match itself and be deleted, so that case
  // is never pending.
  if (!fs::is_directory(from, ec) || fs::equivalent(from, library, ec)) return std::nullopt;
  return from;
}

std::vector<fs::path> finish_clear(const fs::path& library) {
  auto from = pending_clear(library);
  if (!from) return {};
  auto journal = read_journal(library);
  // If the journal cannot be read this time, the list of names is empty and no original is
  // removed.
  auto left = clear(*from, library, journal ? journal->made : std::vector<std::string>{});
  std::error_code ec;
  // Removed even when originals stay behind, so a later start does not try again; the returned
  // list is how the caller learns of them.
  fs::remove(library / journal_name, ec);
  return left;
}

}  // namespace core::contract::relocate
