#pragma once
// The voice side of naming a speaker: enrolling at once on a meeting that is
// over, recording the outcome on the speaker, and finding a person already on
// file. Enrolment still owed after a meeting is the recorder's
// (run/enrolments).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "contract/session/voiceprints.hpp"
#include "pipeline/enroll.hpp"
#include "report/output.hpp"
#include "speech/embedder.hpp"

namespace quorvel::label {

enum class EnrolmentOutcome : std::uint8_t { done, waiting, not_enough, no_audio, cleared, skipped, no_model };
std::string_view word(EnrolmentOutcome o);

// The flag an outcome leaves on the speaker: true, false (owed) or removed.
std::optional<bool> enrolled_flag(EnrolmentOutcome o);

struct EnrolNow {
  EnrolmentOutcome outcome = EnrolmentOutcome::no_model;
  std::optional<core::pipeline::enroll::Enrolment> report;
};

// The store model and a speaker embedder, when the library's speech models
// are present and verified and the embedder opens.
struct LoadedEmbedder {
  core::pipeline::enroll::StoreModel store;
  core::speech::embedder::Embedder embedder;
};
std::optional<LoadedEmbedder> load_embedder(const core::contract::session::Config& config);

// Whether the library's speech models are present and verified.
bool required_models_verified(const core::contract::session::Config& config);

// Enrols the speaker's voice from a meeting that is over, under the store's
// lock the caller holds, with its progress under `ctx`; a failure is "cannot_write" (1).
[[nodiscard]]
std::expected<EnrolNow, cli::Failure> enrol_now(const core::contract::session::VoiceprintsFile& store,
                                                const core::contract::session::Session& meeting,
                                                std::string_view label, std::string_view name,
                                                std::optional<std::string_view> previous,
                                                const core::contract::session::Config& config,
                                                const core::clock::Clock& clock, const cli::OutputContext& ctx);

// The person of exactly this name in voiceprints.json, with their seconds on file.
std::optional<double> voice_on_file(const std::filesystem::path& library, std::string_view name);

// Sets or removes the speaker's `enrolled` while the speaker still carries
// `name`; gives the failed write ("cannot_write", 1).
[[nodiscard]]
std::optional<cli::Failure> record_enrolment(const core::contract::session::Session& meeting, std::string_view label,
                                             std::string_view name, EnrolmentOutcome outcome, strings::Lang lang);

}  // namespace quorvel::label
