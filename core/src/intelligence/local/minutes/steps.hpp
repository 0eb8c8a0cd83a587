#pragma once
// The next steps of the minutes: the meeting's actions grouped by owner and
// topic, each group shown to the model with the meeting's time and a calendar
// around it, one step asked per group (a short wording and, when the meeting
// said when, a due text). Owners and references come from the actions, never
// from the model; the wording is tidied and loses a leading doer.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/local/failure.hpp"
#include "intelligence/local/minutes/items.hpp"
#include "intelligence/local/minutes/records.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/words.hpp"
#include "json/strict.hpp"

namespace core::intelligence::local::minutes {

inline constexpr std::size_t most_step_refs = 6;

// A topic of the minutes as the steps see it: its title and its actions with their times.
struct StepTopic {
  std::string title;
  std::vector<Timed<Action>> actions;
};

// How the pass asks in the job's language (asked again when an English answer
// holds Chinese) and finishes a text it writes to a length limit; the
// language check provides both.
struct InLanguage {
  std::function<std::expected<std::optional<json::Json>, Failure>(std::string_view label, std::string_view prompt,
                                                                   const json::Json& schema, std::uint32_t limit)>
      ask;
  std::function<std::string(std::string_view text, std::uint32_t limit)> finish;
};

// One {"todo", "owner", "due", "refs"} per group of actions, in group order;
// none without actions (nothing is asked then).
[[nodiscard]]
std::expected<json::Json, Failure> next_steps(const InLanguage& language, const words::Prompts& prompts,
                                              const std::vector<StepTopic>& topics, std::string_view when,
                                              std::string_view lang, const std::vector<std::string>& speakers,
                                              const Positions& positions, Diagnostics& diagnostics);

// The notes of `kinds_shown`, then of `standing`: the phrases clean-up removes when a text mentions them in brackets.
std::vector<std::string> bracketed_phrases(const words::Words& words);

// The wording without a leading speaker placeholder and its modal verbs, or none when that changes nothing or
// leaves nothing; for "en" the first character upper-cased.
std::optional<std::string> without_doer(std::string_view wording, std::string_view lang);

}  // namespace core::intelligence::local::minutes
