#include "contract/view/regenerate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include "io/file.hpp"

namespace core::contract::view {

namespace fs = std::filesystem;
using Result = std::expected<void, io::Error>;

namespace {

constexpr std::string_view kCard = "meeting.md";
constexpr std::string_view kSummaries = "summaries.md";
constexpr std::string_view kTranscript = "transcript.md";

bool known_code(std::string_view code) { return code == "zh" || code == "en"; }

// Whether the regular file at `p` holds exactly `text` and then `tail`. Read
// in pieces: a long meeting's notes are megabytes, and a copy of them only
// to compare would be thrown away.
bool holds_text(const fs::path& p, std::string_view text, std::string_view tail) {
  auto opened = io::open_regular(p, O_RDONLY);
  if (!opened) return false;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) != text.size() + tail.size())
    return false;
  char buf[65536];
  std::size_t at = 0;
  const std::size_t total = text.size() + tail.size();
  auto matches = [&](const char* got, std::size_t n) {
    // The piece of text + tail from `at` on, compared with what was read.
    while (n > 0) {
      std::string_view want = at < text.size() ? text.substr(at) : tail.substr(at - text.size());
      const std::size_t k = std::min(n, want.size());
      if (std::memcmp(got, want.data(), k) != 0) return false;
      got += k;
      n -= k;
      at += k;
    }
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(opened->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == total;
    // A file that grew while it was read holds something else.
    if (static_cast<std::size_t>(n) > total - at || !matches(buf, static_cast<std::size_t>(n))) return false;
  }
}

// Replaces a derived file only when its text changed, so that watchers and
// syncing drives see nothing for a note that came out the same. The version
// gate still decides either way, as it would for the write.
Result write_if_changed(const fs::path& p, std::string_view text) {
  const bool add_newline = text.empty() || text.back() != '\n';
  if (holds_text(p, text, add_newline ? "\n" : "")) return gate::check(p);
  if (!add_newline) return atomic::write_atomic_str(p, text);
  std::string want;
  want.reserve(text.size() + 1);
  want += text;
  want += '\n';
  return atomic::write_atomic_str(p, want);
}

// Removes a note that no longer belongs; one already gone is fine.
Result remove_stale(const fs::path& p) {
  auto removed = gate::remove_file(p);
  if (!removed && !removed.error().is(io::Kind::not_found)) return removed;
  return {};
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string snapshot_text(const MeetingView& view) { return snapshot_body(view, hold_none); }

}  // namespace

bool is_language_card(std::string_view name) {
  return name.size() == 13 && name.starts_with("meeting.") && name.ends_with(".md") &&
         known_code(name.substr(8, 2));
}

Notes notes_of(const session::Session& session, const MeetingView& view, std::string_view lang) {
  Notes out;
  out.langs.emplace_back(lang);
  for (const auto& code : view.minutes_langs)
    if (code != lang && std::ranges::find(out.langs, code) == out.langs.end()) out.langs.push_back(code);

  const render::View& ctx = session.view();
  std::optional<fs::path> library;
  if (session.dir().has_parent_path() && session.dir().parent_path() != session.dir())
    library = session.dir().parent_path();
  for (const auto& code : out.langs) {
    render::CardContext card{code, std::string(lang), library};
    fs::path path = session.dir() / (code == lang ? std::string(kCard) : fmt::format("meeting.{0}.md", code));
    out.notes.push_back({std::move(path), render::render_card(card, view, ctx)});
  }

  const render::CardWords& words = render::words_or_untranslated(ctx.words);
  std::string name = render::display_name(view.meta, ctx.zone);
  if (!view.summaries.empty())
    out.notes.push_back({session.dir() / kSummaries,
                         render::render_summaries(name, view.summaries, view.speakers, words.in_language(lang))});
  out.notes.push_back(
      {session.dir() / kTranscript, render::render_transcript(name, view.lines, view.speakers, view.facts, words)});
  return out;
}

}  // namespace core::contract::view

namespace core::contract::session {

namespace fs = std::filesystem;
using view::MeetingView;
using Result = std::expected<void, io::Error>;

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
  for (const auto& note : notes.notes)
    if (auto done = view::write_if_changed(note.path, note.text); !done) return done;

  auto rendered = [&](const fs::path& p) {
    return std::ranges::any_of(notes.notes, [&](const view::Note& n) { return n.path == p; });
  };
  fs::path summaries = dir() / view::kSummaries;
  if (view::exists(summaries) && !rendered(summaries))
    if (auto done = view::remove_stale(summaries); !done) return done;

  std::error_code ec;
  fs::directory_iterator it(dir(), ec);
  if (ec) return {};
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!view::is_language_card(name)) continue;
    std::string code = name.substr(8, 2);
    if (std::find(notes.langs.begin() + 1, notes.langs.end(), code) == notes.langs.end())
      stale.push_back(it->path());
  }
  for (const auto& p : stale)
    if (auto done = view::remove_stale(p); !done) return done;
  return {};
}

Result Session::regenerate(std::string_view lang) const {
  if (view().recorder == 1) {
    // A live recorder owns view.jsonl; only the notes are rewritten.
    auto built = meeting_view();
    if (!built) return std::unexpected(std::move(built.error()));
    return write_notes(*built, lang);
  }
  auto guard = atomic::FileLock::take(view_lock_path());
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The guard is held until the view file is written, on every path.
  auto built = meeting_view();
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto done = write_notes(*built, lang); !done) return done;
  return view::write_if_changed(view_path(), view::snapshot_text(*built));
}

view::ViewWriter Session::view_writer() const { return view::ViewWriter(view_path(), view_lock_path()); }

std::expected<bool, io::Error> Session::write_view_if_missing() const {
  if (view::exists(view_path())) return false;
  if (view().recorder == 1) return false;
  if (auto gate = gate::check(dir()); !gate) return std::unexpected(std::move(gate.error()));
  auto guard = atomic::FileLock::take(view_lock_path());
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (view::exists(view_path())) return false;
  auto built = meeting_view();
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto done = atomic::write_atomic_str(view_path(), view::snapshot_text(*built)); !done)
    return std::unexpected(std::move(done.error()));
  return true;
}

}  // namespace core::contract::session
