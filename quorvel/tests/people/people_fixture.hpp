#pragma once
// Meetings with named speakers, voices on file and the generated speech
// models, for the commands that name and manage people: written with the
// core's own writers, or transcribed by the built program from espeak-ng
// speech of two voices.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"
#include "../support/models.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/session/voiceprints.hpp"

namespace people_fixture {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::json::Json;

class People : public meeting_fixture::Library {
 protected:
  // A line of `speaker` in the meeting's transcript.
  static void say(const session::Session& s, const std::string& id, const std::string& speaker, double t0, double t1,
                  const std::string& text = "words") {
    session::TranscriptLine l;
    l.id = id;
    l.t0 = t0;
    l.t1 = t1;
    l.speaker = speaker;
    l.text = text;
    l.conf = 0.9;
    ASSERT_TRUE(s.append_transcript(l).has_value());
  }

  // A finished meeting whose speakers carry these names (label -> name).
  session::Session named(const std::string& folder, const std::map<std::string, std::string>& names,
                         const std::string& started_at = "2024-01-01T10:00:00Z") {
    auto s = meeting(folder, state(session::RunState::done), "Weekly", started_at);
    double t = 0.0;
    int id = 1;
    session::Speakers sp;
    for (const auto& [label, name] : names) {
      say(s, "u" + std::string(6 - std::to_string(id).size(), '0') + std::to_string(id), label, t, t + 4.0);
      ++id;
      t += 5.0;
      if (!name.empty()) {
        sp.speakers[label].name = name;
        sp.speakers[label].source = session::NameSource::person;
      }
    }
    write_speakers(s, sp);
    return s;
  }

  static void write_speakers(const session::Session& s, const session::Speakers& sp) {
    auto file = s.lock_speakers();
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(sp).has_value());
  }
  static session::Speakers speakers_of(const session::Session& s) {
    auto sp = s.read_speakers();
    EXPECT_TRUE(sp.has_value());
    return sp ? *sp : session::Speakers{};
  }

  // A store of these people, each with a folder holding one clip file.
  void on_file(const std::vector<std::string>& names, double seconds = 40.0) {
    session::Voiceprints store;
    store.impl = "sherpa-onnx";
    store.model = "model.onnx";
    store.model_sha256 = std::string(64, 'a');
    store.dim = 2;
    store.by_source = true;
    for (const auto& n : names) {
      store.people[n] = session::Person{{0.6f, 0.8f}, 3, seconds, "2024-01-01T10:00:00Z"};
      test_support::spill(enrol_dir(n) / ("m-u000001-mic.wav"), "clip of " + n);
    }
    ASSERT_TRUE(session::Voiceprints::write(lib, store).has_value());
  }
  fs::path enrol_dir(const std::string& name) const { return lib / ".quorvel" / "enroll" / name; }
  std::optional<session::Voiceprints> store() const {
    auto s = session::Voiceprints::read(lib);
    if (!s || !*s) return std::nullopt;
    return **s;
  }

  // The library as it stands is kept; restore puts it back as it was kept.
  void keep() {
    fs::remove_all(kept_);
    fs::copy(lib, kept_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void restore() {
    fs::remove_all(lib);
    fs::copy(kept_, lib, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // ---- the generated models and espeak-ng speech ----

  // espeak-ng words as a 16 kHz clip at `to`.
  static void speak(const fs::path& to, const std::string& words, const std::string& voice = "en-us") {
    fs::create_directories(to.parent_path());
    const std::string command = "espeak-ng -v " + voice + " -s 150 -w '" + to.string() + ".raw.wav' '" + words +
                                "' && sox '" + to.string() + ".raw.wav' -r 16000 -c 1 -b 16 '" + to.string() +
                                "' && rm '" + to.string() + ".raw.wav'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Two voices taking turns, about 80 s in all, as a 16 kHz WAV.
  fs::path two_voices() {
    const fs::path dir = scratch.root() / "speech";
    fs::create_directories(dir);
    std::string parts;
    for (int i = 1; i <= 6; ++i) {
      const auto a = dir / ("a" + std::to_string(i) + ".wav");
      const auto b = dir / ("b" + std::to_string(i) + ".wav");
      const std::string ca = "espeak-ng -v en-us -s 150 -w '" + a.string() +
                             "' 'hello this is the first speaker talking about the plan for the next quarter and what "
                             "we should do about it number " +
                             std::to_string(i) + "'";
      const std::string cb = "espeak-ng -v en-gb+f3 -s 150 -w '" + b.string() +
                             "' 'and this is the other side of the call answering with a long reply about budgets and "
                             "schedules " +
                             std::to_string(i) + "'";
      EXPECT_EQ(std::system(ca.c_str()), 0);
      EXPECT_EQ(std::system(cb.c_str()), 0);
      parts += " '" + a.string() + "' '" + b.string() + "'";
    }
    const fs::path out = dir / "two.wav";
    const std::string command = "sox" + parts + " -r 16000 -c 1 -b 16 '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  // `transcribe` of the file into a meeting folder named `folder`.
  session::Session transcribed(const fs::path& wav, const std::string& folder) {
    auto r = run({"transcribe", wav.string(), "--out", folder});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto s = session::Session::new_from_path(lib / folder);
    EXPECT_TRUE(s.has_value());
    return *s;
  }

 private:
  fs::path kept_ = scratch.root() / "kept";
};

}  // namespace people_fixture
