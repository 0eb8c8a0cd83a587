#pragma once
// A sealed two-track meeting of espeak-ng speech for the tests of what
// happens after a recording: segment files, manifest, live transcript and
// cuts, as a finished recorder leaves them.
#include <cstdint>
#include <string>
#include <vector>

#include "audio/encode.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"
#include "pipeline/finalize.hpp"
#include "pipeline/meeting.hpp"
#include "speech/fixtures.hpp"

namespace pipeline_test {

struct Said {
  std::string id;
  session::Track track;
  std::string speaker;
  double at_s;  // where it starts on its track
  std::string words;
  std::string voice;
};

// The lines spoken in the meeting, by two voices per track.
inline std::vector<Said> meeting_script() {
  return {
      {"u000001", session::Track::mic, "S1", 0.5, "Good morning, let us look at the budget for the next quarter.", "en"},
      {"u000002", session::Track::system, "S2", 5.0, "The numbers are ready and the sales team agrees with them.", "en-us+f3"},
      {"u000003", session::Track::mic, "S3", 10.0, "I think the travel costs are still far too high this year.", "en+m7"},
      {"u000004", session::Track::system, "S4", 15.0, "We can cut them by one third if we meet online more often.", "en-us+f2"},
  };
}

inline void write_track(const session::Session& s, const std::string& name, const std::vector<float>& samples) {
  auto opened = core::audio::encode::open(s.audio_dir(), name);
  if (!opened) throw std::runtime_error(opened.error().message());
  (void)opened->second.write(samples);
  (void)opened->second.finish();
}

// A line spoken on the microphone, by a speaker in one espeak-ng voice.
struct MicLine {
  std::string speaker;
  std::string voice;
  std::string words;
};

// Speaks the lines one after another on the meeting's microphone track, with
// `gap` samples of silence after each: their final lines (u000001 on) and
// cuts, and the track sealed as the manifest's one segment, as a meeting to
// enrol or identify voices from. The samples of each line, in order.
inline std::vector<std::vector<float>> speak_on_mic(const session::Session& s, const std::vector<MicLine>& lines,
                                                    std::size_t gap) {
  std::vector<float> mic;
  std::vector<std::vector<float>> out;
  int id = 1;
  for (const auto& line : lines) {
    const auto& said = speech_test::spoken(line.words, line.voice);
    const auto start = mic.size();
    mic.insert(mic.end(), said.begin(), said.end());
    mic.resize(mic.size() + gap, 0.0f);
    session::TranscriptLine l;
    l.id = "u" + std::string(5, '0') + std::to_string(id++);
    l.t0 = static_cast<double>(start) / 16000.0;
    l.t1 = static_cast<double>(start + said.size()) / 16000.0;
    l.speaker = line.speaker;
    l.text = line.words;
    l.lang = "en";
    l.conf = 0.9;
    l.src = session::Src::final;
    (void)s.append_transcript(l);
    (void)s.append_cut({l.id, session::Track::mic, start, start + said.size(), std::nullopt});
    out.push_back(said);
  }
  write_track(s, "mic-1.wav", mic);
  session::AudioManifest m;
  m.root = session::ManifestRoot::inline_;
  session::Segment seg;
  seg.file = "mic-1.wav";
  seg.t0_samples = 0;
  seg.duration_s = static_cast<double>(mic.size()) / 16000.0;
  m.segments.push_back(seg);
  (void)s.write_manifest(m);
  return out;
}

// A finished meeting: each track one segment of `length_s`, the live lines
// and their cuts as the script gives them.
inline session::Session sealed_meeting(const test_support::TempDir& tmp, double length_s = 20.0,
                                       const std::vector<Said>& script = meeting_script()) {
  auto s = recording_meeting(tmp);
  const auto n = static_cast<std::size_t>(length_s * 16000);
  std::vector<float> mic(n, 0.0f), system(n, 0.0f);
  for (const auto& said : script) {
    const auto& voice = speech_test::spoken(said.words, said.voice);
    auto& track = said.track == session::Track::mic ? mic : system;
    const auto at = static_cast<std::size_t>(said.at_s * 16000);
    for (std::size_t i = 0; i < voice.size() && at + i < n; ++i) track[at + i] = voice[i];
    session::TranscriptLine l;
    l.id = said.id;
    l.t0 = said.at_s;
    l.t1 = said.at_s + static_cast<double>(voice.size()) / 16000.0;
    l.track = said.track;
    l.speaker = said.speaker;
    l.text = said.words;
    l.lang = "en";
    l.conf = 0.9;
    (void)s.append_transcript(l);
    (void)s.append_cut({said.id, said.track, at, at + voice.size(), std::nullopt});
  }
  write_track(s, "mic-1.wav", mic);
  write_track(s, "system-1.wav", system);
  session::AudioManifest m;
  m.root = session::ManifestRoot::inline_;
  for (const auto& [file, track] : {std::pair{"mic-1.wav", session::Track::mic}, {"system-1.wav", session::Track::system}}) {
    session::Segment seg;
    seg.file = file;
    seg.track = track;
    seg.t0_wall = "2024-05-01T09:30:00Z";
    seg.t0_samples = 0;
    seg.duration_s = length_s;
    m.segments.push_back(seg);
  }
  m.outputs.push_back({0, session::Output::headphones});
  (void)s.write_manifest(m);
  return s;
}

inline core::pipeline::finalize::Config finalize_config(const test_support::TempDir& tmp) {
  core::pipeline::finalize::Config c;
  c.models = test_models();
  c.models.diarizer = speech_test::models() / "diarizer" / "preds.onnx";
  c.scratch = tmp / "scratch";
  std::filesystem::create_directories(c.scratch);
  c.diarize_threads = 1;
  return c;
}

}  // namespace pipeline_test
