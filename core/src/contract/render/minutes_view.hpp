#pragma once
// The minutes of one language as a reader sees them: headings in the reader's
// language, people named, every reference resolved to the clock of a line
// still in the transcript. Content only; the card and exports lay it out.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/minutes/record.hpp"
#include "contract/render/card_words.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"

namespace core::contract::render {

// A reference to a transcript line that is still there.
struct RefShown {
  std::string id;
  std::string clock;  // the line's start

  bool operator==(const RefShown&) const = default;
};

struct RecapRow {
  std::string text;
  std::vector<RefShown> refs;

  bool operator==(const RecapRow&) const = default;
};

struct StepRow {
  std::string todo;
  std::string owner;
  std::string due;
  std::vector<RefShown> refs;

  bool operator==(const StepRow&) const = default;
};

// Every field is always filled; a layout decides what to show.
struct MinutesView {
  std::string summary_heading;
  std::string summary;
  std::string recap_heading;
  std::vector<RecapRow> recap;
  std::string next_steps_heading;
  // To-do, owner, due and source (the references).
  std::array<std::string, 4> columns;
  std::vector<StepRow> next_steps;
  std::string no_next_steps;

  bool operator==(const MinutesView&) const = default;
};

// Names are written for the minutes' own language; headings and the phrases
// for unnamed speakers and unset cells come from `words`. References to lines
// not among `lines` are dropped.
MinutesView minutes_view(const minutes::Minutes& minutes, const session::Speakers& speakers,
                         std::span<const session::TranscriptLine> lines, const CardWords& words);

// Every run of Unicode white space made one space, ends trimmed.
std::string one_line(std::string_view text);
// The text without Unicode white space at either end; inside it stays.
std::string_view trimmed(std::string_view text);

}  // namespace core::contract::render
