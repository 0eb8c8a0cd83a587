// Every record a build writes reads back and is written again as the same
// bytes: one table over the record files and their checked-in samples.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "contract/session/voiceprints.hpp"
#include "support/files.hpp"
#include "support/meeting_folder.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::Session;
using test_support::slurp;
using test_support::spill;

// A library with one meeting in it.
struct Place {
  // Both paths are filled in by the fixture's SetUp; meeting lies inside library and must already
  // hold a meta.json before session() is called.
  fs::path library;
  fs::path meeting;
  Session session() const { return Session::new_from_path(meeting).value(); }
};

// What failed, or empty.
using Outcome = std::string;
// Needs only has_value() and error().message(), so it serves a result whatever its success type
// is.
template <class T>
Outcome failed(const T& got) {
  return got.has_value() ? Outcome{} : got.error().message();
}

// One row of the table. The sample is copied to the path that file gives, rewrite reads it and
// writes it back, and the bytes at that path are then compared with the sample.
struct Record {
  const char* name;
  const char* folder;   // under the session test data
  const char* sample;   // the checked-in file
  std::function<fs::path(const Place&)> file;
  // Reads the file and writes what it read back in its place.
  std::function<Outcome(const Place&)> rewrite;
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Record& r) { return out << r.name; }

Outcome config(const Place& p) {
  auto c = session::Config::read(p.library);
  if (!c) return c.error().message();
  // With the sample gone, the bytes compared later can only come from write. The other functions
  // that remove a file do it for the same reason.
  fs::remove(p.library / ".quorvel" / "config.json");
  return failed(c->write(p.library));
}

Outcome meta(const Place& p) {
  const Session s = p.session();
  auto m = s.read_meta();
  if (!m) return m.error().message();
  // Written over the sample, with no removal first: a folder without meta.json is refused by
  // new_from_path.
  return failed(s.write_meta(*m));
}

Outcome state(const Place& p) {
  const Session s = p.session();
  auto st = s.read_state();
  if (!st) return st.error().message();
  return failed(session::write_state(s.state_path(), *st));
}

Outcome manifest(const Place& p) {
  const Session s = p.session();
  auto m = s.read_manifest();
  if (!m) return m.error().message();
  // There are two layers to unwrap: the outer one says whether the read failed, the inner one
  // whether there was a manifest at all. An absent one becomes a message here instead of being
  // dereferenced below.
  if (!m->has_value()) return "no manifest read";
  fs::remove(s.manifest_path());
  return failed(s.write_manifest(**m));
}

// The cuts are all in memory before the folder goes, then go back one at a time in the order read,
// so the lines come out in the sample's order.
Outcome cuts_appended(const Place& p) {
  const Session s = p.session();
  auto cuts = s.read_cuts();
  if (!cuts) return cuts.error().message();
  fs::remove_all(s.audio_dir());  // appending makes the audio folder again
  for (const auto& c : *cuts)
    if (auto put = s.append_cut(c); !put) return put.error().message();
  return {};
}

Outcome speakers(const Place& p) {
  const Session s = p.session();
  auto got = s.read_speakers();
  if (!got) return got.error().message();
  fs::remove(s.speakers_path());
  // The write is a method of the held lock, so the lock has to be taken first; held lives until
  // the function returns, which is after the write.
  auto held = s.lock_speakers();
  if (!held) return held.error().message();
  return failed(held->write(*got));
}

Outcome transcript_rewritten(const Place& p) {
  const Session s = p.session();
  auto lines = s.read_transcript();
  if (!lines) return lines.error().message();
  // Hands over all lines in one call, where transcript_appended builds the same file line by line.
  // Both must end in the same bytes.
  return failed(s.rewrite_transcript(*lines));
}

Outcome transcript_appended(const Place& p) {
  const Session s = p.session();
  auto lines = s.read_transcript();
  if (!lines) return lines.error().message();
  // Appending to the sample as it stands would leave each of its lines in the file twice.
  fs::remove(s.transcript_path());
  for (const auto& l : *lines)
    if (auto put = s.append_transcript(l); !put) return put.error().message();
  return {};
}

Outcome summaries_appended(const Place& p) {
  const Session s = p.session();
  auto lines = s.read_summaries();
  if (!lines) return lines.error().message();
  fs::remove(s.summaries_path());
  for (const auto& l : *lines)
    if (auto put = s.append_summary(l); !put) return put.error().message();
  return {};
}

// The store belongs to the library, not to one meeting, so no Session is opened here.
Outcome voiceprints(const Place& p) {
  auto got = session::Voiceprints::read(p.library);
  if (!got) return got.error().message();
  if (!got->has_value()) return "no store read";
  fs::remove(session::Voiceprints::path(p.library));
  return failed(session::Voiceprints::write(p.library, **got));
}

// These are functions, not stored paths, because the table below is built before a test has made
// its temporary folder. Those that go through session() open the meeting on each call.
fs::path config_file(const Place& p) { return p.library / ".quorvel" / "config.json"; }
fs::path meta_file(const Place& p) { return p.session().meta_path(); }
fs::path state_file(const Place& p) { return p.session().state_path(); }
fs::path manifest_file(const Place& p) { return p.session().manifest_path(); }
fs::path cuts_file(const Place& p) { return p.session().cuts_path(); }
fs::path speakers_file(const Place& p) { return p.session().speakers_path(); }
fs::path transcript_file(const Place& p) { return p.session().transcript_path(); }
fs::path summaries_file(const Place& p) { return p.session().summaries_path(); }
fs::path voiceprints_file(const Place& p) { return session::Voiceprints::path(p.library); }

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores. One sample may serve two rows: transcript.jsonl goes through both the rewriting and
// the appending route.
const Record records[] = {
    {"ConfigFull", "config", "full.json", config_file, config},
    {"ConfigNewLibrary", "config", "new-library.json", config_file, config},
    {"ConfigEmptyThreads", "config", "empty-threads.json", config_file, config},
    {"MetaFull", "meta", "full.json", meta_file, meta},
    {"MetaMinimal", "meta", "minimal.json", meta_file, meta},
    {"StateFull", "state", "full.json", state_file, state},
    {"StateMinimal", "state", "minimal.json", state_file, state},
    {"ManifestFull", "manifest", "manifest.json", manifest_file, manifest},
    {"ManifestMinimal", "manifest", "minimal.json", manifest_file, manifest},
    {"CutsAppended", "manifest", "cuts.jsonl", cuts_file, cuts_appended},
    {"SpeakersFull", "speakers", "full.json", speakers_file, speakers},
    {"SpeakersEmpty", "speakers", "empty.json", speakers_file, speakers},
    {"TranscriptRewritten", "transcript", "transcript.jsonl", transcript_file, transcript_rewritten},
    {"TranscriptAppended", "transcript", "transcript.jsonl", transcript_file, transcript_appended},
    {"SummariesAppended", "transcript", "summaries.jsonl", summaries_file, summaries_appended},
    {"VoiceprintsFull", "voiceprints", "full.json", voiceprints_file, voiceprints},
};

// Gives each row a fresh library with one meeting, so no row sees a file that another has written.
class RoundTrip : public ::testing::TestWithParam<Record> {
 protected:
  void SetUp() override {
    const fs::path root = tmp_.path();
    place_.library = root / "library";
    fs::create_directories(place_.library / ".quorvel");
    place_.meeting = test_support::bare_meeting(place_.library);
  }

  test_support::TempHome tmp_{"roundtrip"};
  Place place_;
};

TEST_P(RoundTrip, ReadsAndWritesBackByteForByte) {
  const Record& r = GetParam();
  const std::string original = slurp(test_support::data_path({"session", r.folder, r.sample}));
  // An empty sample would prove nothing about the record, so the test stops before using it.
  ASSERT_FALSE(original.empty());
  const fs::path file = r.file(place_);
  spill(file, original);
  // Stops here on a failure, so the message of the failed step is reported and not a difference in
  // bytes that follows from it.
  ASSERT_EQ(r.rewrite(place_), "");
  EXPECT_EQ(slurp(file), original);
}

INSTANTIATE_TEST_SUITE_P(Records, RoundTrip, ::testing::ValuesIn(records),
                         [](const ::testing::TestParamInfo<Record>& info) { return std::string(info.param.name); });

}  // namespace
