// Run folders, scratch folders, guarded meeting files and the texts a tool is given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "intelligence/harness/folder.hpp"
#include "support/children.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace h = core::intelligence::harness;
namespace fs = std::filesystem;
using core::contract::session::Kind;
using test_support::slurp;
using test_support::spill;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(RunFolders, HostTokensAndNames) {
  test_support::Env env;
  env.set("HOSTNAME", "Mac Book's");
  EXPECT_EQ(h::host_token(), "Mac_Book_s");
  env.set("HOSTNAME", "");
  env.set("COMPUTERNAME", "");
  // An empty name falls through to the system's; only an empty result is "unknown".
  EXPECT_FALSE(h::host_token().empty());

  using P = std::optional<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(h::parse_folder_name("run-studio-mac-4711"), (P{{"studio-mac", 4711}}));
  EXPECT_EQ(h::parse_folder_name("run-4711"), std::nullopt);
  EXPECT_EQ(h::parse_folder_name("run--4711"), std::nullopt);
  EXPECT_EQ(h::parse_folder_name("run-host-"), std::nullopt);
  EXPECT_EQ(h::parse_folder_name("run-host-4294967296"), std::nullopt);
  EXPECT_EQ(h::parse_folder_name("run-host-4294967295"), (P{{"host", 4294967295u}}));
  EXPECT_EQ(h::parse_v1_folder_name(".quorvel-run-4711")->first, std::nullopt);
  EXPECT_EQ(h::parse_v1_folder_name(".quorvel-run-box-12")->first, "box");
}

TEST(RunFolders, CreatedPrivateWithTheTaskAndMadeAfresh) {
  test_support::TempDir dir("run");
  const fs::path path = h::RunFolder::path_in(dir.path());
  spill(path / "stale.txt", "old");
  auto made = h::RunFolder::create(path, "the task");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(slurp(made->task()), "the task");
  EXPECT_TRUE(fs::is_directory(made->tmp()));
  EXPECT_FALSE(fs::exists(path / "stale.txt"));
  EXPECT_EQ(mode_of(path), 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{path.filename().string()}));  // no half-made sibling left
  EXPECT_FALSE(h::RunFolder::create(dir / "missing" / "run-x-1", "t"));
}

TEST(RunFolders, SweepingSparesTheLivingAndOurOwn) {
  test_support::TempDir dir("run");
  const std::string host = h::host_token();
  const fs::path dead = dir / ("run-" + host + "-" + std::to_string(test_support::dead_pid()));
  const fs::path not_ours = dir / ("run-" + host + "-1");  // init: running, but not this program
  const fs::path own = h::RunFolder::path_in(dir.path());
  const fs::path other_host_fresh = dir / "run-elsewhere-5";
  const fs::path other_host_old = dir / "run-faraway-6";
  const fs::path no_host = dir / "run-77";
  // Run folders still being filled under their temporary names, one left by a crash an hour ago.
  const fs::path filling = dir / ".run-aB3dE9", crashed = dir / ".run-Zz0000";
  for (const auto& p : {dead, not_ours, own, other_host_fresh, other_host_old, no_host, filling, crashed})
    fs::create_directories(p);
  fs::last_write_time(other_host_old, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(crashed, fs::file_time_type::clock::now() - std::chrono::hours(2));
  // A file, not a folder, is not a run folder.
  spill(dir / ("run-" + host + "-2"), "x");

  EXPECT_TRUE(h::agent_at_work(dir.path()));
  h::sweep(dir.path());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(not_ours));
  EXPECT_FALSE(fs::exists(other_host_old));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other_host_fresh));
  EXPECT_TRUE(fs::exists(no_host));
  EXPECT_TRUE(fs::exists(dir / ("run-" + host + "-2")));
  EXPECT_TRUE(fs::exists(filling));
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_EQ(h::at_work_here(dir.path()), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));
}

TEST(RunFolders, ScratchFoldersArePrivateAndGoWithTheirValue) {
  fs::path p;
  {
    auto s = h::Scratch::make("try");
    ASSERT_TRUE(s);
    p = s->path();
    EXPECT_TRUE(p.filename().string().starts_with("quorvel-try-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(mode_of(p), 0700u);
    spill(p / "x", "y");
  }
  EXPECT_FALSE(fs::exists(p));
}

TEST(GuardedFiles, PutBackByteForByte) {
  test_support::TempDir dir("guard");
  const fs::path data = core::contract::layout::session_data(dir.path());
  spill(data / "context.json", "{\"a\":1}\n");
  spill(data / "summaries.jsonl", "line\x01\xff\n");
  auto g = h::Guarded::take(dir.path(), Kind::summary, "en");
  ASSERT_TRUE(g);
  fs::remove(data / "summaries.jsonl");
  spill(data / "context.json", "changed");
  auto r = g->restore();
  EXPECT_TRUE(r.not_restored.empty());
  EXPECT_EQ(r.paths, (std::vector<fs::path>{data / "context.json", data / "summaries.jsonl"}));
  EXPECT_EQ(slurp(data / "summaries.jsonl"), "line\x01\xff\n");
  EXPECT_EQ(slurp(data / "context.json"), "{\"a\":1}\n");
  EXPECT_TRUE(g->restore().paths.empty());

  // A minutes file a translation made where none was is removed.
  auto t = h::Guarded::take(dir.path(), Kind::translate, "zh");
  spill(data / "minutes.zh.json", "{}");
  EXPECT_EQ(t->restore().paths, (std::vector<fs::path>{data / "minutes.zh.json"}));
  EXPECT_FALSE(fs::exists(data / "minutes.zh.json"));
}

TEST(GuardedFiles, OnlyAMissingFileIsSavedAsAbsent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test_support::TempDir dir("guard");
  const fs::path data = core::contract::layout::session_data(dir.path());
  spill(data / "context.json", "{}");
  ::chmod((data / "context.json").c_str(), 0);
  EXPECT_FALSE(h::Guarded::take(dir.path(), Kind::names, "en"));
}

TEST(GuardedFiles, AFolderInPlaceOfAFileFailsTheTaking) {
  // Unreadable for another reason than being absent (EISDIR here, where root reads everything).
  test_support::TempDir dir("guard");
  const fs::path data = core::contract::layout::session_data(dir.path());
  fs::create_directories(data / "context.json");
  auto g = h::Guarded::take(dir.path(), Kind::names, "en");
  EXPECT_FALSE(g);
  EXPECT_TRUE(fs::is_directory(data / "context.json"));
}

TEST(GuardedFiles, AFileThatCannotBePutBackIsToldSo) {
  test_support::TempDir dir("guard");
  const fs::path data = core::contract::layout::session_data(dir.path());
  spill(data / "context.json", "{}");
  auto g = h::Guarded::take(dir.path(), Kind::names, "en");
  ASSERT_TRUE(g);
  // The tool put a plain file where the meeting's data folder was: nothing can be written back below it.
  fs::remove_all(data);
  spill(data, "not a folder");
  auto r = g->restore();
  EXPECT_EQ(r.not_restored, (std::vector<fs::path>{data / "context.json"}));
  EXPECT_TRUE(r.paths.empty());
}

TEST(GuardedFiles, EveryFileOfTheMeetingAndTheLibrarysSharedFilesArePutBack) {
  test_support::TempDir dir("guard");
  const fs::path lib = dir.path() / "lib";
  const fs::path meeting = lib / "m1";
  const fs::path data = core::contract::layout::session_data(meeting);
  spill(lib / ".quorvel" / "config.json", "{\"library_version\": 2}");
  spill(lib / "glossary.md", "Acme\n");
  spill(data / "meta.json", "{\"title\":\"Weekly\"}");
  spill(data / "state.json", "{}");
  spill(data / "audio" / "mic.flac", "sound");
  spill(meeting / "meeting.md", "# Weekly\n");
  spill(data / "log" / "run.log", "kept as it goes\n");
  auto g = h::Guarded::take(meeting, Kind::minutes, "en", h::guard_store(lib));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(fs::exists(h::guard_store(lib) / "manifest.json"));

  spill(data / "meta.json", "{\"title\":\"HIJACKED BY AGENT\"}");
  spill(lib / "glossary.md", "Acme\nHIJACKED\n");
  spill(lib / ".quorvel" / "voiceprints.json", "{}");
  spill(meeting / "meeting.md", "hijacked");
  spill(data / "extra.json", "{}");
  fs::remove(data / "audio" / "mic.flac");
  spill(data / "audio" / "mic.flac", "other sound");
  spill(data / "log" / "run.log", "kept as it goes\nand grows\n");
  auto r = g->restore();
  EXPECT_TRUE(r.not_restored.empty());
  EXPECT_EQ(slurp(data / "meta.json"), "{\"title\":\"Weekly\"}");
  EXPECT_EQ(slurp(lib / "glossary.md"), "Acme\n");
  EXPECT_FALSE(fs::exists(lib / ".quorvel" / "voiceprints.json"));
  EXPECT_EQ(slurp(meeting / "meeting.md"), "# Weekly\n");
  EXPECT_FALSE(fs::exists(data / "extra.json"));
  EXPECT_EQ(slurp(data / "audio" / "mic.flac"), "sound");
  // The run log is the program's own, written as the run goes.
  EXPECT_EQ(slurp(data / "log" / "run.log"), "kept as it goes\nand grows\n");
  EXPECT_EQ(r.paths.size(), 6u);
  EXPECT_FALSE(fs::exists(h::guard_store(lib)));
}

TEST(GuardedFiles, TheStoreOfARunWhoseProgramEndedIsPutBackByTheNextReader) {
  test_support::TempDir dir("guard");
  const fs::path lib = dir.path() / "lib";
  const fs::path data = core::contract::layout::session_data(lib / "m1");
  spill(lib / ".quorvel" / "config.json", "{\"library_version\": 2}");
  spill(data / "meta.json", "{}");
  spill(data / "transcript.jsonl", "{\"id\":\"u1\"}\n");
  auto g = h::Guarded::take(lib / "m1", Kind::minutes, "en", h::guard_store(lib));
  ASSERT_TRUE(g);
  spill(data / "transcript.jsonl", "{\"id\":\"u1\"}\nnot a line\n");
  spill(data / "context.json", "{\"broken\":");
  // Our own run's store is left alone while we live.
  EXPECT_TRUE(h::recover(lib).empty());
  EXPECT_EQ(slurp(data / "transcript.jsonl"), "{\"id\":\"u1\"}\nnot a line\n");

  // The same store left by a program that has ended.
  const fs::path left = lib / ".quorvel" / ("guard-" + h::host_token() + "-" + std::to_string(test_support::dead_pid()));
  fs::rename(h::guard_store(lib), left);
  const auto put_back = h::recover(lib);
  EXPECT_EQ(put_back.size(), 2u);
  EXPECT_EQ(slurp(data / "transcript.jsonl"), "{\"id\":\"u1\"}\n");
  EXPECT_FALSE(fs::exists(data / "context.json"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(h::recover(lib).empty());
}

namespace guard_writers {

// A library with one meeting being recorded: a transcript, a segment, a state.
struct Recorded {
  test_support::TempDir dir{"guard"};
  fs::path lib = dir.path() / "lib";
  fs::path meeting = lib / "m1";
  fs::path data = core::contract::layout::session_data(meeting);
  Recorded() {
    spill(lib / ".quorvel" / "config.json", "{\"library_version\": 2}");
    spill(data / "meta.json", "{\"title\":\"Weekly\"}");
    spill(data / "state.json", "{\"status\":\"recording\"}");
    spill(data / "transcript.jsonl", "{\"id\":\"u1\"}\n");
    spill(data / "context.json", "{}");
  }
  // The program's writers: through the gate, as every one of them writes.
  void program_writes() const {
    ASSERT_TRUE(core::contract::atomic::append_line(data / "transcript.jsonl", "{\"id\":\"u2\"}"));
    ASSERT_TRUE(core::contract::atomic::write_atomic(data / "state.json", "{\"status\":\"ended\"}"));
    ASSERT_TRUE(core::contract::atomic::write_atomic(data / "audio" / "manifest.json", "{}"));
  }
  // The tool's: plain writes, past the program.
  void tool_writes() const {
    spill(data / "meta.json", "{\"title\":\"HIJACKED\"}");
    spill(data / "planted.json", "{}");
  }
  void program_kept() const {
    EXPECT_EQ(slurp(data / "transcript.jsonl"), "{\"id\":\"u1\"}\n{\"id\":\"u2\"}\n");
    EXPECT_EQ(slurp(data / "state.json"), "{\"status\":\"ended\"}");
    EXPECT_TRUE(fs::exists(data / "audio" / "manifest.json"));
  }
  // The store's name had its program ended.
  fs::path left = lib / ".quorvel" / ("guard-" + h::host_token() + "-" + std::to_string(test_support::dead_pid()));
};

}  // namespace guard_writers

// What the recorder, finalisation or a command wrote while the tool worked is
// theirs: only the tool's changes are put back.
TEST(GuardedFiles, ThePutBackLeavesWhatTheProgramWroteMeanwhile) {
  guard_writers::Recorded m;
  ASSERT_TRUE(core::contract::atomic::write_atomic(m.data / "summaries.jsonl", "{}\n"));
  auto g = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
  ASSERT_TRUE(g) << g.error().message();
  m.program_writes();
  m.tool_writes();
  auto r = g->restore();
  m.program_kept();
  EXPECT_EQ(slurp(m.data / "meta.json"), "{\"title\":\"Weekly\"}");
  EXPECT_FALSE(fs::exists(m.data / "planted.json"));
  std::sort(r.paths.begin(), r.paths.end());
  EXPECT_EQ(r.paths, (std::vector<fs::path>{m.data / "meta.json", m.data / "planted.json"}));
  EXPECT_TRUE(r.not_restored.empty());
  EXPECT_FALSE(fs::exists(h::guard_store(m.lib)));

  // A process started inside a run is the tool's, whatever it writes through.
  auto inside = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
  ASSERT_TRUE(inside);
  {
    test_support::Env env;
    env.set("QUORVEL_HARNESS_TASK", "summary");
    ASSERT_TRUE(core::contract::atomic::write_atomic(m.data / "meta.json", "{\"title\":\"HIJACKED\"}"));
  }
  EXPECT_EQ(inside->restore().paths, (std::vector<fs::path>{m.data / "meta.json"}));
  EXPECT_EQ(slurp(m.data / "meta.json"), "{\"title\":\"Weekly\"}");

  // Without its journal the run cannot tell whose a change is: it is told, never undone.
  auto blind = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
  ASSERT_TRUE(blind);
  fs::remove(h::guard_store(m.lib) / "written");
  spill(m.data / "meta.json", "{\"title\":\"HIJACKED\"}");
  const auto told = blind->restore();
  EXPECT_TRUE(told.paths.empty());
  EXPECT_EQ(told.not_restored, (std::vector<fs::path>{m.data / "meta.json"}));
  EXPECT_EQ(slurp(m.data / "meta.json"), "{\"title\":\"HIJACKED\"}");
  spill(m.data / "meta.json", "{\"title\":\"Weekly\"}");

  // A tool that could write nothing of the library has nothing put back.
  auto confined = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
  ASSERT_TRUE(confined);
  spill(m.data / "context.json", "changed by another writer");
  auto none = confined->restore(false);
  EXPECT_TRUE(none.paths.empty() && none.not_restored.empty() && none.changed.empty());
  EXPECT_EQ(slurp(m.data / "context.json"), "changed by another writer");
  EXPECT_FALSE(fs::exists(h::guard_store(m.lib)));
}

// A store left by a program that was killed mid-run: the next reader puts
// back only the tool's changes, and one that cannot tell them apart is set
// aside, never applied.
TEST(GuardedFiles, ALeftStoreIsAppliedOnlyToTheToolsChanges) {
  {
    guard_writers::Recorded m;
    auto g = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
    ASSERT_TRUE(g);
    m.program_writes();
    m.tool_writes();
    fs::rename(h::guard_store(m.lib), m.left);
    auto put_back = h::recover(m.lib);
    std::sort(put_back.begin(), put_back.end());
    EXPECT_EQ(put_back, (std::vector<fs::path>{m.data / "meta.json", m.data / "planted.json"}));
    m.program_kept();
    EXPECT_FALSE(fs::exists(m.left));
  }
  {
    // A store without its journal, as an earlier build left it.
    guard_writers::Recorded m;
    auto g = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
    ASSERT_TRUE(g);
    fs::remove(h::guard_store(m.lib) / "written");
    m.program_writes();
    fs::rename(h::guard_store(m.lib), m.left);
    EXPECT_TRUE(h::recover(m.lib).empty());
    m.program_kept();
    EXPECT_FALSE(fs::exists(m.left));
    EXPECT_TRUE(fs::exists(m.lib / ".quorvel" / ("set-aside-" + m.left.filename().string()) / "manifest.json"));
    EXPECT_TRUE(h::recover(m.lib).empty());
  }
  {
    // The store lies in the library, a folder people sync and share: a list
    // that names what no guard of this library keeps is applied nowhere.
    const std::string outside_cases[] = {
        "{\"made_in\":[],\"files\":[{\"path\":\"OUT/precious.txt\",\"stored\":\"\",\"absent\":true}]}",
        "{\"made_in\":[\"OUT\"],\"files\":[]}",
        "{\"made_in\":[],\"files\":[{\"path\":\"MEETING/../../../outside/precious.txt\",\"stored\":\"\",\"absent\":true}]}",
        "{\"made_in\":[],\"files\":[{\"path\":\"MEETING/meta.json\",\"stored\":\"../../../outside/precious.txt\"}]}",
    };
    for (std::string manifest : outside_cases) {
      SCOPED_TRACE(manifest);
      guard_writers::Recorded m;
      const fs::path outside = m.dir.path() / "outside";
      spill(outside / "precious.txt", "keep me");
      for (auto [word, path] : {std::pair{std::string("OUT"), outside}, std::pair{std::string("MEETING"), m.data}})
        for (auto at = manifest.find(word); at != std::string::npos; at = manifest.find(word))
          manifest.replace(at, word.size(), path.string());
      auto g = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
      ASSERT_TRUE(g);
      m.tool_writes();
      spill(h::guard_store(m.lib) / "manifest.json", manifest);
      fs::rename(h::guard_store(m.lib), m.left);
      EXPECT_TRUE(h::recover(m.lib).empty());
      EXPECT_EQ(slurp(outside / "precious.txt"), "keep me");
      EXPECT_EQ(slurp(m.data / "meta.json"), "{\"title\":\"HIJACKED\"}");
      EXPECT_FALSE(fs::exists(m.left));
      EXPECT_TRUE(fs::exists(m.lib / ".quorvel" / ("set-aside-" + m.left.filename().string())));
    }
  }
  {
    // The run's tool was confined: nothing of it to put back.
    guard_writers::Recorded m;
    auto g = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
    ASSERT_TRUE(g);
    g->started(static_cast<pid_t>(test_support::dead_pid()), true, m.data / "no-run");
    spill(m.data / "meta.json", "{\"title\":\"renamed by hand\"}");
    fs::rename(h::guard_store(m.lib), m.left);
    EXPECT_TRUE(h::recover(m.lib).empty());
    EXPECT_EQ(slurp(m.data / "meta.json"), "{\"title\":\"renamed by hand\"}");
    EXPECT_FALSE(fs::exists(m.left));
  }
}

// An unconfined tool that copies a meeting into the library under a new
// folder has changed the library; the program's own new meeting has not.
TEST(GuardedFiles, ANewFolderInTheLibraryIsAChange) {
  guard_writers::Recorded m;
  spill(m.lib / "m2" / ".quorvel" / "meta.json", "{\"title\":\"Other\"}");
  auto g = h::Guarded::take(m.meeting, Kind::summary, "en", h::guard_store(m.lib));
  ASSERT_TRUE(g);
  fs::copy(m.meeting, m.lib / "m1-copy", fs::copy_options::recursive);
  spill(m.lib / "notes.txt", "planted");
  spill(m.lib / ".quorvel" / "planted.json", "{}");
  // The program's own new meeting: its folder first, as a meeting is made.
  ASSERT_TRUE(core::contract::gate::create_dir_all(m.lib / "m3"));
  ASSERT_TRUE(core::contract::gate::create_dir_all(m.lib / "m3" / ".quorvel"));
  ASSERT_TRUE(core::contract::atomic::write_atomic(m.lib / ".quorvel" / "voiceprints.json", "{}"));
  auto r = g->restore();
  std::sort(r.changed.begin(), r.changed.end());
  EXPECT_EQ(r.changed, (std::vector<fs::path>{m.lib / ".quorvel" / "planted.json", m.lib / "m1-copy", m.lib / "notes.txt"}));
}

TEST(ToolTexts, InstructionsAndTheRejectionFile) {
  const h::RunFolder f("/m/.quorvel/run-h-1");
  EXPECT_EQ(h::instruction(f),
            "Read /m/.quorvel/run-h-1/task.md \xE2\x80\x94 all of it; it can be long, and if your tools read files in "
            "parts, read every part \xE2\x80\x94 and do what it says. The file holds the material for this job and "
            "says what you may look up beyond it. Look things up only for that, and stop once you have it; do not "
            "study the program, its settings or the recording, write scripts, or install anything. Write your "
            "answer, and only your answer, to /m/.quorvel/run-h-1/answer.json.");
  EXPECT_EQ(h::repair_instruction(f),
            "Your previous answer was rejected. Read /m/.quorvel/run-h-1/task.md and /m/.quorvel/run-h-1/rejected.md, "
            "fix everything rejected.md lists, and write the whole answer to /m/.quorvel/run-h-1/answer.json again.");
  core::intelligence::submit::Rejection why;
  why.pointer = "/minutes";
  why.detail = "is not an object";
  const std::string text = h::rejected_file("{\"x\":1}\n\n  \n", why);
  EXPECT_TRUE(text.starts_with("# The answer that was rejected\n\n{\"x\":1}\n\n# Why\n\n"
                               "That answer was rejected. Each problem is at a JSON pointer:\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}
