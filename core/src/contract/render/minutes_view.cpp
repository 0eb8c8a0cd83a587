/*
 * Turns a minutes record into display text in one pass. It first collects the quoted line ids and
 * looks up their start times, then fills the view section by section: names are put in, white
 * space is tidied, and references become clocks. The lookup tables hold views into the record and
 * the transcript lines, so both must outlive the call; the result owns its strings. The two
 * white-space helpers walk the text by whole characters and step over broken bytes one at a time.
 */
#include "contract/render/minutes_view.hpp"

#include <unicode/uchar.h>

#include <unordered_map>
#include <unordered_set>

#include "contract/render/speaker_refs.hpp"
#include "contract/render/times.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::contract::render {

namespace {

// Whether a Unicode white-space character starts at `at`, and its length.
// A broken byte is no white space and is kept as it is.
std::size_t space_at(std::string_view text, std::size_t at) {
  auto d = text::utf8::decode(text, at);
  if (!d) return 0;
  return text::is_white_space(d->cp) ? d->length : 0;
}

// Never returns zero, so the scanning loops always move forward, even on a byte that does not
// decode.
std::size_t char_length(std::string_view text, std::size_t at) {
  auto d = text::utf8::decode(text, at);
  return d ? d->length : 1;
}

using Starts = std::unordered_map<std::string_view, double>;

// Keeps the order and any repeats of refs; an id without a start time is skipped.
std::vector<RefShown> resolved(const std::vector<std::string>& refs, const Starts& starts) {
  std::vector<RefShown> out;
  out.reserve(refs.size());
  for (const auto& id : refs) {
    auto it = starts.find(id);
    if (it != starts.end()) out.push_back({id, clock(it->second)});
  }
  return out;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    if (auto n = space_at(text, at)) {
      gap = true;
      at += n;
      continue;
    }
    // The space is written only when another character follows, so white space at the end leaves
    // nothing, and the empty check does the same at the start: "  a \n b " becomes "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    auto n = char_length(text, at);
    out.append(text.substr(at, n));
    at += n;
  }
  return out;
}

// The result points into the argument, so it is valid only as long as that text. Text of white
// space alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto n = space_at(text, begin);
    if (!n) break;
    begin += n;
  }
  std::size_t end = begin;  // one past the last character that is not white space
  for (std::size_t at = begin; at < text.size();) {
    auto n = space_at(text, at);
    if (n) {
      at += n;
    } else {
      at += char_length(text, at);
      end = at;
    }
  }
  return text.substr(begin, end - begin);
}

MinutesView minutes_view(const minutes::Minutes& record, const session::Speakers& speakers,
                         std::span<const session::TranscriptLine> lines, const CardWords& words) {
  // The starts of the quoted ids alone: a long meeting's lines are many, its quotes few.
  std::unordered_set<std::string_view> quoted;
  for (const auto& item : record.recap) quoted.insert(item.refs.begin(), item.refs.end());
  for (const auto& step : record.next_steps) quoted.insert(step.refs.begin(), step.refs.end());
  Starts starts;
  for (const auto& line : lines)
    if (quoted.contains(line.id)) starts.insert_or_assign(std::string_view(line.id), line.t0);  // later wins

  const auto fallback = fallback_over(words);
  const auto named = [&](std::string_view text) {
    return minutes::with_speakers_or(text, speakers, record.lang, fallback);
  };
  // A note is shown even when the value is unset, placed after the book's phrase for an unset
  // cell.
  const auto cell = [&](const std::optional<std::string>& value, const std::optional<std::string>& note) {
    std::string shown = value ? one_line(named(*value)) : std::string(words.not_set());
    if (!note) return shown;
    return words.with_note(shown, one_line(named(*note)));
  };

  MinutesView view;
  view.summary_heading = words.summary_heading();
  // The temporary string lives until the end of this statement, so the trimmed view is copied in
  // time; line breaks inside the summary survive, unlike in the rows below.
  view.summary = trimmed(named(record.summary));

  view.recap_heading = words.recap_heading();
  view.recap.reserve(record.recap.size());
  for (const auto& item : record.recap) view.recap.push_back({one_line(named(item.text)), resolved(item.refs, starts)});

  view.next_steps_heading = words.next_steps_heading();
  const auto columns = words.next_steps_columns();
  for (std::size_t i = 0; i < columns.size(); ++i) view.columns[i] = columns[i];
  view.next_steps.reserve(record.next_steps.size());
  for (const auto& step : record.next_steps) {
    view.next_steps.push_back(
        {one_line(named(step.todo)), cell(step.owner, step.owner_note), cell(step.due, step.due_note),
         resolved(step.refs, starts)});
  }

  // Filled even when there are next steps, since the layout makes that choice.
  view.no_next_steps = words.no_next_steps();
  return view;
}

}  // namespace core::contract::render
