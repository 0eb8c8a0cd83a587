// `models get`, `models plan` and `models remove --local` as a user runs them:
// the program on a test manifest pinned to the digests of files made from the
// generated test models, served from 127.0.0.1; killed, interrupted, run twice
// at once, short of room, with a source that fails.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "../support/model_server.hpp"
#include "../support/models.hpp"
#include "../support/refusing_proxy.hpp"
#include "clock.hpp"
#include "contract/layout.hpp"
#include "contract/session/session.hpp"
#include "json/strict.hpp"
#include "library/device.hpp"
#include "log/machine.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/poll.hpp"
#include "support/recorded_on.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace roles = core::models::roles;
using core::json::Json;
using test_support::slurp;
using test_support::spill;
using namespace std::chrono_literals;

// What a finished child leaves behind. The code stays -1 when the child did not exit by itself,
// for instance when it was killed by a signal or by the time limit in wait.
struct Ended {
  int code = -1;
  std::string out;
  std::string err;
};

// The generated test model's bytes, or a stand-in pattern when the build has none.
std::string generated(const fs::path& rel, std::size_t fallback) {
  // The generated files are looked for beside the installed models' folder. Without them the bytes
  // follow i * 31 + 7 cut to eight bits, so they begin 7, 38, 69 and repeat after 256 bytes. Both
  // the server and the manifest take the same string, so either kind gives matching pins.
  const fs::path p = program_test::installed_models().parent_path() / rel;
  if (fs::exists(p)) return slurp(p);
  std::string s(fallback, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// Digests are taken from a file, so the bytes are written to scratch first. Callers pass the same
// scratch path again and again, and each call overwrites what the last one left there.
std::string sha_of(const std::string& bytes, const fs::path& scratch) {
  spill(scratch, bytes);
  return *core::models::manifest::sha256_file(scratch);
}

// Each test gets a fresh folder, server and manifest. SetUp builds the files, hands them to the
// server and pins their sizes and digests in the manifest. run starts the program in an
// environment made from nothing and waits for it; tests that must act while it is running call
// start and wait themselves. What arrived is then judged by the files under app(), by the
// program's JSON and by the requests the server recorded.
class ModelsCommand : public ::testing::Test {
 protected:
  // The order matters: the contents come first, then the archive made from them, then the
  // manifest, which needs the archive's size and digest.
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    // The recogniser comes as an archive, the others file by file; the
    // diarizer's file is large enough to be caught in the middle.
    rec_ = {{"encoder.onnx", generated("offline/encoder.onnx", 3000)},
            {"decoder.onnx", generated("offline/decoder.onnx", 2000)},
            {"joiner.onnx", generated("offline/joiner.onnx", 2000)},
            {"tokens.txt", generated("offline/tokens.txt", 300)}};
    // Doubling and then cutting gives an exact size whatever the generated file's length. From the
    // 4000 byte pattern, ten doublings make 4,096,000 bytes, cut to 3,000,000. The loop needs a
    // start that is not empty.
    std::string big = generated("diarizer/preds.onnx", 4000);
    while (big.size() < 3'000'000) big += big;
    big.resize(3'000'000);
    // The llm and server entries are fetched with --local and are left out of the plain plan.
    // Their sizes, 5000 and 900, add up to the 5900 bytes the removal test expects to be freed.
    files_ = {{std::string(roles::VAD_ID), {{"vad.onnx", generated("streaming/joiner.onnx", 1500)}}},
              {std::string(roles::SPEAKER_ID), {{"embed.onnx", generated("embedder.onnx", 2500)}}},
              {std::string(roles::DIARIZER_ID), {{"onnx/model.onnx", big}}},
              {std::string(roles::PREVIEW_ID),
               {{"encoder.onnx", generated("streaming/encoder.onnx", 3000)},
                {"tokens.txt", generated("streaming/tokens.txt", 300)}}},
              {"llm", {{"model.gguf", std::string(5000, 'g')}}},
              {std::string(roles::SERVER_ID), {{"llama-server", std::string(900, 's')}}}};
    make_archive();
    // The recogniser's files are not put here: the server has them inside the archive alone, so a
    // get that installs them must have unpacked it.
    for (const auto& [name, files] : files_)
      for (const auto& [path, bytes] : files) server_.put("m/" + path_of(name, path), bytes);
    write_manifest();
  }

  // Where the server keeps a file: one folder per model so that names never collide.
  static std::string path_of(const std::string& model, const std::string& file) { return model + "/" + file; }

  // Packs the recogniser under a top folder rec-1. The -C option makes tar store names relative to
  // the staging folder, so entries read rec-1/encoder.onnx and not the temporary path. The bytes
  // are kept in archive_ for write_manifest and for the size check in the plan test.
  void make_archive() {
    const fs::path staging = dir_ / "tar" / "rec-1";
    fs::create_directories(staging);
    for (const auto& [path, bytes] : rec_) spill(staging / path, bytes);
    const fs::path archive = dir_ / "rec-1.tar.gz";
    const std::string cmd = fmt::format("tar czf '{}' -C '{}' rec-1", archive.string(), (dir_ / "tar").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    archive_ = slurp(archive);
    server_.put("a/rec-1.tar.gz", archive_);
  }

  // `first_sources` go before the server for that model.
  void write_manifest(const std::map<std::string, std::vector<std::string>>& first_sources = {}) {
    // Writes the whole manifest again from rec_, archive_ and files_, so a test may change those
    // or pass other sources and call it once more before it runs the program. What the server
    // holds is not touched.
    Json models = Json::array();
    // The test's sources come first and the working server last, so a download has to get past the
    // bad ones before it succeeds.
    auto sources = [&](const std::string& name, const std::string& folder) {
      Json out = Json::array();
      if (auto it = first_sources.find(name); it != first_sources.end())
        for (const auto& u : it->second) out.push_back(Json{{"region", "global"}, {"url", u}});
      out.push_back(Json{{"region", "global"}, {"url", server_.base() + "/" + folder}});
      return out;
    };
    Json rec_files = Json::array();
    // The unpacked files are pinned one by one beside the archive's own pin. The plan counts these
    // sizes as installed bytes and the archive's size as download bytes.
    for (const auto& [path, bytes] : rec_)
      rec_files.push_back(Json{{"path", path}, {"sha256", sha_of(bytes, dir_ / "h")}, {"size", bytes.size()}});
    // The recogniser has to stay the first entry, because a later test takes it as models[0].
    models.push_back(Json{{"name", "rec"},
                          {"version", "1"},
                          {"kind", "transducer"},
                          {"files", rec_files},
                          {"sources", sources("rec", "a")},
                          {"archive", "rec-1.tar.gz"},
                          {"archive_size", archive_.size()},
                          {"archive_sha256", sha_of(archive_, dir_ / "h")}});
    for (const auto& [name, files] : files_) {
      Json list = Json::array();
      for (const auto& [path, bytes] : files)
        list.push_back(Json{{"path", path}, {"sha256", sha_of(bytes, dir_ / "h")}, {"size", bytes.size()}});
      Json e{{"name", name}, {"version", "1"}};
      if (name == "llm") e["kind"] = "llm";
      e["files"] = list;
      // The folder has to match the names SetUp gave the server: m/ plus the model's name, with
      // the file's path added after it.
      e["sources"] = sources(name, "m/" + name);
      models.push_back(e);
    }
    spill(dir_ / "manifest.json",
          Json{{"manifest_version", 1}, {"default_recognizer", "rec"}, {"models", models}}.dump(2));
  }

  fs::path app() const { return dir_ / "app"; }
  fs::path models() const { return app() / "models"; }
  // The one file large enough to be caught half done. Installed folders are named by model and
  // version, hence the -1; while it is being fetched the same path carries .part at the end.
  fs::path big_file() const { return models() / (std::string(roles::DIARIZER_ID) + "-1") / "onnx" / "model.onnx"; }

  // Nothing is inherited from the shell that runs the tests, so its language, proxies or home
  // cannot change a result. no_proxy keeps the test server reachable directly even in tests that
  // set a proxy.
  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(),
                                    "QUORVEL_APP_DATA=" + app().string(), "TZ=UTC", "LANG=en_US.UTF-8",
                                    "no_proxy=127.0.0.1", "QUORVEL_TEST_MANIFEST=" + (dir_ / "manifest.json").string()};
    for (auto& e : test_support::sanitizer_options()) env.push_back(std::move(e));
    for (const auto& e : extra) {
      // The name is taken with its equals sign, so LANG= replaces LANG and would leave a variable
      // such as LANGUAGE alone. An extra must contain that sign: without it npos + 1 wraps to 0,
      // and the empty prefix would match and erase all the entries.
      const auto name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
      env.push_back(e);
    }
    return env;
  }

  // Started with its output in files of its own; `tty` puts standard error on a terminal.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}, int tty = -1) {
    // The number gives each run its own pair of files, so two programs running at once do not
    // write over each other's output.
    const int n = runs_++;
    const fs::path out = dir_ / fmt::format("out{}", n), err = dir_ / fmt::format("err{}", n);
    outputs_.push_back({out, err});
    const fs::path bin = fs::path(std::getenv("QUORVEL_BIN")).parent_path() / "quorvel_manifest_stand";
    // Built before the fork and kept in a local, because envp below points into these strings
    // until execve has copied them.
    auto env = environment(extra);
    // The child sets up its three standard streams and becomes the program. If execve fails it
    // leaves through _exit with 127, so it does not go on running the tests as a second copy or
    // flush output buffered by its parent.
    const pid_t kid = ::fork();
    if (kid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // With a terminal given, the err file is named in outputs_ but not opened; the caller reads
      // standard error from the terminal's other end.
      const int e = tty >= 0 ? tty : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Standard input is at its end from the start, so a question would get no answer instead of
      // hanging the test.
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // execve takes pointers to non-const characters but does not write through them, which is
      // what makes the casts acceptable. Both lists have to end in a null pointer.
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& x : env) envp.push_back(x.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return kid;
  }

  // Polls until the child has ended, and past the limit kills and reaps it, so that no process
  // outlives the test. The output is read from the last entry of outputs_, so the child waited for
  // must be the one started last, unless the caller arranges the list as the test with two gets
  // does.
  Ended wait(pid_t kid, std::chrono::milliseconds limit = 60s) {
    int status = 0;
    const bool ended = test_support::wait_for([&] { return ::waitpid(kid, &status, WNOHANG) == kid; }, limit, 5ms);
    if (!ended) {
      ::kill(kid, SIGKILL);
      ::waitpid(kid, &status, 0);
    }
    const auto& [out, err] = outputs_.back();
    // An ordinary exit gives its own code. Death by a signal gives -1, which no exit status can
    // be.
    return Ended{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }
  Ended run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    return wait(start(args, extra));
  }

  // The state a get leaves on disk, such as done, interrupted or failed. It is read afresh at each
  // call.
  Json progress() { return Json::parse(slurp(app() / "run" / "models.json")); }
  // Counts requests for exactly this path. The space after it keeps a/rec-1.tar.gz from also
  // matching a longer name that begins the same way, while requests with a range still count.
  std::size_t gets_of(std::string_view path) {
    std::size_t n = 0;
    for (const auto& a : server_.asked())
      if (a.starts_with("GET /" + std::string(path) + " ")) ++n;
    return n;
  }

  // Declared first and so destroyed last: the server is gone before the folder is.
  test_support::TempDir dir_{"models-cmd"};
  program_test::ModelServer server_;
  // Kept as a list because its order is used: tests read rec_[0] as the encoder.
  std::vector<std::pair<std::string, std::string>> rec_;
  std::string archive_;
  // Files by model name, each a path and its bytes. The map is sorted, so the manifest lists these
  // models by name after the recogniser.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> files_;
  int runs_ = 0;
  // One pair of output paths for each start, in order; wait reads the last.
  std::vector<std::pair<fs::path, fs::path>> outputs_;
};

TEST_F(ModelsCommand, PlanSaysWhatIsMissingInBothLanguagesAndNothingOnceDownloaded) {
  auto en = run({"models", "plan"});
  ASSERT_EQ(en.code, 0) << en.err;
  EXPECT_NE(en.out.find("to download, about"), std::string::npos) << en.out;
  auto zh = run({"models", "plan"}, {"LANG=zh_CN.UTF-8"});
  ASSERT_EQ(zh.code, 0);
  EXPECT_NE(zh.out, en.out);
  EXPECT_NE(zh.out.find("MB"), std::string::npos);

  auto json = run({"--json", "models", "plan"});
  ASSERT_EQ(json.code, 0);
  const Json j = Json::parse(json.out);
  std::uint64_t files = 0;
  for (const auto& [path, bytes] : rec_) files += bytes.size();
  for (const auto& name : {roles::VAD_ID, roles::SPEAKER_ID, roles::DIARIZER_ID, roles::PREVIEW_ID})
    for (const auto& [path, bytes] : files_[std::string(name)]) files += bytes.size();
  EXPECT_EQ(j["installed_bytes"], files);
  // The recogniser travels packed, so its files' sizes are taken out and the archive's size put
  // in: with the patterns, 3,007,300 plus the archive. The subtraction cannot go below zero
  // because rec is part of files.
  EXPECT_EQ(j["download_bytes"], files - [&] {
    std::uint64_t rec = 0;
    for (const auto& [path, bytes] : rec_) rec += bytes.size();
    return rec;
  }() + archive_.size());
  // The list holds roles, not model names, and the comparison includes their order.
  EXPECT_EQ(j["missing"], Json::parse(R"(["vad","recognizer","diarizer","embedder","preview"])"));
  EXPECT_TRUE(server_.asked().empty()) << "planning asks nothing of the network";

  ASSERT_EQ(run({"models", "get"}).code, 0);
  auto after = run({"--json", "models", "plan"});
  EXPECT_EQ(Json::parse(after.out)["missing"], Json::array());
  EXPECT_EQ(Json::parse(after.out)["download_bytes"], 0);
  EXPECT_EQ(run({"models", "plan"}).out, "The speech recognition model is already on this computer. Nothing to download.\n");
}

TEST_F(ModelsCommand, GetDownloadsVerifiesAndPlacesAndASecondRunFetchesNothing) {
  auto r = run({"--json", "models", "get"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json j = Json::parse(r.out);
  // Models are reported under name and version, the same text as their folder.
  for (const auto& key : {"rec-1", "silero_vad-1"}) EXPECT_EQ(j["models"][key], true) << key;
  EXPECT_EQ(j["models_path"], models().string());
  EXPECT_EQ(slurp(models() / "rec-1" / "encoder.onnx"), rec_[0].second);
  EXPECT_EQ(slurp(big_file()), files_[std::string(roles::DIARIZER_ID)][0].second);
  EXPECT_FALSE(fs::exists(models() / "rec-1" / "rec-1.tar.gz.part"));
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no line is redrawn in place off a terminal";
  EXPECT_EQ(progress()["state"], "done");
  const Json sources = Json::parse(slurp(app() / "models-sources.json"));
  // For a packed model the source remembered is the archive's full address, not the folder the
  // manifest gives.
  EXPECT_EQ(sources["rec-1"]["from"], server_.base() + "/a/rec-1.tar.gz");

  // The total number of requests must stand still, which is stricter than checking that no file
  // was sent again.
  const auto asked = server_.asked().size();
  auto again = run({"models", "get"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(server_.asked().size(), asked);
  EXPECT_NE(again.out.find("is already downloaded."), std::string::npos) << again.out;
}

TEST_F(ModelsCommand, KilledMidDownloadItResumesFromThePartialFile) {
  server_.throttle(40);
  const pid_t kid = start({"models", "get"});
  const fs::path part = fs::path(big_file().string() + ".part");
  // Waiting for more than 100,000 of the 3,000,000 bytes makes sure the kill lands in the middle:
  // there is something to resume and much still to fetch.
  ASSERT_TRUE(test_support::wait_for([&] { return fs::exists(part) && fs::file_size(part) > 100'000; }, 30s, 5ms));
  ::kill(kid, SIGKILL);
  wait(kid);
  // Measured after the child is reaped, when nothing can write to the partial file any longer.
  const auto kept = fs::file_size(part);
  server_.throttle(0);
  auto r = run({"models", "get"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  bool ranged = false;
  for (const auto& a : server_.asked())
    if (a.starts_with("GET /m/" + path_of(std::string(roles::DIARIZER_ID), "onnx/model.onnx") + " bytes=")) {
      // The number after bytes= is where the second run took up the file; stoull stops at the
      // first character that is not a digit. A start below the size kept would mean bytes fetched
      // twice, and a start of 0 no resuming at all.
      const auto from = std::stoull(a.substr(a.find("bytes=") + 6));
      ranged = from >= kept && from > 0;
    }
  EXPECT_TRUE(ranged) << "the second run asks for the rest only";
  // Equal contents show that the two parts were joined at the right place.
  EXPECT_EQ(slurp(big_file()), files_[std::string(roles::DIARIZER_ID)][0].second);
}

TEST_F(ModelsCommand, CtrlCStopsWithinASecondAndLeavesAResumablePartial) {
  server_.throttle(40);
  const pid_t kid = start({"--json", "models", "get"});
  const fs::path part = fs::path(big_file().string() + ".part");
  ASSERT_TRUE(test_support::wait_for([&] { return fs::exists(part) && fs::file_size(part) > 50'000; }, 30s, 5ms));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(kid, SIGINT);
  // A limit longer than the second being tested lets a slow stop fail on the time below rather
  // than be killed here. Both grow with the slowdown of a sanitized build.
  auto r = wait(kid, 5s * test_support::slowdown());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s * test_support::slowdown());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Json::parse(r.out)["error"], "interrupted");
  EXPECT_NE(Json::parse(r.out)["fix"].get<std::string>().find("the next download resumes"), std::string::npos);
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(progress()["state"], "interrupted");
  // Stopping on request is a state of its own and not a failure, so no error is recorded with it.
  EXPECT_FALSE(progress().contains("error"));
}

TEST_F(ModelsCommand, TwoGetsAtOnceTakeTurnsAndNoFileIsFetchedTwice) {
  server_.throttle(20);
  const pid_t first = start({"models", "get"});
  const fs::path part = fs::path(big_file().string() + ".part");
  // Once the partial file exists the first run is surely downloading, so the second one starts as
  // the later of the two.
  ASSERT_TRUE(test_support::wait_for([&] { return fs::exists(part); }, 30s, 5ms));
  const pid_t second = start({"--json", "models", "get"});
  // The second waits while the first holds the lock.
  std::this_thread::sleep_for(300ms);
  // A result of 0 means the child is still running; it has not been reaped, so wait can still
  // collect it below.
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0);
  server_.throttle(0);
  // wait reads the last pair of paths, which now belongs to the second run. The first run's pair
  // is put at the end for its own wait and taken off again before the second's.
  outputs_.push_back(outputs_[0]);
  auto a = wait(first);
  outputs_.pop_back();
  auto b = wait(second);
  EXPECT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  for (const auto& [key, ok] : Json::parse(b.out)["models"].items()) EXPECT_TRUE(ok.get<bool>()) << key;
  // One request for each large item across both runs: the second found them in place after its
  // turn came.
  EXPECT_EQ(gets_of("m/" + path_of(std::string(roles::DIARIZER_ID), "onnx/model.onnx")), 1u);
  EXPECT_EQ(gets_of("a/rec-1.tar.gz"), 1u);
}

TEST_F(ModelsCommand, AFailingSourceIsPassedOverAndBothAreRemembered) {
  // Nothing listens on this port, so connecting fails at once and the reason kept is network. The
  // file's name is added to the source, so the address remembered as failed ends in /vad/vad.onnx.
  const std::string dead = fmt::format("http://127.0.0.1:{}/vad", program_test::closed_port());
  write_manifest({{std::string(roles::VAD_ID), {dead}}});
  auto r = run({"models", "get"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json sources = Json::parse(slurp(app() / "models-sources.json"));
  const Json& vad = sources["silero_vad-1"];
  EXPECT_EQ(vad["from"], server_.base() + "/m/silero_vad/vad.onnx");
  EXPECT_EQ(vad["failed"], Json::parse(fmt::format(R"([{{"url": "{}/vad.onnx", "why": "network"}}])", dead)));
}

// A recogniser fetched file by file from a model hub's layout: each file asked
// at its path at the source, kept under its own flat name, and checked against
// its pin, so that a source serving other bytes is passed over for the next.
TEST_F(ModelsCommand, FilesKeptElsewhereAtTheSourceArriveUnderTheirNamesAndAreChecked) {
  Json manifest = Json::parse(slurp(dir_ / "manifest.json"));
  Json& rec = manifest["models"][0];
  ASSERT_EQ(rec["name"], "rec");
  // Without the archive fields the recogniser has to be fetched file by file.
  for (const char* field : {"archive", "archive_size", "archive_sha256"}) rec.erase(field);
  // The path at the source and the name on disk now differ: exp/encoder.onnx is asked for and
  // encoder.onnx is kept.
  for (Json& f : rec["files"]) f["remote"] = "exp/" + f["path"].get<std::string>();
  // One source ends in a slash and the other does not; the request counts below hold if both are
  // joined to the file's path with a single slash.
  rec["sources"] = Json::parse(fmt::format(R"([{{"region": "global", "url": "{0}/wrong/"}},
                                               {{"region": "global", "url": "{0}/hub/resolve/1"}}])",
                                           server_.base()));
  spill(dir_ / "manifest.json", manifest.dump(2));
  for (const auto& [path, bytes] : rec_) {
    server_.put("hub/resolve/1/exp/" + path, bytes);
    // The wrong encoder has the right length, so its size gives nothing away and the digest alone
    // can turn it down. The other files are correct here, which shows that passing on to the next
    // source is decided for each file.
    server_.put("wrong/exp/" + path, path == "encoder.onnx" ? std::string(bytes.size(), 'x') : bytes);
  }

  auto plan = run({"--json", "models", "plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  // With no archive, what is downloaded is what is installed.
  EXPECT_EQ(Json::parse(plan.out)["download_bytes"], Json::parse(plan.out)["installed_bytes"]) << plan.out;

  auto r = run({"--json", "models", "get"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const auto& [path, bytes] : rec_) EXPECT_EQ(slurp(models() / "rec-1" / path), bytes) << path;
  EXPECT_FALSE(fs::exists(models() / "rec-1" / "exp"));
  EXPECT_EQ(gets_of("wrong/exp/encoder.onnx"), 1u);
  EXPECT_EQ(gets_of("hub/resolve/1/exp/encoder.onnx"), 1u);
  EXPECT_EQ(gets_of("hub/resolve/1/exp/tokens.txt"), 0u) << "the first source served the pinned bytes";
  for (const auto& asked : server_.asked()) EXPECT_FALSE(asked.starts_with("GET /a/")) << asked;
}

TEST_F(ModelsCommand, ASourceBehindAProxyThatRefusesTheTunnelIsRememberedAsTheProxys) {
  program_test::RefusingProxy proxy;
  write_manifest({{std::string(roles::VAD_ID), {"https://mirror.example/vad"}}});
  auto r = run({"models", "get"}, {"https_proxy=" + proxy.address()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json sources = Json::parse(slurp(app() / "models-sources.json"));
  ASSERT_TRUE(sources.contains("silero_vad-1")) << sources.dump();
  const Json& vad = sources["silero_vad-1"];
  EXPECT_EQ(vad["from"], server_.base() + "/m/silero_vad/vad.onnx");
  EXPECT_EQ(vad["failed"], Json::parse(R"([{"url": "https://mirror.example/vad/vad.onnx", "why": "proxy"}])"));
}

TEST_F(ModelsCommand, AnUnreachableModelIsReportedAndTheOthersStillArrive) {
  const std::string dead = fmt::format("http://127.0.0.1:{}/x", program_test::closed_port());
  files_.erase(std::string(roles::SPEAKER_ID));
  // These bytes are pinned in the manifest but not put on the server, so the embedder cannot
  // arrive.
  files_[std::string(roles::SPEAKER_ID)] = {{"embed.onnx", "not served anywhere"}};
  write_manifest();
  // The embedder's only source is the server, which does not hold its bytes under that name.
  auto manifest = Json::parse(slurp(dir_ / "manifest.json"));
  // The list of sources is replaced as a whole, not added to as write_manifest would do, so that
  // nothing is left to fall back on.
  for (auto& m : manifest["models"])
    if (m["name"] == roles::SPEAKER_ID) m["sources"] = Json::parse(fmt::format(R"([{{"region":"global","url":"{}"}}])", dead));
  spill(dir_ / "manifest.json", manifest.dump());
  auto r = run({"--json", "models", "get"});
  // A code of its own for a run that placed some models and missed others; the JSON still says
  // which.
  EXPECT_EQ(r.code, 5);
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["models"][std::string(roles::SPEAKER_ID) + "-1"], false);
  EXPECT_EQ(j["models"]["rec-1"], true);
  auto words = run({"models", "get"});
  EXPECT_EQ(words.code, 5);
  EXPECT_NE(words.out.find("wasn't downloaded; none of the download sources could be reached."), std::string::npos)
      << words.out;
  EXPECT_NE(words.out.find("Once the connection is back, run quorvel models get to finish the download."),
            std::string::npos);
}

TEST_F(ModelsCommand, TooLittleRoomIsRefusedBeforeAnyByte) {
  // The variable stands in for the disk's free room. The need reported must be above 3,000,000
  // bytes because the diarizer's file alone is that large.
  auto r = run({"--json", "models", "get"}, {"QUORVEL_FREE_BYTES=1000"});
  EXPECT_EQ(r.code, 3);
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["error"], "disk_low");
  EXPECT_GT(j["needs_bytes"].get<std::uint64_t>(), 3'000'000u);
  EXPECT_TRUE(server_.asked().empty());
  EXPECT_EQ(progress()["state"], "failed");
  EXPECT_EQ(progress()["error"], "disk_low");
}

TEST_F(ModelsCommand, AProgressLineIsDrawnOnATerminal) {
  server_.throttle(5);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The parent closes its copy of the slave right after the start. Otherwise the terminal would
  // stay open after the program ended, and the read loop below would wait for ever.
  const pid_t kid = start({"models", "get"}, {}, slave);
  ::close(slave);
  std::string seen;
  char buf[4096];
  // The terminal is drained to its end before wait is called: its buffer is small, and a program
  // blocked on writing to it would not finish.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  EXPECT_EQ(wait(kid).code, 0);
  EXPECT_NE(seen.find("Downloading the "), std::string::npos) << seen;
  // Every size on the line in whole megabytes.
  const std::regex line(R"(Downloading the [^:]+: \d+ MB of \d+ MB; \d+ MB of \d+ MB overall)");
  for (std::size_t at = seen.find("Downloading the "); at != std::string::npos;
       at = seen.find("Downloading the ", at + 1)) {
    // Cuts out one drawing, from its first word through overall; the 7 is that word's length. Each
    // redraw is checked, not just the last.
    const std::string drawn = seen.substr(at, seen.find("overall", at) + 7 - at);
    EXPECT_TRUE(std::regex_match(drawn, line)) << drawn;
  }
}

// Once the whole local model is here, a local-mode library's owed minutes
// start in the background; the child is seen through to its end.
TEST_F(ModelsCommand, GetLocalStartsTheOwedLocalWorkOnceTheModelIsWhole) {
  namespace session = core::contract::session;
  const fs::path library = dir_ / "L";
  // The mode is what makes this library's minutes wait for the local model.
  spill(library / ".quorvel" / "config.json",
        R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "local"}})");
  // A recording that is finished and made on this device, with one job for minutes still pending:
  // that is the work owed.
  session::Meta meta;
  meta.title = "Weekly";
  meta.started_at = "2024-01-01T10:00:00Z";
  meta.sources = {session::Source::mic, session::Source::system};
  meta.device = test_support::recorded_on(quorvel::cli::this_device_name());
  meta.status = "done";
  session::State state;
  state.state = session::RunState::done;
  state.since = "2024-01-01T11:00:00Z";
  state.pending_intelligence = {test_support::job(session::Kind::minutes, "en")};
  auto made = session::Session::create(library, "m1", meta, state);
  ASSERT_TRUE(made) << made.error().message();
  const fs::path run_log = core::contract::layout::session_data(made->dir()) / "log" / "run.log";

  auto r = run({"--json", "--library", library.string(), "models", "get", "--local"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out).value("filling_in", 0), 1) << r.out;
  const std::string log = slurp(run_log);
  const auto at = log.find("intelligence_started pid=");
  ASSERT_NE(at, std::string::npos) << log;
  // The pid is read from the session's log because the worker is started by the program, not by
  // the test; stoi stops at the first character after the digits.
  const pid_t owed = std::stoi(log.substr(at + std::string("intelligence_started pid=").size()));
  // Signal 0 sends nothing and fails once the process is gone. The test cannot use waitpid on a
  // process that is not its child, and a worker still alive after a minute is killed so that it
  // does not write into a folder being removed.
  if (!test_support::wait_for([&] { return ::kill(owed, 0) != 0; }, 60s)) ::kill(owed, SIGKILL);
}

TEST_F(ModelsCommand, RemoveLocalDeletesOnlyTheLocalModelAndNotWhileItIsInUse) {
  ASSERT_EQ(run({"models", "get"}).code, 0);
  ASSERT_EQ(run({"models", "get", "--local"}).code, 0);
  EXPECT_TRUE(fs::exists(models() / "llm-1" / "model.gguf"));

  // Without --confirm the command only tells what it would free: 5000 bytes of model and 900 of
  // server.
  auto would = run({"--json", "models", "remove", "--local"});
  ASSERT_EQ(would.code, 0) << would.err;
  EXPECT_EQ(Json::parse(would.out)["removed"], false);
  EXPECT_EQ(Json::parse(would.out)["freed_bytes"], 5900);
  EXPECT_TRUE(fs::exists(models() / "llm-1"));

  {
    // A local job holds the model.
    fs::create_directories(app() / "run");
    // The test plays the job by holding the lock on a descriptor of its own. The program opens the
    // file separately, so the two locks conflict, and closing the descriptor ends the hold.
    const int fd = ::open((app() / "run" / "local-model.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto busy = run({"--json", "models", "remove", "--local", "--confirm"});
    ::close(fd);
    EXPECT_EQ(busy.code, 2);
    EXPECT_EQ(Json::parse(busy.out)["error"], "local_model_in_use");
    EXPECT_TRUE(fs::exists(models() / "llm-1"));
  }
  {
    // The library writes its minutes with it.
    const fs::path library = dir_ / "lib";
    fs::create_directories(library / ".quorvel");
    spill(library / ".quorvel" / "config.json",
          R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "local"}})");
    // No lock is held now: the library's setting alone is enough for the refusal, even with
    // --confirm.
    auto in_use = run({"--json", "--library", library.string(), "models", "remove", "--local", "--confirm"});
    EXPECT_EQ(in_use.code, 2) << in_use.out << in_use.err;
    EXPECT_EQ(Json::parse(in_use.out)["error"], "local_model_in_use");
    EXPECT_TRUE(fs::exists(models() / "llm-1"));
  }
  auto gone = run({"--json", "models", "remove", "--local", "--confirm"});
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(Json::parse(gone.out)["removed"], true);
  EXPECT_FALSE(fs::exists(models() / "llm-1"));
  EXPECT_FALSE(fs::exists(models() / "llama-1"));
  EXPECT_TRUE(fs::exists(models() / "rec-1" / "encoder.onnx")) << "the speech models stay";
  auto nothing = run({"models", "remove", "--local"});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "There's no local model on this computer to delete.\n");
}

}  // namespace

namespace {

TEST_F(ModelsCommand, EveryHttpCallLeavesOneDebugLineOnlyWhileDebugLoggingIsOn) {
  ASSERT_EQ(run({"models", "plan"}).code, 0);
  fs::remove_all(models());
  ASSERT_EQ(run({"models", "get"}).code, 0);
  const auto quiet = slurp(app() / "logs" / "quorvel.log");
  EXPECT_EQ(quiet.find(" DEBUG "), std::string::npos) << quiet;

  // Both the models and the record beside them go, so that the next get starts from nothing and
  // has requests to log.
  fs::remove_all(models());
  fs::remove(app() / "models-verified.json");
  ASSERT_TRUE(core::log::machine::set_debug_until(app(), core::clock::system().now() + std::chrono::hours(1)));
  ASSERT_EQ(run({"models", "get"}).code, 0);
  const auto log = slurp(app() / "logs" / "quorvel.log");
  std::size_t gets = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" get ") != std::string::npos && line.find("http=200") != std::string::npos &&
        line.find("took_ms=") != std::string::npos)
      ++gets;
  // Six is the least a full get needs: the archive, one file each for three models and two for the
  // preview.
  EXPECT_GE(gets, 6u) << log;
  EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << "addresses are classed, never written";
}

}  // namespace

namespace {

TEST_F(ModelsCommand, RemoveWaitsForALocalDownloadUntilCtrlCAndPassesASpeechOne) {
  ASSERT_EQ(run({"models", "get", "--local"}).code, 0);
  // The lock's file also says who holds it and for what: a pid and the word local or speech. The
  // test holds the lock throughout and changes just the text, so the different outcomes below come
  // from that word.
  const fs::path lock = app() / "run" / "models-get.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // A local download by some other program: not asked to stop, only waited for.
  spill(lock, std::to_string(::getpid()) + " local\n");
  const pid_t kid = start({"--json", "models", "remove", "--local", "--confirm"});
  // It holds the local model while it waits for the download.
  ASSERT_TRUE(test_support::wait_for([&] {
    // Opened without creating it, so a file that is not there yet counts as not held. If the lock
    // is free the probe gets it, gives it back on closing and tries again.
    const int held = ::open((app() / "run" / "local-model.lock").c_str(), O_RDWR);
    const bool busy = held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) != 0;
    if (held >= 0) ::close(held);
    return busy;
  }, 20s, 5ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::waitpid(kid, nullptr, WNOHANG), 0) << "it waits for the download";
  const auto sent = std::chrono::steady_clock::now();
  ::kill(kid, SIGINT);
  auto stopped = wait(kid, 5s * test_support::slowdown());
  // At once: the wait looks for Ctrl-C every tenth of a second (a sanitized
  // process also takes longer to end).
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s * test_support::slowdown());
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(Json::parse(stopped.out)["error"], "interrupted");
  EXPECT_TRUE(fs::exists(models() / "llm-1"));

  // A speech download goes on beside the removal.
  spill(lock, std::to_string(::getpid()) + " speech\n");
  // The download's lock is still held, yet the removal finishes, because the text now names a
  // speech download.
  auto removed = run({"--json", "models", "remove", "--local", "--confirm"});
  ::close(fd);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(models() / "llm-1"));
}

}  // namespace

namespace {

TEST_F(ModelsCommand, ASmallDiskIsRefusedBeforeAnyByte) {
  fs::create_directories(app());
  // Here the room is really short, with no variable to pretend it: one megabyte cannot hold the
  // diarizer's three. Mounting usually takes root, hence the skip.
  const std::string mount = fmt::format("mount -t tmpfs -o size=1m tmpfs '{}' 2>/dev/null", app().string());
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  auto r = run({"--json", "models", "get"});
  // Unmounted before the results are checked, so a failed check does not leave the mount behind.
  // The output was written outside it and is already in r.
  const std::string umount = fmt::format("umount '{}'", app().string());
  ASSERT_EQ(std::system(umount.c_str()), 0);
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out)["error"], "disk_low");
  EXPECT_TRUE(server_.asked().empty());
}

}  // namespace

namespace {

TEST_F(ModelsCommand, AnUnknownRecognizerIsRefusedBeforeTheLibrary) {
  // Both the library and the recogniser are wrong on purpose; the error has to be about the
  // recogniser.
  auto r = run({"--json", "--library", (dir_ / "nowhere").string(), "models", "plan", "--recognizer", "nope"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(Json::parse(r.out)["error"], "no_such_recognizer");
  EXPECT_EQ(Json::parse(r.out)["which"], "nope");
}

TEST_F(ModelsCommand, SourcesUnreachableThroughTheProxyNameItsHosts) {
  auto manifest = Json::parse(slurp(dir_ / "manifest.json"));
  for (auto& m : manifest["models"])
    if (m["name"] == roles::SPEAKER_ID) m["sources"] = Json::parse(R"([{"region":"global","url":"http://mirror.example/m"}])");
  spill(dir_ / "manifest.json", manifest.dump());
  // The proxy's port is closed, so the embedder's one source cannot be reached, while the other
  // models come straight from 127.0.0.1.
  const std::string proxy = fmt::format("http_proxy=http://127.0.0.1:{}", program_test::closed_port());
  auto r = run({"models", "get"}, {proxy});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.out.find("couldn't be reached through the proxy"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mirror.example"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Then run quorvel models get."), std::string::npos) << r.out;
  // The advice for a lost connection must not appear, since waiting would not mend a proxy.
  EXPECT_EQ(r.out.find("Once the connection is back"), std::string::npos);
}

}  // namespace
