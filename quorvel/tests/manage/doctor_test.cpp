// `doctor` as a user runs it: a healthy setup, then one broken thing at a
// time, each giving its row, its reason and the exit code.
#include <functional>

#include "audio/segments.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/voiceprints.hpp"
#include "doctor_fixture.hpp"
#include "log/run_log.hpp"
#include "report/output.hpp"
#include "setup/sources.hpp"
#include "support/jobs.hpp"
#include "support/poll.hpp"

#include <csignal>

namespace doctor_test {
namespace {

using core::contract::session::Kind;

// Works on the rows of the JSON report. A row is found by name and not by place, since which rows
// there are depends on the setup.
class Doctor : public Setup {
 protected:
  Json checks(const program_test::Outcome& r) {
    auto report = Json::parse(r.out);
    return report["checks"];
  }
  // The pointer goes into the Json passed in, so callers keep that Json in a variable while they
  // use the row. Null means there is no such row.
  static const Json* row_named(const Json& checks, std::string_view name) {
    for (const auto& row : checks)
      if (row["name"] == name) return &row;
    return nullptr;
  }
};

TEST_F(Doctor, HealthySetupIsAllOkInBothLanguagesAndForms) {
  const auto r = run({"doctor", "--json", "--library", library().string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto report = Json::parse(r.out);
  EXPECT_EQ(r.out.find("_diagnose"), std::string::npos);
  for (const auto& row : report["checks"]) {
    EXPECT_TRUE(row["ok"].get<bool>()) << row.dump();
    const std::string name = row["name"];
    // The model rows are required except for rec2. Its files are missing from the start, so its
    // row still says ok and carries the reason as a note.
    if (name.starts_with("model:")) {
      EXPECT_EQ(row["required"].get<bool>(), name != "model:rec2") << row.dump();
    }
  }
  ASSERT_NE(row_named(report["checks"], "recognizer"), nullptr);
  // The fixture's manifest names rec as the default recogniser, and this row has to follow it.
  EXPECT_EQ((*row_named(report["checks"], "recognizer"))["model"], "rec");
  // The second recogniser is optional and not downloaded: a note, never a failure.
  EXPECT_EQ((*row_named(report["checks"], "model:rec2"))["why"], "missing");
  EXPECT_EQ(report["models"]["path"], models_dir().string());
  EXPECT_GT(report["models"]["bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(report["audio"], (Json{{"sessions", 0}, {"bytes", 0}, {"oldest", nullptr}}));
  // The intact models were remembered.
  EXPECT_TRUE(fs::exists(app() / "models-verified.json"));

  for (const std::string lang : {"en", "zh"}) {
    // Made again over the same folder to switch the library's language, while the models and the
    // meetings folder stay.
    test_support::make_library(library(), lang);
    const auto text = run({"doctor", "--library", library().string()});
    EXPECT_EQ(text.code, 0) << text.out;
    EXPECT_NE(text.out.find(lang == "en" ? "Model files: OK." : "模型文件："), std::string::npos) << text.out;
    // One line stands for all model rows.
    EXPECT_EQ(text.out.find("rec2"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Needs attention"), std::string::npos) << text.out;
  }
}

// One way to break a healthy setup. The function changes files, env adds variables to that one
// run, and row and reason say where the trouble has to show up.
struct Broken {
  std::string what;
  std::function<void(Doctor&)> make;
  std::vector<std::string> env;
  std::string row;
  std::string reason;  // the why, or the code diagnose reads; "" for none
  int exit_code;
};

TEST_F(Doctor, EachBrokenSetupGivesItsRowReasonAndExitCode) {
  // The exit codes follow the kind of trouble: 2 when the named folder is missing or not a
  // library, 4 for a refused permission, 5 for a model that is missing or broken, and 1 for the
  // other things that need attention. The hotwords and download source rows are notes and leave
  // the code at 0.
  const std::vector<Broken> cases = {
      {"library path missing", [](Doctor& d) { fs::remove_all(d.library()); }, {}, "library", "not_found", 2},
      {"not a library", [](Doctor& d) { fs::remove(d.library() / ".quorvel" / "config.json"); }, {}, "library",
       "not_a_library", 2},
      {"settings not JSON", [](Doctor& d) { spill(d.library() / ".quorvel" / "config.json", "{oops"); }, {},
       "library", "broken", 1},
      {"settings of a newer version",
       [](Doctor& d) {
         // Valid JSON with a version above the one this program writes. It gives not_writable,
         // where text that cannot be parsed gives broken.
         spill(d.library() / ".quorvel" / "config.json",
               R"({"library_version": 99, "default_lang": "en", "intelligence": {"mode": "skill"}})");
       },
       {}, "library", "not_writable", 1},
      {"unknown key in intelligence",
       [](Doctor& d) {
         // The version is fine here and the extra key is the trouble, so it is the config row that
         // fails and not the library row.
         spill(d.library() / ".quorvel" / "config.json",
               R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill", "colour": 1}})");
       },
       {}, "config", "invalid", 1},
      {"unknown language",
       [](Doctor& d) { test_support::make_library(d.library(), "fr"); }, {}, "language", "invalid", 1},
      {"refused microphone", [](Doctor&) {}, {"QUORVEL_CAPTURE_REPLAY=mic.wav#permission=denied,system.wav"},
       "permission", "denied", 4},
      {"model file missing", [](Doctor& d) { fs::remove(d.file_of(std::string(roles::DIARIZER_ID), "onnx/model.onnx")); },
       {}, "model:" + std::string(roles::DIARIZER_ID), "missing", 5},
      {"model file of the wrong size", [](Doctor& d) { spill(d.file_of("rec", "joiner.onnx"), "j"); }, {}, "recognizer",
       "broken", 5},
      {"model file of the wrong digest", [](Doctor& d) { spill(d.file_of(std::string(roles::VAD_ID), "vad.onnx"), "VAD"); },
       {}, "model:" + std::string(roles::VAD_ID), "broken", 5},
      {"hotwords file that does not parse",
       [](Doctor& d) {
         // The file has to be named in the manifest and also exist before its contents are read,
         // hence the edit, the rewrite and the write, in that order. The entry stays in models_
         // for the cases after this one, but the file goes with the app folder, so they see an
         // optional file that is absent.
         d.model("rec").optional_files["bpe.model"] = std::string(64, 'a');
         d.write_models();
         spill(d.file_of("rec", "bpe.model"), "not a sentencepiece model");
       },
       {}, "hotwords", "broken", 0},
      {"download source failed and the model never came",
       [](Doctor& d) {
         // Writes the record of an earlier download attempt. It is keyed by the model's folder
         // name, names no source that worked, lists one that failed, and ends with disk_low, which
         // is the reason the case expects.
         quorvel::setup::Sources sources;
         sources[std::string(roles::SPEAKER_ID) + "-1"] =
             quorvel::setup::Provenance{std::nullopt, {{"https://far.example/x", quorvel::setup::Why::network}}, "disk_low",
                                        "2024-01-01T00:00:00Z"};
         spill(quorvel::setup::sources_path(d.app()), quorvel::setup::serialize_sources(sources));
       },
       {}, "sources", "disk_low", 0},
      {"leftover partial download",
       [](Doctor& d) { spill(d.file_of("rec", "encoder.onnx.tmp-999999"), "half"); }, {}, "downloads", "leftovers", 1},
      {"recordings folder is a file", [](Doctor& d) { spill(d.app() / "audio", "x"); }, {}, "audio", "is_a_file", 1},
      {"too little room", [](Doctor&) {}, {"QUORVEL_FREE_BYTES=1999999999"}, "disk", "low", 1},
      {"voices of another embedding model",
       [](Doctor& d) {
         // The store names an embedding model and digest that differ from the speaker model in the
         // manifest, so its voices cannot be compared with new ones.
         core::contract::session::Voiceprints store;
         store.impl = "sherpa-onnx";
         store.model = "other.onnx";
         store.model_sha256 = std::string(64, 'b');
         store.dim = 2;
         ASSERT_TRUE(core::contract::session::Voiceprints::write(d.library(), store));
       },
       {}, "voiceprints", "other_model", 1},
      {"agent configured but not found",
       [](Doctor& d) {
         spill(d.library() / ".quorvel" / "config.json",
               R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "harness", "agent": "codex"}})");
       },
       {}, "harness", "agent_missing", 1},
      {"local model not downloaded",
       [](Doctor& d) {
         // Takes both steps, removing the file and setting the library to local mode. The row
         // looked at is local_model, not the model's own row.
         fs::remove(d.file_of("llm", "model.gguf"));
         spill(d.library() / ".quorvel" / "config.json",
               R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "local"}})");
       },
       {}, "local_model", "missing", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds everything, so one case's damage does not reach the next. The logs live in the app
    // folder and go too, so end_line below finds the line of this run and not an earlier one. The
    // break has to come after the rebuild or it would be undone.
    fs::remove_all(app());
    fs::remove_all(library());
    write_models();
    test_support::make_library(library());
    c.make(*this);
    const auto r = run({"doctor", "--json", "--library", library().string()}, c.env);
    // The log keeps why a check could not be made (a probe that failed, say).
    EXPECT_EQ(r.code, c.exit_code) << r.out << r.err << slurp(app() / "logs" / "quorvel.log");
    ASSERT_FALSE(r.out.empty()) << r.err;
    const Json all = checks(r);
    const Json* row = row_named(all, c.row);
    ASSERT_NE(row, nullptr) << r.out;
    if (c.reason.empty()) continue;
    // The reason: the why the row shows, else the code only the log keeps.
    if (row->contains("why") && (*row)["why"] == c.reason) continue;
    // Some reasons stay out of the row on purpose, and then the log has to give them. That is
    // looked up just for runs that failed, since they end with a cause.
    if (c.exit_code != 0) {
      const std::string line = end_line();
      EXPECT_NE(line.find("cause=doctor."), std::string::npos) << line;
      // The dot before and the space after make the reason match as a whole last part, so "broken"
      // would not be found inside a longer word.
      EXPECT_NE(line.find("." + c.reason + " "), std::string::npos) << line;
    }
  }
}

TEST_F(Doctor, NoLibraryStillChecksModelsAndMeasuresTheAppDataDisk) {
  const auto r = run({"doctor", "--json"});
  // No library named at all gives 1, where a named one that cannot be found gives 2. The rows that
  // need a library are left out, but the disk row stays.
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const auto report = Json::parse(r.out);
  EXPECT_EQ(report["checks"][0]["name"], "library");
  EXPECT_FALSE(report["checks"][0]["ok"].get<bool>());
  EXPECT_EQ(row_named(report["checks"], "audio"), nullptr);
  EXPECT_EQ(row_named(report["checks"], "config"), nullptr);
  ASSERT_NE(row_named(report["checks"], "disk"), nullptr);
  EXPECT_FALSE(report.contains("audio"));
  EXPECT_NE(end_line().find("cause=doctor.library.no_library"), std::string::npos) << end_line();
}

TEST_F(Doctor, ALibraryThatIsAFileEndsBeforeAnyRow) {
  // A plain file is refused as an argument, so the answer is one error with code 2 and holds no
  // list of checks.
  spill(s_.root() / "file", "x");
  const auto r = run({"doctor", "--json", "--library", (s_.root() / "file").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("not_a_directory"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("checks"), std::string::npos) << r.out;
}

TEST_F(Doctor, SentencesNameTheMissingLibraryAndTheFix) {
  fs::remove_all(library());
  const auto r = run({"doctor", "--library", library().string()});
  // In plain text the failed checks are the command's answer, so they are read from standard
  // output and not from the error stream.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("Library: Needs attention. Can't find your meeting library."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(library().string()), std::string::npos) << r.out;
}

TEST_F(Doctor, AppliesTheRetentionAndReportsWhatIsKept) {
  spill(library() / ".quorvel" / "config.json",
        R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}, "audio_retention": "3m"})");
  // The year 2099 keeps this meeting inside the three months whenever the test runs, and the one
  // from 2020 is long past them.
  const auto young = meeting("20991231-1000-young-aa11", "2099-12-31T10:00:00Z", done_state());
  const auto old = meeting("20200101-1000-old-bb22", "2020-01-01T10:00:00Z", done_state());
  for (const auto& m : {young, old}) {
    spill(core::audio::segments::audio_folder(m.dir()) / "mic-0.wav", std::string(1000, 'a'));
    core::contract::session::AudioManifest manifest;
    manifest.root = core::contract::session::ManifestRoot::inline_;
    // Both manifests carry the same time in 2020 for the segment, and the young meeting still
    // keeps its recording. So the age comes from the meeting's start and not from the segment.
    manifest.segments.push_back({"mic-0.wav", core::contract::session::Track::mic, "2020-01-01T10:00:00Z", 0, 1.0,
                                 std::string(64, '0')});
    ASSERT_TRUE(core::contract::session::AudioManifest::write_json(m.manifest_path(), manifest));
  }
  // This first run already applies the retention. The JSON run after it reports what is left, one
  // recording from 2099.
  const auto r = run({"doctor", "--library", library().string()});
  EXPECT_NE(r.out.find("Recordings are kept for 3 months."), std::string::npos) << r.out;
  const auto json = run({"doctor", "--json", "--library", library().string()});
  const auto audio = Json::parse(json.out)["audio"];
  EXPECT_EQ(audio["sessions"].get<int>(), 1) << audio.dump();
  EXPECT_EQ(audio["oldest"], "2099-12-31T10:00:00Z");
}

TEST_F(Doctor, StartsOwedMinutesInTheBackground) {
  // Writing is set to go to an address on this computer, with the consent for it already recorded,
  // so the jobs may start.
  spill(library() / ".quorvel" / "config.json",
        R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "byok", "endpoint": "http://127.0.0.1:9", "model": "m"},
            "consent": {"byok": {"at": "2024-01-01T00:00:00Z", "version": "1"}}})");
  auto state = done_state();
  // The same state goes into both meetings, one owed job in each, which gives the 2 in the row's
  // detail.
  state.pending_intelligence = {test_support::job(Kind::minutes, "en")};
  const auto a = meeting("20240101-1000-a-aa11", "2024-01-01T10:00:00Z", state);
  const auto b = meeting("20240102-1000-b-bb22", "2024-01-02T10:00:00Z", state);
  const auto r = run({"doctor", "--json", "--library", library().string()});
  ASSERT_TRUE(Json::accept(r.out)) << r.out << r.err;
  const Json all = checks(r);
  const Json* row = row_named(all, "intelligence");
  ASSERT_NE(row, nullptr) << r.out;
  EXPECT_EQ((*row)["detail"], "Started writing 2 that were waiting.") << row->dump();
  for (const auto& m : {a, b})
    EXPECT_NE(slurp(core::log::RunLog::open(m.dir())->path()).find("intelligence_started"), std::string::npos);
  // The job runs on its own; the test waits for it before its folders go.
  const std::string log = slurp(core::log::RunLog::open(a.dir())->path());
  // Finds the background job's process in the first meeting's log. The number starts four
  // characters on, after "pid=", and stoi stops at the first character that is not a digit.
  // Polling with signal 0 then tells when the process has gone, with 30 seconds as the limit.
  const auto at = log.find("pid=");
  ASSERT_NE(at, std::string::npos) << log;
  const pid_t pid = std::stoi(log.substr(at + 4));
  EXPECT_TRUE(test_support::wait_for([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
}

// A job that failed three times is not tried again by itself: doctor starts
// nothing for it, names each job left, says how to try it by hand, and the
// sentence lines fit 80 columns in both languages (Chinese characters are two
// columns wide).
TEST_F(Doctor, StuckWorkIsListedWithItsRetryAndTheLinesFitTheWidth) {
  spill(library() / ".quorvel" / "config.json",
        R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "byok", "endpoint": "http://127.0.0.1:9", "model": "m"}})");
  auto state = done_state();
  auto job = test_support::job(Kind::minutes, "en");
  // Three tries is where doctor stops starting a job by itself. With none, as in the test before,
  // the same kind of job is started.
  job.tries = 3;
  job.last_error = "unreachable";
  state.pending_intelligence = {job};
  const auto m = meeting("20240101-1000-a-aa11", "2024-01-01T10:00:00Z", state);
  const auto r = run({"doctor", "--json", "--library", library().string()});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const Json all = checks(r);
  const Json* row = row_named(all, "intelligence");
  ASSERT_NE(row, nullptr) << r.out;
  EXPECT_FALSE((*row)["ok"].get<bool>());
  // The detail is one compact entry for the job: kind, meeting, language, tries and last error.
  // The advice for a person goes into fix.
  EXPECT_EQ((*row)["detail"], "minutes 20240101-1000-a-aa11 en tries=3 last_error=unreachable");
  const std::string fix = (*row)["fix"];
  EXPECT_TRUE(fix.starts_with("1 still to be written. It has failed 3 times and won't be tried again automatically."))
      << fix;
  EXPECT_NE(fix.find("quorvel --library "), std::string::npos) << fix;
  EXPECT_NE(fix.find("minutes 20240101-1000-a-aa11"), std::string::npos) << fix;
  EXPECT_EQ(slurp(core::log::RunLog::open(m.dir())->path()).find("intelligence_started"), std::string::npos);
  // The job's last error becomes the last part of the cause, so the log tells why the work is
  // stuck and not just that it is.
  EXPECT_NE(end_line().find("cause=doctor.intelligence.unreachable"), std::string::npos) << end_line();

  for (const std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    // Changes the language inside the present settings. Making the library again could replace
    // them and lose the mode that the stuck job depends on.
    auto config = Json::parse(slurp(library() / ".quorvel" / "config.json"));
    config["default_lang"] = lang;
    spill(library() / ".quorvel" / "config.json", config.dump());
    const auto text = run({"doctor", "--library", library().string()});
    EXPECT_EQ(text.code, 1) << text.out << text.err;
    // Measured in display columns and not bytes. In UTF-8 a Chinese character takes three bytes
    // but two columns, so a byte count would fail lines that fit.
    std::size_t widest = 0;
    for (std::size_t at = 0; at < text.out.size();) {
      // When no newline is left, find gives npos and min turns it into the size of the text. The
      // last line is measured like the others, and the step past it ends the loop.
      const auto end = std::min(text.out.find('\n', at), text.out.size());
      const std::string line = text.out.substr(at, end - at);
      // A path has no place to break; every other line fits.
      if (line.find(s_.root().string()) == std::string::npos)
        widest = std::max(widest, quorvel::cli::display_width(line));
      at = end + 1;
    }
    EXPECT_LE(widest, 80u) << text.out;
    // The long advice went on over more lines, indented under its row.
    EXPECT_NE(text.out.find("\n  "), std::string::npos) << text.out;
  }
}

}  // namespace
}  // namespace doctor_test
