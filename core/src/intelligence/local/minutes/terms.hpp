#pragma once
// What the local minutes take from the windows by rule alone: the terms the
// meeting used, merged across windows and split into new glossary entries and
// context terms; the lines that echo the other side's voice; the corrected
// line texts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/keys.hpp"
#include "intelligence/local/minutes/records.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "json/strict.hpp"

namespace core::intelligence::local::minutes {

// The texts of all lines, joined by line feeds, folded.
std::string folded_transcript(const std::vector<input::Line>& lines);

struct MergedTerm {
  std::string spelling;
  std::string note;
  bool operator==(const MergedTerm&) const = default;
};

// One term per group of terms whose keys hold one another, the one the transcript says most.
std::vector<MergedTerm> merge_terms(const std::vector<Window>& windows, std::string_view folded_transcript,
                                    Diagnostics& diagnostics);

// The ids of the lines marked as possible echoes that another speaker's line said just before.
std::vector<std::string> list_echoes(const std::vector<input::Line>& lines, std::string_view lang,
                                     Diagnostics& diagnostics);

struct Split {
  json::Json glossary = json::Json::array();  // {"spelling", "aliases", "note"}
  json::Json context = json::Json::array();   // {"spelling", "note"}
};
// Terms the glossary lacks; those a kept respelling brought in become glossary entries with the heard words as aliases.
Split split_terms(const std::vector<MergedTerm>& terms, std::string_view glossary, const std::vector<Window>& windows);

// {"id", "text"} for every corrected line of every window.
json::Json corrections_of(const std::vector<Window>& windows);

}  // namespace core::intelligence::local::minutes
