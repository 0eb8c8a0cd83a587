#pragma once
// transcript.md: the readable transcript of a meeting as speaker turns. Each
// line ends with "^" and its id, the anchor the rest of the notes link to.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/render/card_words.hpp"
#include "contract/render/notices.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"

namespace core::contract::render {

struct SaidLine {
  std::string id;
  std::string clock;  // the start as a clock
  std::string text;   // cleaned, not yet escaped
  double t0 = 0.0;
  double t1 = 0.0;

  bool operator==(const SaidLine&) const = default;
};

struct Turn {
  std::string who;  // the speaker as shown
  std::vector<SaidLine> lines;
  bool known = false;  // the label is not "?"

  bool operator==(const Turn&) const = default;
};

struct Said {
  // One sentence standing in for a transcript without words.
  struct Nothing {
    std::string sentence;
    bool operator==(const Nothing&) const = default;
  };
  struct Turns {
    std::vector<std::string> notes;  // for the front matter
    std::vector<Turn> turns;         // at least one

    bool operator==(const Turns&) const = default;
  };

  std::variant<Nothing, Turns> value;

  bool operator==(const Said&) const = default;
};

// What the front matter of transcript.md counts over the lines.
struct LineCounts {
  std::uint64_t unheard = 0;  // lines without words lasting a second or more
  std::uint64_t nobody = 0;   // spoken lines of no speaker
  std::uint64_t spoken = 0;

  void count(const session::TranscriptLine& line);

  bool operator==(const LineCounts&) const = default;
};

// The warnings transcript.md's front matter gives for these counts.
std::vector<std::string> transcript_notices(const LineCounts& counts, const CardWords& words);

// The top of transcript.md, above its first turn: the front matter when
// there are notices, the title and the link back to the card.
std::string transcript_head(std::string_view display_name, std::span<const std::string> notices,
                            const CardWords& words);

// Appends the piece of transcript.md of a line with words: a new turn when
// its speaker is not `before`, the speaker of the spoken line above it
// (nothing for the first).
void append_said(std::string& out, const session::TranscriptLine& line, const std::string* before,
                 const session::Speakers& speakers, const CardWords& words);

// The transcript as data; `lines` are the standing lines in the view's order.
Said transcript_lines(std::span<const session::TranscriptLine> lines, const session::Speakers& speakers,
                      const Facts& facts, const CardWords& words);

// The whole text of transcript.md, in the language of `words`. With `ends`,
// when anything was said, where each line's piece ends in the text, one a
// line (a line without words ends where the one above it ended).
std::string render_transcript(std::string_view display_name, std::span<const session::TranscriptLine> lines,
                              const session::Speakers& speakers, const Facts& facts, const CardWords& words,
                              std::vector<std::size_t>* ends = nullptr);

}  // namespace core::contract::render
