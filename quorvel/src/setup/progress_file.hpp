#pragma once
// run/models.json while models download: the snapshot of how far the download
// has come, rewritten whole every 500 ms by a writer thread and once more
// with the final state, for other processes to follow.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/download.hpp"

namespace quorvel::setup {

struct FileProgress {
  std::string name;  // the unit's label
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const FileProgress&) const = default;
};

struct Snapshot {
  enum class State { downloading, done, failed, interrupted };
  State state = State::downloading;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::vector<FileProgress> files;
  std::optional<core::models::download::Cause> error;
  std::optional<std::uint64_t> filling_in;
  bool checking = true;
  bool local = false;
  std::string at;  // UTC, milliseconds, "Z"

  // done_bytes and total_bytes as the sums over the rows.
  void add_up();
  // The file's text: two-space indentation, no line feed at the end.
  std::string text() const;
};

std::string_view state_word(Snapshot::State state);
std::filesystem::path progress_path(const std::filesystem::path& app_data);
// Now in the file's form.
std::string utc_now();

class ProgressFile {
 public:
  enum class Which { done, total };

  // Writes the first snapshot, then starts the writer.
  static std::unique_ptr<ProgressFile> begin(const std::filesystem::path& path, bool local);
  ~ProgressFile();
  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;

  Snapshot snapshot() const;
  // One row's bytes; the sums follow. Gives the snapshot after the change.
  Snapshot record(std::size_t row, Which which, std::uint64_t value);
  // The installer's sized rows, replacing all; ends `checking`.
  Snapshot set_rows(std::vector<FileProgress> rows);
  void set_filling_in(std::uint64_t count);
  // Stops the writer and writes the final state.
  Snapshot finish(Snapshot::State state, std::optional<core::models::download::Cause> error);

  // One write of the file, atomically; failures are left for the next write.
  static void write(const std::filesystem::path& path, Snapshot snapshot);

 private:
  ProgressFile(std::filesystem::path path, bool local);
  void stop_writer();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Snapshot snapshot_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace quorvel::setup
