#pragma once
// A meeting's view kept in memory by the process that records it, and
// brought up to date with what was added to its records since the last look
// (lines, speakers, summaries, state), so that a refresh costs what changed
// and not what the meeting holds. The files stay the truth: the view is the
// one MeetingView::of builds from them, and it is built again from them
// whole on the first look and whenever a change is not one it can follow (a
// file written again, a line replaced, minutes, a time that is not a number).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contract/session/package_kept.hpp"
#include "contract/session/session.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"
#include "io/error.hpp"

namespace core::contract::view {

// Used by one thread at a time; it is not moved once used (`since` refers to it).
class KeptView {
 public:
  // Reads nothing until asked.
  explicit KeptView(session::Session session);
  KeptView(const KeptView&) = delete;
  KeptView& operator=(const KeptView&) = delete;

  // The view as the records are now, in the session's rendering context:
  // the same as Session::meeting_view gives. Valid until the next call.
  [[nodiscard]] std::expected<const MeetingView*, io::Error> now() { return now(session_.view()); }
  // The same in another rendering context.
  [[nodiscard]] std::expected<const MeetingView*, io::Error> now(const render::View& context);
  // The view the last look that succeeded gave; null before.
  const MeetingView* last() const { return built_ ? &view_ : nullptr; }

  // What may differ from the view as it was at the last `emitted`; nothing
  // when anything may.
  const std::optional<Since>& since() const { return since_; }
  // The view as it stands was emitted.
  void emitted();

  // The first position of view.lines that may differ from the view as it
  // was at the last `noted`: 0 before any and after the view was built again.
  std::size_t notes_from() const { return notes_from_; }
  // The view as it stands is in the notes.
  void noted() { notes_from_ = view_.lines.size(); }

  const session::Session& session() const { return session_; }

 private:
  void rebuild(const session::Package& package, const render::View& context);
  // Takes on the transcript's records from `from` on; false, having changed
  // nothing, when they ask for a rebuild.
  bool take_lines(const session::Package& package, std::size_t from);
  // The speaker table as MeetingView::of makes it, from the seconds kept.
  void remake_table(const session::Package& package);
  // Counts the lines' sums again, after lines left or moved.
  void recount();
  void add_to_counts(const session::TranscriptLine& line);
  std::optional<std::size_t> find(std::string_view id) const;
  void changed_from(std::size_t at, std::vector<std::string> gone = {});

  session::Session session_;
  session::KeptPackage records_;
  // The package of the last look, valid until the next.
  const session::Package* package_ = nullptr;
  MeetingView view_;
  bool built_ = false;
  // The view's context when it was built.
  render::View context_;
  // How many of the transcript's records the view has taken on.
  std::size_t taken_ = 0;
  // The standing lines as positions in the package's transcript, in time
  // order, and which of them are hidden as echoes of the far end.
  std::vector<std::uint32_t> standing_;
  std::vector<bool> hidden_;
  // Every stored id and where its last record is.
  std::unordered_map<std::string, std::uint32_t> ids_;
  // The longest standing line, in seconds.
  double longest_ = 0.0;
  // Every standing time is a number: lines can be taken on one by one.
  bool followable_ = false;
  // What MeetingView::of sums over the lines: each label's seconds, rounded
  // line by line, and the latest end of a line with words.
  std::map<std::string, double> seconds_;
  std::optional<double> last_said_;
  std::optional<Since> since_;
  std::size_t notes_from_ = 0;
};

}  // namespace core::contract::view
