/*
 * Words a pipeline failure for the user and for the log, passing on what an engine or file error
 * says of itself.
 */
#include "pipeline/chain.hpp"

namespace core::pipeline {

std::string PipelineError::message() const {
  if (const auto* e = engine()) return e->message();
  if (const auto* e = io()) return e->message();
  // Only the worker's failure is left here, so `std::get` cannot throw.
  return "The transcription stopped unexpectedly: " + std::get<WorkerFailed>(kind_).what;
}

log::Cause PipelineError::cause() const {
  if (const auto* e = engine()) return e->cause();
  if (const auto* e = io()) return log::Cause::io(*e);
  return log::Cause::make("worker_failed");
}

}  // namespace core::pipeline
