#pragma once
// The reporter of a meeting's finishing steps.
#include <chrono>
#include <optional>

#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "contract/view/log.hpp"
#include "log/run_log.hpp"
#include "pipeline/finalized.hpp"

namespace quorvel::run {

// Reports a meeting's finishing steps into state.json and the view: a step
// said again with the share already written, or within 2 s, is dropped, a new
// step always logged. Finalisation reports its own steps through it.
class Steps : public core::pipeline::finalize::Progress {
 public:
  explicit Steps(const core::contract::session::Session& session);
  const core::log::RunLog* run_log = nullptr;
  const core::clock::Clock* clock = nullptr;
  void step(core::contract::session::Detail detail, std::optional<double> progress) override;

 private:
  const core::contract::session::Session& session_;
  core::contract::view::ViewWriter view_;
  std::chrono::steady_clock::time_point last_;
  std::optional<core::contract::session::Detail> current_;
  std::optional<double> written_;
};

}  // namespace quorvel::run
