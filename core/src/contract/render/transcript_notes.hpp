#pragma once
// transcript.md: the readable transcript of a meeting as speaker turns. Each
// line ends with "^" and its id, the anchor the rest of the notes link to.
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

// The transcript as data; `lines` are the standing lines in the view's order.
Said transcript_lines(std::span<const session::TranscriptLine> lines, const session::Speakers& speakers,
                      const Facts& facts, const CardWords& words);

// The whole text of transcript.md, in the language of `words`.
std::string render_transcript(std::string_view display_name, std::span<const session::TranscriptLine> lines,
                              const session::Speakers& speakers, const Facts& facts, const CardWords& words);

}  // namespace core::contract::render
