#pragma once
// The local minutes put together from the windows' results: the topics and
// their recap written, the next steps, the overview, the terms, the echo
// lines and the corrections, in the answer the minutes job reads.
#include <expected>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/records.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/words.hpp"
#include "json/strict.hpp"

namespace core::intelligence::local::minutes {

[[nodiscard]]
std::expected<json::Json, Failure> assemble(client::Model& model, const words::Prompts& prompts,
                                            const input::Input& input, const std::vector<Window>& windows,
                                            Diagnostics& diagnostics);

// The first lines of the meeting for the overview: at most 40, ending once 501 characters were said.
std::string opening(const std::vector<input::Line>& lines);
// The CONTEXT section for the overview: its "title" taken out when it is a JSON object.
std::string overview_context(std::string_view context);

}  // namespace core::intelligence::local::minutes
