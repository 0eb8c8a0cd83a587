#pragma once
// What an agent tool printed, read in the tool's own format: whether the run
// ended well and has finished, its final reply and the JSON answer in it, its
// own words about a failure, the tokens it reports, and a coarse class of a
// failure text. Pure functions: nothing here fails or keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/agents/table.hpp"

namespace core::intelligence::printed {

using agents::PrintedForm;

struct Output {
  std::string_view out;
  std::string_view err;
};

struct Reading {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;  // input, output tokens
  std::vector<std::string> notes;
  std::optional<std::string> final_text;
  std::optional<std::string> error;
  bool parsed = false;
  bool is_error = false;
  bool finished = false;
};

Reading read(PrintedForm form, const Output& output);
bool ended_well(PrintedForm form, const Output& output);
// The last JSON object inside the final reply.
std::optional<std::string> spoken_answer(PrintedForm form, const Output& output);
// The tool's own words about a failure, and the reading's notes, one per line.
std::optional<std::string> said(PrintedForm form, const Output& output);
std::optional<std::string_view> last_json_object(std::string_view text);
// "auth", "rate_limited", "overloaded", "not_found" or "other".
std::string_view kind_of(std::string_view failure_text);

}  // namespace core::intelligence::printed
