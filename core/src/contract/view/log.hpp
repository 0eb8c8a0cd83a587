#pragma once
// view.jsonl: what a meeting window shows, as display instructions one JSON
// object a line. Writers rewrite it whole (a snapshot, by rename) or append
// only the lines that changed, always under the flock of view.jsonl.lock;
// readers take no lock and apply complete lines only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "contract/render.hpp"
#include "contract/session/recorder.hpp"
#include "contract/session/state.hpp"
#include "contract/view/meeting_view.hpp"
#include "contract/view/records.hpp"
#include "io/error.hpp"
#include "io/fd.hpp"

namespace simdjson::dom {
class element;
}

namespace core::contract::view {

// Whether a line is held back from the view for now.
using Hold = std::function<bool(std::string_view id)>;
// The test of callers with nothing to hold.
bool hold_none(std::string_view id);

struct Hide {
  std::string id;

  bool operator==(const Hide&) const = default;
  Json to_json() const;
};

// One line of view.jsonl, "op" first.
struct ViewOp {
  using Body = std::variant<Shown, Hide, ShownSummary, ShownMinutes, ViewMeta>;
  Body body;

  static ViewOp show(Shown line) { return {std::move(line)}; }
  static ViewOp hide(std::string id) { return {Hide{std::move(id)}}; }
  static ViewOp summary(ShownSummary s) { return {std::move(s)}; }
  static ViewOp minutes(ShownMinutes m) { return {std::move(m)}; }
  static ViewOp meta(ViewMeta m) { return {std::move(m)}; }

  // "show", "hide", "summary", "minutes" or "meta".
  std::string_view op() const;
  Json to_json() const;
  // The compact line, without its newline: the text of to_json(), written
  // directly for the ops a long meeting has thousands of.
  std::string line() const;
  void append_line(std::string& out) const;

  bool operator==(const ViewOp&) const = default;
};

// A 64-bit hash of a line's text; the same text gives the same value within a process.
std::uint64_t line_fingerprint(std::string_view line);
// The fingerprint of a meta op with every number in it, at any depth, made null.
std::uint64_t meta_shape(const Json& meta_op);

// The whole view: its shows (held lines left out), summaries, minutes and one meta.
std::vector<ViewOp> snapshot(const MeetingView& view, const Hold& hold);
// The text of that snapshot, view_body(snapshot(view, hold)), written
// straight from the view without the ops between.
std::string snapshot_body(const MeetingView& view, const Hold& hold);

// The complete lines of a text read from the file, a final "\r" dropped;
// what follows the last "\n" is a line not finished yet and is left out.
std::vector<std::string_view> complete_lines(std::string_view text);

// What may differ in a view since a writer last emitted it, told by whoever
// keeps that view current (KeptView), so that an emit looks at those parts
// only and not at every line of a long meeting.
struct Since {
  // The lines before this position of view.lines are as they were: only
  // lines from here on, and lines released since, are looked at.
  std::size_t lines_from = 0;
  // Ids of lines that left view.lines.
  std::vector<std::string> gone;
  // Whether the summaries or the minutes may have changed.
  bool summaries = true;
  // Where a line of view.lines is, by its id; nothing for a line not in it.
  std::function<std::optional<std::size_t>(std::string_view id)> find;
};

// Turns successive views of one meeting into as few appended lines as possible.
// Used by one thread at a time.
class ViewWriter {
 public:
  using Clock = std::chrono::steady_clock;
  using Result = std::expected<void, io::Error>;

  // Remembers nothing; the first emit writes a snapshot. Touches no file.
  ViewWriter(std::filesystem::path path, std::filesystem::path lock_path);

  // Least interval between meta lines that differ only in their numbers.
  std::optional<Clock::duration> meta_every;
  // Ids the recorder released since the last emit that succeeded.
  std::vector<std::string> released;

  [[nodiscard]] Result emit(const MeetingView& view, const Hold& hold);
  [[nodiscard]] Result emit_at(const MeetingView& view, const Hold& hold, Clock::time_point now);
  // The same for a view of which only what `since` tells may differ from
  // what this writer emitted last; the lines written are the same.
  [[nodiscard]] Result emit_at(const MeetingView& view, const Hold& hold, Clock::time_point now, const Since& since);
  // What the next append would write; changes nothing.
  std::vector<ViewOp> changes(const MeetingView& view, const Hold& hold, Clock::time_point now) const;
  std::vector<ViewOp> changes(const MeetingView& view, const Hold& hold, Clock::time_point now,
                              const Since& since) const;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }
  bool snapshot_first() const { return snapshot_first_; }

 private:
  [[nodiscard]] Result emit_with(const MeetingView& view, const Hold& hold, Clock::time_point now, const Since* since);
  // The shows and hides of the lines, in the order they are written.
  void line_changes(const MeetingView& view, const Hold& hold, std::vector<ViewOp>& ops) const;
  void line_changes(const MeetingView& view, const Hold& hold, const Since& since, std::vector<ViewOp>& ops) const;
  // The summaries, the minutes and the meta that changed.
  void rest_changes(const MeetingView& view, Clock::time_point now, bool summaries, std::vector<ViewOp>& ops) const;
  void remember(const std::vector<ViewOp>& ops, Clock::time_point now);
  [[nodiscard]] Result write_snapshot(const std::vector<ViewOp>& ops) const;
  [[nodiscard]] Result append(const std::vector<ViewOp>& ops) const;

  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  std::optional<std::uint64_t> last_meta_;
  std::optional<std::uint64_t> last_meta_shape_;
  std::optional<Clock::time_point> last_meta_at_;
  std::map<std::string, std::uint64_t> shown_;
  std::map<std::string, std::uint64_t> summaries_;
  std::map<std::string, std::uint64_t> minutes_;
  bool snapshot_first_ = true;
};

// One applied line. A line read from the file keeps its text and is parsed
// into a tree only when asked: a replay places thousands of lines and looks
// at few of them. The text lies in the block it was read with, shared by
// every line of that block and by copies. Used by one thread at a time.
class AppliedLine {
 public:
  AppliedLine() = default;
  // Text that reads as a JSON object and lies within `block`.
  static AppliedLine in_block(std::shared_ptr<const std::string> block, std::string_view text);
  explicit AppliedLine(Json tree) : tree_(std::move(tree)) {}

  const Json& json() const;
  // The line as read; empty for one made from a tree.
  std::string_view text() const { return text_; }
  // The value of a key that is there.
  const Json& operator[](std::string_view key) const { return json().at(key); }
  Json::const_iterator find(std::string_view key) const { return json().find(key); }
  Json::const_iterator end() const { return json().end(); }

  // As the trees compare; the same text needs no parsing.
  bool operator==(const AppliedLine& other) const;

 private:
  std::shared_ptr<const std::string> block_;
  std::string_view text_;
  mutable std::optional<Json> tree_;
};

// The state a reader replays from the file. Keys compare as bytes.
struct Applied {
  std::optional<AppliedLine> meta;
  std::map<std::string, AppliedLine> lines;
  std::map<std::string, AppliedLine> summaries;
  std::map<std::string, AppliedLine> minutes;

  // Applies one parsed line; lines it does not understand change nothing.
  void apply(Json line);
  // Parses and applies each complete line, skipping blank and invalid ones.
  void apply_lines(const std::vector<std::string_view>& lines);
  // Each line apply_block reads, in the order read: simdjson's reading of it
  // when it went the quick way (valid during the call only), else null and
  // the line holds the strict reader's tree. Values that are not objects
  // come too; blank and invalid lines do not.
  using Seen = std::function<void(const simdjson::dom::element* quick, const AppliedLine& line)>;
  // The same for the complete lines of a block read from the file, which the
  // placed lines then share instead of each copying its text. Kept at least
  // SIMDJSON_PADDING bytes short of its capacity, it is parsed in place.
  void apply_block(std::shared_ptr<const std::string> block, const Seen& seen = {});
  // The "state" word of the replayed meta.
  std::optional<std::string> state() const;
};

// A reader that follows the file as it grows: it keeps the offset of the
// complete lines it applied and the identity of the file it read them from,
// and replays from scratch when a snapshot replaced the file or it shrank.
// It holds the file it read open between polls: a replaced file's inode
// number cannot then be reused by the snapshot that replaced it.
class Follower {
 public:
  explicit Follower(std::filesystem::path path) : path_(std::move(path)) {}

  // Applies what was added since the last poll. True when anything was
  // applied or the state was started afresh. A missing file reads as empty.
  [[nodiscard]] std::expected<bool, io::Error> poll();

  const Applied& applied() const { return applied_; }
  std::uint64_t offset() const { return offset_; }

 private:
  std::filesystem::path path_;
  Applied applied_;
  std::uint64_t offset_ = 0;
  std::optional<std::pair<dev_t, ino_t>> identity_;
  io::Fd held_;
};

// Who asks how alive a meeting's recorder is: a refresh after a change, or
// the writing of a view log that is missing.
enum class LivenessFor { refresh, missing_view };

// How alive the recorder looks to the meeting view, from state.json (absent
// when unreadable). A finalizing meeting whose recorder still runs counts as
// alive for both askers: the recorder owns its view log, so nobody else
// rewrites it; one that another computer records is never judged here (none). `lock_free` is asked only for a
// finalizing meeting without a live recorder; `recorder` judges the recorder
// (session::recorder_of), by default from the pid alone.
render::Liveness recorder_liveness(const std::optional<session::State>& state, LivenessFor asker,
                                   const std::function<bool()>& lock_free,
                                   const std::function<session::Recorder(const session::State&)>& recorder = {});

}  // namespace core::contract::view
