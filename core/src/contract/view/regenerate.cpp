/*
 * Rebuilds a meeting's Markdown notes and its view file from the stored records.
 * Session::meeting_view reads the package into a MeetingView, notes_above_transcript renders the
 * cards and summaries from it, and put_notes writes them, then the transcript, then removes notes
 * that no longer belong. The transcript comes either whole from notes_of or through a
 * TranscriptFile handed to view::write_notes. Session::regenerate and write_view_if_missing take
 * the view lock before they read the records, and neither touches the view file while a recorder
 * is alive.
 */
#include "contract/view/regenerate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/minutes/record.hpp"
#include "contract/render/card.hpp"
#include "contract/render/card_words.hpp"
#include "contract/render/summaries_notes.hpp"
#include "contract/render/text.hpp"
#include "contract/render/transcript_notes.hpp"
#include "contract/session/package.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/view_seam.hpp"
#include "contract/view/derived.hpp"
#include "contract/view/transcript_file.hpp"

namespace core::contract::view {

namespace fs = std::filesystem;
using Result = std::expected<void, io::Error>;

namespace {

constexpr std::string_view kCard = "meeting.md";
constexpr std::string_view kSummaries = "summaries.md";
constexpr std::string_view kTranscript = "transcript.md";

bool known_code(std::string_view code) { return code == "zh" || code == "en"; }

// Removes a note that no longer belongs; one already gone is fine.
Result remove_stale(const fs::path& p) {
  auto removed = gate::remove_file(p);
  if (!removed && !removed.error().is(io::Kind::not_found)) return removed;
  return {};
}

// Looks at the path itself and not at what a link points to, so a dangling link counts as there. A
// path whose status cannot be read counts as absent.
bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string snapshot_text(const MeetingView& view) { return snapshot_body(view, hold_none); }

std::string display_name(const session::Session& session, const MeetingView& view) {
  return render::display_name(view.meta, session.view().zone);
}

}  // namespace

// "meeting." takes 8 characters, the code 2 and ".md" 3, which makes 13 and puts the code at index
// 8. "meeting.md" has only 10, so the main card never matches, and "meeting.fr.md" fails on its
// code.
bool is_language_card(std::string_view name) {
  return name.size() == 13 && name.starts_with("meeting.") && name.ends_with(".md") &&
         known_code(name.substr(8, 2));
}

Result notes_writable(const session::Session& session) {
  // Each is replaced whole by a rename, or opened for its lock: a folder or
  // any other thing but a file or a link in its place stops the write.
  const fs::path paths[] = {session.view_path(),           session.view_lock_path(),
                            session.dir() / kCard,         session.dir() / "meeting.zh.md",
                            session.dir() / "meeting.en.md", session.dir() / kSummaries,
                            session.dir() / kTranscript};
  for (const auto& p : paths) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    // Tested before ec, since a missing path can set ec too; a note that was never written is not
    // in the way.
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) return std::unexpected(io::Error::os(ec.value(), p.string()));
    if (st.type() == fs::file_type::directory) return std::unexpected(io::Error::os(EISDIR, p.string()));
    if (st.type() != fs::file_type::regular && st.type() != fs::file_type::symlink)
      return std::unexpected(io::Error::os(EINVAL, p.string()));
  }
  // Creating, renaming and removing entries needs write and search permission on the folder,
  // whatever the modes of the files in it.
  for (const auto& folder : {session.dir(), session.view_path().parent_path()})
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::unexpected(io::Error::last_os(folder.string()));
  return {};
}

namespace {

// The notes above transcript.md: the cards and summaries.md.
Notes notes_above_transcript(const session::Session& session, const MeetingView& view, std::string_view lang) {
  Notes out;
  // The main language goes first and once, which put_notes relies on. With lang "en" and minutes
  // in "zh" and "en", langs becomes "en", "zh".
  out.langs.emplace_back(lang);
  for (const auto& code : view.minutes_langs)
    if (code != lang && std::ranges::find(out.langs, code) == out.langs.end()) out.langs.push_back(code);

  const render::View& ctx = session.view();
  std::optional<fs::path> library;
  // The root folder is its own parent, so a meeting there gets no library instead of itself.
  if (session.dir().has_parent_path() && session.dir().parent_path() != session.dir())
    library = session.dir().parent_path();
  for (const auto& code : out.langs) {
    render::CardContext card{code, std::string(lang), library};
    // The main language gets the plain name: with lang "zh" and minutes in "en", the cards are
    // meeting.md in "zh" and meeting.en.md.
    fs::path path = session.dir() / (code == lang ? std::string(kCard) : fmt::format("meeting.{0}.md", code));
    out.notes.push_back({std::move(path), render::render_card(card, view, ctx)});
  }
  // Without summaries no note is listed, and that absence is what makes put_notes remove an older
  // summaries.md.
  if (!view.summaries.empty()) {
    const render::CardWords& words = render::words_or_untranslated(ctx.words);
    out.notes.push_back({session.dir() / kSummaries,
                         render::render_summaries(display_name(session, view), view.summaries, view.speakers,
                                                  words.in_language(lang))});
  }
  return out;
}

// Writes `notes`, then transcript.md through `transcript`, then removes the
// notes that no longer belong.
Result put_notes(const session::Session& session, const Notes& notes, const std::function<Result()>& transcript) {
  // The first failure returns before anything is removed, so a write that stops halfway can leave
  // outdated notes behind but has not deleted one.
  for (const auto& note : notes.notes)
    if (auto done = write_if_changed(note.path, note.text); !done) return done;
  if (auto done = transcript(); !done) return done;

  auto rendered = [&](const fs::path& p) {
    return std::ranges::any_of(notes.notes, [&](const Note& n) { return n.path == p; });
  };
  fs::path summaries = session.dir() / kSummaries;
  if (view::exists(summaries) && !rendered(summaries))
    if (auto done = remove_stale(summaries); !done) return done;

  std::error_code ec;
  fs::directory_iterator it(session.dir(), ec);
  // The current notes are already written here, so a folder that cannot be listed only means that
  // old cards stay.
  if (ec) return {};
  // Paths are gathered first and removed after the loop, because whether a directory iterator
  // still sees entries changed during its walk is unspecified.
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_language_card(name)) continue;
    std::string code = name.substr(8, 2);
    // Skips the main language, whose card is meeting.md. With langs "en", "zh" a meeting.en.md
    // from an earlier choice of main language is stale, while meeting.zh.md stays. langs must not
    // be empty here, which notes_above_transcript ensures.
    if (std::find(notes.langs.begin() + 1, notes.langs.end(), code) == notes.langs.end())
      stale.push_back(it->path());
  }
  for (const auto& p : stale)
    if (auto done = remove_stale(p); !done) return done;
  return {};
}

}  // namespace

fs::path transcript_note_path(const session::Session& session) { return session.dir() / kTranscript; }

Notes notes_of(const session::Session& session, const MeetingView& view, std::string_view lang) {
  Notes out = notes_above_transcript(session, view, lang);
  const render::CardWords& words = render::words_or_untranslated(session.view().words);
  out.notes.push_back({transcript_note_path(session), render::render_transcript(display_name(session, view), view.lines,
                                                                              view.speakers, view.facts, words)});
  return out;
}

Result write_notes(const session::Session& session, const MeetingView& view, std::string_view lang,
                   TranscriptFile& transcript, std::size_t same_before) {
  const Notes notes = notes_above_transcript(session, view, lang);
  // The transcript is not among `notes`, so it is written only by this callback, which put_notes
  // runs after the cards and before the removals. It runs within this call, so capturing by
  // reference holds.
  return put_notes(session, notes, [&] {
    return transcript.write(view, same_before, display_name(session, view),
                            render::words_or_untranslated(session.view().words));
  });
}

}  // namespace core::contract::view

namespace core::contract::session {

namespace fs = std::filesystem;
using view::MeetingView;
using Result = std::expected<void, io::Error>;

// Finds minutes by file name: "minutes." (8), the code (2) and ".json" (5) make 15 characters. A
// folder that cannot be listed gives an empty map, and a listing that breaks off gives what was
// found until then.
MinutesByLang Session::all_minutes() const {
  MinutesByLang out;
  std::error_code ec;
  fs::directory_iterator it(data(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() != 15 || !name.starts_with("minutes.") || !name.ends_with(".json")) continue;
    std::string code = name.substr(8, 2);
    if (code != "zh" && code != "en") continue;
    auto read = minutes::read(dir(), code);
    // One unreadable file does not cost the other language its minutes. A file whose content names
    // another language than its name is left out, so the map's key and the minutes' lang agree.
    if (!read || !*read || (*read)->lang != code) continue;
    out.emplace(code, std::make_shared<const minutes::Minutes>(std::move(**read)));
  }
  return out;
}

std::expected<MeetingView, io::Error> Session::meeting_view() const {
  auto package = read_package();
  if (!package) return std::unexpected(std::move(package.error()));
  // Without the notes side installed the package comes without its minutes.
  if (!view_seam::installed()) package->minutes = all_minutes();
  return MeetingView::of(std::move(*package), view());
}

std::expected<view::Notes, io::Error> Session::render_notes(std::string_view lang) const {
  auto built = meeting_view();
  if (!built) return std::unexpected(std::move(built.error()));
  return view::notes_of(*this, *built, lang);
}

Result Session::write_notes(const MeetingView& built, std::string_view lang) const {
  view::Notes notes = view::notes_of(*this, built, lang);
  // transcript.md is the last of the notes, and written with them.
  return view::put_notes(*this, notes, [] { return Result{}; });
}

Result Session::regenerate(std::string_view lang) const {
  if (view().recorder == render::Liveness::alive) {
    // A live recorder owns view.jsonl; only the notes are rewritten.
    auto built = meeting_view();
    if (!built) return std::unexpected(std::move(built.error()));
    return write_notes(*built, lang);
  }
  // Locked before the records are read: of two runs at once, the second reads only after the first
  // has written, so an older snapshot cannot replace a newer one.
  auto guard = atomic::FileLock::take(view_lock_path());
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The guard is held until the view file is written, on every path.
  auto built = meeting_view();
  if (!built) return std::unexpected(std::move(built.error()));
  // The view file comes last and is left as it was when a note fails.
  if (auto done = write_notes(*built, lang); !done) return done;
  return view::write_if_changed(view_path(), view::snapshot_text(*built));
}

view::ViewWriter Session::view_writer() const { return view::ViewWriter(view_path(), view_lock_path()); }

// Gives true only when this call wrote the file; false means that it was there already or that a
// live recorder will see to it.
std::expected<bool, io::Error> Session::write_view_if_missing() const {
  if (view::exists(view_path())) return false;
  if (view().recorder == render::Liveness::alive) return false;
  if (auto gate = gate::check(dir()); !gate) return std::unexpected(std::move(gate.error()));
  auto guard = atomic::FileLock::take(view_lock_path());
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Asked again under the lock, since another process may have written the file while this one
  // waited. The first look merely spares the lock in the usual case.
  if (view::exists(view_path())) return false;
  auto built = meeting_view();
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto done = atomic::write_atomic_str(view_path(), view::snapshot_text(*built)); !done)
    return std::unexpected(std::move(done.error()));
  return true;
}

}  // namespace core::contract::session
