#pragma once
// The live recording run: the --until deadline, the daemon's options, a
// missing recogniser noted, the capture opened, the pipeline assembled, the
// main loop run, statistics written and the meeting finished. Also the
// reporter of a meeting's finishing steps.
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

namespace quorvel::run {

// A --until value read against now: the deadline, or the fixed sentence that
// refuses it (26: does not read, 74: not in the future).
std::variant<core::clock::Time, unsigned> deadline(std::string_view text, core::clock::Time now);

// Reports a meeting's finishing steps into state.json and the view: a step
// said again within 2 s is dropped, a new step always logged.
class Steps {
 public:
  explicit Steps(const core::contract::session::Session& session);
  const core::log::RunLog* run_log = nullptr;
  const core::clock::Clock* clock = nullptr;
  void step(core::contract::session::Detail detail, std::optional<double> progress);

 private:
  const core::contract::session::Session& session_;
  core::contract::view::ViewWriter view_;
  std::chrono::steady_clock::time_point last_;
  std::optional<core::contract::session::Detail> current_;
};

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
  // The resolved models, or the gap: "model_missing" or "model_broken".
  std::variant<core::models::roles::ModelSet, std::string> models;
};

std::expected<void, Failure> run_live(const core::contract::session::Session& session, const LiveRun& run);

}  // namespace quorvel::run
