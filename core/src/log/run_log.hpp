#pragma once
// A meeting's event log, run.log in the log folder of its data folder.
#include <expected>
#include <filesystem>
#include <string_view>

#include "clock.hpp"
#include "io/error.hpp"
#include "log/value.hpp"

namespace core::log {

class RunLog {
 public:
  [[nodiscard]] static std::expected<RunLog, io::Error> open(const std::filesystem::path& meeting_folder);
  // Appends one event line; a line that cannot be written is lost silently.
  void event(const clock::Clock& clock, std::string_view name, const Fields& fields) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RunLog(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace core::log
