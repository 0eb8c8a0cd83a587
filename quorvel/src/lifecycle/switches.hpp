#pragma once
// The commands that switch a live recording through its recorder: `mic off`
// and `mic on`, `pause` and `resume`. Each checks the meeting, asks the
// recorder over the control socket and prints its answer; a refusal comes
// back unprinted.
#include <optional>
#include <string>
#include <string_view>

#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::cli {

[[nodiscard]]
Ended cmd_mic(const LibraryOption& library, std::string_view word, const std::optional<std::string>& meeting,
              const OutputContext& ctx);
// `pause`: true for pause, false for resume.
[[nodiscard]]
Ended cmd_pause(const LibraryOption& library, bool pause, const std::optional<std::string>& meeting,
                const OutputContext& ctx);

}  // namespace quorvel::cli
