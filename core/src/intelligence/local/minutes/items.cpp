/*
 * Turns points, actions and topics into the text lines that prompts list. Line ids are first
 * mapped to positions, through which an item's refs give its time, and the items are then sorted
 * by that time. The formatting functions take the sorted lists and number them from 1 in the order
 * received, and `listing` joins the result into one block. Model-written fields pass through
 * `one_line` on the way, so an item keeps to a single line.
 */
#include "intelligence/local/minutes/items.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "intelligence/local/text.hpp"

namespace core::intelligence::local::minutes {

Positions positions(const std::vector<input::Line>& lines) {
  Positions out;
  // emplace does not overwrite, so if an id occurs twice the first line keeps it.
  for (std::size_t i = 0; i < lines.size(); ++i) out.emplace(lines[i].id, i);
  return out;
}

std::optional<std::size_t> latest_line(const std::vector<std::string>& refs, const Positions& positions) {
  std::optional<std::size_t> out;
  for (const auto& r : refs) {
    // Refs that name no line are passed over, so an unknown id neither fails nor affects the
    // result.
    auto it = positions.find(r);
    if (it != positions.end() && (!out || it->second >= *out)) out = it->second;
  }
  return out;
}

std::uint32_t item_time(const std::vector<std::string>& refs, const std::vector<input::Line>& lines,
                        const Positions& positions) {
  // Kept optional because 0 is a real start time: beginning at 0 would win every comparison. Refs
  // to lines at 65 s and 40 s give 40.
  std::optional<std::uint32_t> out;
  for (const auto& r : refs) {
    auto it = positions.find(r);
    // The positions may have been built from a longer list than `lines`, hence the range check
    // before indexing.
    if (it == positions.end() || it->second >= lines.size()) continue;
    const std::uint32_t at = lines[it->second].at_s;
    if (!out || at < *out) out = at;
  }
  return out.value_or(0);
}

namespace {

// Shared body of both `timed` overloads. An item whose refs name no line gets time 0 and so sorts
// to the front.
template <class T>
std::vector<Timed<T>> with_times(const std::vector<T>& items, const std::vector<input::Line>& lines,
                                 const Positions& positions) {
  std::vector<Timed<T>> out;
  for (const auto& item : items) out.push_back({item_time(item.refs, lines, positions), item});
  // The sort must be stable: labels are given by place later, and items of equal time would
  // otherwise have no fixed order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at_s < b.at_s; });
  return out;
}

}  // namespace

std::vector<Timed<Point>> timed(const std::vector<Point>& points, const std::vector<input::Line>& lines,
                                const Positions& positions) {
  return with_times(points, lines, positions);
}

std::vector<Timed<Action>> timed(const std::vector<Action>& actions, const std::vector<input::Line>& lines,
                                 const Positions& positions) {
  return with_times(actions, lines, positions);
}

std::string time_text(std::uint32_t s) {
  // 425 s gives 425 / 60 = 7 and 425 % 60 = 5, so "7:05". The hour form starts at exactly 3600 s:
  // 3599 is "59:59", 3600 is "1:00:00".
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// Replaces byte for byte, so the length stays the same and a CR LF pair becomes two blanks.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

std::string shown_kind(const words::Words& w, std::string_view kind) {
  // The two lists are read as pairs by index and only as far as the shorter one goes, so a kind
  // without a partner is shown as it is.
  for (std::size_t k = 0; k < w.kinds.size() && k < w.kinds_shown.size(); ++k)
    if (w.kinds[k] == kind) return w.kinds_shown[k];
  return std::string(kind);
}

std::string_view standing_word(const words::Words& w, bool settled) {
  // With fewer than two entries there is no pair to choose from, and the empty result leaves the
  // title without a standing word.
  if (w.standing.size() < 2) return {};
  return settled ? w.standing[0] : w.standing[1];
}

// A label is the index plus one, so n3 is points[2]. Whoever turns labels back into points needs
// this same sorted list.
std::vector<std::string> numbered_points(const std::vector<Timed<Point>>& points) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < points.size(); ++i)
    out.push_back(fmt::format("n{} [{}] {}:{}", i + 1, time_text(points[i].at_s), one_line(points[i].item.topic),
                              one_line(points[i].item.what)));
  return out;
}

std::vector<std::string> numbered_actions(const std::vector<Timed<Action>>& actions) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < actions.size(); ++i)
    out.push_back(fmt::format("a{} [{}] {}", i + 1, time_text(actions[i].at_s), one_line(actions[i].item.todo)));
  return out;
}

// Carries the kind as stored, unlike `numbered_shown_points`, and has no label, so these lines
// cannot be referred to by number.
std::vector<std::string> points_by_kind(const std::vector<Timed<Point>>& points) {
  std::vector<std::string> out;
  for (const auto& p : points)
    out.push_back(fmt::format("[{}] {}|{}:{}", time_text(p.at_s), one_line(p.item.kind), one_line(p.item.topic),
                              one_line(p.item.what)));
  return out;
}

std::vector<std::string> numbered_shown_points(const std::vector<Timed<Point>>& points, const words::Words& w) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < points.size(); ++i)
    out.push_back(fmt::format("n{} [{}] {}:{}", i + 1, time_text(points[i].at_s),
                              one_line(shown_kind(w, points[i].item.kind)), one_line(points[i].item.what)));
  return out;
}

std::vector<std::string> action_lines(const std::vector<Timed<Action>>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back("- " + one_line(a.item.todo));
  return out;
}

std::vector<std::string> title_lines(const std::vector<std::string>& titles) {
  std::vector<std::string> out;
  for (const auto& t : titles) out.push_back("- " + one_line(t));
  return out;
}

std::vector<std::string> numbered_topics(const std::vector<WrittenTopic>& topics, const words::Words& w) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < topics.size(); ++i)
    out.push_back(fmt::format("{}. {}{}:{}", i + 1, one_line(topics[i].title), standing_word(w, topics[i].settled),
                              one_line(topics[i].text)));
  return out;
}

std::string listing(const std::vector<std::string>& lines) {
  // The dash keeps a section without items from standing empty in the prompt.
  if (lines.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Each label is put in braces with one blank between them. Without speakers the result is an empty
// string, not the dash of `listing`.
std::string people(const std::vector<input::Line>& lines) {
  std::string out;
  for (const auto& label : text::speakers(lines)) {
    if (!out.empty()) out += ' ';
    out += "{" + label + "}";
  }
  return out;
}

}  // namespace core::intelligence::local::minutes
