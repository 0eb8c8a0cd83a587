#pragma once
// Every command reports through here: a failure as a machine code and one
// sentence (or one JSON object with --json), a success as one JSON value or a
// few sentences, long work as progress lines on standard error. Each report is
// also noted in the command trail, so the machine log's end line agrees with
// what the user saw.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/bytes.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "log/cause.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

using Json = core::json::Json;

// Handed by value to every command handler; built once by the driver.
struct OutputContext {
  bool json = false;         // results and failures as one JSON object on standard output
  bool quiet = false;        // no progress lines
  strings::Lang lang = strings::Lang::en;
  bool background = false;   // nothing printed at all
  bool log_outcome = false;  // outcomes still noted for the machine log while background

  // A command body run inside a background job, and quiet evaluations.
  static OutputContext job(strings::Lang lang) { return {true, true, lang, true, false}; }
};

// Extra JSON fields of a failure, in order. Keys are static texts.
using Fields = std::vector<std::pair<std::string_view, Json>>;

// Text that came from files, agents or services, made harmless for a terminal:
// escape sequences, C0/C1 controls (line feed and tab kept), bidirectional
// overrides and broken UTF-8 are shown as visible escapes instead.
std::string terminal_safe(std::string_view text);

// Writes to standard output. A failed write (a full disk, a closed or broken
// pipe) is remembered: the command's result did not arrive.
void write_stdout(std::string_view text);
// The errno of the first write to standard output that failed, if any.
std::optional<int> stdout_failure();

// --- Failures ---------------------------------------------------------------

// One failure: its machine code, the thing at fault and the sentence for the
// person. Only the code is required; a designated initialiser names the rest.
struct FailureReport {
  std::string_view code;
  std::optional<std::string_view> which = std::nullopt;
  // Printed in place of the code; in JSON the "fix".
  std::optional<std::string_view> sentence = std::nullopt;
  // In JSON only.
  std::optional<std::string_view> detail = std::nullopt;
  // A line naming `which` after the sentence, unless the sentence names it already.
  bool print_which = false;
  Fields fields = {};
  // The sentence on standard output instead of standard error.
  bool to_stdout = false;
};

void emit(const OutputContext& ctx, const FailureReport& failure);

// `emit` without detail or fields; give back `exit_code`.
int fail_plain(const OutputContext& ctx, int exit_code, std::string_view code, std::optional<std::string_view> which,
               std::string_view sentence);
int fail_with_blame(const OutputContext& ctx, int exit_code, std::string_view code,
                    std::optional<std::string_view> which, std::string_view sentence);
// A failure with one "why" field (an operating-system message and the like).
int emit_with_why(const OutputContext& ctx, int exit_code, std::string_view code,
                  std::optional<std::string_view> which, std::string_view sentence, std::string_view why);
// A failure of several sentences; in JSON only the first is "fix" and a
// non-empty detail comes last.
int emit_with_detail(const OutputContext& ctx, int exit_code, std::string_view code,
                     std::optional<std::string_view> which, std::span<const std::string> sentences,
                     std::string_view detail, const Fields& fields);

// The extra line naming the thing at fault, when no sentence names it yet.
std::optional<std::string> blame_line(strings::Lang lang, std::span<const std::string> sentences,
                                      std::string_view which);

// --- Successes ----------------------------------------------------------------

// Prints the form the context asks for; gives 0.
int emit_done(const OutputContext& ctx, const Json& value, std::span<const std::string> sentences);
// One informational line on standard output, unless json or background.
void say_line(const OutputContext& ctx, std::string_view text);

// --- The general error of the command line ----------------------------------

// A chain of failures, outermost first: each link is a context text, an I/O
// error or a JSON error.
class Error {
 public:
  using Link = std::variant<std::string, core::io::Error, core::json::Error>;

  Error(std::string text) { links_.emplace_back(std::move(text)); }
  Error(core::io::Error err) { links_.emplace_back(std::move(err)); }
  Error(core::json::Error err) { links_.emplace_back(std::move(err)); }

  // Wraps the chain in one more outer step.
  Error& context(std::string text) {
    links_.insert(links_.begin(), Link{std::move(text)});
    return *this;
  }

  const std::vector<Link>& links() const { return links_; }
  // The display text: every link's text, outermost first, joined by ": ".
  std::string message() const;

 private:
  std::vector<Link> links_;
};

// Gives the cause of an error for the machine log.
template <typename E>
struct Underneath;

template <>
struct Underneath<Error> {
  // The first I/O or JSON link of the chain; "other" when there is none.
  static core::log::Cause cause(const Error& err);
};

template <>
struct Underneath<core::io::Error> {
  static core::log::Cause cause(const core::io::Error& err) { return core::log::Cause::io(err); }
};

// Records a cause in the command trail (trail::caused).
void record_cause(const core::log::Cause& cause);

// Records the cause of `err` in the command trail; gives its display text.
template <typename E>
std::string underneath_why(const E& err) {
  record_cause(Underneath<E>::cause(err));
  return err.message();
}

// Records the cause of a JSON error in the trail; gives its display text.
std::string json_cause(const core::json::Error& err);

// The recorder process failed to start.
void report_cannot_start_recorder(const OutputContext& ctx, std::string_view sentence, const Error& err);

// --- Failure capture ----------------------------------------------------------

// What capture keeps of a failure.
struct Captured {
  std::string code;
  std::optional<std::string> which;
  std::optional<std::string> why;
  std::optional<std::string> track;
  std::optional<std::uint64_t> needs_bytes;

  bool operator==(const Captured&) const = default;
};

// The capture slot of one thread: off, on and empty, or on and holding.
struct CaptureState {
  bool on = false;
  std::optional<Captured> held;
};

// Called by every failure report first: the first failure of a capture run is kept.
void note_failure(std::string_view code, std::optional<std::string_view> which, const Fields& fields);
// Puts this thread's slot in the given state; gives the state it had.
CaptureState capture_failures(CaptureState state);

// Runs `body` with capture on and the job context; gives its exit code and
// the first failure it reported. Nested runs each see only their own.
std::pair<int, std::optional<Captured>> run_captured(strings::Lang lang,
                                                     const std::function<int(const OutputContext&)>& body);

// --- Progress -----------------------------------------------------------------

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  explicit Progress(const OutputContext& ctx);
  // For tests: the terminal test and the start instant given.
  Progress(const OutputContext& ctx, bool terminal, Instant start);

  // A lasting line on standard error (ends any in-place line first).
  void line(std::string_view text);
  // Ends an in-place line; handlers call it before printing their result.
  void clear();

  // Whether a throttled text may be drawn at `now`; a draw records the instant.
  bool due(Instant now) const;
  void drew(Instant now) { last_draw_ = now; }

  bool silent() const { return silent_; }
  bool terminal() const { return terminal_; }
  bool shown() const { return shown_; }
  std::size_t width() const { return width_; }
  void set_shown(std::size_t width) {
    shown_ = true;
    width_ = width;
  }

 private:
  Instant start_;
  std::optional<Instant> last_draw_;
  std::size_t width_ = 0;
  bool silent_ = false;
  bool terminal_ = false;
  bool shown_ = false;
};

// One throttled progress text on standard error: on a terminal a line that
// rewrites itself, otherwise an ordinary line.
void progress_line(Progress& record, std::string_view text);

// The reporter handed to the model download driver: "Preparing to download."
// before the plan names a model, else the download sentence; nothing once the
// user pressed Ctrl-C, when silent, or when the throttle says it is too early.
void download_progress(Progress& record, strings::Lang lang, const DownloadSizes& sizes,
                       const std::optional<ModelLabel>& model);

// What a wait for a cloud-drive placeholder has seen so far.
struct CloudWait {
  std::uint64_t arrived = 0;
  std::uint64_t total = 0;
  std::uint64_t waited_s = 0;
  std::uint64_t limit_s = 0;
};

// The reporter of a cloud wait: with --json a {"cloud":{…}} line on standard
// error (standard output carries only the result), then the throttled text.
void cloud_wait_progress(const OutputContext& ctx, Progress& record, const CloudWait& wait);

// The display width of a text on a terminal (wide East Asian characters count two).
std::size_t display_width(std::string_view text);
// Whether a character takes two columns on a terminal.
bool is_wide(char32_t cp);

}  // namespace quorvel::cli
