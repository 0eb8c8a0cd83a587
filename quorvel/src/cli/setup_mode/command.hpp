#pragma once
// The setup command: agreeing to the terms, making or adopting a library, its
// language and who writes its minutes; given nothing else to do, the
// interactive first run. Moving a library answers that it is not available yet.
#include "cli/grammar/records.hpp"
#include "cli/manage/models.hpp"
#include "clock.hpp"
#include "report/output.hpp"

namespace quorvel::setup {

// `own_library`: the --library was given after the command word (one given
// only before it names the library a bare setup starts from).
// `models`: where a bare setup's first run fetches the speech models from.
// A failure that ends the command comes back unprinted.
[[nodiscard]]
cli::Ended cmd_setup(const cli::commands::SetupArgs& args, bool own_library, const cli::OutputContext& ctx,
                     const core::clock::Clock& clock,
                     const cli::manage::ModelsSource& models = cli::manage::ModelsSource::builtin());

}  // namespace quorvel::setup
