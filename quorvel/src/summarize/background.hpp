#pragma once
// The entry points of the background jobs: `summarize` and `minutes` run in
// this process as a person would run them, but silent, in JSON mode, marked
// as background, so that the job process learns the exit code and the
// failure as a value instead of anything printed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "report/output.hpp"
#include "summarize/job.hpp"

namespace quorvel::cli {

using JobOutcome = std::pair<int, std::optional<Failure>>;

// An interval summary of the meeting at `folder` (its library is its parent folder).
JobOutcome summary_in_background(const std::filesystem::path& folder, std::string_view lang, strings::Lang driver,
                                 const core::clock::Clock& clock, const core::contract::session::Session& meeting,
                                 const summarize::Hooks& hooks = {});
// One owed item other than a summary, through `minutes` with the item's language.
JobOutcome minutes_in_background(const std::filesystem::path& library, const std::filesystem::path& folder,
                                 const core::contract::session::Pending& item, strings::Lang lang,
                                 const core::clock::Clock& clock, const core::contract::session::Session& meeting,
                                 const summarize::Hooks& hooks = {});
// One owed item of any kind: a summary through `summarize` with its language and range.
JobOutcome minutes_and_summary_in_background(const std::filesystem::path& library, const std::filesystem::path& folder,
                                             const core::contract::session::Pending& item, strings::Lang lang,
                                             const core::clock::Clock& clock,
                                             const core::contract::session::Session& meeting,
                                             const summarize::Hooks& hooks = {});

}  // namespace quorvel::cli
