#pragma once
// The first run's question of who writes the summaries and minutes, with the
// follow-up questions of an agent on this computer (agent, model, effort,
// then a short test run) and of an own key (endpoint, key, model, consent,
// each tested). Slow look-ups run on threads of their own, polled every
// 50 ms so that Ctrl-C is noticed.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/first_run/input.hpp"
#include "cli/setup_mode/choice.hpp"
#include "intelligence/agents/find.hpp"
#include "intelligence/endpoint/forms.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::first_run::minutes {

// What an agent offers to choose from: its models (id, optional display
// name) and, when it has them, its reasoning effort levels.
struct OfferedModel {
  std::string id;
  std::optional<std::string> name;
};
struct Offer {
  std::vector<OfferedModel> models;
  std::vector<std::string> efforts;
};
// The one place the first run learns an agent's offer: the tool's own, through
// the offers cache.
Offer agent_offer(const core::intelligence::agents::Row& row, const core::intelligence::agents::Seen& seen);

using Answer = std::variant<setup_mode::BackendChoice, Why>;

Answer ask(Input& input, strings::Lang lang, const std::filesystem::path& library);

// Whether the library's config.json already has this `intelligence.mode`.
bool same_mode(const std::filesystem::path& library, std::string_view mode);
// The sentence of a failed endpoint test.
std::string_view test_failed_text(strings::Lang lang, const core::intelligence::endpoint::CallError& error,
                                  bool key_given);

}  // namespace quorvel::cli::first_run::minutes
