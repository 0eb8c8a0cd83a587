#pragma once
// `setup --mode` and its options: the option rules, the mode names and the
// checks of the agent road. Writes nothing: the setup command decides when
// the choice is saved.
#include <string_view>
#include <vector>

#include "cli/grammar/records.hpp"
#include "cli/setup_mode/choice.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::cli::setup_mode {

// The mode options on the command line, in the order they are judged:
// --agent, --endpoint, --key-env, --model, --effort, --test, --agree.
std::vector<std::string_view> given_flags(const commands::SetupArgs& args);

// `making_library`: the same command makes the library with --library.
BackendChoice run(const commands::SetupArgs& args, const LibraryOption& library, bool making_library,
                  const OutputContext& ctx);

}  // namespace quorvel::cli::setup_mode
