/*
 * Checks the bookkeeping of a recording's segment files, from naming to repair. Segments hands out
 * a name per track, encode writes the file, and seal() records it with duration and digest in the
 * manifest, which is written again on a change. Other cases go the way back: place() turns a
 * manifest into paths and sample ranges, whereabouts() tells if the files are on this machine, and
 * the repair functions mend what a killed writer left. Sample positions count at 16 kHz
 * throughout.
 */
#include "audio/segments.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/encode.hpp"
#include "audio/wav.hpp"
#include "contract/layout.hpp"
#include "json/strict.hpp"
#include "models/manifest.hpp"
#include "support/children.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core::audio;
using namespace core::audio::segments;
using core::contract::session::ManifestRoot;
using core::contract::session::Segment;
using namespace std::chrono_literals;

namespace {

// Times count from 1,700,000,000 s after the epoch, which is 2023-11-14T22:13:20Z, the wall time
// expected for at(0).
core::clock::Time at(std::int64_t ms) { return core::clock::Time{} + std::chrono::milliseconds(ms) + 1'700'000'000s; }

std::uint32_t le32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down. The cast keeps a byte above 0x7F from being sign-extended and
  // spoiling the bytes already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

mode_t mode_of(const fs::path& p) {
  struct ::stat st{};
  ::stat(p.c_str(), &st);
  // Drops the file type and keeps the permission bits. If stat fails the result is 0, which
  // matches none of the expected modes.
  return st.st_mode & 07777;
}

class Book : public ::testing::Test {
 protected:
  // Only a path: nothing is created until a case writes into it.
  fs::path meeting() const { return tmp_ / "20240501-0930-standup-ab12"; }
  fs::path audio() const { return audio_folder(meeting()); }
  // A finished segment file of `n` samples.
  fs::path segment(std::string_view name, std::size_t n) {
    auto w = encode::open(audio(), name);
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->second.write(std::vector<float>(n, 0.25f)));
    // finish() puts the real lengths into the header; without it the file would look like one left
    // by a killed writer.
    EXPECT_TRUE(w->second.finish());
    return w->first;
  }
  test_support::TempDir tmp_{"segments"};
};

TEST_F(Book, NumbersFilesPerTrack) {
  Segments book(audio(), "studio", std::nullopt);
  EXPECT_EQ(book.open(Track::mic, "wav"), std::pair(audio() / "mic-1.wav", 1u));
  EXPECT_EQ(book.open(Track::mic, "wav").first.filename(), "mic-2.wav");
  EXPECT_EQ(book.open(Track::system, "wav").first.filename(), "system-1.wav");
  // Opening reserves a number and gives a path, but creates neither the file nor its folder. That
  // is left to encode::open.
  EXPECT_FALSE(fs::exists(audio()));
  EXPECT_EQ(segment_name(Track::system, 12, "wav"), "system-12.wav");
}

TEST_F(Book, SealsIntoTheManifestWithDurationAndDigest) {
  const fs::path manifest = audio() / "manifest.json";
  Segments book(audio(), "studio", manifest);
  book.recorded_by("ID-1");
  auto [path, n] = book.open(Track::mic, "wav");
  auto file = segment(path.filename().string(), 2000);
  // 2000 samples last 0.125 s, which the manifest rounds to hundredths as 0.13.
  ASSERT_TRUE(book.seal(Track::mic, file, at(0), 16000, 0.125));
  // The quiet stretch is given in samples, and its 2000 are rounded to 0.13 s in the same way.
  ASSERT_TRUE(book.quiet(Track::system, 0, 2000));
  ASSERT_TRUE(book.output(32000, core::contract::session::Output::headphones));

  auto on_disk = core::json::parse(test_support::slurp(manifest));
  ASSERT_TRUE(on_disk);
  auto m = core::contract::session::AudioManifest::from_json(*on_disk);
  ASSERT_TRUE(m);
  // The file is compared with the book in memory, so each of the three changes above must have
  // reached the disk.
  EXPECT_EQ(*m, book.manifest());
  EXPECT_EQ(m->root, ManifestRoot::local);
  EXPECT_FALSE(m->dir);  // the files lie beside the manifest
  EXPECT_EQ(m->device, "studio");
  EXPECT_EQ(m->device_id, "ID-1");
  ASSERT_EQ(m->segments.size(), 1u);
  const Segment& s = m->segments[0];
  EXPECT_EQ(s.file, "mic-1.wav");
  EXPECT_EQ(s.t0_wall, "2023-11-14T22:13:20Z");
  EXPECT_EQ(s.t0_samples, 16000u);
  EXPECT_EQ(s.duration_s, 0.13);
  EXPECT_EQ(s.sha256, *core::models::manifest::sha256_file(file));
  ASSERT_EQ(m->quiet.size(), 1u);
  EXPECT_EQ(m->quiet[0].duration_s, 0.13);
  ASSERT_EQ(m->outputs.size(), 1u);
  EXPECT_EQ(m->outputs[0].t0_samples, 32000u);
  // The key order of the file.
  std::string text = test_support::slurp(manifest);
  EXPECT_LT(text.find("\"root\""), text.find("\"device\""));
  EXPECT_LT(text.find("\"segments\""), text.find("\"quiet\""));
  EXPECT_LT(text.find("\"quiet\""), text.find("\"outputs\""));
  // A placed segment covers its samples.
  auto placed = place(*m, meeting());
  ASSERT_TRUE(placed);
  // The end comes from the rounded duration and not from the file: 16000 + 0.13 * 16000 = 18080,
  // which is 80 more than the 2000 samples would give.
  EXPECT_EQ(placed->at(0), (Placed{file, 16000, 18080, Track::mic}));
}

TEST_F(Book, FailuresAndEmptyChangesRecordNothing) {
  const fs::path manifest = audio() / "manifest.json";
  Segments book(audio(), "studio", manifest);
  // A stretch of no length succeeds without being recorded, so no manifest is created for it.
  ASSERT_TRUE(book.quiet(Track::mic, 0, 0));
  EXPECT_FALSE(fs::exists(manifest));
  // The digest needs the file, so sealing one that does not exist fails and leaves no entry.
  EXPECT_FALSE(book.seal(Track::mic, audio() / "never-written.wav", at(0), 0, 1.0));
  EXPECT_TRUE(book.sealed().empty());
  // A manifest that cannot be written leaves the segment recorded in the book.
  test_support::spill(tmp_ / "a-file", "x");
  // A plain file stands where the folder should be, so no manifest can be created below it.
  Segments blocked(audio(), "studio", tmp_ / "a-file" / "manifest.json");
  auto file = segment("mic-1.wav", 10);
  EXPECT_FALSE(blocked.seal(Track::mic, file, at(0), 0, 0.01));
  // A failed seal can therefore mean two things: no entry at all, as above, or an entry that is in
  // the book but not on disk.
  EXPECT_EQ(blocked.sealed().size(), 1u);
}

TEST_F(Book, SegmentFilesAreTheUsersAlone) {
  auto file = segment("mic-1.wav", 10);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(audio()), 0700u);
  // A wider file left from before is narrowed when it is written again.
  fs::permissions(file, fs::perms(0644));
  segment("mic-1.wav", 10);
  EXPECT_EQ(mode_of(file), 0600u);
  // A name must be a single plain file name. The last check makes sure that the first of these did
  // not create a file one folder up.
  for (std::string_view bad : {"../mic-1.wav", "", "..", "a/b.wav"}) {
    auto w = encode::open(audio(), bad);
    EXPECT_FALSE(w) << bad;
  }
  EXPECT_FALSE(fs::exists(audio().parent_path() / "mic-1.wav"));
}

TEST(Timeline, OwesWholeBlocks) {
  struct Case {
    std::int64_t ms;
    std::uint64_t fed, owed;
  };
  // At 2049 ms 32784 samples are due; less the 30000 fed that leaves 2784, of which one whole
  // block of 1600 is owed. 99 ms are only 1584 samples, so nothing is owed yet. A clock before the
  // start, or more fed than due, gives 0 and not a wrapped unsigned number.
  for (const Case& c : {Case{2049, 30000, 1600}, Case{-5, 0, 0}, Case{0, 0, 0}, Case{1000, 16000, 0},
                        Case{1000, 20000, 0}, Case{99, 0, 0}, Case{100, 0, 1600}}) {
    Timeline t{at(0), c.fed};
    EXPECT_EQ(t.catch_up_samples(at(c.ms)), c.owed) << c.ms << " " << c.fed;
  }
}

TEST_F(Book, PlacesOnlyInsideTheAudioFolder) {
  auto seg = [](std::string file, std::optional<std::uint64_t> t0 = 0, double d = 1.0) {
    return Segment{std::move(file), Track::mic, "2024-05-01T09:30:00Z", t0, d, std::string(64, 'a')};
  };
  struct Case {
    std::string what;
    ManifestRoot root;
    std::optional<std::string> dir;
    Segment s;
    std::optional<fs::path> path;  // nothing: not placed
  };
  // A dir may be relative to the audio folder or be that folder's full path, and inline ignores
  // it. The path a/../../b begins inside but climbs out, so it is refused. A source file is taken
  // at its own path.
  const std::vector<Case> cases = {
      {"local", ManifestRoot::local, std::nullopt, seg("mic-1.wav"), audio() / "mic-1.wav"},
      {"inline", ManifestRoot::inline_, "ignored", seg("mic-1.wav"), audio() / "mic-1.wav"},
      {"a folder inside", ManifestRoot::local, "take2", seg("mic-1.wav"), audio() / "take2" / "mic-1.wav"},
      {"the audio folder by path", ManifestRoot::local, audio().string(), seg("mic-1.wav"), audio() / "mic-1.wav"},
      {"source", ManifestRoot::source, std::nullopt, seg("/data/in.m4a"), fs::path("/data/in.m4a")},
      {"dir leaving", ManifestRoot::local, "..", seg("mic-1.wav"), std::nullopt},
      {"dir elsewhere", ManifestRoot::local, "/tmp", seg("mic-1.wav"), std::nullopt},
      {"dir nested", ManifestRoot::local, "a/../../b", seg("mic-1.wav"), std::nullopt},
      {"file leaving", ManifestRoot::local, std::nullopt, seg("../../meta.json"), std::nullopt},
      {"file absolute", ManifestRoot::local, std::nullopt, seg("/etc/passwd"), std::nullopt},
      {"no position", ManifestRoot::local, std::nullopt, seg("mic-1.wav", std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    core::contract::session::AudioManifest m;
    m.root = c.root;
    m.dir = c.dir;
    // A segment that can be placed comes first, so one bad segment must fail the whole call and
    // not merely be left out of the result.
    m.segments = {seg("mic-0.wav"), c.s};
    if (c.root == ManifestRoot::source) m.segments = {c.s};
    auto placed = place(m, meeting());
    if (!c.path) {
      EXPECT_FALSE(placed) << c.what;
      continue;
    }
    ASSERT_TRUE(placed) << c.what;
    EXPECT_EQ(placed->back().path, *c.path) << c.what;
    // The segments start at 0 and last 1.0 s, hence 16000.
    EXPECT_EQ(placed->back().end, 16000u) << c.what;
  }
  core::contract::session::AudioManifest m;
  m.segments = {seg("mic-1.wav", 100, -1.0)};
  // A negative duration counts as none: the end stays at the start and does not fall before it.
  EXPECT_EQ(place(m, meeting())->at(0).end, 100u);
}

TEST_F(Book, ALiveRecordingsFolderInTheEarlierAppDataFolderIsFoundWhereItMoved) {
  test_support::Env env;
  env.set("HOME", (tmp_ / "home").string());
  env.set("QUORVEL_APP_DATA", (tmp_ / "app").string());
  core::contract::session::AudioManifest m;
  m.root = ManifestRoot::local;
  // The manifest names a folder under HOME, while the answer lies under QUORVEL_APP_DATA. Neither
  // is created here, so the translation works on the path alone.
  m.dir = (tmp_ / "home" / "Library" / "Application Support" / "Quorvel" / "audio" / meeting().filename()).string();
  EXPECT_EQ(files_folder(m, meeting()), tmp_ / "app" / "audio" / meeting().filename());
  // Any other folder of that name elsewhere is still no folder of the meeting's.
  m.dir = (tmp_ / "home" / "elsewhere" / "audio" / meeting().filename()).string();
  // Ending in audio and the meeting's name is not enough: the part before it must be the earlier
  // app data folder.
  EXPECT_EQ(files_folder(m, meeting()), std::nullopt);
}

TEST_F(Book, TellsWhereTheAudioIs) {
  core::contract::session::AudioManifest m;
  m.device = "studio";
  m.device_id = "ID-1";
  // The file itself is not written yet, so at first only the machine's identity can decide.
  m.segments = {Segment{"mic-1.wav", Track::mic, "2024-05-01T09:30:00Z", 0, 1.0, std::string(64, 'a')}};
  const ThisMachine same_id{"laptop", {}, "ID-1"}, other_id{"laptop", {}, "ID-2"};
  // The same machine without the file gives Unknown: the audio should be here but is not, and
  // nothing says it is elsewhere.
  EXPECT_EQ(whereabouts(m, meeting(), same_id), Whereabouts::Unknown);
  EXPECT_EQ(whereabouts(m, meeting(), other_id), Whereabouts::Elsewhere);
  m.device_id.reset();
  // Without a recorded id the names decide, and a match in the machine's list of further names is
  // as good as its own name.
  EXPECT_EQ(whereabouts(m, meeting(), ThisMachine{"laptop", {"studio"}, std::nullopt}), Whereabouts::Unknown);
  EXPECT_EQ(whereabouts(m, meeting(), ThisMachine{"laptop", {}, std::nullopt}), Whereabouts::Elsewhere);
  segment("mic-1.wav", 16000);
  EXPECT_TRUE(every_file_here(m, meeting()));
  // Files that are present outweigh a device id that differs.
  EXPECT_EQ(whereabouts(m, meeting(), other_id), Whereabouts::Here);
  // Once the manifest says the audio was cleared, even files still lying there no longer count as
  // Here.
  m.cleared_at = "2024-06-01T00:00:00Z";
  EXPECT_EQ(whereabouts(m, meeting(), other_id), Whereabouts::Unknown);
}

TEST_F(Book, RepairsWhatAKilledWriterLeft) {
  auto unsealed = [&](const std::string& name, std::size_t bytes) {
    std::string b(bytes, '\x11');
    // Only a file with room for the whole 44-byte header gets one, with both lengths zeroed; a
    // shorter one is filler bytes alone.
    if (bytes >= 44) {
      auto h = wav_header(0);
      b.replace(0, 44, reinterpret_cast<const char*>(h.data()), 44);
      b.replace(4, 4, std::string(4, '\0'));
      b.replace(40, 4, std::string(4, '\0'));
    }
    test_support::spill(audio() / name, b);
    return audio() / name;
  };
  // 1045 - 44 = 1001 bytes are 500 whole samples and one odd byte, which is cut off. The RIFF
  // length then is 1044 - 8 = 1036 and the data length 1000.
  auto p = unsealed("mic-1.wav", 1045);
  auto n = encode::repair(p);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 500u);
  std::string b = test_support::slurp(p);
  EXPECT_EQ(b.size(), 1044u);
  EXPECT_EQ(le32_at(b, 4), 1036u);
  EXPECT_EQ(le32_at(b, 40), 1000u);

  // One byte after the header is no whole sample: it is cut, the result counts no samples, and
  // both lengths stay 0.
  p = unsealed("mic-2.wav", 45);
  EXPECT_EQ(repair_unsealed(p), Repair{});
  b = test_support::slurp(p);
  EXPECT_EQ(b.size(), 44u);
  EXPECT_EQ(le32_at(b, 4), 0u);
  EXPECT_EQ(le32_at(b, 40), 0u);

  // 20 bytes cannot even hold the header, so there is nothing to mend and the file is deleted.
  p = unsealed("mic-3.wav", 20);
  EXPECT_EQ(repair_unsealed(p).kind, Repair::Kind::Removed);
  EXPECT_FALSE(fs::exists(p));

  test_support::spill(audio() / "notes.txt", std::string(100, 'x'));
  auto refused = encode::repair(audio() / "notes.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not a segment this build wrote");
  EXPECT_EQ(test_support::slurp(audio() / "notes.txt"), std::string(100, 'x'));
  // For the caller a file that is refused and one that is missing look the same: a default Repair
  // and no error.
  EXPECT_EQ(repair_unsealed(audio() / "notes.txt"), Repair{});
  EXPECT_EQ(repair_unsealed(audio() / "missing.wav"), Repair{});
}

TEST_F(Book, SetsADamagedSegmentAside) {
  auto p = segment("mic-3.wav", 10);
  auto moved = set_aside(p);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, audio() / "mic-3.wav.partial");
  EXPECT_FALSE(fs::exists(p));
  // A second damaged file of the same name finds .partial taken. It must stay where it is, for
  // moving it would overwrite the one kept earlier.
  segment("mic-3.wav", 10);
  EXPECT_FALSE(set_aside(p));
  EXPECT_TRUE(fs::exists(p));
}

// A recorder killed in the middle of a segment: the file is mended and sealed
// with every whole sample it holds.
TEST_F(Book, ASegmentOfAKilledRecorderIsRepairedAndSealed) {
  const fs::path file = audio() / "mic-1.wav";
  ASSERT_TRUE(encode::make_private_dirs(audio()));
  const pid_t kid = test_support::in_child([&] {
    auto w = encode::open(audio(), "mic-1.wav");
    if (!w) return 1;
    std::vector<float> block(1600);
    // The loop has no end of its own: the child leaves it when it is killed or when a write fails.
    for (std::uint64_t i = 0;; ++i) {
      // The samples count up and start again at 20000, which fits into 16 bits, so a lost or
      // shifted sample shows in the comparison below.
      for (std::size_t k = 0; k < block.size(); ++k)
        block[k] = static_cast<float>(static_cast<std::int16_t>((i * 1600 + k) % 20000)) / 32767.0f;
      if (!w->second.write(block)) return 2;
    }
  });
  ASSERT_GT(kid, 0);
  // Gives 0 while the file does not exist yet; the error_code form keeps the polling from
  // throwing.
  auto size_now = [&] {
    std::error_code ec;
    auto n = fs::file_size(file, ec);
    return ec ? 0 : n;
  };
  test_support::wait_for([&] { return size_now() >= 200'000; }, 60s, 1ms);
  ::kill(kid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  // Ended by the signal and not by one of the child's own return codes, so the file really was
  // left in the middle of writing.
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto bytes = fs::file_size(file);
  ASSERT_GE(bytes, 200'000u);
  EXPECT_EQ(le32_at(test_support::slurp(file), 40), 0u);  // never sealed
  auto r = repair_unsealed(file);
  ASSERT_EQ(r.kind, Repair::Kind::Repaired);
  // The whole division drops an odd byte, should the kill have cut a sample in half.
  EXPECT_EQ(r.samples, (bytes - 44) / 2);

  auto pcm = read_wav(file);
  ASSERT_TRUE(pcm) << pcm.error().message();
  ASSERT_EQ(pcm->samples.size(), r.samples);
  // The child divided by 32767, but the samples read back are scaled by 32768. The factor undoes
  // that difference, so each value returns to its exact number.
  for (std::size_t i = 0; i < pcm->samples.size(); ++i)
    ASSERT_EQ(to_i16(pcm->samples[i] * 32768.0f / 32767.0f), static_cast<std::int16_t>(i % 20000)) << i;

  Segments book(audio(), "studio", audio() / "manifest.json");
  // Sealing comes after the repair, because the digest has to cover the mended header.
  ASSERT_TRUE(book.seal(Track::mic, file, at(0), 0, static_cast<double>(r.samples) / 16000.0));
  EXPECT_EQ(book.sealed()[0].sha256, *core::models::manifest::sha256_file(file));
  // Samples / 160 are hundredths of a second, so this is the same rounding to two places as in the
  // manifest.
  EXPECT_EQ(book.sealed()[0].duration_s, std::round(r.samples / 160.0) / 100.0);
}

}  // namespace
