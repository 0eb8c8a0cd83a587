#pragma once
// Brings a library of an earlier build (the flat layout, or library_version 0
// or 1) to this build's layout in place. Every data folder is assembled under
// ".quorvel.migrating" and takes its name by one rename once complete, so a
// run cut off anywhere leaves a marker the next run continues from. Meetings
// that may still be in use are left and named; the version is raised only by
// a run that left none.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "io/error.hpp"
#include "platform.hpp"

namespace core::contract::migrate {

inline constexpr std::string_view marker = ".quorvel.migrating";

struct Nothing {};
struct Locked {};
struct TooNew {
  std::uint64_t version = 0;
};
struct Done {
  std::vector<std::string> left;  // meeting folder names skipped as maybe in use, in walk order
  std::uint64_t moved = 0;        // meetings whose data folder this run completed
};
using Outcome = std::variant<Nothing, Locked, TooNew, Done>;

using Device = std::function<platform::ThisDevice()>;
// Asked with the name of the change about to be made; false stops the run before it.
using StepCheck = std::function<bool(std::string_view step)>;
// Whether a folder name is an agent run folder of either generation.
using RunFolderTest = std::function<bool(std::string_view name)>;

// Takes an agent run folder out of a meeting (the command line: into the
// Trash); without one the folder is removed.
using SetAside = std::function<std::expected<void, io::Error>(const std::filesystem::path&)>;

struct Options {
  RunFolderTest is_run_folder;
  StepCheck step = [](std::string_view) { return true; };
  SetAside set_aside;
};

[[nodiscard]]
std::expected<Outcome, io::Error> run(const std::filesystem::path& library, const Device& device,
                                      const clock::Clock& clock, const RunFolderTest& is_run_folder);
[[nodiscard]]
std::expected<Outcome, io::Error> run_with(const std::filesystem::path& library, const Device& device,
                                           const clock::Clock& clock, const Options& options);

// Whether some process, here or on a computer sharing the library, may still
// use the flat-layout meeting folder. Never fails: what cannot be read counts
// by the rules of the lock protocol and state.json's age.
bool in_use(const std::filesystem::path& meeting, const platform::ThisDevice& device, const clock::Clock& clock);

// Every entry of the folder, hidden ones too, sorted by path.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, io::Error> entries(const std::filesystem::path& folder);
// Moves source to target by renames, merging into a folder already there. A
// file at the target that is newer than the source is kept, and the source is
// set aside beside it under a free "<name>.older" name.
[[nodiscard]]
std::expected<void, io::Error> move_merging(const std::filesystem::path& source, const std::filesystem::path& target);
// Sets library_version 2 in the library's config.json; a missing or broken file is left alone.
[[nodiscard]] std::expected<void, io::Error> write_version(const std::filesystem::path& library);

}  // namespace core::contract::migrate
