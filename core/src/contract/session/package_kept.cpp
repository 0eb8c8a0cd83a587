/*
 * Keeps one Package up to date by reading again only the records whose files changed. For each
 * file a Watch holds the open file and the stamp it had when last read, and now() compares stamps
 * before it reads anything. Summaries and transcript go through keep(), which tries to read just
 * the appended lines and otherwise reads the whole file. What changed adds up in changes_ over
 * several calls of now() until take_changes() hands it out and starts afresh.
 */
#include "contract/session/package_kept.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/layout.hpp"
#include "contract/session/config.hpp"
#include "contract/session/quick.hpp"
#include "contract/session/view_seam.hpp"
#include "io/file.hpp"

namespace core::contract::session {

namespace fs = std::filesystem;

namespace {

// Enough of the text before a read's end to tell an appended file from one
// written again in place.
constexpr std::size_t kBeforeEnd = 64;

// Reads exactly [at, at + n) of the file; nothing when it comes out short.
std::optional<std::string> read_at(int fd, std::uint64_t at, std::uint64_t n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // pread leaves the descriptor's own offset alone, so repeated reads through the held file do
    // not affect each other. It may return fewer bytes than asked for, hence the loop.
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it was cut shorter after its size was
    // taken.
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace

// Without a stamp, or when the file's stamp cannot be taken, the answer is "changed", which leads
// to another read.
bool KeptPackage::Watch::unchanged() const {
  if (!seen_) return false;
  const auto now = io::stamp_at(path_);
  return now && *now == *seen_;
}

// Called before the record is read, so a write that lands during the read gives a stamp different
// from the one kept here and is noticed next time. Keeping the file open also stops the system
// from giving its inode number to a replacement file, which read_on relies on when it compares dev
// and ino.
void KeptPackage::Watch::hold() {
  held_.reset();
  seen_.reset();
  auto opened = io::open_regular(path_, O_RDONLY);
  if (!opened) {
    // A missing file stays missing until stat sees one; anything else is read every time.
    if (opened.error().is(io::Kind::not_found) || opened.error().is(io::Kind::not_a_directory)) seen_ = Stamp{};
    return;
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return;
  held_ = std::move(*opened);
  seen_ = io::Stamp::of(st);
}

// Dropping the stamp makes the next unchanged() false, so a failed read is tried again even if the
// file stays the same.
void KeptPackage::Watch::forget() {
  seen_.reset();
  held_.reset();
}

KeptPackage::KeptPackage(Session session)
    : session_(std::move(session)),
      meta_(session_.meta_path()),
      state_(session_.state_path()),
      speakers_(session_.speakers_path()),
      manifest_(session_.manifest_path()),
      minutes_zh_(minutes::path(session_.dir(), "zh")),
      minutes_en_(minutes::path(session_.dir(), "en")),
      summaries_(Watch(session_.summaries_path()), caps::summaries),
      transcript_(Watch(session_.transcript_path()), caps::transcript) {
  // A meeting folder without a library above it has no settings to watch, and now() then skips
  // that step.
  if (auto library = library_of(session_.dir())) settings_.emplace(Config::path(*library));
}

// Reads on from the end of the last read: only whole new lines that each read
// the quick way are taken; anything else is left to a read of the whole file.
template <class R>
bool KeptPackage::read_on(Lines& lines, std::vector<R>& records, const Stamp& now) {
  // Reading on needs the same file, grown past the last end and still within its cap. An equal or
  // smaller size means it was rewritten or cut, so the kept records cannot be trusted.
  const auto& seen = lines.watch.seen();
  if (!lines.grows || !seen || !seen->exists || !now.exists || now.dev != seen->dev || now.ino != seen->ino ||
      static_cast<std::uint64_t>(now.size) <= lines.end || static_cast<std::uint64_t>(now.size) > lines.max_bytes)
    return false;
  // The read starts a little before the old end to check the known text again. With end 1000, 64
  // bytes kept and a new size of 1200, it reads 264 bytes from 936: the first 64 must match and
  // the other 200 are new lines.
  const std::uint64_t from = lines.end - lines.before_end.size();
  auto text = read_at(lines.watch.held(), from, static_cast<std::uint64_t>(now.size) - from);
  if (!text || !text->starts_with(lines.before_end) || !text->ends_with('\n')) return false;
  auto views = atomic::line_views_of(text->substr(lines.before_end.size()));
  if (!views) return false;
  auto added = quick::lines_in<R>(*views);
  if (!added) return false;
  // Records are added only once all the new lines have read, so a refusal leaves the list as it
  // was for the full read.
  for (auto& r : *added) records.push_back(std::move(r));
  lines.end = static_cast<std::uint64_t>(now.size);
  // The text still includes the old tail, so even a short append leaves up to 64 bytes to compare
  // next time: 64 old and 5 new bytes give the last 64 of 69.
  lines.before_end = text->substr(text->size() - std::min(kBeforeEnd, text->size()));
  lines.watch.saw(now);
  return true;
}

template <class R, class Read>
std::expected<void, io::Error> KeptPackage::keep(Lines& lines, std::vector<R>& records, std::size_t& kept,
                                                 const Read& read) {
  const auto now = io::stamp_at(lines.watch.path());
  if (now && lines.watch.seen() && *now == *lines.watch.seen()) return {};
  const std::size_t before = records.size();
  if (now && read_on(lines, records, *now)) {
    // kept counts the leading records untouched since the last take_changes. Taken at 10, then
    // grown to 12 and to 15, it stays 10, because the minimum never lets a later append raise it.
    kept = std::min(kept, before);
    return {};
  }

  // A full read may change any record, so none counts as kept, even if the read then fails.
  kept = 0;
  lines.grows = false;
  lines.watch.hold();
  auto all = read();
  if (!all) {
    // The old records stay in place, but the stamp goes, so the next call reads again instead of
    // reporting success.
    lines.watch.forget();
    return std::unexpected(std::move(all.error()));
  }
  records = std::move(*all);
  const auto& seen = lines.watch.seen();
  if (!seen || !seen->exists) return {};
  // Read on later only from a file of whole lines that stayed as it was while read.
  struct stat after {};
  const auto size = static_cast<std::uint64_t>(seen->size);
  const std::uint64_t tail = std::min<std::uint64_t>(kBeforeEnd, size);
  auto before_end = read_at(lines.watch.held(), size - tail, tail);
  // If the file changed during the read, or its last line has no newline yet, the records just
  // read are still used. The stamp is dropped, though, so the next call reads the whole file
  // again.
  if (::fstat(lines.watch.held(), &after) != 0 || !(io::Stamp::of(after) == *seen) || !before_end ||
      (size > 0 && !before_end->ends_with('\n'))) {
    lines.watch.forget();
    return {};
  }
  lines.end = size;
  lines.before_end = std::move(*before_end);
  lines.grows = true;
  return {};
}

// The pointer leads to this object's own package, which later calls change in place. When a record
// fails, those before it are already updated and their change marks stay set for the next
// take_changes().
std::expected<const Package*, io::Error> KeptPackage::now() {
  // In the order read_package reads them, so that the first failure is the same.
  if (!meta_.unchanged()) {
    meta_.hold();
    auto meta = session_.read_meta();
    if (!meta) {
      // Without this the file would count as unchanged next time, and the stale meta would be
      // returned as a success.
      meta_.forget();
      return std::unexpected(std::move(meta.error()));
    }
    package_.meta = std::move(*meta);
    changes_.meta = true;
  }
  if (!state_.unchanged()) {
    state_.hold();
    auto state = session_.read_state();
    package_.state = state ? std::optional<State>(std::move(*state)) : std::nullopt;
    changes_.state = true;
  }
  if (auto kept = keep(summaries_, package_.summaries, changes_.summaries_kept, [&] { return session_.read_summaries(); });
      !kept)
    return std::unexpected(std::move(kept.error()));
  if (!speakers_.unchanged()) {
    speakers_.hold();
    auto speakers = session_.read_speakers();
    if (!speakers) {
      speakers_.forget();
      return std::unexpected(std::move(speakers.error()));
    }
    package_.speakers = std::move(*speakers);
    changes_.speakers = true;
  }
  if (!manifest_.unchanged()) {
    manifest_.hold();
    auto manifest = session_.read_manifest();
    if (!manifest) {
      manifest_.forget();
      return std::unexpected(std::move(manifest.error()));
    }
    package_.manifest = std::move(*manifest);
    changes_.manifest = true;
  }
  // A change in either language reads both again, since the minutes are fetched and replaced as
  // one set.
  if (!minutes_zh_.unchanged() || !minutes_en_.unchanged()) {
    minutes_zh_.hold();
    minutes_en_.hold();
    // Without the notes side installed the view reads the minutes itself.
    const auto* filler = view_seam::installed();
    package_.minutes = filler ? filler->all_minutes(session_) : session_.all_minutes();
    changes_.minutes = true;
  }
  if (auto kept =
          keep(transcript_, package_.transcript, changes_.transcript_kept, [&] { return session_.read_transcript(); });
      !kept)
    return std::unexpected(std::move(kept.error()));
  if (settings_ && !settings_->unchanged()) {
    settings_->hold();
    package_.writing = writing_of(session_.dir());
    changes_.writing = true;
  }
  return &package_;
}

KeptPackage::Changes KeptPackage::take_changes() {
  Changes out = changes_;
  // The values are positional: six flags, then the two counts, in the order Changes declares them.
  // Setting the counts to the present sizes marks all current records as known, so with 12
  // summaries a later append leaves 12 and the new ones start at index 12.
  changes_ = Changes{false, false, false, false, false, false, package_.summaries.size(), package_.transcript.size()};
  return out;
}

}  // namespace core::contract::session
