#pragma once
// The agents command: every agent tool found on this computer with its
// version, models and effort levels; and `--try`, which proves one of them
// works with a short test instruction run in a `_try` child.
#include <cstdint>
#include <optional>
#include <string>

#include "library/library.hpp"
#include "report/output.hpp"
#include "spawn/spawn.hpp"

namespace quorvel::agents {

// Both print their answer; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_agents(const cli::LibraryOption& library, bool fresh, const std::optional<std::string>& try_id,
                      const std::optional<std::string>& model, const std::optional<std::string>& effort,
                      const cli::OutputContext& ctx);
// The test itself, in the process it runs in.
[[nodiscard]]
cli::Ended try_here(const std::string& id, const std::optional<std::string>& model,
                    const std::optional<std::string>& effort, const cli::OutputContext& ctx);
// How the `_try` child's end becomes this command's: stopped by the Ctrl-C
// passed on to it, ended by a signal of its own (exit 1, nothing said), or
// its own exit code.
enum class ChildEnd : std::uint8_t { interrupted, signalled, own_code };
ChildEnd child_end(const spawn::Exited& exited, bool passed_on);
// Takes the end line a finished child wrote for itself as this command's outcome.
void adopt_child_outcome(std::uint32_t pid);

}  // namespace quorvel::agents
