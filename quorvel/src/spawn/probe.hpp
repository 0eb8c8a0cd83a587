#pragma once
// Asking whether a track may be recorded, in a child of our own: the answer
// can block on a system prompt, so it is never asked in the process that
// needs it. Also the tone self-test in a child.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/types.hpp"
#include "log/cause.hpp"
#include "spawn/spawn.hpp"

namespace quorvel::spawn {

using core::capture::Standing;
using core::capture::Which;

struct ProbeAnswer {
  Standing standing = Standing::cannot_check;
  std::optional<std::string> host;  // the second word, when there was one
};
using Probed = std::variant<ProbeAnswer, Stopped, core::log::Cause>;

// What a probe child runs: by default this program's `_permission`, track and
// [--ask]; a caller may name another program in its place.
struct ProbeCommand {
  std::filesystem::path program;  // empty: this program
  std::vector<std::string> args;  // replaces "_permission", track, [--ask]
};

// The answer line of the child side, without its newline: the standing's
// word and, when known, the application the answer concerns.
std::string permission_answer(std::string_view standing);

Probed probe(Which track, bool ask, std::optional<Deadline> deadline, const StopCheck& stop,
             const ProbeCommand& command = {});
// Never fails: anything but a clean answer within 1 s is cannot_check.
Standing standing(Which track, const ProbeCommand& command = {});
// 0..3 a standing, 4 stopped, 5 failed.
int ask(Which track, const StopCheck& stop, const ProbeCommand& command = {});
// The tone child's answer within the time limit, or none.
std::optional<std::string> hear_tone(std::chrono::milliseconds limit);

}  // namespace quorvel::spawn
