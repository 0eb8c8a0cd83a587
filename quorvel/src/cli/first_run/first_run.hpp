#pragma once
// The interactive first run of `quorvel setup`: language, terms, how the
// product is used, the speech model (downloading on a thread of its own from
// then on), the library folder, the minutes writer, the permissions, and the
// download followed to its end; one result at the close.
#include <optional>

#include "cli/first_run/input.hpp"
#include "cli/manage/models.hpp"
#include "cli/setup_mode/terms.hpp"
#include "clock.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::cli::first_run {

// A failure that ends the run comes back unprinted; one the person can answer
// again is said where it happened.
[[nodiscard]]
Ended run(const LibraryOption& library, const OutputContext& ctx, const core::clock::Clock& clock,
          const manage::ModelsSource& source = manage::ModelsSource::builtin());

// A first run that ended part way (1); `made` is the library made by then.
// Ends the line of an unanswered prompt first.
Failure stopped(const OutputContext& ctx, Why why, const std::optional<std::filesystem::path>& made,
                const std::vector<core::models::manifest::ModelEntry>& speech);

// A finished download's outcome as the first run says it.
setup::CommandOutcome models_said(setup::CommandOutcome outcome, strings::Lang lang, bool local);

}  // namespace quorvel::cli::first_run
