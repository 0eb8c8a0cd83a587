#pragma once
// `status`: what one meeting is doing now or how it ended, from its files and
// two quick questions to its recorder; `status --all`: one row per meeting,
// newest first. A meeting whose recorder is gone reads as stale, and its notes
// are brought up to date; nothing else is changed.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "json/strict.hpp"
#include "library/library.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

struct Report {
  std::vector<std::string> sentences;
  core::json::Json object;
};

// The report (of the empty library too), or why there is none, not printed yet.
[[nodiscard]]
std::expected<Report, cli::Failure> meeting_status(const cli::LibraryOption& library,
                                                   const std::optional<std::string>& meeting,
                                                   const cli::OutputContext& ctx, const core::clock::Clock& clock);

// The report of a meeting already found; `implicit` when none was named.
[[nodiscard]]
std::expected<Report, cli::Failure> status_of_meeting(const std::filesystem::path& library,
                                                      const core::contract::session::Session& meeting, bool implicit,
                                                      const cli::OutputContext& ctx, const core::clock::Clock& clock);

// The sentence of a meeting being finalised: its step, with its share done when known.
std::string finalizing_said(strings::Lang lang, const core::contract::session::Session& meeting,
                            const core::contract::session::State& state);

// Prints the report; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_status(const cli::LibraryOption& library, const std::optional<std::string>& meeting,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock);

// `status --follow`: the meeting found as `status` finds it, then followed live;
// a meeting not found comes back for the caller to report.
[[nodiscard]]
cli::Ended status_follow(const cli::LibraryOption& library, const std::optional<std::string>& meeting,
                         bool summaries, const cli::OutputContext& ctx, const core::clock::Clock& clock);

// Following a meeting of a library, with the closing line and the end test
// every follow of a meeting uses.
int follow_meeting(const std::filesystem::path& library, const core::contract::session::Session& meeting,
                   bool summaries, const cli::OutputContext& ctx, const core::clock::Clock& clock);

// Prints one row per meeting; a library that cannot be used comes back for the caller to report.
[[nodiscard]]
cli::Ended status_all(const cli::LibraryOption& library, const cli::OutputContext& ctx,
                      const core::clock::Clock& clock);

}  // namespace quorvel::lifecycle
