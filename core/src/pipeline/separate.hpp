#pragma once
// The first step of finalisation: each recorded track opened as one 16 kHz
// source, and its speakers separated by the diarizer on a thread of its own.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/track.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "pipeline/finalized.hpp"

namespace core::pipeline::finalize {

struct Opened {
  Track track = Track::mic;
  audio::track::TrackAudio audio;
  std::uint64_t limit = 0;  // re-recognition never reads past it
};

// The tracks that could be opened, microphone first; `end` is the
// transcript's end in samples (the largest value for the whole recording).
std::vector<Opened> open_tracks(const contract::session::AudioManifest& manifest,
                                const contract::session::Session& session, const Config& config, std::uint64_t end,
                                Finalized& out);

struct Separated {
  // Per opened track: the diarizer's rows (8 per 10 ms frame), or nothing when it failed.
  std::vector<std::optional<std::vector<float>>> rows;
  std::vector<contract::session::DiarizationSegment> turns;  // of all tracks, sorted
};

Separated separate(std::span<const Opened> tracks, const Config& config, Progress* progress, Finalized& out);

// By start, then by cluster text.
void sort_turns(std::vector<contract::session::DiarizationSegment>& turns);

}  // namespace core::pipeline::finalize
