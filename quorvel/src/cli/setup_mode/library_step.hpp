#pragma once
// What setup says after it made or adopted a library.
#include "cli/setup_mode/terms.hpp"
#include "library/library.hpp"

namespace quorvel::setup {

// The library step's JSON fields (config, library, replaced when another
// library was the default, lang) and its sentences, in the library's
// language. With `check_models`, a note on the speech model when it is not
// in place yet.
CommandOutcome library_outcome(const cli::LibraryChoice& choice, bool check_models);

}  // namespace quorvel::setup
