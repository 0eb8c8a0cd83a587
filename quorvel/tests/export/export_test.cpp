// The export command run as a process: each format into a folder under a
// free name, the --out forms, the refusals, and exports read back by the
// tools that read those formats.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <sstream>

#include "../lifecycle/meeting_fixture.hpp"
#include "contract/minutes/record.hpp"

namespace {

namespace fs = std::filesystem;
namespace minutes = core::contract::minutes;
using core::contract::session::RunState;
using core::contract::session::Session;
using meeting_fixture::add_line;

// Each test starts with one finished meeting, made in SetUp, and an empty folder to export into.
// The two transcript lines carry &, < and > so that a format which escapes too little or too much
// shows it.
class Export : public meeting_fixture::Library {
 protected:
  fs::path out = scratch.root() / "out";
  std::optional<Session> m;

  void SetUp() override {
    Library::SetUp();
    fs::create_directories(out);
    m = meeting("20240101-1000-weekly-sync-ab12", state(RunState::done), "Weekly sync");
    add_line(*m, "u1", 1.25, 3.5, "Fish & chips");
    add_line(*m, "u2", 4.0, 6.0, "a --> b <i>");
  }

  // The next step's text differs by language, so finding it in an export tells which minutes were
  // used. A failed write ends only this helper: the ASSERT returns from here and the test goes on,
  // marked as failed.
  void add_minutes(const std::string& lang, const std::string& summary) {
    minutes::Minutes mm;
    mm.lang = lang;
    mm.at = "2024-01-01T11:00:00Z";
    mm.summary = summary;
    minutes::NextStep step;
    step.todo = lang == "zh" ? "发邮件" : "Send mail";
    step.refs = {"u1"};
    mm.next_steps = {step};
    ASSERT_TRUE(minutes::write(m->dir(), mm));
  }

  // Callers give only what varies; the rest is put in front, so --to vtt becomes --json export
  // 20240101-1000-weekly-sync-ab12 --to vtt. PATH is added after the caller's own variables, so a
  // test that needs another PATH has to call run itself.
  meeting_fixture::Outcome exp(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--json", "export", m->dir().filename().string()});
    env.push_back("PATH=/usr/bin:/bin");
    return run(args, env);
  }

  // Gives back the wait status of std::system, where 0 means the command exited with 0; other
  // values are not plain exit codes. In a pipeline the added redirection silences only the last
  // command.
  static int sh(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }
};

TEST_F(Export, VttIntoAFolderTakesAFreeNameAndReadsBackInFfmpeg) {
  auto first = exp({"--to", "vtt", "--out", out.string()});
  ASSERT_EQ(first.code, 0) << first.err << first.out;
  const fs::path path = json_of(first)["path"].get<std::string>();
  EXPECT_EQ(path.filename().string().find("Weekly sync"), 0u) << path;
  EXPECT_EQ(path.extension(), ".vtt");
  const std::string vtt = test_support::slurp(path);
  EXPECT_NE(vtt.find("00:00:01.250 --> 00:00:03.500"), std::string::npos) << vtt;
  EXPECT_NE(vtt.find("Fish &amp; chips"), std::string::npos);
  // An unescaped --> inside the text could be taken for a cue's timing line, and <i> for italics.
  EXPECT_NE(vtt.find("a --&gt; b &lt;i&gt;"), std::string::npos);
  // ffmpeg reads the cues back: their times and unescaped text come out as SubRip.
  const fs::path srt = scratch.root() / "back.srt";
  ASSERT_EQ(sh("ffmpeg -v error -i '" + path.string() + "' -f srt " + srt.string()), 0);
  const std::string back = test_support::slurp(srt);
  // SubRip puts a comma where WebVTT has a point, and the entity is a plain & again after one
  // reading, so it was escaped exactly once.
  EXPECT_NE(back.find("00:00:01,250 --> 00:00:03,500\nFish & chips"), std::string::npos) << back;
  EXPECT_NE(back.find("a --> b <i>"), std::string::npos) << back;

  auto second = exp({"--to", "vtt", "--out", out.string()});
  ASSERT_EQ(second.code, 0) << second.err;
  const fs::path again = json_of(second)["path"].get<std::string>();
  EXPECT_EQ(again, out / (path.stem().string() + " 2.vtt"));
  EXPECT_EQ(test_support::slurp(path), vtt);
}

TEST_F(Export, TwoExportsAtOnceNeverReplaceEachOther) {
  constexpr int kAtOnce = 6;
  std::vector<pid_t> kids;
  // The program's folder is shared; each run gets its own output files.
  std::vector<std::unique_ptr<program_test::Scratch>> scratches;
  // All the processes are started before the first is waited for; waiting inside this loop would
  // run them one after the other and never let two choose a name at the same time.
  for (int i = 0; i < kAtOnce; ++i) {
    scratches.push_back(std::make_unique<program_test::Scratch>());
    kids.push_back(scratches.back()->start({"--library", lib.string(), "--json", "export", m->dir().filename().string(),
                                            "--to", "md", "--out", out.string()},
                                           {"QUORVEL_DEVICE_NAME=test-box"}));
  }
  std::set<std::string> paths;
  for (int i = 0; i < kAtOnce; ++i) {
    auto r = scratches[i]->wait(kids[i]);
    ASSERT_EQ(r.code, 0) << r.err;
    paths.insert(json_of(r)["path"].get<std::string>());
  }
  // A set drops repeats, so six paths remain only if no two exports reported the same one.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kAtOnce));
  for (const auto& p : paths) EXPECT_TRUE(fs::exists(fs::path(p) / "transcript.md")) << p;
}

TEST_F(Export, DocxInBothLanguagesWithItsSummariesBeside) {
  add_minutes("en", "Agreed.");
  add_minutes("zh", "同意。");
  core::contract::session::SummaryLine s;
  s.id = "s1";
  s.t1 = 300;
  s.lang = "en";
  s.text = "Started";
  s.at = "2024-01-01T10:05:00Z";
  ASSERT_TRUE(m->append_summary(s));
  for (std::string lang : {"en", "zh"}) {
    auto r = exp({"--to", "docx", "--lang", lang, "--out", (out / ("report-" + lang)).string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto files = json_of(r)["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].get<std::string>(), (out / ("report-" + lang)).string());
    // The summaries are named after the main file, with a middle dot (C2 B7 in UTF-8) and a word
    // in the export's language: report-en gives report-en · Summaries.
    EXPECT_EQ(files[1].get<std::string>(),
              (out / ("report-" + lang + " \xC2\xB7 " + (lang == "zh" ? "会中小结" : "Summaries"))).string());
    // A pipeline's status is that of its last command, so xmllint decides. If unzip finds no
    // word/document.xml, xmllint gets empty input, which is not well-formed XML, and fails as
    // well.
    EXPECT_EQ(sh("unzip -p '" + files[0].get<std::string>() + "' word/document.xml | xmllint --noout -"), 0);
    EXPECT_EQ(sh("unzip -p '" + files[1].get<std::string>() + "' word/document.xml | xmllint --noout -"), 0);
    const std::string plain = scratch.root() / "plain.txt";
    ASSERT_EQ(sh("pandoc -f docx -t plain '" + files[0].get<std::string>() + "' -o " + plain), 0);
    EXPECT_NE(test_support::slurp(plain).find(lang == "zh" ? "发邮件" : "Send mail"), std::string::npos);
  }
}

// Both documents come from one start of the engine; a slow one is named on a
// terminal after a second, and never in a pipe.
TEST_F(Export, PdfAndItsSummariesFromOneEngineRunNamedOnATerminal) {
  add_minutes("en", "Agreed on the budget.");
  core::contract::session::SummaryLine s;
  s.id = "s1";
  s.t1 = 300;
  s.lang = "en";
  s.text = "Started with the roadmap";
  s.at = "2024-01-01T10:05:00Z";
  ASSERT_TRUE(m->append_summary(s));
  // A stand-in node that counts its starts and takes its time.
  const fs::path bin = scratch.root() / "bin";
  const fs::path starts = scratch.root() / "node-starts";
  fs::create_directories(bin);
  // The sleep of 1.5 seconds outlasts the second after which a slow engine is named. The script
  // then sets PATH back to the system folders; otherwise exec node would find this same script
  // again and loop forever.
  test_support::spill(bin / "node", "#!/bin/sh\necho started >> '" + starts.string() +
                                        "'\nsleep 1.5\nPATH=/usr/bin:/bin exec node \"$@\"\n");
  fs::permissions(bin / "node", fs::perms::owner_all);
  const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";

  // This calls run directly because exp would add a second PATH behind this one.
  auto piped = run({"--json", "export", m->dir().filename().string(), "--to", "pdf", "--out", (out / "a.pdf").string()},
                   {path});
  ASSERT_EQ(piped.code, 0) << piped.err << piped.out;
  EXPECT_EQ(test_support::slurp(starts), "started\n");
  EXPECT_EQ(piped.err.find("Making the PDF"), std::string::npos) << piped.err;
  const auto files = json_of(piped)["files"];
  ASSERT_EQ(files.size(), 2u);
  const fs::path text = scratch.root() / "pdf.txt";
  for (const auto& [file, words] : {std::pair{files[0].get<std::string>(), "Agreed on the budget."},
                                    std::pair{files[1].get<std::string>(), "Started with the roadmap"}}) {
    ASSERT_EQ(sh("pdftotext '" + file + "' " + text.string()), 0) << file;
    EXPECT_NE(test_support::slurp(text).find(words), std::string::npos) << file << ": " << test_support::slurp(text);
  }

  // On a terminal of script's own.
  const char* program = std::getenv("QUORVEL_BIN");
  ASSERT_NE(program, nullptr);
  // The sanitizers' suppressions go along, as with every program the tests start.
  std::string sanitizers;
  for (const auto& option : test_support::sanitizer_options()) sanitizers += " '" + option + "'";
  const std::string line = "env -i HOME='" + scratch.home().string() + "' QUORVEL_APP_DATA='" + scratch.app().string() +
                           "' " + path + sanitizers + " LANG=en_US.UTF-8 TZ=UTC QUORVEL_DEVICE_NAME=" + meeting_fixture::device +
                           " '" + program + "' --library '" + lib.string() + "' export " + m->dir().filename().string() +
                           " --to pdf --out '" + (out / "b.pdf").string() + "'";
  const fs::path screen = scratch.root() / "screen";
  // script runs the command on a pseudo-terminal and, with -e, returns the command's own exit
  // status. The command stands between double quotes here, so inside it values can be protected by
  // single quotes only.
  ASSERT_EQ(std::system(("script -qec \"" + line + "\" /dev/null > '" + screen.string() + "' 2>&1").c_str()), 0)
      << test_support::slurp(screen);
  EXPECT_NE(test_support::slurp(screen).find("Making the PDF and the summaries beside it"), std::string::npos)
      << test_support::slurp(screen);
  EXPECT_TRUE(fs::exists(out / "b.pdf"));
  // The file is appended to across both runs: one start in the pipe, one on the terminal.
  EXPECT_EQ(test_support::slurp(starts), "started\nstarted\n");
}

TEST_F(Export, OutFormsAndRefusals) {
  test_support::spill(out / "old.vtt", "old");
  // An --out that names an existing file means that very file: it is replaced, where a folder
  // would have given a free name.
  EXPECT_EQ(exp({"--to", "vtt", "--out", (out / "old.vtt").string()}).code, 0);
  EXPECT_NE(test_support::slurp(out / "old.vtt"), "old");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
    // Compared with the answer's why for bad_out and with its which for the other errors.
    std::string which_or_why;
  };
  test_support::spill(out / "file", "x");
  // The link's own path lies outside the library, yet x.vtt below it would land inside, so the
  // refusal shows that links are followed before the place is judged.
  fs::create_symlink(lib, out / "into-lib");
  // Exit code 2 marks a request that is wrong as written, 3 one that is valid but that this
  // meeting cannot meet now. Format names are case-sensitive, so PDF is refused; fr is no accepted
  // language, while zh is one and lacks only its minutes.
  const std::vector<Case> cases{
      {{"--to", "PDF"}, 2, "usage", "PDF"},
      {{"--to", "md", "--lang", "en"}, 2, "usage", "--lang"},
      {{"--to", "vtt", "--lang", "en"}, 2, "usage", "--lang"},
      {{"--to", "md", "--out", (out / "file").string()}, 2, "bad_out", "onto_file"},
      {{"--to", "vtt", "--out", (out / "missing" / "x.vtt").string()}, 2, "bad_out", "no_folder"},
      {{"--to", "vtt", "--out", lib.string()}, 2, "bad_out", "in_library"},
      {{"--to", "vtt", "--out", (out / "into-lib" / "x.vtt").string()}, 2, "bad_out", "in_library"},
      {{"--to", "docx", "--lang", "zh", "--out", out.string()}, 3, "no_minutes", "zh"},
      {{"--to", "pdf", "--lang", "fr", "--out", out.string()}, 2, "bad_lang", "fr"},
  };
  for (const auto& c : cases) {
    auto r = exp(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    auto j = json_of(r);
    EXPECT_EQ(j["error"], c.error) << r.out;
    const bool why = c.error == "bad_out";
    EXPECT_EQ(why ? j["why"] : j["which"], c.which_or_why) << r.out;
  }
  auto a = exp({"--to", "docx", "--lang", "zh", "--out", out.string()});
  EXPECT_NE(json_of(a)["fix"].get<std::string>().find("minutes 20240101-1000-weekly-sync-ab12."), std::string::npos)
      << a.out;

  auto low = exp({"--to", "vtt", "--out", out.string()}, {"QUORVEL_FREE_BYTES=10"});
  EXPECT_EQ(low.code, 3);
  EXPECT_EQ(json_of(low)["error"], "disk_low");
  EXPECT_TRUE(json_of(low)["needs_bytes"].is_number());
  // Nothing earlier in this test wrote under the meeting's title, since each run into the folder
  // was refused, so a file here could only come from the run short of space.
  EXPECT_FALSE(fs::exists(out / "Weekly sync.vtt"));
}

TEST_F(Export, RecordingOrFinalizingIsRefusedWhateverTheRecorder) {
  // The state says recording while its pid belongs to a process that is gone. The export still
  // refuses, so a crashed recorder does not make a meeting count as finished.
  ASSERT_TRUE(m->update_state([](auto& s) { s.state = RunState::recording; s.pid = test_support::dead_pid(); }));
  auto r = exp({"--to", "vtt", "--out", out.string()});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(json_of(r)["error"], "not_finished");
  // Left finalizing by a recorder that is gone: still only waited for, not sent to stop.
  ASSERT_TRUE(m->update_state([](auto& s) { s.state = RunState::finalizing; }));
  r = exp({"--to", "vtt", "--out", out.string()});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(json_of(r)["error"], "not_finished");
  EXPECT_EQ(json_of(r)["fix"], "This meeting is still being processed. You can export it when it's done.") << r.out;
  // A state file that cannot be parsed does not hold an export back, unlike one that says the
  // meeting is unfinished.
  test_support::spill(m->state_path(), "{broken");
  EXPECT_EQ(exp({"--to", "vtt", "--out", out.string()}).code, 0);
}

TEST_F(Export, MdCopiesTheNotesAndRendersTheMissingOnes) {
  auto r = exp({"--to", "md", "--out", (out / "notes").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "notes" / "meeting.md"));
  EXPECT_NE(test_support::slurp(out / "notes" / "transcript.md").find("Fish"), std::string::npos);
}

TEST_F(Export, PdfInChineseAndEnglishEmbedsTheChosenFonts) {
  add_minutes("en", "Agreed on the budget.");
  add_minutes("zh", "预算已经同意。");
  for (std::string lang : {"zh", "en"}) {
    const fs::path file = out / ("m-" + lang + ".pdf");
    auto r = exp({"--to", "pdf", "--lang", lang, "--out", file.string()});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const fs::path text = scratch.root() / "pdf.txt";
    ASSERT_EQ(sh("pdftotext '" + file.string() + "' " + text.string()), 0);
    const std::string words = test_support::slurp(text);
    EXPECT_NE(words.find(lang == "zh" ? "预算已经同意" : "Agreed on the budget."), std::string::npos) << words;
    EXPECT_NE(words.find("Fish & chips"), std::string::npos) << words;
    // The font listing overwrites the extracted text in the same file, which is why words was read
    // into memory first.
    ASSERT_EQ(sh("pdffonts '" + file.string() + "' > " + text.string()), 0);
    const std::string fonts = test_support::slurp(text);
    EXPECT_NE(fonts.find("NotoSansCJK"), std::string::npos) << fonts;
  }
}

// A library the export opens on first use that will not load (here a file of
// its SONAME that is no library, found first on LD_LIBRARY_PATH) fails the
// export in words that name it, and writes no file: the Word document's zip
// library, the PDF's font library.
TEST_F(Export, ALibraryThatWillNotOpenFailsTheExportInWords) {
  add_minutes("en", "Agreed.");
  const fs::path fakes = scratch.root() / "fake-libraries";
  fs::create_directories(fakes);
  std::istringstream opened(QUORVEL_OPENED_SONAMES);
  std::vector<std::string> sonames(std::istream_iterator<std::string>(opened), {});
  // Finds the full name for a bare one: libzip picks the entry that begins with libzip.so. and
  // keeps its version number. The .so. stops a longer library name from matching. An unlisted
  // library is recorded as a failure and the bare name returned.
  auto soname_of = [&](std::string_view lib) {
    for (const auto& s : sonames)
      if (s.starts_with(std::string(lib) + ".so.")) return s;
    ADD_FAILURE() << lib << " is not among " << QUORVEL_OPENED_SONAMES;
    return std::string(lib);
  };
  const struct Case {
    const char* to;
    std::string soname;
  } cases[] = {{"docx", soname_of("libzip")}, {"pdf", soname_of("libfontconfig")}};
  for (const auto& c : cases) {
    // The folder is emptied for each case so that only one library is broken at a time; the fake
    // libzip of the docx case must not reach the pdf one.
    fs::remove_all(fakes);
    fs::create_directories(fakes);
    test_support::spill(fakes / c.soname, "not a library");
    const fs::path file = out / (std::string("m.") + c.to);
    auto r = exp({"--to", c.to, "--lang", "en", "--out", file.string()}, {"LD_LIBRARY_PATH=" + fakes.string()});
    EXPECT_EQ(r.code, 1) << c.to << r.out << r.err;
    const auto j = json_of(r);
    EXPECT_EQ(j["error"], "export_failed") << r.out;
    EXPECT_NE(j.value("detail", "").find(c.soname), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(file)) << c.to;
  }
}

// Under a limit on its address space the export ends by saying memory ran
// out, never as a crash nor as a PDF that could not be made. The lower limits
// lie where the program itself runs short, the higher ones where only the
// typesetting engine does (or, on a machine where it needs less, none).
TEST_F(Export, APdfUnderAMemoryLimitSaysMemoryRanOut) {
  if (!test_support::sanitizer_options().empty()) GTEST_SKIP() << "the sanitizers reserve more than any such limit";
  const char* program = std::getenv("QUORVEL_BIN");
  ASSERT_NE(program, nullptr);
  int told = 0;
  // In megabytes: ulimit -v counts in units of 1024 bytes, so 145 becomes 148480. Child processes
  // inherit the limit, so the typesetting engine runs under one of the same size.
  for (const int mb : {145, 150, 155, 160, 300, 600}) {
    SCOPED_TRACE(mb);
    const fs::path said = scratch.root() / "said";
    const std::string line = "ulimit -v " + std::to_string(mb * 1024) + "; exec env -i HOME='" +
                             scratch.home().string() + "' QUORVEL_APP_DATA='" + scratch.app().string() +
                             "' PATH=/usr/bin:/bin LANG=en_US.UTF-8 TZ=UTC '" + program + "' --library '" +
                             lib.string() + "' --json export " + m->dir().filename().string() + " --to pdf --out '" +
                             (out / (std::to_string(mb) + ".pdf")).string() + "' > '" + said.string() + "' 2>&1";
    const int status = std::system(("sh -c \"" + line + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << test_support::slurp(said);
    const std::string text = test_support::slurp(said);
    EXPECT_EQ(text.find("quit unexpectedly"), std::string::npos) << text;
    // Parsing with exceptions off gives a discarded value on bad input, so output that is not JSON
    // fails the next check with its text shown instead of throwing.
    const auto o = core::json::Json::parse(text, nullptr, false);
    ASSERT_TRUE(o.is_object()) << text;
    // Only 300 and 600 may succeed; at 145 to 160 an export that works fails the checks below.
    if (mb > 200 && WEXITSTATUS(status) == 0) continue;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_EQ(o.value("error", ""), "out_of_memory") << text;
    ++told;
    EXPECT_EQ(o["fix"], "Quorvel ran out of memory before it could finish. Close some other programs, then try again.");
    // The engine's own line, when it was the engine that ran short, without its frame.
    if (o.contains("detail")) {
      EXPECT_EQ(o["detail"].get<std::string>().find('#'), std::string::npos) << text;
    }
  }
  EXPECT_GE(told, 1);
}

}  // namespace

// The export stopped (SIGSTOP) as it opens summaries.jsonl in its read of the
// meeting, so that something can happen to the meeting in the middle of the
// read; then let go. The meeting's view exists first, so that no other read
// of the meeting opens that file.
class HeldExport : public Export {
 protected:
  // -1 means no watch is open. TearDown also runs after a SetUp that failed halfway, so it must be
  // able to tell.
  int watch = -1;

  void SetUp() override {
    Export::SetUp();
    if (!fs::exists(m->summaries_path())) test_support::spill(m->summaries_path(), "");
    // This export serves only to make the view, and its output is cleared away afterwards. It has
    // to come before the watch, or its own open of the file would be taken for that of the held
    // export.
    ASSERT_EQ(exp({"--to", "vtt", "--out", out.string()}).code, 0);
    fs::remove_all(out);
    fs::create_directories(out);
    ASSERT_TRUE(fs::exists(m->view_path()));
    watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, m->summaries_path().c_str(), IN_OPEN), 0);
  }
  void TearDown() override {
    if (watch >= 0) ::close(watch);
  }

  // Starts the export and stops it at its open of summaries.jsonl; false when it never came.
  bool start_held(pid_t& kid) {
    kid = scratch.start({"--library", lib.string(), "--json", "export", m->dir().filename().string(), "--to", "pdf",
                         "--out", out.string()},
                        {"QUORVEL_DEVICE_NAME=test-box", "PATH=/usr/bin:/bin"});
    pollfd p{watch, POLLIN, 0};
    // One event is enough and is left unread. Running out of time, after 20 seconds times the
    // slowdown, gives 0 and an error gives -1; both count as never opened.
    if (::poll(&p, 1, 20'000 * test_support::slowdown()) != 1) return false;
    // The signal follows the open by a moment, so the export may have read some of the meeting
    // before it stops; the tests must not depend on how far it came.
    return ::kill(kid, SIGSTOP) == 0;
  }
};

TEST_F(HeldExport, RenameMidwayNamesTheFileAfterTheTitleItsTextCarries) {
  pid_t kid = -1;
  ASSERT_TRUE(start_held(kid)) << "the export never read the meeting";
  auto meta = m->read_meta();
  ASSERT_TRUE(meta);
  meta->title = "Budget review";
  ASSERT_TRUE(m->write_meta(*meta));
  ::kill(kid, SIGCONT);
  auto r = scratch.wait(kid);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const fs::path path = json_of(r)["path"].get<std::string>();
  const fs::path text = scratch.root() / "pdf.txt";
  ASSERT_EQ(sh("pdftotext '" + path.string() + "' " + text.string()), 0);
  const std::string said = test_support::slurp(text);
  const bool named_old = path.filename().string().starts_with("Weekly sync");
  const bool text_old = said.find("Weekly sync") != std::string::npos;
  // Either title is right, because the export may have read the old or the new one. What must not
  // happen is a mix, such as Weekly sync in the file name and Budget review in the text.
  EXPECT_EQ(named_old, text_old) << path << "\n" << said;
}

TEST_F(HeldExport, DeleteMidwayIsToldAsADeletedMeeting) {
  pid_t kid = -1;
  ASSERT_TRUE(start_held(kid)) << "the export never read the meeting";
  // What a delete does to the folder: it goes to the Trash whole.
  fs::rename(m->dir(), scratch.root() / "trashed");
  ::kill(kid, SIGCONT);
  auto r = scratch.wait(kid);
  EXPECT_EQ(r.code, 2) << r.err << r.out;
  const auto j = json_of(r);
  EXPECT_EQ(j["error"], "no_such_session") << r.out;
  EXPECT_NE(j["fix"].get<std::string>().find("can't be found"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(out));
}
