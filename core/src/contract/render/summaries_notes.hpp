#pragma once
// summaries.md: the stage summaries written while a meeting records, each
// with the background notes that help someone in the room follow it. The
// same rows go into the card when it has no minutes, and into `follow`.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/render/card_words.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"

namespace core::contract::render {

// A web page the note came from.
struct WebLink {
  std::string site;
  std::string address;  // unchanged

  bool operator==(const WebLink&) const = default;
};

// An earlier meeting of the same library.
struct MeetingLink {
  std::string label;
  std::string target;  // "../<folder, escaped>/meeting.md"

  bool operator==(const MeetingLink&) const = default;
};

struct NoLink {
  bool operator==(const NoLink&) const = default;
};

using BackgroundLink = std::variant<WebLink, MeetingLink, NoLink>;

struct BackgroundRow {
  BackgroundLink link;
  std::string term;  // on one line
  std::string text;  // on one line

  bool operator==(const BackgroundRow&) const = default;
};

struct SummaryRow {
  std::string range;  // "0:00–5:00"
  std::string text;   // speakers named
  std::vector<BackgroundRow> background;

  bool operator==(const SummaryRow&) const = default;
};

// Links are on in the notes files and off in a terminal.
enum class Links { off, on };

// A note as shown: `source` is a web address or "meeting:" and a folder name.
BackgroundRow background_shown(std::string_view term, std::string_view text, const std::optional<std::string>& source,
                               const CardWords& words);

// One row per line, in order; people named for each line's own language.
std::vector<SummaryRow> summary_rows(std::span<const session::SummaryLine> lines, const session::Speakers& speakers,
                                     const CardWords& words);

// Each row as "[range] text", an empty line between rows, each row's
// background block after an empty line, and one more newline at the end.
void write_summary_rows(std::string& out, std::span<const SummaryRow> rows, const CardWords& words);
// The background heading, then one "- **term** text" line per row with its link.
void write_background(std::string& out, std::span<const BackgroundRow> rows, const CardWords& words, Links links);

// The whole text of summaries.md.
std::string render_summaries(std::string_view display_name, std::span<const session::SummaryLine> lines,
                             const session::Speakers& speakers, const CardWords& words);

// "[range] text" per row, unescaped and without the background.
std::vector<std::string> during_lines(std::span<const session::SummaryLine> lines, const session::Speakers& speakers,
                                      const CardWords& words);

// A folder name for a relative link: controls, white space and
// "()[]<>%#?\"'`^{}|" written as %XX of their UTF-8 bytes.
std::string percent_escaped(std::string_view folder);

}  // namespace core::contract::render
