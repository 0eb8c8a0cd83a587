#pragma once
// The setup command as far as this build goes: agreeing to the terms, making
// or adopting a library, and its language. Choosing how minutes are written,
// moving a library and the interactive first run answer that they are not
// available yet.
#include "cli/grammar/records.hpp"
#include "cli/output.hpp"
#include "clock.hpp"

namespace quorvel::setup {

// `own_library`: the --library was given after the command word (one given
// only before it names the library a bare setup starts from).
int cmd_setup(const cli::commands::SetupArgs& args, bool own_library, const cli::OutputContext& ctx,
              const core::clock::Clock& clock);

}  // namespace quorvel::setup
