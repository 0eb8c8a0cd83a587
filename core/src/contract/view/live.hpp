#pragma once
// The recorder's handle on a meeting's view log while it records: the writer
// of view.jsonl and the microphone lines held back until the far end's track
// has caught up with them, so that the view does not show a line the far end
// may still take over.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/view/kept.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"
#include "contract/view/transcript_file.hpp"
#include "io/error.hpp"

namespace core::contract::session {
struct TranscriptLine;
class Session;
}  // namespace core::contract::session

namespace core::contract::view {

// Belongs to the live pipeline's worker thread; it takes no lock of its own.
class RecorderView {
 public:
  using Clock = ViewWriter::Clock;
  using Result = ViewWriter::Result;

  // A held line goes once a line written later ends this much after it.
  static constexpr double overtaken_after_s = 30.0;
  // Meta lines whose only changes are numbers come at most this often.
  static constexpr Clock::duration meta_interval = std::chrono::seconds(10);

  // The writer of `view_file` under `lock_file`; nothing held. Touches no file.
  RecorderView(std::filesystem::path view_file, std::filesystem::path lock_file);
  // For a meeting's data folder: "view.jsonl" and "view.jsonl.lock" in it.
  static RecorderView in(const std::filesystem::path& data);

  ViewWriter writer;
  // Held microphone lines by id, with the end (t1) of each.
  std::map<std::string, double> held;
  // The largest line end passed to `written` so far.
  double furthest = 0.0;

  // After a line (and its cut) reached the records. A microphone line with
  // words is held when `hold` says so; then lines overtaken by this one go.
  void written(const session::TranscriptLine& line, bool hold);
  // The far end's track is worked up to `t`: lines ending by then go. True
  // when any line went.
  bool far_end_settled(double t);
  // The recording ended: every held line goes.
  void let_go();

  // Yes exactly for the held ids. Valid while this object lives unmoved.
  Hold hold() const;
  bool holds(std::string_view id) const;

  // The live emit: the view with the held lines left out.
  [[nodiscard]] Result emit_at(const MeetingView& view, Clock::time_point now);
  // The meeting's view in the session's rendering context, kept in memory
  // and brought up to date with what its records gained since the last call
  // (KeptView). Valid until the next call.
  [[nodiscard]] std::expected<const MeetingView*, io::Error> kept_view(const session::Session& session);
  // The live emit of the view kept_view gave last, looking only at what
  // changed in it since its last emit that succeeded. Nothing before kept_view.
  [[nodiscard]] Result emit_kept(Clock::time_point now);
  // The notes of the view kept_view gave last, in main language `lang`, with
  // transcript.md grown by what changed in it since they were last written.
  // Nothing before kept_view.
  [[nodiscard]] Result write_notes(const session::Session& session, std::string_view lang);
  // One refresh: the kept view, the notes in `notes_lang` first when given,
  // then the emit. A failed notes write does not stop the emit; the first
  // failure is answered.
  [[nodiscard]]
  Result refresh(const session::Session& session, std::optional<std::string_view> notes_lang, Clock::time_point now);

 private:
  void release(std::map<std::string, double>::iterator it);

  std::unique_ptr<KeptView> kept_;
  std::unique_ptr<TranscriptFile> transcript_;
};

}  // namespace core::contract::view
