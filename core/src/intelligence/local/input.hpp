#pragma once
// The rendered text of a local job read once: its job word and language, its
// sections by name, and the transcript lines whose ids the answers cite.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace core::intelligence::local::input {

struct Line {
  std::string id;       // "u" and six or more digits
  std::string time;     // as written: "01:23", "1:02:03"
  std::string speaker;  // "S<digits>" or "?"
  std::string name;     // trimmed; empty when none
  std::string text;     // after the first ":", unchanged
  std::string whole;    // the line without its end
  std::uint32_t at_s = 0;
  bool echo = false;
  bool operator==(const Line&) const = default;
};

struct Input {
  std::string job;
  std::string lang;
  std::vector<Line> lines;
  std::map<std::string, std::string, std::less<>> sections;

  // The section's text trimmed of white space at both ends; "" when there is none.
  std::string_view section(std::string_view name) const;
  // The section as written, less one final line feed; "" when there is none.
  std::string_view raw_section(std::string_view name) const;
};

inline constexpr std::string_view header = "@@QUORVEL-LOCAL ";

// The value with a blank before each line that could pass for a marker: a
// section line ("@@"), and with `quote_markers` the quote markers of the pass
// templates ("<<<" at a line's start, ">>>" at its end), so that a text put
// into a prompt cannot end its section or open another.
std::string fenced(std::string_view value, bool quote_markers);

// None without the header or its job word.
std::optional<Input> build(std::string_view rendered);
std::optional<Line> parse_line(std::string_view line);
std::optional<std::uint32_t> seconds_of(std::string_view time);

}  // namespace core::intelligence::local::input
