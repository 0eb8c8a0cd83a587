#pragma once
// The first run's library question: a proposed folder taken with Return, or
// a path typed or dragged in; a file in the way is refused and asked again;
// the folder is then made or adopted exactly as `setup --library` does.
#include <filesystem>
#include <variant>

#include "cli/first_run/input.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::cli::first_run {

using LibraryStep = std::variant<LibraryChoice, Failure, Why>;

// The library in use when there is one, else a Quorvel folder in the synced
// documents folder (the notes app's first, then the drive's), else in Documents.
std::filesystem::path proposed_library(const LibraryOption& library);
// A typed path as the shell would have handed it: quotes around it and the
// backslashes of a dragged path gone, a leading "~" made the home folder.
std::filesystem::path typed_path(std::string_view line);

LibraryStep library(Input& input, const LibraryOption& option, const OutputContext& ctx);

}  // namespace quorvel::cli::first_run
