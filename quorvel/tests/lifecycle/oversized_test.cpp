// A record grown past all sense (a 2 GB sparse file: a size, no data) is
// refused at its size as its meeting's damage, in bounded time and memory,
// and every other meeting is still listed. So is a record that does not read.
#include <filesystem>
#include <map>

#include "meeting_fixture.hpp"

namespace {

using namespace meeting_fixture;
using core::json::Json;

constexpr std::uintmax_t two_gb = std::uintmax_t{2} << 30;
// Reading such a file whole took gigabytes; a refusal at its size takes what
// the program takes anyway.
constexpr long most_kb = 512 * 1024;

// The file at `p` made 2 GB long without writing its bytes (what it held stays at its start).
void make_sparse(const fs::path& p) {
  fs::create_directories(p.parent_path());
  if (!fs::exists(p)) spill(p, "");
  fs::resize_file(p, two_gb);
}

class Oversized : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    scratch.set_deadline(std::chrono::seconds(30));
  }

  // A finished meeting with a line, as the good ones are.
  Session finished(const std::string& name, const std::string& started_at) {
    State done = state(RunState::done);
    done.utterances = 1;
    done.recognised = 1;
    auto s = meeting(name, done, "Meeting " + name, started_at);
    add_line(s, "l1", 0, 2, "hello there");
    return s;
  }

  Outcome bounded_run(std::vector<std::string> args) {
    auto r = run(std::move(args));
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.peak_kb, most_kb * test_support::slowdown()) << "peak " << r.peak_kb << " kB";
    return r;
  }
};

struct Kind {
  std::string file;  // as the damage names it
  fs::path (*path)(const Session&);
  // The damaged meeting's folder name.
  std::string name() const { return "big-" + fs::path(file).filename().string(); }
};

const Kind kinds[] = {
    {"meta.json", [](const Session& s) { return s.meta_path(); }},
    {"state.json", [](const Session& s) { return s.state_path(); }},
    {"transcript.jsonl", [](const Session& s) { return s.transcript_path(); }},
    {"summaries.jsonl", [](const Session& s) { return s.summaries_path(); }},
    {"speakers.json", [](const Session& s) { return s.speakers_path(); }},
    {"audio/manifest.json", [](const Session& s) { return s.manifest_path(); }},
};

// One damaged meeting per record kind among two good ones: the list names
// each damaged one's file and goes on; each one alone is package_corrupt.
TEST_F(Oversized, EachRecordKindIsItsMeetingsDamage) {
  finished("good-old", "2024-01-01T09:00:00Z");
  finished("good-new", "2024-01-03T09:00:00Z");
  for (const auto& k : kinds) make_sparse(k.path(finished(k.name(), "2024-01-02T09:00:00Z")));

  auto r = bounded_run({"--json", "status", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json rows = json_of(r)["sessions"];
  std::map<std::string, Json> by_id;
  for (const auto& row : rows) by_id[row["session"].get<std::string>()] = row;
  EXPECT_EQ(by_id.size(), std::size(kinds) + 2) << rows.dump();
  EXPECT_EQ(by_id["good-old"]["state"], "done");
  EXPECT_EQ(by_id["good-new"]["state"], "done");
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.file);
    const Json& row = by_id[k.name()];
    EXPECT_EQ(row["state"], "damaged") << row.dump();
    EXPECT_EQ(row["error"], "package_corrupt");
    EXPECT_EQ(row["file"], k.file);
  }

  r = bounded_run({"status", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("| Meeting good-old | done |"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| damaged: transcript.jsonl can't be read | big-transcript.jsonl"), std::string::npos) << r.out;

  // doctor names each damaged meeting in a row of its own, and no good one.
  r = bounded_run({"--json", "doctor"});
  std::map<std::string, Json> told;
  const Json report = json_of(r);
  for (const auto& row : report["checks"])
    if (row["name"] == "meetings" && row["ok"] == false) told[row["detail"].get<std::string>()] = row;
  EXPECT_EQ(told.size(), std::size(kinds)) << r.out;
  for (const auto& k : kinds) EXPECT_TRUE(told.contains(k.name())) << k.name() << " " << r.out;
  r = bounded_run({"doctor"});
  EXPECT_NE(r.out.find("This meeting's files can't be read."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"big-meta.json\""), std::string::npos) << r.out;

  for (const auto& k : kinds) {
    SCOPED_TRACE(k.file);
    r = bounded_run({"--json", "status", k.name()});
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    const Json o = json_of(r);
    EXPECT_EQ(o["error"], "package_corrupt");
    EXPECT_TRUE(o["detail"].get<std::string>().starts_with(k.file + ": ")) << o.dump();
  }
}

// The commands that read a meeting whole refuse an oversized transcript as
// damage naming it, and none of them reads it.
TEST_F(Oversized, CommandsOnTheMeetingAreRefusedWithinBounds) {
  finished("good", "2024-01-01T09:00:00Z");
  const auto s = finished("big", "2024-01-02T09:00:00Z");
  make_sparse(s.transcript_path());
  const std::vector<std::vector<std::string>> commands = {
      {"--json", "export", "big", "--to", "md", "--out", (scratch.root() / "out").string()},
      {"--json", "label", "big", "S1", "Ada"},
      {"--json", "prompt", "big", "minutes"},
  };
  // An oversized state.json is damage to a command that reads the meeting whole, too.
  const auto other = finished("big-state", "2024-01-02T09:00:00Z");
  make_sparse(other.state_path());
  const auto exported =
      bounded_run({"--json", "export", "big-state", "--to", "md", "--out", (scratch.root() / "out2").string()});
  EXPECT_EQ(exported.code, 7) << exported.out;
  EXPECT_NE(exported.out.find("state.json: "), std::string::npos) << exported.out;
  for (const auto& args : commands) {
    SCOPED_TRACE(args[1]);
    const auto r = bounded_run(args);
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    EXPECT_EQ(json_of(r)["error"], "package_corrupt") << r.out;
    EXPECT_NE(r.out.find("transcript.jsonl"), std::string::npos) << r.out;
  }
  // These go on past the meeting, or fail it, but never read it.
  EXPECT_NE(bounded_run({"--json", "rename", "big", "New title"}).code, 0);
  (void)bounded_run({"doctor"});
  EXPECT_EQ(fs::file_size(s.transcript_path()), two_gb);
}

// A view log past its cap is never read to be followed.
TEST_F(Oversized, AnOversizedViewLogIsNotFollowed) {
  const auto s = finished("big", "2024-01-02T09:00:00Z");
  make_sparse(s.view_path());
  EXPECT_EQ(bounded_run({"status", "big", "--follow"}).code, 0);
}

// The library's own records: an oversized glossary or voice store is refused
// at its size, never read into memory.
TEST_F(Oversized, LibraryRecordsAreReadWithinBounds) {
  finished("good", "2024-01-01T09:00:00Z");
  make_sparse(lib / "glossary.md");
  make_sparse(lib / ".quorvel" / "voiceprints.json");
  // The glossary is the library's: told as that, not as the meeting's damage.
  const auto prompt = bounded_run({"--json", "prompt", "good", "minutes"});
  EXPECT_EQ(prompt.code, 1) << prompt.out;
  EXPECT_EQ(json_of(prompt)["error"], "cannot_write") << prompt.out;
  EXPECT_EQ(json_of(prompt)["which"], "glossary.md") << prompt.out;
  const auto said = bounded_run({"prompt", "good", "minutes"});
  EXPECT_NE(said.err.find("The library's glossary can't be read."), std::string::npos) << said.err;
  EXPECT_EQ(said.err.find("other meetings"), std::string::npos) << said.err;
  const auto people = bounded_run({"--json", "people"});
  EXPECT_EQ(people.code, 1) << people.out;
  EXPECT_EQ(json_of(people)["error"], "library_broken");
  EXPECT_TRUE(json_of(people)["which"].get<std::string>().ends_with("voiceprints.json")) << people.out;
}

// A meeting whose meta.json is not UTF-8, or whose state.json lacks a
// required field, is damaged in the list as it is alone.
TEST_F(Oversized, UnreadableRecordsAreDamageInTheListAsAlone) {
  finished("good", "2024-01-01T09:00:00Z");
  const auto bad_meta = finished("bad-meta", "2024-01-02T09:00:00Z");
  spill(bad_meta.meta_path(), "{\"id\": \"bad-meta\", \"title\": \"\xff\xfe\"}");
  const auto bad_state = finished("bad-state", "2024-01-02T09:00:00Z");
  spill(bad_state.state_path(), R"({"since": "2024-01-01T10:00:00Z"})");

  auto r = run({"--json", "status", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json rows = json_of(r)["sessions"];
  std::map<std::string, Json> by_id;
  for (const auto& row : rows) by_id[row["session"].get<std::string>()] = row;
  ASSERT_EQ(by_id.size(), 3u) << r.out;
  EXPECT_EQ(by_id["good"]["state"], "done");
  EXPECT_EQ(by_id["bad-meta"]["state"], "damaged");
  EXPECT_EQ(by_id["bad-meta"]["file"], "meta.json");
  EXPECT_EQ(by_id["bad-state"]["state"], "damaged");
  EXPECT_EQ(by_id["bad-state"]["file"], "state.json");
  for (const std::string name : {"bad-meta", "bad-state"}) {
    r = run({"--json", "status", name});
    EXPECT_EQ(r.code, 7) << r.out;
    EXPECT_EQ(json_of(r)["error"], "package_corrupt");
  }
  r = run({"status", "--all"});
  EXPECT_NE(r.out.find("date unknown | bad-meta | damaged: meta.json can't be read | bad-meta"), std::string::npos)
      << r.out;
}

}  // namespace
