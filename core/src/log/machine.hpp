#pragma once
// The machine log: quorvel.log in the logs folder of the app-data folder, one
// capped line of fixed words and safe values per event, shared by every process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "io/error.hpp"
#include "io/fd.hpp"
#include "log/value.hpp"

namespace core::log::machine {

enum class Level : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view level_word(Level level);

inline constexpr std::uint64_t size_limit = 4'194'304;
// The most a log file, or a crash or hang record beside it, is read to:
// rotation keeps a log near size_limit, and writers racing it take it a
// little past.
inline constexpr std::size_t read_max_bytes = 16 * size_limit;
inline constexpr std::size_t line_cap = 1023;  // bytes before the newline

std::filesystem::path dir(const std::filesystem::path& app_data);

// Rotates the log at `log` once the open `file` has reached `limit`; gives the
// file to write into (empty: the line is lost). Rotation takes rotate.lock, a
// lock file of the library's protocol above this layer, so the program hands
// its rotation in (log/machine/rotate.hpp); without one the log is not rotated.
using Rotation = io::Fd (*)(io::Fd file, const std::filesystem::path& log, std::uint64_t limit);

// One writer per process; also constructible on its own for tests.
class Writer {
 public:
  Writer(std::filesystem::path app_data, std::string_view process, std::uint64_t limit = size_limit,
         Rotation rotation = nullptr);
  void line(Level level, std::string_view target, std::string_view event, const Fields& fields);
  bool enabled(Level level);
  // The line as it would be written (without touching any file), newline included.
  std::string format(Level level, std::string_view target, std::string_view event, const Fields& fields,
                     clock::Time now) const;

 private:
  friend struct WriterAccess;  // lets tests age the debug window cache

  std::filesystem::path app_data_;
  std::string process_;
  std::uint64_t limit_;
  Rotation rotation_;
  std::mutex debug_mutex_;
  std::optional<std::chrono::steady_clock::time_point> debug_read_at_;
  std::optional<clock::Time> debug_until_;
  std::uint32_t pid_;
};

// Makes the process's writer (first call only) and installs the failure hook.
// Unless quiet, a panic's notice is handed to the echo writer (log/echo.hpp).
void open(std::string_view process, const std::filesystem::path& app_data, bool quiet, Rotation rotation = nullptr);
// Records the command's name (first call only).
void command(std::string_view name);

void debug(std::string_view target, std::string_view event, const Fields& fields = {});
void info(std::string_view target, std::string_view event, const Fields& fields = {});
void warn(std::string_view target, std::string_view event, const Fields& fields = {});
void error(std::string_view target, std::string_view event, const Fields& fields = {});
// The general entry: WARN and ERROR lines get "cmd" first when a command is recorded.
void line(Level level, std::string_view target, std::string_view event, const Fields& fields = {});

std::optional<clock::Time> debug_until(const std::filesystem::path& app_data);
[[nodiscard]] std::expected<void, io::Error> set_debug_until(const std::filesystem::path& app_data, clock::Time until);
[[nodiscard]] std::expected<void, io::Error> clear_debug(const std::filesystem::path& app_data);

// An unrecoverable failure of our own: writes the "panic" line and ends the process.
[[noreturn]] void panic(std::string_view what, std::source_location where = std::source_location::current());

namespace detail {
// Installs the failure hook; called once, by the first open.
void install_failure_hook(bool quiet);
}  // namespace detail

// What the "panic" line is made of.
// One frame of a captured call stack: its symbol (demangled; empty when the loader
// knows none) and the image that holds it (empty when unknown) with the offset in it.
struct StackFrame {
  std::string symbol;
  std::string image;
  std::uintptr_t offset = 0;
};
// The call stack of the calling thread, innermost first.
std::vector<StackFrame> capture_stack();
// How many leading frames belong to the failure machinery and this module.
std::size_t machinery_end(const std::vector<StackFrame>& frames);
// The field value of one frame.
Value frame_value(const StackFrame& frame);
// "core", "quorvel" or "other": where a source file lies in the repository.
std::string_view crate_of(std::string_view source_file);
// The fields of a "panic" line: crate, line and up to 40 frames.
Fields panic_fields(std::string_view crate, std::int64_t line, const std::vector<StackFrame>& frames);

}  // namespace core::log::machine
