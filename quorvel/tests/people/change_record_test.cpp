// The record of a change of people left half done
// (.quorvel/voiceprints.pending.json) is outside input like every file of a
// library: a record naming folders outside its own, one that does not read,
// and one brought back from before a later change are never carried out; the
// listing shows the store as it stands, and doctor finishes a record or sets
// it aside.
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "contract/session/voice_change.hpp"
#include "people_fixture.hpp"
#include "support/rename_trap.hpp"

namespace change_record_test {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::json::Json;
using people_fixture::People;

class ChangeRecord : public People {
 protected:
  fs::path record() const { return session::PendingChange::path(lib); }
  fs::path set_aside() const {
    auto p = record();
    p += ".set-aside-1";
    return p;
  }

  // A changing command refused for the damaged record, naming it, with doctor to run.
  void refused(const std::vector<std::string>& command, const std::string& lang = "en") {
    auto r = run(command);
    EXPECT_EQ(r.code, 7) << r.out << r.err;
    const Json j = json_of(r);
    EXPECT_EQ(j["error"], "package_corrupt") << r.out;
    EXPECT_EQ(j["which"], record().string()) << r.out;
    const std::string fix = j.value("fix", "");
    EXPECT_NE(fix.find("quorvel doctor"), std::string::npos) << fix;
    EXPECT_NE(fix.find(lang == "zh" ? "放到一边" : "set it aside"), std::string::npos) << fix;
  }

  // doctor's row about the record, when it has one.
  Json doctor_row() {
    auto r = run({"--json", "doctor"});
    const Json report = json_of(r);
    for (const auto& row : report["checks"])
      if (row["name"] == "voiceprints" && row.contains("why")) return row;
    ADD_FAILURE() << "no row about the change: " << r.out;
    return Json::object();
  }
};

// Names that would leave the record's own folders: the record is damaged,
// and nothing outside, or inside, is deleted or written.
TEST_F(ChangeRecord, ANameThatLeavesItsFolderMakesTheRecordDamaged) {
  auto meeting = named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}, {"S2", "Bo"}});
  on_file({"Ann", "Bo"});
  const fs::path precious = lib.parent_path() / "precious";
  test_support::spill(precious / "keep.txt", "not the library's");
  const std::string person = R"("person": {"vector": [0.6, 0.8], "samples": 3, "enrolled_s": 40.0, "updated_at": "x"})";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"old outside the library", R"({"rename": {"old": "../../../precious", "target": "Anna", )" + person + "}"},
      {"old a meeting", R"({"rename": {"old": "../../)" + meeting.id() + R"(", "target": "Anna", )" + person + "}"},
      {"a copy outside", R"({"rename": {"old": "Ann", "target": "Anna", "copies": ["../../../precious"], )" + person + "}"},
      {"a meeting outside", R"({"rename": {"old": "Ann", "target": "Anna", "meetings": [".."], )" + person + "}"},
      {"a label's name", R"({"label": {"meeting": ")" + meeting.id() +
                             R"(", "label": "S1", "name": "../../../../escaped-name", "at": "x", "enrol": true})"},
      {"a label's meeting", R"({"label": {"meeting": "..", "label": "S1", "name": "Cy", "at": "x"})"},
      {"a label's earlier name", R"({"label": {"meeting": ")" + meeting.id() +
                                     R"(", "label": "S1", "name": "Cy", "previous": "../Ann", "at": "x"})"},
      {"a forgotten name", R"({"forget": {"name": "../enroll"})"},
  };
  const std::string store_before = test_support::slurp(session::Voiceprints::path(lib));
  const std::string speakers_before = test_support::slurp(meeting.speakers_path());
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    test_support::spill(record(), body + R"(, "generation": 1})");
    refused({"--json", "people", "forget", "Bo", "--confirm"});
    refused({"--json", "label", meeting.id(), "S2", "Bob"});
    auto listed = run({"--json", "people"});
    EXPECT_EQ(listed.code, 0) << listed.out << listed.err;
    EXPECT_EQ(json_of(listed)["people"].size(), 2u);
    EXPECT_EQ(test_support::slurp(precious / "keep.txt"), "not the library's");
    EXPECT_TRUE(fs::exists(meeting.dir() / ".quorvel" / "meta.json"));
    EXPECT_EQ(test_support::slurp(session::Voiceprints::path(lib)), store_before);
    EXPECT_EQ(test_support::slurp(meeting.speakers_path()), speakers_before);
    EXPECT_TRUE(fs::exists(enrol_dir("Ann") / "m-u000001-mic.wav"));
    EXPECT_FALSE(fs::exists(enrol_dir("Anna")));
    EXPECT_FALSE(fs::exists(enrol_dir("Cy")));
  }
}

// Whatever the shape of a record that does not read, every command that
// changes people refuses it by name with what to do; doctor sets it aside,
// kept under another name, and people can be changed again.
TEST_F(ChangeRecord, ADamagedRecordIsToldAndDoctorSetsItAside) {
  auto meeting = named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}});
  on_file({"Ann", "Bo"});
  struct Shape {
    std::string what;
    std::function<void()> make;
  };
  const std::vector<Shape> shapes{
      {"cut", [&] { test_support::spill(record(), R"({"rename": {"old": "Ann", "tar)"); }},
      {"empty", [&] { test_support::spill(record(), ""); }},
      {"NUL-filled", [&] { test_support::spill(record(), std::string(4096, '\0')); }},
      {"oversized", [&] { test_support::spill(record(), "{" + std::string(17u << 20, ' ') + "}"); }},
      {"a folder", [&] { fs::create_directories(record() / "inside"); }},
      {"a newer kind", [&] { test_support::spill(record(), R"({"split": {"name": "Ann"}, "generation": 1})"); }},
      {"unbound", [&] { test_support::spill(record(), R"({"forget": {"name": "Bo"}})"); }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    fs::remove_all(set_aside());
    shape.make();
    refused({"--json", "people", "rename", "Ann", "Anna", "--confirm"});
    refused({"--json", "label", meeting.id(), "S1", "Anna"});
    EXPECT_EQ(run({"people"}).code, 0);
    const Json row = doctor_row();
    EXPECT_EQ(row["why"], "set_aside");
    EXPECT_EQ(row["set_aside"], set_aside().string());
    EXPECT_TRUE(fs::exists(fs::symlink_status(set_aside())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(record())));
    EXPECT_TRUE(store()->people.contains("Bo"));
  }
  // Told in the library's language.
  test_support::make_library(lib, "zh");
  test_support::spill(record(), "{");
  refused({"--json", "label", meeting.id(), "S1", "Anna"}, "zh");
  // A second record set aside does not take the place of the first.
  test_support::spill(record(), "");
  EXPECT_EQ(doctor_row()["set_aside"], record().string() + ".set-aside-2");
  EXPECT_TRUE(fs::exists(set_aside()));
  auto renamed = run({"--json", "people", "rename", "Ann", "Anna", "--confirm"});
  EXPECT_EQ(renamed.code, 0) << renamed.out << renamed.err;
}

// A rename killed midway: the listing shows the store as it stands and
// deletes nothing, and the rename run again finishes. Its record, kept from
// the killed run and brought back after the person was forgotten (a restore,
// a sync), is set aside by the next change of people and never brings the
// person or their voice back.
TEST_F(ChangeRecord, ARecordBroughtBackAfterALaterChangeIsSetAsideNotCarriedOut) {
  named("20240101-1000-weekly-aaaa", {{"S1", "Ann"}, {"S2", "Bo"}});
  on_file({"Ann", "Bo"});
  const char* bin = std::getenv("QUORVEL_BIN");
  ASSERT_NE(bin, nullptr);
  const auto trapped = test_support::run_killed_at(
      {bin, "--library", lib.string(), "people", "rename", "Ann", "Anna", "--confirm"}, program_environment(),
      test_support::KillAt::unlink, enrol_dir("Ann") / "m-u000001-mic.wav", std::chrono::seconds(120));
  ASSERT_TRUE(trapped.killed_at_target) << trapped.failure;
  ASSERT_TRUE(fs::exists(record()));
  const std::string kept = test_support::slurp(record());

  auto listed = run({"--json", "people"});
  EXPECT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_TRUE(fs::exists(enrol_dir("Ann") / "m-u000001-mic.wav"));

  ASSERT_EQ(run({"people", "rename", "Ann", "Anna", "--confirm"}).code, 0);
  ASSERT_EQ(run({"people", "forget", "Anna", "--confirm"}).code, 0);
  test_support::spill(record(), kept);
  auto next = run({"--json", "people", "rename", "Bo", "Bob", "--confirm"});
  ASSERT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_EQ(store()->people.size(), 1u);
  EXPECT_TRUE(store()->people.contains("Bob"));
  EXPECT_FALSE(fs::exists(enrol_dir("Ann")));
  EXPECT_FALSE(fs::exists(enrol_dir("Anna")));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(test_support::slurp(set_aside()), kept);
}

// A forget killed as it empties the folder is finished by doctor, or by the
// next command that changes people, never leaving a clip of the person.
TEST_F(ChangeRecord, AForgetLeftHalfDoneIsFinishedByDoctorOrTheNextChange) {
  const char* bin = std::getenv("QUORVEL_BIN");
  ASSERT_NE(bin, nullptr);
  const std::vector<std::pair<std::string, std::vector<std::string>>> finishers{
      {"doctor", {"--json", "doctor"}},
      {"a rename", {"--json", "people", "rename", "Bo", "Bob", "--confirm"}},
  };
  for (const auto& [what, finisher] : finishers) {
    SCOPED_TRACE(what);
    fs::remove_all(lib / ".quorvel" / "enroll");
    on_file({"Ann", "Bo"});
    for (int i = 2; i <= 4; ++i)
      test_support::spill(enrol_dir("Ann") / ("m-u00000" + std::to_string(i) + "-mic.wav"), "clip");
    const auto trapped = test_support::run_killed_at(
        {bin, "--library", lib.string(), "people", "forget", "Ann", "--confirm"}, program_environment(),
        test_support::KillAt::unlink, enrol_dir("Ann") / "m-u000003-mic.wav", std::chrono::seconds(120));
    ASSERT_TRUE(trapped.killed_at_target) << trapped.failure;
    ASSERT_TRUE(fs::exists(record()));
    auto r = run(finisher);
    if (what == "doctor") {
      const Json report = json_of(r);
      bool told = false;
      for (const auto& row : report["checks"]) told = told || row.value("why", "") == "finished";
      EXPECT_TRUE(told) << r.out;
    } else {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    EXPECT_FALSE(store()->people.contains("Ann"));
    EXPECT_FALSE(fs::exists(enrol_dir("Ann")));
    EXPECT_FALSE(fs::exists(record()));
  }
}

}  // namespace change_record_test
