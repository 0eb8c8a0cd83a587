/*
 * Keeps a recording's notes and view log current while some microphone lines are held back from
 * the log. A held line is let go when later speech overtakes it, when the far end is settled past
 * its end, or when all are let go; its id then passes to the writer, which also gets a test for
 * the ids still held. A refresh brings the kept view up to date first, since both the notes and
 * the emit read that view.
 */
#include "contract/view/live.hpp"

#include <cmath>
#include <utility>

#include "contract/session/queries.hpp"
#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/regenerate.hpp"

namespace core::contract::view {

namespace fs = std::filesystem;

RecorderView::RecorderView(fs::path view_file, fs::path lock_file)
    : writer(std::move(view_file), std::move(lock_file)) {
  writer.meta_every = meta_interval;
}

RecorderView RecorderView::in(const fs::path& data) {
  return RecorderView(data / "view.jsonl", data / "view.jsonl.lock");
}

void RecorderView::release(std::map<std::string, double>::iterator it) {
  writer.released.push_back(it->first);
  held.erase(it);
}

void RecorderView::written(const session::TranscriptLine& line, bool hold) {
  // Blank lines and lines of other tracks are not held; for a held one its end time is kept.
  if (hold && line.track == session::Track::mic && !session::is_blank(line.text)) held[line.id] = line.t1;

  if (std::isnan(furthest) || line.t1 > furthest) furthest = line.t1;

  // Comparisons with NaN are false: a held end that is not a number stays.
  for (auto it = held.begin(); it != held.end();) {
    // Taken before the release, which erases `it`.
    auto next = std::next(it);
    // A line ending at 40 s goes once some line ends at 40 + `overtaken_after_s` or later.
    if (it->second + overtaken_after_s <= furthest) release(it);
    it = next;
  }
}

bool RecorderView::far_end_settled(double t) {
  bool any = false;
  for (auto it = held.begin(); it != held.end();) {
    auto next = std::next(it);
    if (it->second <= t) {
      release(it);
      any = true;
    }
    it = next;
  }
  return any;
}

void RecorderView::let_go() {
  while (!held.empty()) release(held.begin());
}

bool RecorderView::holds(std::string_view id) const { return held.find(std::string(id)) != held.end(); }

Hold RecorderView::hold() const {
  return [this](std::string_view id) { return holds(id); };
}

RecorderView::Result RecorderView::emit_at(const MeetingView& view, Clock::time_point now) {
  return writer.emit_at(view, hold(), now);
}

std::expected<const MeetingView*, io::Error> RecorderView::kept_view(const session::Session& session) {
  // A session in another directory gets a fresh view and transcript file, as the old ones describe
  // a different meeting.
  if (!kept_ || kept_->session().dir() != session.dir()) {
    kept_ = std::make_unique<KeptView>(session);
    transcript_ = std::make_unique<TranscriptFile>(transcript_note_path(session));
  }
  return kept_->now(session.view());
}

RecorderView::Result RecorderView::write_notes(const session::Session& session, std::string_view lang) {
  if (!kept_) return {};
  const MeetingView* view = kept_->last();
  if (!view) return {};
  auto written = view::write_notes(session, *view, lang, *transcript_, kept_->notes_from());
  // Marked only on success, so after a failed write the next one starts from the same line or an
  // earlier one.
  if (written) kept_->noted();
  return written;
}

RecorderView::Result RecorderView::emit_kept(Clock::time_point now) {
  if (!kept_) return {};
  const MeetingView* view = kept_->last();
  if (!view) return {};
  const auto& since = kept_->since();
  // Without `since` the writer gets the view alone, with no hint of what changed.
  Result emitted = since ? writer.emit_at(*view, hold(), now, *since) : writer.emit_at(*view, hold(), now);
  if (emitted) kept_->emitted();
  return emitted;
}

RecorderView::Result RecorderView::refresh(const session::Session& session, std::optional<std::string_view> notes_lang,
                                           Clock::time_point now) {
  auto view = kept_view(session);
  if (!view) return std::unexpected(std::move(view.error()));
  // A failed note does not stop the emit; its error is returned afterwards, ahead of any from the
  // emit.
  Result notes{};
  if (notes_lang) notes = write_notes(session, *notes_lang);
  Result emitted = emit_kept(now);
  if (!notes) return notes;
  return emitted;
}

}  // namespace core::contract::view
