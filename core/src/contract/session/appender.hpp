#pragma once
// One writer's appends to a JSON Lines file over a whole run (a transcript
// line by line): the version gate, whose answer is kept while the settings stay, and the file
// opened once and kept open while its path still names it. Each line still
// lands whole: appenders of the file take turns under its flock, and a last
// line left without its newline is settled first, as append_record_line does.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "io/error.hpp"
#include "io/fd.hpp"

namespace core::contract::session {

class Appender {
 public:
  // `folder`, when given, is made (behind the gate) before the file is created in it.
  explicit Appender(std::filesystem::path p, std::optional<std::filesystem::path> folder = std::nullopt);

  // One record line, without its newline.
  [[nodiscard]] std::expected<void, io::Error> append_line(std::string_view line);

 private:
  // The held file, opened again when the path names another file now; none
  // when there is no file at the path.
  [[nodiscard]] std::expected<int, io::Error> file();

  std::filesystem::path path_;
  std::optional<std::filesystem::path> folder_;
  std::optional<io::Fd> fd_;
};

}  // namespace core::contract::session
