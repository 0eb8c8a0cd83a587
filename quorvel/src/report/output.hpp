#pragma once
// Every command reports through here: a failure as a machine code and one
// sentence (or one JSON object with --json), a success as one JSON value or a
// few sentences, long work as progress lines on standard error. Each report is
// also noted in the command trail, so the machine log's end line agrees with
// what the user saw.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "log/cause.hpp"
#include "report/bytes.hpp"
#include "report/failure.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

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

// Text that came from files, agents or services, made harmless for a terminal:
// escape sequences, C0/C1 controls (line feed and tab kept), bidirectional
// overrides and broken UTF-8 are shown as visible escapes instead.
std::string terminal_safe(std::string_view text);

// Writes to standard output. A failed write (a full disk, a closed or broken
// pipe) is remembered: the command's result did not arrive.
void write_stdout(std::string_view text);
// The errno of the first write to standard output that failed, if any.
std::optional<int> stdout_failure();

// The writer of the core's echoed lines and its panic notice (log/echo):
// standard error, or while an EchoInto lives the file it was given. A failed
// write loses them. Allocation-free, as a failing process writes through it too.
void write_echo(std::string_view text) noexcept;
// While it lives, the echoed lines go to `fd` (nowhere for -1): work on a
// meeting from the command line sends them to the meeting's run log, as the
// recorder's standard error does, not among the command's own words.
class EchoInto {
 public:
  explicit EchoInto(int fd) noexcept;
  ~EchoInto();
  EchoInto(const EchoInto&) = delete;
  EchoInto& operator=(const EchoInto&) = delete;

 private:
  int previous_;
};

// --- Failures ---------------------------------------------------------------

// Prints the failure in the form the context asks for and records its cause;
// gives its exit code.
int emit(const OutputContext& ctx, const Failure& failure);
// How a command body ends: the exit code of an answer it printed, or its
// failure, not printed yet. A class of its own, not an alias, so that a body
// whose failure is dropped does not compile.
class [[nodiscard]] Ended : public std::expected<int, Failure> {
 public:
  using std::expected<int, Failure>::expected;
  Ended(std::expected<int, Failure> ended) : std::expected<int, Failure>(std::move(ended)) {}
};
// The exit code of a body that gives its failure as a value (its success
// already printed): the failure is emitted here, once.
int exit_of(const OutputContext& ctx, const Ended& ended);
// The failure as `emit` prints it in `lang`, whatever language its printer
// speaks: the line naming the thing at fault is worded now. For a body that
// changed its language part way.
Failure in_language(Failure failure, strings::Lang lang);

// A failure of several sentences, `which` named after them unless they name
// it; in JSON only the first is "fix" and a non-empty detail comes last.
Failure in_sentences(Exit exit, Text code, std::optional<Text> which, std::span<const std::string> sentences,
                     std::string_view detail, Fields fields = {});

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

// --- Progress -----------------------------------------------------------------

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  explicit Progress(const OutputContext& ctx);
  // For tests: the terminal test, the start instant and the terminal's width given.
  Progress(const OutputContext& ctx, bool terminal, Instant start, std::optional<std::size_t> columns = std::nullopt);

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
  // The terminal's width now (it may have been resized), when it tells.
  std::optional<std::size_t> columns() const;
  void set_shown(std::size_t width) {
    shown_ = true;
    width_ = width;
  }

 private:
  Instant start_;
  std::optional<Instant> last_draw_;
  std::size_t width_ = 0;
  std::optional<std::size_t> columns_;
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

// With --json, one progress object as a line of standard error (standard
// output carries only the result); nothing with --quiet or in the background.
void json_progress(const OutputContext& ctx, const Json& object);

// The reporter of a cloud wait: with --json a {"cloud":{…}} line on standard
// error, then the throttled text.
void cloud_wait_progress(const OutputContext& ctx, Progress& record, const CloudWait& wait);

// The display width of a text on a terminal (wide East Asian characters count two).
std::size_t display_width(std::string_view text);
// Whether a character takes two columns on a terminal.
bool is_wide(char32_t cp);
// The text cut to at most `width` columns, "…" ending a text that was cut.
std::string fitted(std::string_view text, std::size_t width);
// The width of the terminal on `fd` as the terminal says it, else COLUMNS when
// that is a whole number above 0 (as the command-line tools of this platform
// read it); none when neither tells.
std::optional<std::size_t> terminal_columns(int fd);

}  // namespace quorvel::cli
