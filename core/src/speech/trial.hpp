#pragma once
// The engine library ends the whole process (exit 255, abort, or a crash) on a
// damaged model file or a model it does not support, instead of returning no
// handle. So every engine is first created, and used once, in a process of its
// own: only when that process comes through is it created in this one.
//
// The trial runs in a helper the program names (itself, under a hidden
// command), started afresh: a child forked from this process would inherit
// locks its other threads hold, and wait on them. A helper's good verdict is
// kept beside the verified-models cache for the same model files (their length
// and modification time), so a later run creates each engine once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::speech {

// One engine to try: its name, the texts that describe it to the helper, and
// the model files its verdict stands for.
struct Trial {
  std::string engine;
  std::vector<std::string> args;
  std::vector<std::filesystem::path> models;
};

// The program to start and the arguments that come before the trial's own text.
struct Helper {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Set once by the program; without a helper, trials run in a forked child and
// no verdict is kept.
void use_helper(std::optional<Helper> helper);
// Whether trials run in the helper: only then may an engine be created while
// other threads of this process work (a forked child would wait on their locks).
bool trials_in_helper();

// True when the engine may be created here: its good verdict is kept, or the
// trial ended normally with status 0, or could not be started or judged within
// `limit` (then the caller's own attempt decides); false when it exited with
// another status or was ended by a signal. `in_child` is the trial itself, for
// the forked child when no helper is set.
// A trial that ran out of memory tells nothing of the engine: it exits with
// this status, and `survives` throws std::bad_alloc for it.
inline constexpr int trial_out_of_memory = 12;
bool survives(const Trial& trial, const std::function<void()>& in_child,
              std::chrono::milliseconds limit = std::chrono::seconds(120));

// The trial as the one text the helper is given, and back.
std::string encode(const Trial& trial);
std::optional<Trial> decode(std::string_view text);

// A trial text's thread count, held to 1..1024; none unless the whole text is a number.
std::optional<std::int32_t> threads_of(std::string_view text);

// Where the kept verdicts are: beside the verified-models cache.
std::filesystem::path verdicts_path();

// Flushes every stdio stream of this process, so that what it wrote comes
// before anything the engine library writes while it loads.
void flush_own_output();

}  // namespace core::speech
