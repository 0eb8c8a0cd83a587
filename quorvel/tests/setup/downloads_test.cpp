// The pieces of a model download on real files in a temporary folder: the
// plan, the lock, the progress file, the provenance file, the sweep of
// leftovers, and the driver and installer against a server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fcntl.h>

#include "../support/model_server.hpp"
#include "cli/setup_mode/terms.hpp"
#include "json/strict.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "models/verify.hpp"
#include "setup/download_lock.hpp"
#include "setup/driver.hpp"
#include "setup/fetcher.hpp"
#include "setup/partials.hpp"
#include "setup/plan.hpp"
#include "setup/progress_file.hpp"
#include "setup/sources.hpp"
#include "strings/lang.hpp"
#include "support/children.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace setup = quorvel::setup;
namespace roles = core::models::roles;
using core::json::Json;
using core::models::manifest::ModelEntry;
using core::models::manifest::Models;
using test_support::slurp;
using test_support::spill;
using namespace std::chrono_literals;

// Checks the steps of a model download one by one and then joined together. Entries are built as
// manifest text and parsed by the real reader, with hashes taken from the contents each test
// chooses, so a test decides what counts as the right file. The Downloads fixture holds the
// temporary models folder for the plan, lock, progress, provenance and cleanup tests. Driver adds
// a local server and a request whose callbacks lead back into the fixture, and follows
// fetch_models through its result, the files and both JSON records.
std::string sha(const std::string& bytes, const fs::path& at) {
  spill(at, bytes);
  return *core::models::manifest::sha256_file(at);
}

// One entry from its manifest text.
ModelEntry entry_of(const Json& e) {
  Json doc{{"manifest_version", 1}, {"models", Json::array({e})}};
  auto m = Models::parse(doc.dump());
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so can't be
  // used in a function that returns one.
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m->entries().front();
}

// Shared ground for the download tests: a temporary folder with a `models` folder that comes into
// being when a test first puts something there. It starts out absent, and some tests rely on that.
class Downloads : public ::testing::Test {
 protected:
  fs::path models() const { return dir_ / "models"; }
  // An entry of file units with these contents, pinned to them.
  ModelEntry files_entry(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                         std::optional<std::string_view> kind = std::nullopt, std::string source = "http://127.0.0.1:9") {
    // Each content is hashed through one scratch file, `h`, overwritten every time. It lies beside
    // the models folder, so neither the plan nor the sweep comes across it.
    Json list = Json::array();
    for (const auto& [path, bytes] : files)
      list.push_back(Json{{"path", path}, {"sha256", sha(bytes, dir_ / "h")}, {"size", bytes.size()}});
    Json e{{"name", name}, {"version", "1"}};
    // Without a kind the key is left out altogether, which is how the tests get an entry that
    // belongs to no named piece.
    if (kind) e["kind"] = *kind;
    e["files"] = list;
    e["sources"] = Json::array({Json{{"region", "global"}, {"url", source}}});
    return entry_of(e);
  }
  // Puts a file where the download would: under the entry's key, which joins name and version, so
  // "m" in version "1" goes to models/m-1. No hash is checked, so wrong or partial contents can be
  // placed too.
  void place(const ModelEntry& e, const std::string& path, const std::string& bytes) {
    spill(models() / setup::key_of(e) / path, bytes);
  }

  test_support::TempDir dir_{"downloads"};
};

// --- the plan -------------------------------------------------------------------

TEST_F(Downloads, ThePlanCountsWhatIsLeftAndNamesThePiecesInOrder) {
  EXPECT_EQ(setup::plan({}, models()).download_bytes, 0u);
  EXPECT_TRUE(setup::plan({}, models()).missing.empty());

  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  auto rec = files_entry("rec", {{"a", a}, {"b", b}, {"c", c}}, "transducer");
  place(rec, "a", a);             // complete
  place(rec, "b.part", b.substr(0, 40));  // 40 of 100 arrived
  auto plan = setup::plan(std::vector{rec}, models());
  // `a` is complete, 60 of the 100 bytes of `b` are left and `c` is missing whole: 160. The
  // installed size below stays at 300, whatever has arrived.
  EXPECT_EQ(plan.download_bytes, 60u + 100u);
  EXPECT_EQ(plan.installed_bytes, 300u);

  auto vad = files_entry(std::string(roles::VAD_ID), {{"v", "v"}});
  auto other = files_entry("kindless", {{"k", "kk"}});
  auto rec2 = files_entry("rec2", {{"r", "r"}}, "transducer");
  using P = setup::Piece;
  struct Case {
    std::vector<ModelEntry> entries;
    std::vector<P> missing;
  } cases[] = {
      {{rec, rec2}, {P::recognizer}},
      {{rec, vad, rec2}, {P::recognizer, P::vad, P::recognizer}},
      {{other, vad}, {P::vad}},
  };
  // Neighbours of the same piece are named once, but a repeat after another piece is named again:
  // recogniser, voice detector, recogniser stays three. An entry without a kind names no piece.
  for (const auto& c : cases) EXPECT_EQ(setup::plan(c.entries, models()).missing, c.missing);
  EXPECT_EQ(setup::plan(std::vector{other}, models()).download_bytes, 2u) << "a kindless entry's bytes still count";
}

// A plan goes by the files' sizes and the verified cache: it opens no model
// file (inotify would see it), a model is in place once the cache vouches for
// it, and a file changed since it was verified is fetched again.
TEST_F(Downloads, ThePlanOpensNoModelFile) {
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c'), v(50, 'v');
  auto rec = files_entry("rec", {{"a", a}, {"b", b}, {"c", c}}, "transducer");
  auto vad = files_entry(std::string(roles::VAD_ID), {{"v", v}});
  place(rec, "a", a);
  place(rec, "b", b);
  place(vad, "v", v);
  // Non-blocking, so that the read further down returns -1 at once when no event is waiting
  // instead of hanging the test.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watches start after the files are placed, since writing them opens them too and would show
  // up as events.
  for (const auto& e : {rec, vad})
    ASSERT_GE(::inotify_add_watch(watch, (models() / setup::key_of(e)).c_str(), IN_OPEN | IN_ACCESS), 0);

  const std::vector both{rec, vad};
  auto plan = setup::plan(both, models());
  // The bytes go by size alone: a, b and v have their full size, so just the 100 of `c` remain.
  // The voice detector is still listed as missing with nothing left to fetch, because the cache
  // hasn't vouched for it yet.
  EXPECT_EQ(plan.download_bytes, 100u);
  EXPECT_EQ(plan.missing, (std::vector{setup::Piece::recognizer, setup::Piece::vad}));
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a model file was opened";
  ::close(watch);

  // Verified, then changed behind the cache's back: no longer taken as there.
  core::models::verify::remember(models(), std::vector{std::pair{vad, true}});
  EXPECT_TRUE(setup::plan(std::vector{vad}, models()).missing.empty());
  const fs::path file = models() / setup::key_of(vad) / "v";
  // Size and contents stay the same and just the modification time moves. That no longer fits what
  // the cache remembers, so all 50 bytes count again.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
  EXPECT_EQ(setup::plan(std::vector{vad}, models()).download_bytes, 50u);
}

TEST_F(Downloads, InPlaceWantsOptionalFilesAndTakesTodoPinsBySize) {
  auto e = entry_of(Json::parse(R"({"name": "m", "version": "1", "sources": [],
      "files": [{"path": "x", "sha256": "TODO", "size": 3},
                {"path": "opt", "sha256": "TODO", "size": 2, "optional": true}]})"));
  place(e, "x", "xyz");
  EXPECT_FALSE(setup::in_place(e, models())) << "an optional file is missing";
  // `x` is there with its 3 bytes, so the 2 bytes of the optional file are what is left.
  EXPECT_EQ(setup::plan(std::vector{e}, models()).download_bytes, 2u);
  place(e, "opt", "oo");
  EXPECT_TRUE(setup::in_place(e, models()));
  // Overwrites the 3-byte file with 2 bytes, so the size no longer matches the pin.
  place(e, "x", "xy");
  EXPECT_FALSE(setup::in_place(e, models())) << "a TODO pin still has its size";
}

TEST_F(Downloads, AnArchiveCountsWholeLessItsPartial) {
  auto e = entry_of(Json::parse(R"({"name": "arc", "version": "1", "sources": [], "archive": "arc.tar.gz",
      "archive_size": 1000, "files": [{"path": "f", "sha256": "TODO", "size": 10}]})"));
  // The archive's own 1000 bytes are what gets downloaded; the 10 bytes of the file inside play no
  // part. With 250 bytes in the archive's .part file, 750 remain.
  EXPECT_EQ(setup::plan(std::vector{e}, models()).download_bytes, 1000u);
  place(e, "arc.tar.gz.part", std::string(250, 'p'));
  EXPECT_EQ(setup::plan(std::vector{e}, models()).download_bytes, 750u);
}

TEST(DownloadWords, NamesAndReasons) {
  using quorvel::strings::Lang;
  const auto* builtin = core::models::manifest::builtin();
  ASSERT_NE(builtin, nullptr);
  const auto& first = builtin->entries().front();
  // A model is described by the same words whether asked by its bare name or by its key with the
  // version; a name that isn't known comes back as it is.
  EXPECT_EQ(setup::words_for_name(Lang::en, first.name), setup::words_for_name(Lang::en, setup::key_of(first)));
  EXPECT_EQ(setup::words_for_name(Lang::en, "no-such-model"), "no-such-model");

  auto failed = [](setup::FailKind kind) {
    return setup::Outcome{"x-1", setup::NotDownloaded{"why", core::log::Cause::make("c"), kind}};
  };
  // The last argument changes the wording for a network failure: 2 speaks of the proxy, 0 doesn't.
  // With source_failed, the same 2 leaves the proxy out.
  EXPECT_EQ(setup::describe(Lang::en, failed(setup::FailKind::network), 2),
            "The x-1 wasn't downloaded; the download sources couldn't be reached through the proxy.");
  EXPECT_EQ(setup::describe(Lang::en, failed(setup::FailKind::network), 0),
            "The x-1 wasn't downloaded; none of the download sources could be reached.");
  EXPECT_EQ(setup::describe(Lang::en, failed(setup::FailKind::source_failed), 2),
            "The x-1 wasn't downloaded; the download sources didn't provide the file.");
  EXPECT_NE(setup::describe(Lang::zh, failed(setup::FailKind::disk_low), 0),
            setup::describe(Lang::en, failed(setup::FailKind::disk_low), 0));
}

// --- the lock -------------------------------------------------------------------

TEST_F(Downloads, TheLockNamesItsHolderAndADeadOneBlocksNobody) {
  const fs::path app = dir_ / "app";
  fs::create_directories(app / "run");
  // The file may outlast its process, but a lock taken with flock ends with it. Text left in the
  // file therefore doesn't count as a holder.
  spill(setup::download_lock_path(app), "4242 local\n");  // left by a process that died
  {
    auto taken = setup::DownloadLock::try_take(app, false);
    // Taking the lock replaces the old text with this process's pid and the word for its kind,
    // "speech" for false, which download_holder reads back.
    ASSERT_TRUE(std::holds_alternative<setup::DownloadLock>(taken));
    EXPECT_EQ(slurp(setup::download_lock_path(app)), std::to_string(::getpid()) + " speech\n");
    // Another opening of the file is another holder-to-be, even in this process.
    EXPECT_TRUE(std::holds_alternative<setup::DownloadLock::Busy>(setup::DownloadLock::try_take(app, true)));
    auto holder = setup::download_holder(app);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(holder->local);
  }
  // The lock is gone with the block above, and the holder is judged by the lock, not by the text
  // in the file.
  EXPECT_FALSE(setup::download_holder(app)) << "released when dropped";

  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
    bool local;
  } cases[] = {{"nobody local\n", std::nullopt, true}, {"", std::nullopt, false}, {"+77 speech", 77u, false}};
  for (const auto& c : cases) {
    // Locks the file through a descriptor of the test's own, so the lock is held while the text
    // can be anything. download_holder must then report a holder even if the text names none.
    const int fd = ::open(setup::download_lock_path(app).c_str(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    spill(setup::download_lock_path(app), c.text);
    auto holder = setup::download_holder(app);
    ::close(fd);
    ASSERT_TRUE(holder) << c.text;
    // "nobody local" gives no pid but still the word, an empty file gives neither, and "+77" reads
    // as 77.
    EXPECT_EQ(holder->pid, c.pid) << c.text;
    EXPECT_EQ(holder->local, c.local) << c.text;
  }
}

TEST_F(Downloads, ALockWhoseFolderCannotBeMadeIsAnError) {
  const fs::path app = dir_ / "app";
  spill(app / "run", "a file where the run folder goes");
  // A folder that can't be made is told apart from Busy, so a caller doesn't wait for a holder
  // that isn't there.
  EXPECT_TRUE(std::holds_alternative<core::io::Error>(setup::DownloadLock::try_take(app, false)));
  EXPECT_FALSE(setup::download_holder(app));
}

// --- the progress file ------------------------------------------------------------

TEST_F(Downloads, TheProgressFileGoesFromCheckingToItsEndInItsKeyOrder) {
  const fs::path path = dir_ / "run" / "models.json";
  // begin() has written the file by the time it returns, with `checking` set, so a reader sees a
  // state before the file list is known.
  auto p = setup::ProgressFile::begin(path, true);
  const Json first = Json::parse(slurp(path));
  EXPECT_EQ(first["state"], "downloading");
  EXPECT_EQ(first["checking"], true);
  EXPECT_EQ(first["local"], true);
  // Rows are addressed by their position in this list, so record(1, ...) below means m-1/b.
  p->set_rows({{"m-1/a", 0, 10}, {"m-1/b", 0, 5}});
  p->record(1, setup::ProgressFile::Which::total, 8);  // the source announced more
  p->record(0, setup::ProgressFile::Which::done, 4);
  p->set_filling_in(3);
  // finish() writes the last state and also returns it. The totals are sums over the rows: 4 + 0
  // done, and 10 + 8 in total, since the second row's 5 was raised to 8.
  const auto last = p->finish(setup::Snapshot::State::failed, core::models::download::Cause::network);
  const std::string text = slurp(path);
  EXPECT_FALSE(text.ends_with("\n"));
  const Json j = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // `checking` is gone at the end, and `error` and `filling_in` stand between `files` and `local`.
  // The order is compared because the file is written with a fixed one.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "done_bytes", "total_bytes", "files", "error", "filling_in",
                                            "local", "at"}));
  EXPECT_EQ(j["done_bytes"], 4);
  EXPECT_EQ(j["total_bytes"], 18);
  EXPECT_EQ(j["error"], "network");
  EXPECT_TRUE(j["at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(last.files.size(), 2u);

  // A second begin() on the same path starts afresh, with nothing carried over from the failed
  // run. A filling_in of 0, a false `local` and an absent error leave their keys out.
  auto none = setup::ProgressFile::begin(path, false);
  none->set_filling_in(0);
  none->finish(setup::Snapshot::State::done, std::nullopt);
  EXPECT_EQ(Json::parse(slurp(path)), Json::parse(fmt::format(
      R"({{"state":"done","done_bytes":0,"total_bytes":0,"files":[],"at":{}}})", Json(Json::parse(slurp(path))["at"]).dump())));
}

TEST_F(Downloads, TheWriterRewritesTheFileWhileTheDownloadRuns) {
  const fs::path path = dir_ / "run" / "models.json";
  auto p = setup::ProgressFile::begin(path, false);
  p->set_rows({{"m-1/a", 0, 10}});
  p->record(0, setup::ProgressFile::Which::done, 7);
  // The file is rewritten in the background, hence the wait for the value to appear. Each try
  // parses the text, so a reader must never meet a half-written file.
  EXPECT_TRUE(test_support::wait_for([&] { return Json::parse(slurp(path))["done_bytes"] == 7; }));
  p->finish(setup::Snapshot::State::interrupted, std::nullopt);
  const Json j = Json::parse(slurp(path));
  EXPECT_EQ(j["state"], "interrupted");
  // Being stopped isn't a failure, so there is no `error`, and the bytes recorded so far stay in
  // the row.
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["files"][0]["done_bytes"], 7);
}

// --- provenance --------------------------------------------------------------------

TEST_F(Downloads, ProvenanceIsReadStrictlyAndABrokenFileIsReplaced) {
  const fs::path app = dir_ / "app";
  EXPECT_TRUE(setup::read_sources(app).empty());
  fs::create_directories(app);
  // Text that isn't JSON, an entry without `at`, and a key given twice: each makes the whole file
  // read as empty, not just the entry concerned.
  for (std::string broken : {"not json", R"({"m-1": {"failed": []}})", R"({"a": {"at": "t"}, "a": {"at": "t"}})"}) {
    spill(setup::sources_path(app), broken);
    EXPECT_TRUE(setup::read_sources(app).empty()) << broken;
  }
  // The broken text of the last round is still in the file; this first write replaces it instead
  // of failing on it.
  setup::write_source(app, "m-1", {std::nullopt, {{"http://p.example/x", setup::Why::proxy}}, "disk_low", "T"});
  setup::write_source(app, "a-1", {"http://b/x", {}, std::nullopt, "T"});
  // a-1 was written second but comes first, as the models are sorted by key. `from` and `stopped`
  // are left out when absent, while `failed` is written even when empty. There is no newline at
  // the end.
  EXPECT_EQ(slurp(setup::sources_path(app)),
            "{\n  \"a-1\": {\n    \"from\": \"http://b/x\",\n    \"failed\": [],\n    \"at\": \"T\"\n  },\n"
            "  \"m-1\": {\n    \"failed\": [\n      {\n        \"url\": \"http://p.example/x\",\n"
            "        \"why\": \"proxy\"\n      }\n    ],\n    \"stopped\": \"disk_low\",\n    \"at\": \"T\"\n  }\n}");
  // A null `from`, a missing `failed` and an unknown key are all accepted; of these fields, `at`
  // is the one an entry can't do without.
  spill(setup::sources_path(app), R"({"m-1": {"from": null, "at": "T", "extra": 1}})");
  auto read = setup::read_sources(app);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read["m-1"].from);
  EXPECT_TRUE(read["m-1"].failed.empty());
}

TEST(DownloadProvenance, HostsAreListedOnceAndProxiesOnlyWhileTheModelIsMissing) {
  const std::vector<setup::FailedSource> failed = {{"https://h.example/a", setup::Why::proxy},
                                                   {"https://h.example/b", setup::Why::network},
                                                   {"https://other.example/c", setup::Why::network}};
  // h.example failed twice for different reasons, and the first, the proxy, is the one kept.
  auto hosts = setup::failed_hosts(failed);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], (std::pair<std::string, setup::Why>{"h.example", setup::Why::proxy}));
  setup::Sources map{{"m-1", {std::nullopt, failed, std::nullopt, "T"}}, {"n-1", {"https://x/y", failed, std::nullopt, "T"}}};
  // Lists the hosts that failed because of the proxy, which leaves out other.example. n-1 has the
  // same failures but also a source it came from, so nothing is listed for it.
  EXPECT_EQ(setup::proxy_hosts(map, "m-1"), std::vector<std::string>{"h.example"});
  EXPECT_TRUE(setup::proxy_hosts(map, "n-1").empty()) << "it arrived in the end";
  EXPECT_TRUE(setup::proxy_hosts(map, "z-1").empty());
}

// --- leftovers ---------------------------------------------------------------------

TEST_F(Downloads, LeftoversOfDeadDownloadsAreSweptAndLiveOnesKept) {
  // The models folder doesn't exist yet; both calls take that as nothing to do.
  EXPECT_TRUE(setup::scan_partials(models()).empty());
  EXPECT_EQ(setup::sweep_partial_downloads(models()), 0u);
  // A leftover's name ends in the pid of the process that made it, so the test needs one pid that
  // is no longer running and its own, which is.
  const std::string dead = std::to_string(test_support::dead_pid());
  const std::string live = std::to_string(::getpid());
  spill(models() / ("m-1.unpack-" + dead) / "f", "12345");
  spill(models() / ("m-1.unpack-" + live) / "f", "1");
  // No pid can be read from "abc", so no live owner can be found, and the folder counts as a
  // leftover.
  spill(models() / "x.unpack-abc" / "f", "12");
  spill(models() / "m-1" / ("encoder.onnx.tmp-" + dead), "123");
  spill(models() / "m-1" / "sub" / ("a.tmp-" + dead), "1");
  // These stay for different reasons: a suffix after the pid doesn't fit the pattern, a live pid
  // is still at work, a .part file lets a download resume, and a .tmp- file directly in the models
  // folder isn't inside a model's folder.
  spill(models() / "m-1" / ("encoder.onnx.tmp-" + dead + "-7"), "keep");
  spill(models() / "m-1" / ("b.tmp-" + live), "keep");
  spill(models() / "m-1" / "encoder.onnx.part", "keep");
  spill(models() / ("a.tmp-" + dead), "keep");
  // The contents of m-1 come before the folder m-1.unpack-, although "." sorts before "/" in a
  // plain comparison of the strings.
  EXPECT_EQ(setup::partial_downloads(models()),
            (std::vector<std::string>{"m-1/encoder.onnx.tmp-" + dead, "m-1/sub/a.tmp-" + dead, "m-1.unpack-" + dead,
                                      "x.unpack-abc"}));
  // The result is the bytes freed: 5 and 2 from the two unpack folders, 3 and 1 from the two
  // temporary files, 11 in all.
  EXPECT_EQ(setup::sweep_partial_downloads(models()), 5u + 3u + 1u + 2u);
  EXPECT_TRUE(fs::exists(models() / "m-1" / "encoder.onnx.part"));
  EXPECT_TRUE(fs::exists(models() / ("m-1.unpack-" + live)));
  EXPECT_TRUE(setup::scan_partials(models()).empty());

  spill(dir_ / "sized" / "ten", std::string(10, 't'));
  spill(dir_ / "sized" / "sub" / "five", std::string(5, 'f'));
  // The link leads back to the folder being measured; following it without a memory of visited
  // folders would never end. The sum stays 10 + 5.
  fs::create_directory_symlink(dir_ / "sized", dir_ / "sized" / "sub" / "loop");
  EXPECT_EQ(setup::dir_bytes(dir_ / "sized"), 15u) << "a link back up is counted once";
}

// --- outcomes ----------------------------------------------------------------------

TEST(CommandOutcomes, MergeKeepsFirstPositionsAndTheFirstFailure) {
  setup::CommandOutcome target;
  setup::CommandOutcome second;
  second.fields = Json{{"a", 1}, {"b", 2}};
  target.merge(second);
  EXPECT_EQ(target.fields.dump(), R"({"a":1,"b":2})");
  setup::CommandOutcome third;
  third.fields = Json{{"c", 3}, {"a", 9}};
  third.sentences = {"one"};
  third.exit_code = 3;
  third.code = "disk_low";
  third.cause = core::log::Cause::make("disk");
  // `a` takes the new value 9 but keeps its first place, and `c` goes to the end. The target had
  // no failure so far, so it takes over the exit code, code and cause.
  target.merge(third);
  EXPECT_EQ(target.fields.dump(), R"({"a":9,"b":2,"c":3})");
  setup::CommandOutcome fourth;
  fourth.sentences = {"two"};
  fourth.exit_code = 5;
  fourth.code = "model_missing";
  // A second failure adds its sentence but doesn't replace the code: 3 and disk_low stand against
  // 5 and model_missing.
  target.merge(fourth);
  EXPECT_EQ(target.exit_code, 3);
  EXPECT_EQ(target.code, "disk_low");
  EXPECT_EQ(target.sentences, (std::vector<std::string>{"one", "two"}));
}

// --- the driver and the installer --------------------------------------------------------

class Driver : public Downloads {
 protected:
  // Keeps requests to the local server direct even when the environment running the tests names a
  // proxy.
  void SetUp() override { env_.set("no_proxy", "127.0.0.1"); }

  // Builds a request on the fixture's folders. The callbacks hold `this`, so the request mustn't
  // outlive the fixture. The timings are short, so a stalled transfer gives up after 2 seconds.
  setup::FetchRequest request(std::vector<ModelEntry> roles) {
    setup::FetchRequest rq;
    rq.roles = std::move(roles);
    rq.filling = [] { return std::uint64_t{0}; };
    rq.report = [this](const setup::Snapshot& s, const setup::Current& c) {
      ++reports_;
      // A report without a current file must carry `checking`. One that doesn't turns the flag
      // false for good, so a single lapse among many reports is still seen at the end.
      if (!c) waiting_checked_ = waiting_checked_ && s.checking;
    };
    rq.stop = [this] { return stop_.load(); };
    rq.models_dir = models();
    rq.app_data = dir_ / "app";
    rq.fetcher = [] {
      return std::make_unique<setup::fetcher::HttpFetcher>(
          setup::fetcher::Timing{.stall = 2s, .poll = 20ms, .connect = 5s, .headers = 5s});
    };
    return rq;
  }

  test_support::Env env_;
  program_test::ModelServer server_;
  // Atomic because the lock test sets and reads these from a second thread while fetch_models
  // runs.
  std::atomic<bool> stop_{false};
  std::atomic<int> reports_{0};
  bool waiting_checked_ = true;
};

TEST_F(Driver, EverythingInPlaceEndsDoneWithoutTheNetwork) {
  auto e = files_entry("m", {{"f", "bytes"}}, std::nullopt, server_.base() + "/m");
  place(e, "f", "bytes");
  auto fetched = setup::fetch_models(request({e}));
  auto* done = std::get_if<setup::Finished>(&fetched);
  ASSERT_TRUE(done);
  // A model already there is an outcome of its own, distinct from Arrived, and leaves no
  // provenance: the sources file isn't even created.
  EXPECT_TRUE(std::holds_alternative<setup::AlreadyThere>(done->outcomes.at(0).result));
  EXPECT_TRUE(server_.asked().empty());
  const Json j = Json::parse(slurp(dir_ / "app" / "run" / "models.json"));
  EXPECT_EQ(j["state"], "done");
  EXPECT_FALSE(j.contains("checking"));
  EXPECT_FALSE(j.contains("filling_in"));
  EXPECT_FALSE(fs::exists(dir_ / "app" / "models-sources.json"));
}

TEST_F(Driver, AHeldLockIsWaitedForWithoutTouchingTheProgressFileUntilStopped) {
  auto e = files_entry("m", {{"f", "bytes"}}, std::nullopt, server_.base() + "/m");
  // open() with O_CREAT makes the file but not its folder, so the folder must exist before the
  // test can take the lock.
  fs::create_directories(dir_ / "app" / "run");
  const int fd = ::open(setup::download_lock_path(dir_ / "app").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Waits for three reports to show that the driver keeps reporting while it waits, then asks it
  // to stop. The stop is set even when the 5 seconds run out, so the test can't hang.
  std::thread stopper([this] {
    test_support::wait_for([this] { return reports_ >= 3; }, 5s, 5ms);
    stop_ = true;
  });
  auto fetched = setup::fetch_models(request({e}));
  stopper.join();
  ::close(fd);
  auto* stopped = std::get_if<setup::Interrupted>(&fetched);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kept_bytes, 0u);
  EXPECT_TRUE(waiting_checked_);
  // The progress file belongs to whoever holds the lock, so a run that never got the lock mustn't
  // write it.
  EXPECT_FALSE(fs::exists(dir_ / "app" / "run" / "models.json"));
}

TEST_F(Driver, AWrongArchiveCountsAgainstItsSourceAndTheNextOneServes) {
  // The archive holds one top folder named like the entry's key; f.onnx must end up directly in
  // models/arc-1, not one level deeper.
  const fs::path staging = dir_ / "tar" / "arc-1";
  spill(staging / "f.onnx", "the model");
  ASSERT_EQ(std::system(fmt::format("tar czf '{}' -C '{}' arc-1", (dir_ / "good.tgz").string(), (dir_ / "tar").string()).c_str()), 0);
  spill(staging / "f.onnx", "another model");
  ASSERT_EQ(std::system(fmt::format("tar czf '{}' -C '{}' arc-1", (dir_ / "bad.tgz").string(), (dir_ / "tar").string()).c_str()), 0);
  const std::string good = slurp(dir_ / "good.tgz");
  server_.put("bad/arc.tgz", slurp(dir_ / "bad.tgz"));
  server_.put("good/arc.tgz", good);
  // The bad mirror's archive has the pinned length but other bytes.
  std::string wrong = slurp(dir_ / "bad.tgz");
  // Cut or padded to the pinned length, so a check of the size can't tell the archives apart and
  // the hash has to.
  wrong.resize(good.size(), '\0');
  server_.put("bad/arc.tgz", wrong);
  auto e = entry_of(Json{{"name", "arc"}, {"version", "1"}, {"archive", "arc.tgz"}, {"archive_size", good.size()},
                         {"archive_sha256", sha(good, dir_ / "h")},
                         {"files", Json::array({Json{{"path", "f.onnx"}, {"sha256", sha("the model", dir_ / "h")}, {"size", 9}}})},
                         {"sources", Json::array({Json{{"region", "global"}, {"url", server_.base() + "/bad"}},
                                                  Json{{"region", "global"}, {"url", server_.base() + "/good"}}})}});
  auto fetched = setup::fetch_models(request({e}));
  auto* done = std::get_if<setup::Finished>(&fetched);
  ASSERT_TRUE(done);
  EXPECT_TRUE(std::holds_alternative<setup::Arrived>(done->outcomes.at(0).result));
  EXPECT_EQ(slurp(models() / "arc-1" / "f.onnx"), "the model");
  // Neither the refused archive nor the accepted one leaves its partial file behind.
  EXPECT_FALSE(fs::exists(models() / "arc-1" / "arc.tgz.part"));
  auto sources = setup::read_sources(dir_ / "app");
  // Provenance names the full address of the file that served, and beside it the source that
  // failed first, with the reason.
  EXPECT_EQ(sources["arc-1"].from, server_.base() + "/good/arc.tgz");
  ASSERT_EQ(sources["arc-1"].failed.size(), 1u);
  EXPECT_EQ(sources["arc-1"].failed[0].why, setup::Why::hash_mismatch);
}

TEST_F(Driver, AFirstModelThatFailsLetsTheSecondArrive) {
  server_.put("b/f", "second");
  // Nothing listens on the closed port, so the connection fails at once and counts as a network
  // failure.
  auto first = files_entry("a", {{"f", "first"}}, std::nullopt, fmt::format("http://127.0.0.1:{}/a", program_test::closed_port()));
  auto second = files_entry("b", {{"f", "second"}}, std::nullopt, server_.base() + "/b");
  auto fetched = setup::fetch_models(request({first, second}));
  // Finished means the run went through its list, not that every model arrived; each outcome has
  // to be looked at.
  auto* done = std::get_if<setup::Finished>(&fetched);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->outcomes.at(0).failure());
  EXPECT_EQ(done->outcomes[0].failure()->kind, setup::FailKind::network);
  EXPECT_TRUE(std::holds_alternative<setup::Arrived>(done->outcomes.at(1).result));
  // No space is asked for, because the failure had nothing to do with the disk.
  EXPECT_EQ(done->need_bytes, 0u);
  const Json j = Json::parse(slurp(dir_ / "app" / "run" / "models.json"));
  // One failed model makes the whole run "failed" in the progress file, even though the second one
  // arrived.
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["error"], "network");
  EXPECT_EQ(j["files"].size(), 2u);
  auto sources = setup::read_sources(dir_ / "app");
  EXPECT_FALSE(sources["a-1"].from);
  EXPECT_EQ(sources["b-1"].from, server_.base() + "/b/f");
}

}  // namespace

namespace {

TEST_F(Driver, AModelsFolderThatCannotBeMadeWritesNothingElse) {
  spill(dir_ / "file", "a file where the models folder goes");
  auto rq = request({files_entry("m", {{"f", "x"}}, std::nullopt, server_.base() + "/m")});
  // A path through a regular file can't become a folder, whatever the user's rights, so the test
  // also works as root.
  rq.models_dir = dir_ / "file" / "models";
  auto fetched = setup::fetch_models(rq);
  auto* cw = std::get_if<setup::CannotWrite>(&fetched);
  ASSERT_TRUE(cw);
  // The error names the models folder itself. The app folder is elsewhere and writable, so the
  // progress file can still tell the failure, and the server is never asked.
  EXPECT_EQ(cw->path, rq.models_dir);
  const Json j = Json::parse(slurp(dir_ / "app" / "run" / "models.json"));
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["error"], "cannot_write");
  EXPECT_TRUE(server_.asked().empty());
}

TEST_F(Driver, AFullDiskStopsTheModelsAfterItWithTheSameFailure) {
  fs::create_directories(models());
  const std::string mount = fmt::format("mount -t tmpfs -o size=512k tmpfs '{}' 2>/dev/null", models().string());
  // Mounting needs rights that an ordinary user often lacks, so the test is skipped rather than
  // failed.
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  // The room check reads more than the disk really has.
  env_.set("QUORVEL_FREE_BYTES", "100000000");
  const std::string big(1'000'000, 'b');
  server_.put("big/f", big);
  server_.put("small/f", "small");
  auto first = files_entry("big", {{"f", big}}, std::nullopt, server_.base() + "/big");
  auto second = files_entry("small", {{"f", "small"}}, std::nullopt, server_.base() + "/small");
  auto fetched = setup::fetch_models(request({first, second}));
  // Unmounted before the outcomes are examined, since a failing ASSERT returns at once and would
  // leave the mount behind in the temporary folder.
  ASSERT_EQ(std::system(fmt::format("umount '{}'", models().string()).c_str()), 0);
  auto* done = std::get_if<setup::Finished>(&fetched);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->outcomes.at(0).failure());
  EXPECT_EQ(done->outcomes[0].failure()->kind, setup::FailKind::disk_low);
  ASSERT_TRUE(done->outcomes.at(1).failure()) << "not attempted after a full disk";
  EXPECT_EQ(done->outcomes[1].failure()->kind, setup::FailKind::disk_low);
  // What would be needed for both: 1,000,000 bytes for the first and 5 for "small". The bytes
  // already written before the disk filled up aren't taken off.
  EXPECT_EQ(done->need_bytes, 1'000'005u);
  for (const auto& a : server_.asked()) EXPECT_FALSE(a.starts_with("GET /small")) << "the second is only sized";
  auto sources = setup::read_sources(dir_ / "app");
  // The first model's provenance says what stopped it. The second was never tried, so it gets no
  // entry at all, although its outcome reports the same failure.
  EXPECT_EQ(sources["big-1"].stopped, "disk_low");
  EXPECT_EQ(sources.count("small-1"), 0u);
}

}  // namespace

namespace {

TEST_F(Driver, AFullDiskStillLeavesTheFinalStateInTheProgressFile) {
  // The models and run/models.json on one small disk, as under the app-data folder.
  const fs::path app = dir_ / "app";
  fs::create_directories(app);
  // The small disk covers the whole app folder this time, so the download that fills it also takes
  // the room the progress file needs for its last state.
  const std::string mount = fmt::format("mount -t tmpfs -o size=256k tmpfs '{}' 2>/dev/null", app.string());
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  env_.set("QUORVEL_FREE_BYTES", "100000000");
  const std::string big(1'000'000, 'b');
  server_.put("big/f", big);
  auto rq = request({files_entry("big", {{"f", big}}, std::nullopt, server_.base() + "/big")});
  rq.models_dir = app / "models";
  auto fetched = setup::fetch_models(rq);
  // Read before unmounting, because the file disappears together with the tmpfs.
  const std::string text = slurp(app / "run" / "models.json");
  ASSERT_EQ(std::system(fmt::format("umount '{}'", app.string()).c_str()), 0);
  auto* done = std::get_if<setup::Finished>(&fetched);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->outcomes.at(0).failure());
  EXPECT_EQ(done->outcomes[0].failure()->kind, setup::FailKind::disk_low);
  const Json j = Json::parse(text);
  // The last state must replace the earlier "downloading" even though the disk ran full; otherwise
  // a reader would go on seeing a download that has ended.
  EXPECT_EQ(j["state"], "failed") << text;
  EXPECT_EQ(j["error"], "disk_low") << text;
}

}  // namespace
