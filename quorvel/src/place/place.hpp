#pragma once
// `_place`: the command `quorvel` in ~/.local/bin as a link to the running
// program, and the agent skill of the install into the skill folder of every
// agent tool on this machine. Not for people; always one JSON object on
// standard output. Each copy carries a marker file, so that a folder of the
// same name that someone else made is never replaced or removed.
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "report/output.hpp"

namespace quorvel::place {

// The file in every skill copy this program made.
inline constexpr std::string_view marker = ".placed-by-quorvel";

// Prints its answer; a failure comes back for `exit_of` to print.
[[nodiscard]]
cli::Ended cmd_place();
// The exit code of `cmd_place`, its failure printed here as the command's one
// object ({"error", "which", "detail"}): not a person's report, so not one the
// machine log notes.
int exit_of(const cli::Ended& ended);

std::filesystem::path link_path(const std::filesystem::path& home);
// The known skill folders, relative to the home folder, sorted and without repeats.
const std::vector<std::filesystem::path>& skill_dirs();
// Whether a skill copy at this path is one this program made.
bool is_our_copy(const std::filesystem::path& copy);
// Whether the link at the link path leads to an installed program or to this one.
bool is_our_link(const std::filesystem::path& link, const std::filesystem::path& program);
[[nodiscard]] std::expected<void, core::io::Error> remove_any(const std::filesystem::path& p);
[[nodiscard]]
std::expected<void, core::io::Error> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);
// The running program's path, or the first argument's when the system cannot tell.
std::filesystem::path running_program();

}  // namespace quorvel::place
