/*
 * Brings transcript.md up to date by rewriting only its head and the bytes after the last
 * unchanged line, or by rendering it whole. write checks whether the remembered counts, names,
 * head and file stamp still allow a partial update, and hands over to whole when one does not.
 * Both clear known_ before they change the file and set it again only once the remembered state
 * matches it, so a failure midway makes the next write a whole one.
 */
#include "contract/view/transcript_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "contract/gate.hpp"
#include "contract/render/speaker_refs.hpp"
#include "contract/view/derived.hpp"
#include "io/file.hpp"

namespace core::contract::view {

namespace {

// The counts without the lines of `pieces`.
void take_back(render::LineCounts& counts, const auto& pieces) {
  // `counts` must already include these pieces, or the subtraction would go below zero.
  for (const auto& p : pieces) {
    counts.unheard -= p.adds.unheard;
    counts.nobody -= p.adds.nobody;
    counts.spoken -= p.adds.spoken;
  }
}

std::expected<void, io::Error> write_at(int fd, off_t at, std::string_view bytes) {
  if (::lseek(fd, at, SEEK_SET) < 0) return std::unexpected(io::Error::last_os());
  return io::write_all(fd, bytes);
}

}  // namespace

std::uint32_t TranscriptFile::turn_of(const std::string& label, const session::Speakers& speakers,
                                      const render::CardWords& words) {
  // turns_ and shown_ grow together, so one index serves both. Entries are only appended until the
  // next whole write, which keeps the indexes held in pieces_ valid.
  const auto at = std::ranges::find(turns_, label);
  if (at != turns_.end()) return static_cast<std::uint32_t>(at - turns_.begin());
  turns_.push_back(label);
  shown_.push_back(render::speaker_called(speakers, label, words));
  return static_cast<std::uint32_t>(turns_.size() - 1);
}

TranscriptFile::Result TranscriptFile::whole(const MeetingView& view, std::string_view display_name,
                                             const render::CardWords& words) {
  forget();
  std::vector<std::size_t> ends;
  const std::string text = render::render_transcript(display_name, view.lines, view.speakers, view.facts, words, &ends);
  if (auto done = write_if_changed(path_, text); !done) return done;
  auto stamp = io::stamp_at(path_);
  // The text is written, but without a stamp a later change by others could not be noticed, so the
  // state stays forgotten.
  if (!stamp || !stamp->exists) return {};

  counts_ = {};
  for (const auto& line : view.lines) counts_.count(line);
  pieces_.clear();
  turns_.clear();
  shown_.clear();
  // A transcript without words says so in a sentence of its own, which
  // turns on more than the lines: the next write is whole again.
  if (counts_.spoken == 0) return {};
  head_ = render::transcript_head(display_name, render::transcript_notices(counts_, words), words);
  pieces_.reserve(view.lines.size());
  std::uint32_t turn = none;
  for (std::size_t i = 0; i < view.lines.size(); ++i) {
    const auto& line = view.lines[i];
    // A line without words keeps the turn before it: speaker A, a wordless line, then speaker B
    // give turns 0, 0, 1.
    Piece p{ends[i], turn, {}};
    p.adds.count(line);
    if (line.has_words()) p.turn = turn = turn_of(line.speaker, view.speakers, words);
    pieces_.push_back(p);
  }
  stamp_ = *stamp;
  known_ = true;
  return {};
}

TranscriptFile::Result TranscriptFile::write(const MeetingView& view, std::size_t same_before,
                                             std::string_view display_name, const render::CardWords& words) {
  const std::size_t from = std::min({same_before, pieces_.size(), view.lines.size()});
  if (!known_ || from == 0) return whole(view, display_name, words);

  render::LineCounts counts = counts_;
  take_back(counts, std::span(pieces_).subspan(from));
  for (std::size_t i = from; i < view.lines.size(); ++i) counts.count(view.lines[i]);
  if (counts.spoken == 0) return whole(view, display_name, words);
  // A speaker named or renamed shows in every turn of theirs far back.
  for (std::size_t t = 0; t < turns_.size(); ++t)
    if (render::speaker_called(view.speakers, turns_[t], words) != shown_[t]) return whole(view, display_name, words);
  std::string head = render::transcript_head(display_name, render::transcript_notices(counts, words), words);
  // The notices at the top can be written over in place only at their length.
  if (head.size() != head_.size()) return whole(view, display_name, words);
  if (auto now = io::stamp_at(path_); !now || !(*now == stamp_)) return whole(view, display_name, words);

  // The pieces of the lines from `from` on, after the ones kept.
  const Piece& kept = pieces_[from - 1];
  std::string tail;
  std::vector<Piece> pieces;
  pieces.reserve(view.lines.size() - from);
  std::uint32_t turn = kept.turn;
  for (std::size_t i = from; i < view.lines.size(); ++i) {
    const auto& line = view.lines[i];
    Piece p{0, turn, {}};
    p.adds.count(line);
    if (line.has_words()) {
      // Used before turn_of runs, whose push_back may move the strings this points into.
      const std::string* before = turn == none ? nullptr : &turns_[turn];
      render::append_said(tail, line, before, view.speakers, words);
      p.turn = turn = turn_of(line.speaker, view.speakers, words);
    }
    // Offsets count from the start of the file: after a kept end of 1000, a piece of 40 bytes ends
    // at 1040, and so does a wordless line following it.
    p.end = kept.end + tail.size();
    pieces.push_back(p);
  }

  if (auto gate = gate::check(path_); !gate) return gate;
  const bool same_head = head == head_;
  const bool grown = from == pieces_.size() && !tail.empty();
  // New wordless lines are not recorded here; pieces_ and counts_ stay in step, and the next write
  // takes those lines again.
  if (same_head && tail.empty() && from == pieces_.size()) return {};

  forget();
  auto opened = io::open_regular(path_, O_WRONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  if (!same_head)
    if (auto done = write_at(fd, 0, head); !done) return done;
  const auto end = static_cast<off_t>(kept.end);
  // Cuts off the replaced pieces, which a shorter tail would otherwise leave showing at the end.
  if (!grown && ::ftruncate(fd, end) != 0) return std::unexpected(io::Error::last_os());
  if (!tail.empty())
    if (auto done = write_at(fd, end, tail); !done) return done;
  // Read from the open descriptor after the last write, so the stamp describes the file written
  // here even if the path has since been given another.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io::Error::last_os());

  stamp_ = io::Stamp::of(st);
  head_ = std::move(head);
  counts_ = counts;
  pieces_.resize(from);
  pieces_.insert(pieces_.end(), pieces.begin(), pieces.end());
  known_ = true;
  return {};
}

}  // namespace core::contract::view
