#include "contract/render/transcript_notes.hpp"

#include <fmt/format.h>

#include "contract/render/speaker_refs.hpp"
#include "contract/render/text.hpp"
#include "contract/render/times.hpp"
#include "contract/session/queries.hpp"

namespace core::contract::render {

namespace {

std::string_view trim_end(std::string_view text) {
  const auto trimmed = session::trim_white_space(text);
  // Both ends trimmed; put the start back so only the end is cut.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string cleaned(std::string_view text) {
  return std::string(trim_end(tidy(session::trim_white_space(text))));
}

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

Said transcript_lines(std::span<const session::TranscriptLine> lines, const session::Speakers& speakers,
                      const Facts& facts, const CardWords& words) {
  std::uint64_t unheard = 0;    // lines without words lasting a second or more
  std::uint64_t nobody = 0;     // spoken lines of no speaker
  std::size_t spoken = 0;
  for (const auto& line : lines) {
    if (!line.has_words()) {
      if (line.t1 - line.t0 >= 1.0) ++unheard;
      continue;
    }
    ++spoken;
    if (line.speaker == "?") ++nobody;
  }
  if (spoken == 0) return Said{Said::Nothing{nothing_said(lines.size(), facts, words)}};

  Said::Turns out;
  if (unheard > 0) out.notes.push_back(words.some_speech_was_not_recognised(unheard));
  if (nobody > 0) out.notes.push_back(words.some_lines_have_no_speaker(nobody));

  const std::string* label = nullptr;
  for (const auto& line : lines) {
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
                              const session::Speakers& speakers, const Facts& facts, const CardWords& words) {
  const Said said = transcript_lines(lines, speakers, facts, words);
  std::string front;
  std::string body;
  if (const auto* nothing = std::get_if<Said::Nothing>(&said.value)) {
    body = fmt::format("{}\n", nothing->sentence);
  } else {
    const auto& turns = std::get<Said::Turns>(said.value);
    if (!turns.notes.empty()) front = fmt::format("---\n{}---\n\n", notices_block(turns.notes));
    body.reserve(lines.size() * 64);
    bool first_turn = true;
    for (const auto& turn : turns.turns) {
      if (!first_turn) body += '\n';
      first_turn = false;
      body += "**";
      // Names are typed by people: escaped like every other text of the notes.
      body += escape_markdown(turn.who);
      body += "**\n\n";
      bool first_line = true;
      for (const auto& line : turn.lines) {
        if (!first_line) body += '\n';
        first_line = false;
        body += '[';
        body += line.clock;
        body += "] ";
        body += escape_markdown(line.text);
        body += " ^";
        body += line.id;
        body += '\n';
      }
    }
  }
  return fmt::format("{}# {} · {}\n\n[{}](meeting.md)\n\n{}", front, display_name, words.transcript_link(),
                     words.notes_link(), body);
}

}  // namespace core::contract::render
