#pragma once
// A meeting's queue of owed summaries, minutes and name guesses worded for
// people and for --json: who writes what since when, what was not written and
// why, what waits for the user's agent, one JSON row per job, and whether the
// minutes arrived while `stop` waited.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/session/config.hpp"
#include "contract/session/queue.hpp"
#include "json/strict.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::pending {

using core::contract::session::Config;
using core::contract::session::Pending;
using Json = core::json::Json;
using strings::Cmd;
using strings::Lang;

// What runs the library's jobs.
struct Runner {
  std::string id;
  std::string name;
  std::chrono::seconds limit{0};
};

// None for `skill`, and for a mode whose agent or endpoint is not set.
std::optional<Runner> runner(const Config& config);

// The runner's name and the "HH:MM" the job started, at `utc_offset`.
std::optional<std::pair<std::string, std::string>> started_at(const Pending& job, const Config& config,
                                                              std::chrono::seconds utc_offset);

std::optional<std::string> running_line(Lang lang, const Pending& job, std::string_view library_code,
                                        bool summary_since_start, const Config& config,
                                        std::chrono::seconds utc_offset);
// The running line when the job's process is alive.
std::optional<std::string> line(Lang lang, const Pending& job, const Config& config, std::chrono::seconds utc_offset);
// The job's last error message quoted, when it is a service's or an agent's failure.
std::optional<std::string> failure_line(Lang lang, const Pending& job, const Config& config);
std::optional<std::string> said_line(Lang lang, std::optional<std::string_view> agent, std::string_view detail);

Json row_json(const Pending& job, const Config& config);

struct Lines {
  std::optional<Json> rows;
  std::vector<std::string> sentences;
};
// `meeting`: the folder name; `leave_out_agent_minutes`: the caller words the
// agent's names and main-language minutes itself.
Lines pending_lines(Lang lang, std::string_view meeting, std::span<const Pending> jobs, bool summary_since_start,
                    const Config& config, const Cmd& prefix, std::chrono::seconds utc_offset,
                    bool leave_out_agent_minutes);

// Whether the minutes came while a command waited.
struct MinutesNow {
  enum class Kind { written, waiting, failed };
  Kind kind = Kind::written;
  std::optional<Pending> failed_job;
};
MinutesNow minutes_now(std::span<const Pending> before, std::span<const Pending> now);

// The report of a job that failed while `stop` waited.
std::pair<Json, std::vector<std::string>> as_json(Lang lang, std::string_view meeting, const Pending& failed,
                                                  const Config& config, const Cmd& prefix);

// The library's language: its default_lang, else the program's fallback.
Lang library_lang(const Config& config);

}  // namespace quorvel::pending
