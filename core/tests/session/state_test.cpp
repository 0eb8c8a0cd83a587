/*
 * Checks how a meeting's state.json is read, written and edited, through State itself and through
 * Session's read_state and update_state. A test puts the state text on disk first, sample file or
 * made-up text, then opens a Session on the folder and calls it. Reads are judged by field values
 * or by the error's kind, file name and text; edits by the bytes left in state.json and by the
 * lack of leftover files beside it. One test forks two writers on the same file to show that edits
 * are serialised.
 */
#include "contract/session/state.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contract/session/session.hpp"
#include "support/file_stamp.hpp"
#include "support/files.hpp"
#include "support/meeting_folder.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::Session;
using session::State;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

fs::path fixture(std::string_view name) { return test_support::data_path({"session", "state", name}); }

using test_support::same_stamp;
using test_support::stamp;

// gtest builds a new fixture object for each test, so a state file that one test damages or
// removes never reaches the next.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::bare_meeting(root_ / "library");
  }

  // The text goes to disk as given, so a caller can plant a damaged file: opening a Session has to
  // succeed even then, and the fault shows up at read_state. Calling it again in the same test
  // replaces the state text in the same folder.
  Session meeting(std::string_view state_text) {
    spill(dir_ / ".quorvel" / "state.json", state_text);
    auto s = Session::new_from_path(dir_);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  // Files in the data folder other than the ones a meeting starts with.
  std::vector<std::string> strays() const {
    // The lock file is on the list of expected names, so an edit may leave it behind. A temporary
    // file left by a write is not, and would be returned here.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / ".quorvel")) {
      auto name = e.path().filename().string();
      if (name != "meta.json" && name != "state.json" && name != "state.json.lock") out.push_back(name);
    }
    return out;
  }

  // Members are initialised in the order they are declared, so tmp_ has to stay above root_, which
  // takes its path from it.
  test_support::TempHome tmp_{"state"};
  fs::path root_ = tmp_.path();
  fs::path dir_;
};

TEST_F(StateFile, FullFileReadsEveryField) {
  auto s = meeting(slurp(fixture("full.json")));
  auto st = s.read_state();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The largest 64-bit count shows that the number is never passed through a double, which would
  // round 2^64 - 1 up to 2^64.
  EXPECT_EQ(st->utterances, UINT64_MAX);
  // Comparing with false needs a stored value: an unset optional would not be equal to it.
  EXPECT_EQ(st->mic_on_resume, false);
  ASSERT_EQ(st->mic_off.size(), 2u);
  // A stretch without an end is a valid entry, and its missing end stays unset instead of becoming
  // a number.
  EXPECT_EQ(st->mic_off[1].to_s, std::nullopt);
  ASSERT_EQ(st->pending_intelligence.size(), 2u);
  const auto& item = st->pending_intelligence[0];
  EXPECT_EQ(item.kind, session::Kind::minutes);
  EXPECT_EQ(item.tries, UINT32_MAX);
  ASSERT_TRUE(item.running.has_value());
  EXPECT_EQ(item.running->eta_s, 95u);
  EXPECT_EQ(st->pending_transcription.at(0).why, session::TranscriptionGap::model_broken);
  EXPECT_EQ(st->joined_late.at(0), (session::JoinedLate{session::Track::system, 12.5}));
}

TEST_F(StateFile, WrittenFormFollowsTheSkipRules) {
  State st;
  st.since = "2024-05-01T09:30:02Z";
  st.progress = 2.0;
  st.mic_on_resume = false;
  st.mic_off.push_back({3.0, std::nullopt});
  const auto v = st.to_json();
  // This list is written even when empty, while joined_late and the other empty lists checked
  // below are left out.
  EXPECT_EQ(v["pending_intelligence"].dump(), "[]");
  // What counts for leaving this key out is whether it is set, not whether it is true, so a set
  // false has to appear.
  EXPECT_EQ(v["mic_on_resume"], false);
  // The open end is left out rather than written as null.
  EXPECT_EQ(v["mic_off"].dump(), R"([{"from_s":3.0}])");
  // A whole number in a float field keeps its fraction, 2.0 and not 2.
  EXPECT_NE(session::pretty(v).find("\"progress\": 2.0,"), std::string::npos);
  for (const char* gone : {"detail", "pid", "paused", "no_permission", "joined_late", "silent_tracks",
                           "interruptions", "pending_transcription", "error", "control_socket"})
    EXPECT_FALSE(v.contains(gone)) << gone;
  // The second route to a tree can fail, so it is unwrapped first; its result must match to_json
  // exactly.
  auto value = st.to_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, v);
}

TEST_F(StateFile, RefusedFormsFailTheWholeReadNamingTheFile) {
  const std::string good = slurp(fixture("minimal.json"));
  // Each call starts from a new copy of the good text, so cases don't add up. Just the first match
  // is replaced, and a text that isn't in the sample fails the check and then makes replace throw,
  // so edits to minimal.json must keep these pieces as they are.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Puts the entry in front of a key the sample is known to hold, with a comma between, so the
  // JSON stays well formed. Adding a key the sample already has, such as state, gives the
  // duplicate case.
  auto add = [&](std::string_view entry) { return with("\"pending_intelligence\": []", std::string(entry) + ", \"pending_intelligence\": []"); };
  struct Case {
    const char* what;
    std::string text;
    const char* says;
  };
  // Renaming a key makes one field missing and one key unknown at once, and the message has to
  // name the missing field. The pid limit is tried one step too far: 4294967296 is 2^32, while a
  // u32 ends at 4294967295.
  const std::vector<Case> cases = {
      {"since missing", with("\"since\"", "\"sense\""), "missing field `since`"},
      {"state missing", with("\"state\"", "\"status\""), "missing field `state`"},
      {"utterances missing", with("\"utterances\"", "\"lines\""), "missing field `utterances`"},
      {"speakers missing", with("\"speakers\"", "\"people\""), "missing field `speakers`"},
      {"state twice", add("\"state\": \"done\""), "duplicate field `state`"},
      {"unknown state", with("\"done\"", "\"Done\""), "unknown variant `Done`"},
      {"state a number", with("\"done\"", "3"), "invalid type"},
      {"state word object holding true", with("\"done\"", "{\"done\": true}"), "invalid type"},
      {"unknown detail", add("\"detail\": \"waiting\""),
       "unknown variant `waiting`, expected one of `preparing`, `capturing`, `paused`, `interrupted`, `behind`, "
       "`sealing`, `separating`, `catching_up`, `recognising`, `enrolling`, `writing` or `stopping`"},
      {"pid too wide", add("\"pid\": 4294967296"), "expected u32"},
      {"pid negative", add("\"pid\": -1"), "expected u32"},
      {"utterances a fraction", with("\"utterances\": 0", "\"utterances\": 1.5"), "invalid type"},
      {"item without tries", with("[]", "[{\"kind\": \"summary\", \"lang\": \"en\"}]"), "missing field `tries`"},
      {"item of an unknown kind", with("[]", "[{\"kind\": \"recap\", \"lang\": \"en\", \"tries\": 0}]"),
       "unknown variant `recap`"},
      {"running without since", with("[]", "[{\"kind\": \"names\", \"lang\": \"en\", \"tries\": 1, \"running\": {\"pid\": 5}}]"),
       "missing field `since`"},
      {"unknown gap", add("\"pending_transcription\": [{\"why\": \"model_gone\", \"tries\": 0}]"),
       "unknown variant `model_gone`"},
      {"joined late at null", add("\"joined_late\": [{\"track\": \"mic\", \"at_s\": null}]"), "missing field `at_s`"},
      {"stretch from null", add("\"mic_off\": [{\"from_s\": null, \"to_s\": 2.0}]"), "missing field `from_s`"},
      {"track in capitals", add("\"silent_tracks\": [\"Mic\"]"), "unknown variant `Mic`"},
      {"list given as a text", add("\"no_permission\": \"mic\""), "invalid type"},
      {"a number beyond any float", add("\"audio_s\": 1e400"), ""},
      {"state a text", "\"done\"\n", "expected struct State"},
      {"second object after it", good + "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = meeting(c.text);
    auto st = s.read_state();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), core::io::Kind::other);
    EXPECT_EQ(named_file(st.error()), "state.json");
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
    // No edit gets past a damaged file, and the file stays as it was.
    bool ran = false;
    // The flag shows that the file is read and accepted before the callback is called, so an edit
    // can't start from a default State and overwrite the damaged text.
    auto edited = s.update_state([&](State&) { ran = true; });
    EXPECT_FALSE(edited.has_value());
    EXPECT_FALSE(ran);
    EXPECT_EQ(slurp(s.state_path()), c.text);
  }
}

TEST_F(StateFile, NullsForOptionalsAndWhiteSpaceAfterTheObjectRead) {
  // The four required keys carry real values and the optional ones are null, which has to read as
  // unset, or as an empty list. The since value "t" passes because it is read as plain text. White
  // space may follow the object, unlike the second object refused above.
  auto s = meeting(
      "{\"state\": \"idle\", \"since\": \"t\", \"utterances\": 1, \"speakers\": 0, \"detail\": null, \"pid\": null,"
      " \"progress\": null, \"transcribed_s\": null, \"duration_s\": null, \"mic_on_resume\": null,"
      " \"pending_intelligence\": null, \"mic_off\": null} \t\r\n\n");
  auto st = s.read_state();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // These are tests for presence, so even a false read into mic_on_resume would fail here.
  EXPECT_FALSE(st->detail || st->pid || st->progress || st->transcribed_s || st->duration_s || st->mic_on_resume);
  EXPECT_TRUE(st->pending_intelligence.empty());
}

TEST_F(StateFile, AnEditThatChangesNothingWritesNothing) {
  // An unknown key and the old step word stay until something really changes.
  const std::string legacy = slurp(fixture("legacy.json"));
  auto s = meeting(legacy);
  // Taken after the file is in place and before the edit, so any later difference comes from
  // update_state.
  const auto before = stamp(s.state_path());

  // Each statement assigns what the State already holds, so the edited State equals the one read.
  // What the callback returns comes back as the value of the result.
  auto seen = s.update_state([](State& st) {
    st.utterances = 7;                  // the value it already has
    st.release();                       // no claim to release
    st.detail = session::Detail::recognising;  // what "catching_up" reads as
    return st.state;
  });
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_EQ(*seen, session::RunState::finalizing);
  EXPECT_EQ(slurp(s.state_path()), legacy);
  // Equal bytes alone would not notice a file rewritten with the same content; the stamp does.
  EXPECT_TRUE(same_stamp(stamp(s.state_path()), before));
  EXPECT_TRUE(strays().empty());

  // The count goes from 7 to 8, a real difference, so now the file is written anew from the State,
  // in today's form.
  ASSERT_TRUE(s.update_state([](State& st) { st.utterances += 1; }).has_value());
  EXPECT_EQ(slurp(s.state_path()), slurp(fixture("legacy.rewritten.json")));
  EXPECT_TRUE(strays().empty());
}

TEST_F(StateFile, ReleaseEndsOnlyTheClaim) {
  auto s = meeting(slurp(fixture("full.json")));
  auto before = s.read_state();
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(s.update_state([](State& st) { st.release(); }).has_value());
  auto after = s.read_state();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->pid || after->control_socket || after->mic_on_resume);
  // The expected State is the earlier one with just the three claim fields cleared. Comparing
  // whole States means that release touching any further field fails the test.
  State expected = *before;
  expected.pid.reset();
  expected.control_socket.reset();
  expected.mic_on_resume.reset();
  EXPECT_EQ(*after, expected);
}

TEST_F(StateFile, EditOfAMissingStateFailsNamingTheFile) {
  auto s = meeting("");
  // The file is removed after the Session is opened, so the failure comes from the edit and not
  // from opening.
  fs::remove(s.state_path());
  auto edited = s.update_state([](State& st) { st.utterances = 1; });
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().kind(), core::io::Kind::not_found);
  EXPECT_EQ(named_file(edited.error()), "state.json");
  // A missing state is an error and is not replaced by a default one, although the edit sets a
  // field.
  EXPECT_FALSE(fs::exists(s.state_path()));
}

TEST_F(StateFile, AWriteTheGateRefusesLeavesTheOldFile) {
  const std::string original = slurp(fixture("minimal.json"));
  auto s = meeting(original);
  // This is the library's data folder, not the meeting's. The config is written after the Session
  // is open, so the version has to be checked when the edit is written.
  fs::create_directories(root_ / "library" / ".quorvel");
  spill(root_ / "library" / ".quorvel" / "config.json",
        "{\"library_version\": 3, \"default_lang\": \"en\", \"intelligence\": {\"mode\": \"skill\"}}\n");
  // The edit changes a value, since an edit without a change would write nothing and never meet
  // the refusal.
  auto edited = s.update_state([](State& st) { st.utterances = 5; return 1; });
  ASSERT_FALSE(edited.has_value());
  EXPECT_NE(edited.error().as_too_new(), nullptr);
  EXPECT_EQ(slurp(s.state_path()), original);
  EXPECT_TRUE(strays().empty());
}

TEST_F(StateFile, EditsFromTwoProcessesLoseNoChange) {
  auto s = meeting(slurp(fixture("minimal.json")));
  constexpr int each = 60;
  // Runs one writer in a forked process. The parent gets the process id back at once, so both
  // children can be started before either is waited for.
  auto child = [&](bool count_lines) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (int i = 0; i < each; ++i) {
      // Each writer raises its own counter, but an edit writes the whole file. An edit based on a
      // stale read would therefore undo the other writer's counter too.
      auto done = s.update_state([&](State& st) {
        if (count_lines)
          st.utterances += 1;
        else
          st.speakers += 1;
        // Every item of the queue comes from one of the two writers.
        st.pending_intelligence.push_back(
            session::Pending::new_(session::Kind::summary, count_lines ? "zh" : "en", fmt::format("{}:{}", i, i + 1)));
      });
      // _exit ends the child without destructors or exit handlers, so its copy of the fixture and
      // of the test runner does nothing more.
      if (!done) ::_exit(1);
    }
    ::_exit(0);
  };
  pid_t a = child(true);
  pid_t b = child(false);
  for (pid_t p : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto st = s.read_state();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->utterances, static_cast<std::uint64_t>(each));
  EXPECT_EQ(st->speakers, static_cast<std::uint64_t>(each));
  // 60 items from each writer make 120. One lost edit would leave this queue short, and one of the
  // counters below 60.
  EXPECT_EQ(st->pending_intelligence.size(), static_cast<std::size_t>(2 * each));
  EXPECT_TRUE(strays().empty());
}

}  // namespace

namespace {

// The failure's code: left out when there is none, read back as written, and
// refused like any other field when it is of the wrong kind or given twice.
TEST_F(StateFile, TheFailureCodeIsKeptOutWhenEmptyAndReadStrictly) {
  State st;
  st.since = "2024-05-01T09:30:02Z";
  // An unset code leaves no key behind, not even a null one.
  EXPECT_FALSE(st.to_json().contains("error_code"));
  auto s = meeting(slurp(fixture("minimal.json")));
  ASSERT_TRUE(s.update_state([](State& edit) {
    edit.error = "The recording couldn't be read.";
    edit.error_code = "unreadable_audio";
  }));
  auto read = s.read_state();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->error_code, "unreadable_audio");
  const std::string good = slurp(fixture("minimal.json"));
  const std::string at = "\"pending_intelligence\": []";
  // The second entry holds the key twice by itself, so the duplicate doesn't depend on what the
  // sample contains.
  for (const auto& [entry, says] : {std::pair{"\"error_code\": 7", "invalid type"},
                                    std::pair{"\"error_code\": \"a\", \"error_code\": \"b\"", "duplicate field"}}) {
    std::string text = good;
    text.replace(text.find(at), at.size(), std::string(entry) + ", " + at);
    auto refused = meeting(text).read_state();
    ASSERT_FALSE(refused) << entry;
    EXPECT_NE(refused.error().message().find(says), std::string::npos) << refused.error().message();
  }
}

}  // namespace
