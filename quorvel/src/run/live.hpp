#pragma once
// The live recording run: the --until deadline, the daemon's options, a
// missing recogniser noted, the capture opened, the pipeline assembled, the
// main loop run, statistics written and the meeting finished.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "contract/view/log.hpp"
#include "log/run_log.hpp"
#include "models/roles.hpp"
#include "run/failure.hpp"
#include "run/steps.hpp"
#include "strings/fixed.hpp"

namespace quorvel::run {

// A --until value read against now: the deadline, or the fixed sentence that
// refuses it (until_bad_form, until_in_the_past).
std::variant<core::clock::Time, strings::table::Sentence> deadline(std::string_view text, core::clock::Time now);

struct LiveRun {
  bool mic = false;
  bool system = false;
  std::optional<std::string> until;
  bool stats = false;
  const core::clock::Clock& clock;
  const core::log::RunLog* run_log = nullptr;
  Lang lang;
  core::contract::session::Config config;
  std::filesystem::path library;
  // The resolved models, or the gap the meeting is recorded with all the same
  // (always a missing or a broken model: any other gap ends the run first).
  RunModels models;
};

[[nodiscard]]
std::expected<void, Failure> run_live(const core::contract::session::Session& session, const LiveRun& run);

}  // namespace quorvel::run
