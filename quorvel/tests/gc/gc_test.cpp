// `audio gc` as a user runs it: orphan recording folders of deleted meetings
// and unrepaired pieces found, listed in a stable order, and with --confirm
// moved to the Trash; recordings that may still be in use are left alone.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"
#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "gc/leftovers.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using meeting_fixture::RunState;
using test_support::spill;
using namespace std::chrono_literals;

// Written `age` ago.
void aged(const fs::path& p, std::chrono::seconds age) {
  // A negative age sets the time in the future. The time is taken from the file system's own
  // clock, so no conversion between clocks is needed.
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// Points audio gc at a Trash folder inside the scratch folder, so a confirmed run can be checked
// by what arrives there.
class AudioGc : public meeting_fixture::Library {
 protected:
  fs::path trash = scratch.root() / "trash";
  fs::path audio = scratch.app() / "audio";

  program_test::Outcome gc(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"audio", "gc", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, {"QUORVEL_TRASH_DIR=" + trash.string()});
  }
  // A recording folder of a meeting no library holds, its files an hour old.
  fs::path orphan(const std::string& name, std::initializer_list<std::pair<std::string, std::size_t>> files) {
    const fs::path dir = audio / name;
    for (const auto& [file, size] : files) {
      spill(dir / file, std::string(size, 'a'));
      // The time has to be set after the writing, which would reset it to now.
      aged(dir / file, 1h);
    }
    return dir;
  }
};

TEST_F(AudioGc, AFolderOfOldSegmentsOfADeletedMeetingIsOneOrphan) {
  const fs::path dir = orphan("20240101-1000-weekly-ab12", {{"mic-1.wav", 100}, {"system-1.wav", 50}});
  auto r = gc();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json o = json_of(r);
  EXPECT_EQ(o["orphans"], 1);
  EXPECT_EQ(o["partials"], 0);
  // Two files in one folder are one orphan, and their sizes add up: 100 + 50 = 150.
  EXPECT_EQ(o["bytes"], 150);
  EXPECT_EQ(o["items"], Json::parse(R"([{"kind":"orphan","path":")" + dir.string() + R"(","bytes":150}])"));
  EXPECT_EQ(o["would_remove"], true);
  EXPECT_TRUE(fs::exists(dir / "mic-1.wav"));  // a dry run moves nothing

  // What a folder holds decides; .DS_Store is ignored and not counted.
  struct Case {
    // The cases mark out what makes a folder an orphan: nothing but segments, all old enough. One
    // hour is old enough and 300 seconds is not, so the limit lies between them, and a time in the
    // future counts as still in use. One entry that does not fit keeps the whole folder.
    std::string what;
    std::function<void()> add;
    bool orphan;
  } cases[] = {
      {".DS_Store", [&] { spill(dir / ".DS_Store", "xxxx"); aged(dir / ".DS_Store", 1h); }, true},
      {"a segment of 5 minutes ago", [&] { spill(dir / "mic-2.wav", "a"); aged(dir / "mic-2.wav", 300s); }, false},
      {"a segment from the future", [&] { spill(dir / "mic-2.wav", "a"); aged(dir / "mic-2.wav", -300s); }, false},
      {"notes.txt", [&] { spill(dir / "notes.txt", "a"); aged(dir / "notes.txt", 1h); }, false},
      {"a sub-folder", [&] { fs::create_directories(dir / "sub"); }, false},
      {"a link", [&] { fs::create_symlink(dir / "mic-1.wav", dir / "mic-3.wav"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.add();
    const Json again = json_of(gc());
    EXPECT_EQ(again["orphans"], c.orphan ? 1 : 0);
    if (c.orphan) {
      EXPECT_EQ(again["bytes"], 150);
    }
    // Each case adds to the same folder, so what it added is taken away again before the next.
    // Removing a name that is not there is no error, and for mic-3.wav only the link goes, not the
    // segment it points to.
    for (const char* extra : {"mic-2.wav", "notes.txt", "mic-3.wav", "sub", ".DS_Store"}) fs::remove(dir / extra);
  }
}

TEST_F(AudioGc, OnlyFoldersNamedLikeMeetingsOfNoLibraryAreCandidates) {
  // The last part of the name must have exactly four characters and no capital: ab12 passes, while
  // Ab12, ab1 and ab123 do not. A letter in the date rules a name out, and 20240101-1000-a-b1 has
  // only 18 bytes.
  for (const auto& [name, like] : std::vector<std::pair<std::string, bool>>{
           {"20240101-1000-weekly-ab12", true},
           {"20240101-1000-weekly-Ab12", false},
           {"20240101-1000-weekly-ab1", false},
           {"20240101-1000-weekly-ab123", false},
           {"20240101-1000-a-b1", false},  // shorter than 20 bytes
           {"2024010x-1000-weekly-ab12", false},
       })
    EXPECT_EQ(quorvel::gc::looks_like_meeting_folder(name), like) << name;

  orphan("20240101-1000-weekly-ab12", {{"mic-1.wav", 1}});
  orphan("20240101-1000-weekly-Ab12", {{"mic-1.wav", 1}});
  // A meeting of this library, and one of the library the settings name, keep their folders.
  meeting("20240102-1000-here-cd34", state(RunState::done));
  orphan("20240102-1000-here-cd34", {{"mic-1.wav", 1}});
  const fs::path other = scratch.root() / "other";
  test_support::make_library(other);
  meeting_fixture::Meta meta;
  meta.title = "There";
  meta.started_at = "2024-01-03T10:00:00Z";
  meta.status = "done";
  ASSERT_TRUE(core::contract::session::Session::create(other, "20240103-1000-there-ef56", meta, state(RunState::done)));
  orphan("20240103-1000-there-ef56", {{"mic-1.wav", 1}});
  core::contract::session::AppConfig app;
  app.library = other.string();
  // The settings file in the app-data folder is what ties the second library in; that meeting's
  // folder holds an old segment like the others and would otherwise be listed.
  spill(scratch.app() / "config.json", app.to_json().dump());

  const Json o = json_of(gc());
  // Four folders lie under audio, and one is left after the badly named one and the two that
  // belong to meetings are passed over.
  ASSERT_EQ(o["items"].size(), 1u) << o.dump();
  EXPECT_EQ(o["items"][0]["path"], (audio / "20240101-1000-weekly-ab12").string());
}

TEST_F(AudioGc, OrphansThenPartialsInAStableOrderAndOneWalkOfEachFolder) {
  // Made in the order b000, a900, a100, so the sorted list below cannot come from the order of
  // creation.
  orphan("20240101-1000-weekly-b000", {{"mic-1.wav", 1}});
  orphan("20240101-1000-weekly-a900", {{"mic-1.wav", 1}});
  orphan("20240101-1000-weekly-a100", {{"mic-1.wav", 1}});
  // Partials inside the meeting, and in its app-data folder, which the manifest names as well.
  auto m = meeting("20240105-0900-team-zz99", state(RunState::done));
  spill(m.audio_dir() / "mic-3.wav.partial", std::string(7, 'p'));
  // Near misses of the pattern: a letter for the number, a capital M, a capital extension, and a
  // segment without .partial.
  for (const char* never : {"mic-x.wav.partial", "Mic-3.wav.partial", "mic-3.WAV.partial", "mic-4.wav"})
    spill(m.audio_dir() / never, "n");
  spill(audio / m.id() / "system-2.wav.partial", std::string(3, 'p'));
  core::contract::session::AudioManifest manifest;
  // With this the app-data folder is reached in two ways, by its place under audio and by the
  // manifest, there with a slash at the end. Its partial must still be counted once.
  manifest.dir = (audio / m.id()).string() + "/";
  ASSERT_TRUE(m.write_manifest(manifest));
  // A manifest naming a folder outside the meeting's own: nothing there is ever offered.
  auto stray = meeting("20240106-0900-stray-yy88", state(RunState::done));
  spill(scratch.root() / "elsewhere" / "mic-1.wav.partial", "x");
  core::contract::session::AudioManifest outside;
  outside.dir = (scratch.root() / "elsewhere").string();
  ASSERT_TRUE(stray.write_manifest(outside));
  // A meeting whose recorder is alive is not looked at.
  auto live = meeting("20240107-0900-live-xx77", state(RunState::recording, static_cast<std::uint32_t>(::getpid())));
  // The state holds the test's own pid, which is sure to be alive while gc runs.
  spill(live.audio_dir() / "mic-1.wav.partial", "x");

  auto r = gc();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json o = json_of(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"orphans", "partials", "bytes", "items", "would_remove"}));
  EXPECT_EQ(o["orphans"], 3);
  EXPECT_EQ(o["partials"], 2);
  // Three orphans of 1 byte each and partials of 7 and 3 bytes: 3 + 7 + 3 = 13.
  EXPECT_EQ(o["bytes"], 13);
  std::vector<std::string> paths;
  for (const auto& item : o["items"]) paths.push_back(item["path"]);
  // By path, component by component, byte by byte.
  std::vector<std::string> want{(audio / "20240101-1000-weekly-a100").string(),
                                (audio / "20240101-1000-weekly-a900").string(),
                                (audio / "20240101-1000-weekly-b000").string()};
  std::vector<std::string> partial_paths{(m.audio_dir() / "mic-3.wav.partial").string(),
                                         (audio / m.id() / "system-2.wav.partial").string()};
  // Comparing paths is not comparing strings: as strings a-b sorts before a/b, because - is a
  // lower byte than /, while as paths a/b comes first, its first component a sorting before a-b.
  std::ranges::sort(partial_paths, [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
  want.insert(want.end(), partial_paths.begin(), partial_paths.end());
  EXPECT_EQ(paths, want);
  EXPECT_EQ(o["items"][3]["session"], m.id());
  EXPECT_EQ(o["items"][3]["kind"], "partial");

  auto words = run({"audio", "gc"});
  EXPECT_NE(words.out.find("This would move the recordings of 3 deleted meetings and 2 pieces of a recording that "
                           "could not be repaired to the Trash"),
            std::string::npos)
      << words.out;
  EXPECT_NE(words.out.find("audio gc --confirm"), std::string::npos) << words.out;
}

TEST_F(AudioGc, ConfirmedMovesEveryLeftoverToTheTrash) {
  const fs::path dir = orphan("20240101-1000-weekly-ab12", {{"mic-1.wav", 10}});
  auto m = meeting("20240105-0900-team-zz99", state(RunState::done));
  spill(m.audio_dir() / "mic-3.wav.partial", "pp");
  auto r = gc({"--confirm"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json o = json_of(r);
  EXPECT_EQ(o["removed"], true);
  EXPECT_FALSE(o.contains("would_remove"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(m.audio_dir() / "mic-3.wav.partial"));
  EXPECT_TRUE(fs::exists(trash / "20240101-1000-weekly-ab12" / "mic-1.wav"));
  // A partial lands by itself under its own name, while an orphan arrives as a whole folder.
  EXPECT_TRUE(fs::exists(trash / "mic-3.wav.partial"));

  // Nothing left: the sentence of no leftovers, counts 0, items empty.
  auto none = gc();
  ASSERT_EQ(none.code, 0);
  // With nothing found the answer has neither would_remove nor removed.
  EXPECT_EQ(json_of(none), Json::parse(R"({"orphans":0,"partials":0,"bytes":0,"items":[]})"));
  EXPECT_NE(run({"audio", "gc"}).out.find("There are no leftover recordings to clean up."), std::string::npos);
}

TEST(GcDescribe, NamesWhatWasFoundInBothLanguages) {
  using quorvel::gc::Leftover;
  // The last field marks a partial; the orphan has no session to name.
  const std::vector<Leftover> one_and_two{{"/a", std::nullopt, 1, false}, {"/b", "m", 1, true}, {"/c", "m", 1, true}};
  EXPECT_EQ(quorvel::gc::describe(quorvel::strings::Lang::en, one_and_two),
            "the recording of 1 deleted meeting and 2 pieces of a recording that could not be repaired");
  // With one kind alone the joining word is left out as well, and a count of 1 takes the singular.
  EXPECT_EQ(quorvel::gc::describe(quorvel::strings::Lang::en, {{"/b", "m", 1, true}}),
            "1 piece of a recording that could not be repaired");
  EXPECT_FALSE(quorvel::gc::describe(quorvel::strings::Lang::zh, one_and_two).empty());
  EXPECT_EQ(quorvel::gc::describe(quorvel::strings::Lang::en, {}), "");
}

}  // namespace
