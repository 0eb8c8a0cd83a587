#pragma once
// What came of a recording run once the command that waited for it finds the
// meeting finished: one sentence on what was recorded or transcribed, the
// notices after it, where the meeting is, and on request one line of timing
// and resource figures from the meeting's stats.json.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "json/strict.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

// Prints the report (sentences, or one object with --json); the caller picks the exit code.
void run_report(const core::contract::session::Session& meeting, const strings::Cmd& prefix,
                const core::contract::session::State& state, bool stats_wanted, const cli::OutputContext& ctx,
                const core::clock::Clock& clock = core::clock::system());

struct Stats {
  std::filesystem::path path;
  core::json::Json value;
};
// The meeting's stats.json, when it reads and parses.
std::optional<Stats> read_stats(const std::filesystem::path& meeting_folder);

// The statistics sentence. A run stopped early gives no speed and no caption lag.
std::string stats_said(strings::Lang lang, const core::json::Json& stats, const std::filesystem::path& path,
                       bool stopped_early);

}  // namespace quorvel::lifecycle
