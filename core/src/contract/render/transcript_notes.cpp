/*
 * Turns transcript lines into speaker turns, either as data or as Markdown text. Both forms first
 * run the lines through LineCounts, and when no line has words they give one sentence from
 * nothing_said instead of turns. Otherwise wordless lines are left out, and a new turn starts
 * where the speaker label differs from that of the spoken line above.
 */
#include "contract/render/transcript_notes.hpp"

#include <fmt/format.h>

#include "contract/render/speaker_refs.hpp"
#include "contract/render/text.hpp"
#include "contract/render/times.hpp"
#include "contract/session/queries.hpp"

namespace core::contract::render {

namespace {

// The trimmed view has to point into `text`, since its distance from the start is used: for "  ab
// " the distance 2 plus the length 2 keeps the first 4 characters.
std::string_view trim_end(std::string_view text) {
  const auto trimmed = session::trim_white_space(text);
  // Both ends trimmed; put the start back so only the end is cut.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// A line's text as the notes show it, in `tidied`'s storage.
std::string_view cleaned_in(std::string& tidied, std::string_view text) {
  tidied = tidy(session::trim_white_space(text));
  return trim_end(tidied);
}

std::string cleaned(std::string_view text) {
  std::string tidied;
  return std::string(cleaned_in(tidied, text));
}

// The order decides which sentence wins when several facts hold: pending transcription comes
// before a crash, a crash before an early stop. `given` counts lines that all lack words and
// matters only when none of the facts applies.
std::string nothing_said(std::size_t given, const Facts& facts, const CardWords& words) {
  if (facts.transcription_pending) return std::string(words.not_transcribed_yet());
  if (facts.crashed)
    return std::string(facts.from_file ? words.crashed_file_before_anyone_spoke() : words.crashed_before_anyone_spoke());
  if (facts.stopped_early) return std::string(words.cut_short_before_anyone_spoke());
  if (facts.recording_now)
    return std::string(facts.from_file ? words.transcribing_nothing_yet() : words.recording_nothing_yet());
  if (given > 0) return words.nothing_recognised_here(given);
  return std::string(words.nobody_spoke());
}

}  // namespace

void LineCounts::count(const session::TranscriptLine& line) {
  if (!line.has_words()) {
    // Shorter wordless lines are counted nowhere: 3.0 to 3.5 is skipped, 3.0 to 4.0 raises
    // `unheard`.
    if (line.t1 - line.t0 >= 1.0) ++unheard;
    return;
  }
  ++spoken;
  if (line.speaker == "?") ++nobody;
}

std::vector<std::string> transcript_notices(const LineCounts& counts, const CardWords& words) {
  std::vector<std::string> out;
  if (counts.unheard > 0) out.push_back(words.some_speech_was_not_recognised(counts.unheard));
  if (counts.nobody > 0) out.push_back(words.some_lines_have_no_speaker(counts.nobody));
  return out;
}

std::string transcript_head(std::string_view display_name, std::span<const std::string> notices,
                            const CardWords& words) {
  std::string front;
  if (!notices.empty()) front = fmt::format("---\n{}---\n\n", notices_block(notices));
  return fmt::format("{}# {} · {}\n\n[{}](meeting.md)\n\n", front, display_name, words.transcript_link(),
                     words.notes_link());
}

void append_said(std::string& out, const session::TranscriptLine& line, const std::string* before,
                 const session::Speakers& speakers, const CardWords& words) {
  if (before == nullptr || *before != line.speaker) {
    if (before != nullptr) out += '\n';
    out += "**";
    // Names are typed by people: escaped like every other text of the notes.
    out += escape_markdown(speaker_called(speakers, line.speaker, words));
    out += "**\n\n";
  } else {
    // Each piece ends with a single line end, so this one makes a blank line and keeps the lines
    // separate Markdown paragraphs.
    out += '\n';
  }
  out += '[';
  out += clock(line.t0);
  out += "] ";
  std::string tidied;
  append_escaped_markdown(out, cleaned_in(tidied, line.text));
  out += " ^";
  out += line.id;
  out += '\n';
}

Said transcript_lines(std::span<const session::TranscriptLine> lines, const session::Speakers& speakers,
                      const Facts& facts, const CardWords& words) {
  LineCounts counts;
  for (const auto& line : lines) counts.count(line);
  if (counts.spoken == 0) return Said{Said::Nothing{nothing_said(lines.size(), facts, words)}};

  Said::Turns out;
  out.notes = transcript_notices(counts, words);
  // Points at a label inside `lines`. It is null at the first spoken line, which makes sure a turn
  // exists before `turns.back()` is used.
  const std::string* label = nullptr;
  for (const auto& line : lines) {
    // Skipped before the label check, so a wordless line of another speaker does not split a turn.
    if (!line.has_words()) continue;
    if (label == nullptr || *label != line.speaker) {
      out.turns.push_back(Turn{speaker_called(speakers, line.speaker, words), {}, line.speaker != "?"});
      label = &line.speaker;
    }
    out.turns.back().lines.push_back(SaidLine{line.id, clock(line.t0), cleaned(line.text), line.t0, line.t1});
  }
  return Said{std::move(out)};
}

std::string render_transcript(std::string_view display_name, std::span<const session::TranscriptLine> lines,
                              const session::Speakers& speakers, const Facts& facts, const CardWords& words,
                              std::vector<std::size_t>* ends) {
  LineCounts counts;
  for (const auto& line : lines) counts.count(line);
  // Returns before `ends` is touched, so its earlier contents stay.
  if (counts.spoken == 0)
    return transcript_head(display_name, {}, words) + nothing_said(lines.size(), facts, words) + "\n";

  std::string out = transcript_head(display_name, transcript_notices(counts, words), words);
  out.reserve(out.size() + lines.size() * 64);
  if (ends) {
    ends->clear();
    ends->reserve(lines.size());
  }
  const std::string* before = nullptr;
  for (const auto& line : lines) {
    if (line.has_words()) {
      append_said(out, line, before, speakers, words);
      before = &line.speaker;
    }
    // Offsets count bytes from the start of the whole text, head included. With a head of 50
    // bytes, a wordless line, a piece of 40 bytes and another wordless line give 50, 90, 90.
    if (ends) ends->push_back(out.size());
  }
  return out;
}

}  // namespace core::contract::render
