#pragma once
// The glossary command: the library's terms listed, one added or one taken
// away, each with whether recognition can use its spelling as a hotword.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/config.hpp"
#include "intelligence/glossary.hpp"
#include "library/library.hpp"
#include "notes/glossary_action.hpp"
#include "report/output.hpp"
#include "speech/hotwords.hpp"

namespace quorvel::notes {

// The term `glossary add` builds from its arguments: trimmed, the aliases cut
// at "," and "，", empty pieces dropped.
core::intelligence::glossary::Term term_of(std::string_view spelling, const std::optional<std::string>& alias,
                                           const std::optional<std::string>& note);

// The recogniser's speller, when its vocabulary is on this computer.
std::optional<core::speech::hotwords::Speller> hotword_speller(const core::contract::session::Config& config);

// Prints the terms or what became of one; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_glossary(const cli::LibraryOption& library, const std::optional<cli::commands::GlossaryAction>& action,
                        const cli::OutputContext& ctx);

}  // namespace quorvel::notes
