#pragma once
// The hidden command `_run`: the body of a recorder process, from its
// arguments to its exit code. It claims the meeting, hands over to the live
// run or the file run, and on a failure marks the meeting failed and logs it,
// leaving the report to its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "io/error.hpp"
#include "log/value.hpp"
#include "report/output.hpp"

namespace quorvel::run {

struct Source {
  bool mic = false;
  bool system = false;
  std::optional<std::string> file;  // a file source: its path

  // "mic", "system", "both" or "file:" and a path; anything else is refused.
  static std::optional<Source> parse(std::string_view text);
  // meta.json's sources.
  std::vector<core::contract::session::Source> sources() const;
  // "file", "both", "mic" or "system".
  std::string_view word() const;
};

// --pace: absent is not paced, "realtime" paced, anything else refused (given back).
[[nodiscard]] std::expected<bool, std::string> parse_pace(const std::optional<std::string>& text);

// The run's exit code, or its failure: already in the run log and the
// meeting, not reported yet.
[[nodiscard]]
cli::Ended run_session(std::string_view meeting, std::string_view source, bool paced, bool stats,
                       const std::optional<std::string>& until, const cli::OutputContext& ctx,
                       const core::clock::Clock& clock);

// A failed run recorded in the meeting: meta.json and state.json failed, the
// sentence kept, and the failure's code when there is one.
std::optional<core::io::Error> record_failure(const core::contract::session::Session& session, core::clock::Time now,
                                              const std::string& sentence,
                                              const std::optional<std::string>& code = std::nullopt);

// A failure's `which` as the run log may carry it: known words, model names,
// command names, meeting folders and library paths; nothing for anything else.
std::optional<core::log::Value> which_for_log(std::string_view which, const std::filesystem::path& library);

}  // namespace quorvel::run
