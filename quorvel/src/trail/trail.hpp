#pragma once
// The command trail: what one process did, noted while it runs and written as
// the single "end" line of the machine log when it ends. It holds only words
// that are safe to log: machine codes from the fixed table, fixed reason and
// track words, and values reduced by the log's value classes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/lock.hpp"
#include "log/cause.hpp"
#include "log/machine.hpp"
#include "log/value.hpp"

namespace quorvel::trail {

using core::log::Cause;
using core::log::Value;
using Level = core::log::machine::Level;

// What an unknown machine code is logged as.
inline constexpr std::string_view unknown_code = "unknown_code";

// The known machine codes, in their fixed order.
std::span<const std::string_view> known_codes();
// The table's entry equal to `code` (exact bytes), else "unknown_code".
std::string_view logged_code(std::string_view code);
// The reason word equal to `why`, else nothing.
std::optional<std::string_view> reason_word(std::string_view why);
// The track word equal to `track`, else nothing.
std::optional<std::string_view> track_word(std::string_view track);

// The grammar's words the trail needs, computed once by the driver.
struct GrammarWords {
  std::vector<std::string> top_level;  // every command directly under the root, in order
  std::vector<std::string> paths;      // every command path, names joined by "."
  std::vector<std::string> long_options;  // "--name", sorted, no repeats
  std::vector<std::string> background;    // the commands run as background jobs
};

// Records a failure at an explicit end-line level; a cause is also recorded.
// The code is logged when it is a known code or one of the trail's own words
// ("panic", "other"), else as unknown_code.
void failed_with(Level level, std::string_view code, std::optional<std::string_view> which,
                 const std::optional<Cause>& cause);
// Records a failure with no which, track, why or level.
void failed(std::string_view code, const std::optional<Cause>& cause);
// Replaces the stored cause.
void caused(const Cause& cause);
// Removes the stored cause and gives it.
std::optional<Cause> take_caused();
// An extra end-line field; a key given again moves to the end with its new value.
void field(std::string_view key, Value value);
// The meeting the command is about, by its folder's last component.
void about_meeting(const std::filesystem::path& path);
// The library in use, for reducing paths; nothing leaves the slot as it is.
void set_library(const std::optional<std::filesystem::path>& path);
// The run cannot change anything: a successful end line is written at debug level.
void mark_read_only(bool read_only);
// The recorder stopped for a reason of its own: the end line is a warning.
void mark_stopped();

// A which text as the end line may carry it, or nothing.
std::optional<Value> which_value(std::string_view which);
// The track of a "permission" failure: the named tracks, mic first, joined by "+".
std::string track_for_the_machine_log(std::string_view which);

// Records the cause of a lock failure (within "lock"); gives its display text.
std::string lock_cause(const core::contract::lock::LockError& err);

// The driver's body crashed: records "panic" and writes the end line with exit 101.
void note_crash();

// What the end line will be made of, for tests and the writer.
struct EndLine {
  Level level = Level::Info;
  std::string component;
  core::log::Fields fields;
};
EndLine end_line(int exit_code);

// A record of its own for one command among several run in one process:
// while it lives the trail starts empty and takes the notes; when it ends,
// the notes made before it are back.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace quorvel::trail

namespace quorvel::cli {

// Opens the machine log for the command found in the raw arguments (names
// joined by "."), once per process, before parsing.
void start_machine_log(trail::GrammarWords words, std::optional<std::string_view> word);
// The grammar's words, kept for the process; opening the machine log keeps them too.
void know_grammar(trail::GrammarWords words);
// Whether a word is one of the program's own commands (a top-level one) by the grammar's words kept.
bool names_a_command(std::string_view word);
// A failure (with a code) or a success (none) reported by the emitter.
void note_outcome(std::optional<std::string_view> code, std::optional<std::string_view> which,
                  std::optional<std::string_view> why, std::optional<std::string_view> track, bool quiet_failure);
// Writes the end line; once per process.
void log_end(int exit_code);

}  // namespace quorvel::cli
