#pragma once
// `summarize` and `minutes`: the meeting resolved and checked, the job
// answered at once, queued for an agent, or prepared with its back end and
// run. The background jobs run these same two commands.
#include <optional>
#include <string>
#include <variant>

#include "library/library.hpp"
#include "report/output.hpp"
#include "summarize/job.hpp"

namespace quorvel::summarize {

// A preparation that ended the command (its exit code), or refused with the
// failure for the caller to report.
struct Finished {
  int exit_code = 0;
};
struct Refused {
  cli::Failure failure;
};
using Prepared = std::variant<Finished, Job, Refused>;

Prepared summary_of(const std::optional<std::string>& range, const std::string& meeting,
                    const std::optional<std::string>& lang, const cli::LibraryOption& library,
                    const cli::OutputContext& ctx, const BackgroundContext& background, const Hooks& hooks = {});
Prepared minutes_of(const std::string& meeting, const std::optional<std::string>& lang,
                    const cli::LibraryOption& library, const cli::OutputContext& ctx,
                    const BackgroundContext& background, const Hooks& hooks = {});

// The commands print their answers; a failure comes back for the caller to report.
[[nodiscard]]
Ended cmd_summarize(const std::optional<std::string>& range, const std::string& meeting,
                    const std::optional<std::string>& lang, const cli::LibraryOption& library,
                    const cli::OutputContext& ctx, const Clock& clock, const BackgroundContext& background,
                    const Hooks& hooks = {});
[[nodiscard]]
Ended run_minutes(const std::string& meeting, const std::optional<std::string>& lang,
                  const cli::LibraryOption& library, const cli::OutputContext& ctx, const Clock& clock,
                  const BackgroundContext& background, const Hooks& hooks = {});

}  // namespace quorvel::summarize
