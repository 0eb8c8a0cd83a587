#pragma once
// The transcript that stands now, out of every revision stored: the strongest
// line of each id, replaced ids gone, microphone lines that only repeat the
// far end hidden; and where ids quoted earlier lead today.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/transcript.hpp"

namespace core::contract::session {

// The standing line of each id, in time order (t0, then id).
std::vector<TranscriptLine> standing(std::span<const TranscriptLine> lines);
// Where those lines are among `lines`, in the same order.
std::vector<std::size_t> standing_positions(std::span<const TranscriptLine> lines);

// The standing lines without echo duplicates, in time order.
std::vector<TranscriptLine> transcript_view(std::span<const TranscriptLine> lines);
// The same, taking the stored lines' text rather than copying it; `lines` is left empty.
std::vector<TranscriptLine> transcript_view(std::vector<TranscriptLine>&& lines);
// The same, taking only the stored lines' text and leaving the rest of each
// line in place, for RefsNow, which reads no text: a long meeting's text is
// then never copied.
std::vector<TranscriptLine> transcript_view_taking_text(std::vector<TranscriptLine>& lines);

// One flag per given line: hidden as an echo of the far end among these lines.
std::vector<bool> echo_hidden(std::span<const TranscriptLine> lines);

// The text without white space and punctuation, as echo lines are compared.
std::string comparison_form(std::string_view text);

// Whether `a` reappears within `b` with at most one edit in four characters.
bool same_text(std::string_view a, std::string_view b);

// The speaker label an id stands for now, following replacements; nothing
// for an id never stored.
std::optional<std::string> number_of_line(std::span<const TranscriptLine> lines, std::string_view id);

// The ids of the shown lines that the quoted ids lead to, each once.
std::vector<std::string> refs_now(std::span<const std::string> quoted, std::span<const TranscriptLine> lines,
                                  std::span<const TranscriptLine> shown);

// The same for many quotes of one read: the stored lines' index and the shown
// ids are made once. Both spans must outlive it; the stored lines' text is
// never read.
class RefsNow {
 public:
  RefsNow(std::span<const TranscriptLine> lines, std::span<const TranscriptLine> shown);
  // The same, when the ids to be quoted are known: only those and the ids
  // replacements name are indexed, which spares a long meeting an index of
  // every line for a few quotes. Any other id is still answered the same,
  // by a pass over the lines.
  RefsNow(std::span<const TranscriptLine> lines, std::span<const TranscriptLine> shown,
          std::span<const std::string_view> asked);
  ~RefsNow();
  RefsNow(const RefsNow&) = delete;
  RefsNow& operator=(const RefsNow&) = delete;

  std::vector<std::string> operator()(std::span<const std::string> quoted) const;

 private:
  struct Made;
  std::unique_ptr<const Made> made_;
};

}  // namespace core::contract::session
