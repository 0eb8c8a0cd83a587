#pragma once
// The recorder's run of a file the user already has: the file taken from
// standard input, a cloud placeholder waited for, the audio decoded, the start
// time corrected, then either fed through the live pipeline on the wall clock
// or left whole to the finalisation, and the meeting finished.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "models/roles.hpp"
#include "pipeline/chain.hpp"
#include "run/failure.hpp"

namespace quorvel::run {

struct FileRun {
  std::string path;  // the text after "file:"
  bool paced = false;
  bool stats = false;
  const core::clock::Clock& clock;
  const core::log::RunLog* run_log = nullptr;
  Lang lang;
  core::contract::session::Config config;
  std::filesystem::path library;
  // The resolved models, or why they are not there.
  RunModels models;
  core::contract::session::Meta meta;  // as read when the meeting was claimed
};

[[nodiscard]]
std::expected<void, Failure> run_file_source(const core::contract::session::Session& session, const FileRun& run);

// A pipeline error as the recorder reports it: a write failure, else the engine's.
Failure source_failure(Lang lang, std::string_view recognizer, const core::pipeline::PipelineError& err);

// meta.json's end of a file run: the start plus the duration when both are
// known, else now.
std::string until_iso(const core::contract::session::Meta& meta, std::optional<double> duration_s,
                      core::clock::Time now);

}  // namespace quorvel::run
