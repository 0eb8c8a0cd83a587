#pragma once
// A whole file through the live pipeline, as the microphone of a meeting.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "audio/track.hpp"
#include "clock.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "pipeline/live.hpp"

namespace core::pipeline {

// Feeds the 16 kHz samples in 100 ms blocks, on the wall clock when the
// config is paced, and closes the pipeline.
[[nodiscard]]
std::expected<Outcome, PipelineError> run_file(const contract::session::Session& session, std::span<const float> samples,
                                               live::Config config, const clock::Clock& clock,
                                               const std::optional<log::RunLog>& run_log, live::StopFlag stop,
                                               std::unique_ptr<worker::Engines> engines = nullptr);
// The same, the samples read piece by piece from `samples` as they are fed.
[[nodiscard]]
std::expected<Outcome, PipelineError> run_file(const contract::session::Session& session,
                                               const audio::track::Samples& samples, live::Config config,
                                               const clock::Clock& clock, const std::optional<log::RunLog>& run_log,
                                               live::StopFlag stop, std::unique_ptr<worker::Engines> engines = nullptr);

}  // namespace core::pipeline
