#pragma once
// Who is to do each action of a window. The model names, per action, the
// line that says so and the words on it that name the person; an owner is
// taken only where the transcript itself confirms it: the speaker takes the
// work on ("I'll send it"), the speaker asks the one addressed and another
// speaker accepts, or of a meeting's two speakers one asks the other. Actions
// the model calls mere suggestions are removed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/items.hpp"
#include "intelligence/local/minutes/records.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/words.hpp"

namespace core::intelligence::local::minutes {

inline constexpr std::uint32_t who_words_limit = 40;

// The notes with each action's owner settled (or none) and suggestions removed;
// `first_line` stands in for an action whose refs name no line.
[[nodiscard]]
std::expected<Notes, Failure> resolve_owner(client::Model& model, const words::Prompts& prompts, Notes notes,
                                            std::size_t first_line, const std::vector<input::Line>& lines,
                                            const Positions& positions, Diagnostics& diagnostics);

// `letter` followed by 1 to n: "a1", "a2", ...
std::vector<std::string> numbered_ids(char letter, std::size_t n);
// The `whole` texts of lines [first, end), each after two blanks.
std::vector<std::string> indented_lines(const std::vector<input::Line>& lines, std::size_t first, std::size_t end);
// The positions in [first, end) whose text, folded and trimmed, begins by accepting.
std::vector<std::size_t> acknowledgements(const std::vector<input::Line>& lines, std::size_t first, std::size_t end);

}  // namespace core::intelligence::local::minutes
