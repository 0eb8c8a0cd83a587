#pragma once
// Checkpoints of local runs: the windows a run has finished, kept in
// run/local/<16 hex digits>.json of the app-data folder under the fingerprint
// of the job's input, so that the next run for the same meeting, job,
// language and input resumes after them. Used only under the local-model lock.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/local/minutes/records.hpp"

namespace core::intelligence::local::checkpoint {

inline constexpr std::chrono::seconds kept_for{1'209'600};  // 14 days

std::filesystem::path folder(const std::filesystem::path& app_data);
// The first 16 hex digits of SHA-256 of "<meeting>\n<job>\n<language>", and ".json": a
// Chinese and an English run of one meeting never share a file.
std::string file_name(const std::filesystem::path& meeting, std::string_view job, std::string_view lang);
// SHA-256 of "local minutes 3\n" and the input, in 64 hex digits.
std::string fingerprint(std::string_view input);

class Checkpoint {
 public:
  // Never fails: anything unreadable, damaged or made from other input starts
  // empty; a damaged file is set aside as "<name>.damaged" (swept like the rest).
  // Checkpoints older than 14 days are swept first.
  static Checkpoint open(const std::filesystem::path& app_data, const std::filesystem::path& meeting,
                         std::string_view job, std::string_view lang, std::string_view input);

  const std::vector<minutes::Window>& done() const { return done_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& key() const { return key_; }

  // Appends the window and writes the whole file atomically; a failure to write is not reported.
  void save(minutes::Window window);
  // Forgets the windows (the file stays until the next save).
  void clear() { done_.clear(); }
  // Removes the file of a finished job; errors ignored.
  void remove() const;

  // The file's text: {"key", "done"} as pretty JSON.
  std::string text() const;

 private:
  Checkpoint(std::filesystem::path path, std::string key, std::vector<minutes::Window> done)
      : path_(std::move(path)), key_(std::move(key)), done_(std::move(done)) {}
  std::filesystem::path path_;
  std::string key_;
  std::vector<minutes::Window> done_;
};

}  // namespace core::intelligence::local::checkpoint
