#pragma once
// The program's own changes to a library, noted while an agent run guards a
// meeting there: the run puts back only what its tool changed, never what the
// recorder, a job or a command wrote meanwhile. Every change passes the gate,
// which notes it here.
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

namespace core::contract::written {

// A run's store in the library's data folder begins with this; one that holds
// a journal of this name is told every change.
inline constexpr std::string_view store_prefix = "guard-";
inline constexpr std::string_view journal = "written";

// Tells every journal of `library` that this process is about to change `p`;
// nothing from a process started inside an agent run, whose changes are the
// tool's, nor for the stores themselves.
void note(const std::filesystem::path& library, const std::filesystem::path& p);
// The changes noted in a store's journal since it was made, as canonical
// paths; none when the journal is missing or cannot be read whole, and the
// program's changes cannot be told from others'.
std::optional<std::set<std::filesystem::path>> read(const std::filesystem::path& store);
// The path as the journal holds it, for comparing with what it read.
std::filesystem::path same(const std::filesystem::path& p);

}  // namespace core::contract::written
