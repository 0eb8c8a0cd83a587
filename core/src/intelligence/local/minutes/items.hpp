#pragma once
// Points, actions and topics as the lines of a prompt's listings, each item
// with its time in the meeting; the lookups by line id the passes share.
// Model-written texts stand on one line each, so that no text can open a new
// item or section of the prompt.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/records.hpp"
#include "intelligence/local/words.hpp"

namespace core::intelligence::local::minutes {

// Line id to its position in the job's lines.
using Positions = std::map<std::string, std::size_t, std::less<>>;
Positions positions(const std::vector<input::Line>& lines);

// The largest position among the lines the refs name; none when they name none.
std::optional<std::size_t> latest_line(const std::vector<std::string>& refs, const Positions& positions);
// The earliest start among the lines the refs name; 0 when they name none.
std::uint32_t item_time(const std::vector<std::string>& refs, const std::vector<input::Line>& lines,
                        const Positions& positions);

// An item with its time in the meeting, in seconds.
template <class T>
struct Timed {
  std::uint32_t at_s = 0;
  T item;
};
// Each item with its time, ordered by time; equal times keep their order.
std::vector<Timed<Point>> timed(const std::vector<Point>& points, const std::vector<input::Line>& lines,
                                const Positions& positions);
std::vector<Timed<Action>> timed(const std::vector<Action>& actions, const std::vector<input::Line>& lines,
                                 const Positions& positions);

// "7:05" below an hour, "1:02:09" from then on.
std::string time_text(std::uint32_t seconds);
// The text with its line ends made blanks.
std::string one_line(std::string_view text);

// The entry of `kinds_shown` for the kind; the kind itself when `kinds` lacks it.
std::string shown_kind(const words::Words& words, std::string_view kind);
// The first entry of `standing` for a topic holding a settled point, else the second.
std::string_view standing_word(const words::Words& words, bool settled);

// "n<k> [time] topic:what" (topics pass).
std::vector<std::string> numbered_points(const std::vector<Timed<Point>>& points);
// "a<k> [time] todo" (topics pass).
std::vector<std::string> numbered_actions(const std::vector<Timed<Action>>& actions);
// "[time] kind|topic:what" (topics pass).
std::vector<std::string> points_by_kind(const std::vector<Timed<Point>>& points);
// "n<k> [time] shown kind:what" (assembly).
std::vector<std::string> numbered_shown_points(const std::vector<Timed<Point>>& points, const words::Words& words);
// "- todo" (assembly, the actions of one topic).
std::vector<std::string> action_lines(const std::vector<Timed<Action>>& actions);
// "- title" (the topic titles of the assign prompt).
std::vector<std::string> title_lines(const std::vector<std::string>& titles);

struct WrittenTopic {
  std::string title;
  bool settled = false;  // holds a point of the first kind
  std::string text;
};
// "<k>. title<standing word>:text" (assembly's overview listing).
std::vector<std::string> numbered_topics(const std::vector<WrittenTopic>& topics, const words::Words& words);

// The lines joined by line feeds; "-" for none.
std::string listing(const std::vector<std::string>& lines);

// The speaker placeholders of the lines' speakers ("{S1} {S2}").
std::string people(const std::vector<input::Line>& lines);

}  // namespace core::intelligence::local::minutes
