#pragma once
// The folder an agent tool works in, inside the meeting's data folder: the
// task written into it, who is still working in which folder, the removal of
// stale ones; scratch folders for quick tries; the meeting files a tool must
// not change, saved before a run and put back after it, and the other
// meetings' files, stamped to tell what changed; and the texts the tool is
// told.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/session/enums.hpp"
#include "intelligence/process.hpp"
#include "intelligence/submit/submit.hpp"
#include "io/error.hpp"

namespace core::intelligence::harness {

using contract::session::Kind;

std::string host_token();
std::optional<std::pair<std::string, std::uint32_t>> parse_folder_name(std::string_view name);
std::optional<std::pair<std::optional<std::string>, std::uint32_t>> parse_v1_folder_name(std::string_view name);

class RunFolder {
 public:
  // This process's run folder in a meeting's data folder.
  static std::filesystem::path path_in(const std::filesystem::path& data_folder);
  // Makes it afresh (0700, through a temporary sibling renamed into place) with task.md and tmp.
  [[nodiscard]]
  static std::expected<RunFolder, io::Error> create(const std::filesystem::path& path, std::string_view task);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path task() const { return path_ / "task.md"; }
  std::filesystem::path answer() const { return path_ / "answer.json"; }
  std::filesystem::path rejected() const { return path_ / "rejected.md"; }
  std::filesystem::path tmp() const { return path_ / "tmp"; }

  explicit RunFolder(std::filesystem::path p) : path_(std::move(p)) {}

 private:
  std::filesystem::path path_;
};

struct RunEntry {
  std::filesystem::path path;
  std::uint32_t pid = 0;
  bool same_host = false;
  bool alive = false;
};

std::vector<RunEntry> run_entries(const std::filesystem::path& data_folder);
void sweep(const std::filesystem::path& data_folder);
std::vector<std::uint32_t> at_work_here(const std::filesystem::path& data_folder);
bool agent_at_work(const std::filesystem::path& data_folder);
// Whether this process was started by an agent during a run.
bool inside_a_run();

// A folder of its own in the system's temporary folder, removed with everything in it when dropped.
class Scratch {
 public:
  [[nodiscard]] static std::expected<Scratch, io::Error> make(std::string_view purpose);
  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Scratch(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// What a restore did: the files it put back or removed, the files the tool
// changed that could not be put back, and the files of other meetings that
// changed.
struct Restored {
  std::vector<std::filesystem::path> paths;
  std::vector<std::filesystem::path> not_restored;
  std::vector<std::filesystem::path> changed;
};

// A file of another meeting of the library as it was when a tool started:
// its identity, size and modification time, or nothing for one that was not
// there.
struct Stamp {
  std::filesystem::path path;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// A file kept safe while a tool works: its bytes, or for a recording (or any
// file too large to hold) its identity and a hard link to it; or nothing, for
// a file that was not there.
struct Kept {
  std::filesystem::path path;
  std::optional<std::string> bytes;
  bool linked = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  std::string stored;  // its name in the store, when there is one
};

// Files larger than this are kept by a hard link rather than by their bytes.
inline constexpr std::size_t guarded_max_bytes = std::size_t{16} << 20;

class Guarded {
 public:
  // Saves every file of the meeting folder (the files of the task's kind
  // even when absent, so that one the tool makes is removed) and the
  // library's glossary, voiceprints and settings; a file that exists but
  // cannot be read fails, so that restoring never removes a file that was
  // there. With a store, a copy of all of it is kept there too, for the
  // next reader to put back should this process end before the run does.
  // Every other meeting of the library is stamped, file by file, but one
  // being recorded here or worked on by a run of its own.
  [[nodiscard]]
  static std::expected<Guarded, io::Error> take(const std::filesystem::path& meeting_folder, Kind kind,
                                                std::string_view lang,
                                                const std::optional<std::filesystem::path>& store = std::nullopt);
  // Puts back what the tool changed and removes what it made in the
  // meeting's data folder, then the store; and tells which files of the other
  // meetings changed. A file the program itself changed meanwhile (the
  // recorder, a job, a command: its store's journal tells) is left as it is,
  // and so are the other meetings: a put-back would undo their writers' work.
  // A tool that could write nothing of the library needs nothing put back.
  Restored restore(bool tool_could_write = true) const;
  const std::vector<Kept>& files() const { return files_; }
  // The library the meeting is in, canonical: all a tool could reach of it.
  const std::optional<std::filesystem::path>& library() const { return library_; }
  // With a store, what marks the run's processes for the next reader to end
  // should this process end first. `starting` adds the run folder the tool
  // will work in before it exists, so that what it starts is found even when
  // this process ends before it learns the tool's id; `started` adds the
  // tool's group to them.
  const std::optional<process::RunMark>& mark() const { return mark_; }
  void starting(const std::filesystem::path& run_folder) const;
  void started(pid_t tool, bool confined, const std::filesystem::path& run_folder) const;

 private:
  std::vector<Kept> files_;
  std::vector<std::filesystem::path> made_in_;  // folders whose new files are the tool's
  std::optional<std::filesystem::path> store_;
  std::optional<std::filesystem::path> library_;
  std::optional<process::RunMark> mark_;
  // The meeting's recorder was at work: its open segments grow in place.
  bool recording_ = false;
  // The other meetings, each with the stamps of its files sorted by path.
  std::vector<std::pair<std::filesystem::path, std::vector<Stamp>>> others_;
  // The library's own entries, sorted by path.
  std::vector<Stamp> entries_;
};

// This process's store for a run on a meeting of `library_folder`.
std::filesystem::path guard_store(const std::filesystem::path& library_folder);
// Ends what is left of every run on the library whose program has ended (its
// store left behind), puts back the files its tool changed and removes its
// store; the paths put back. A file the program changed since is left as it
// is; a store that cannot tell the tool's changes from the program's, whose
// list names anything a guard of this library never keeps, or whose files
// could not all be put back, is set aside under another name, never
// applied again, and said in the machine log. A store whose processes outlast
// the ending is kept, to be done again.
std::vector<std::filesystem::path> recover(const std::filesystem::path& library_folder);

std::string instruction(const RunFolder& folder);
std::string repair_instruction(const RunFolder& folder);
std::string rejected_file(std::string_view answer, const submit::Rejection& refusal);

}  // namespace core::intelligence::harness
