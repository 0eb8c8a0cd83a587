/*
 * Runs the downloader against scripted sources in place of servers and checks what it leaves on
 * disk, reports and returns. A test queues answers per URL in ScriptFetcher; each request takes
 * the next answer, drops the bytes before the offset asked for and hands the remaining steps to a
 * ScriptReader, which plays them back read by read. The Download fixture ties this to a temporary
 * models folder, a record of progress calls and a stop flag. Answers and hooks have to be set
 * before run(), because the transfer is over when it returns. Silent steps use real time, so the
 * stall limit is kept short.
 */
#include "models/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <thread>

#include "log/machine.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace dl = core::models::download;
namespace fs = std::filesystem;
using core::models::manifest::ModelEntry;
using core::models::manifest::ModelFile;
using namespace std::chrono_literals;

// What one scripted body does at each read.
struct Step {
  enum Kind { data, silent, fail } kind = data;
  std::string bytes;
  static Step of(std::string b) { return {data, std::move(b)}; }
  static Step quiet() { return {silent, {}}; }
  static Step broken() { return {fail, {}}; }
};

// One scripted answer of a source.
struct Answer {
  // When set, answer() returns a FetchFailure and ignores the length and steps. The tests name
  // these fields in designated initializers, which must follow the order of declaration.
  bool failure = false;
  // Matters only with failure: true gives the cause "http", false gives "connect".
  bool answered = false;
  bool honours_range = true;
  // Length of the whole file, not of the rest. With 5000 here and an honoured offset of 1000 the
  // body announces 4000. Keep it no smaller than the offset, since the subtraction is unsigned.
  std::optional<std::uint64_t> length = std::nullopt;
  std::vector<Step> steps = {};  // a silent step stays silent until the stall limit passes
};

// Plays the steps from the front of the queue. Data steps are used up, while a silent or failing
// step stays at the front, so later reads meet it again and steps queued behind it are not
// reached.
class ScriptReader : public dl::Reader {
 public:
  explicit ScriptReader(std::deque<Step> steps, std::function<void()> on_read)
      : steps_(std::move(steps)), on_read_(std::move(on_read)) {}
  std::expected<std::size_t, core::io::Error> read(std::span<std::byte> into) override {
    // The hook runs before the step is played, so it sees the disk as it was before these bytes,
    // and a stop flag it raises does not keep this read from delivering.
    on_read_();
    if (steps_.empty()) return 0;
    Step& s = steps_.front();
    if (s.kind == Step::silent) {
      // The pause keeps a caller that asks again from spinning; under the 30ms limit it fits about
      // fifteen reads.
      std::this_thread::sleep_for(2ms);
      return std::unexpected(core::io::Error::make(core::io::Kind::interrupted, "no byte yet"));
    }
    if (s.kind == Step::fail) return std::unexpected(core::io::Error::os(ECONNRESET, "reading the body"));
    // Hands out no more than the buffer holds and leaves the rest in the step: 5000 bytes read
    // through a 2048-byte buffer come as 2048, 2048 and 904. An empty data step gives 0, which
    // reads as the end of the body.
    const std::size_t n = std::min(into.size(), s.bytes.size());
    std::memcpy(into.data(), s.bytes.data(), n);
    s.bytes.erase(0, n);
    if (s.bytes.empty()) steps_.pop_front();
    return n;
  }

 private:
  std::deque<Step> steps_;
  std::function<void()> on_read_;
};

// A fetcher that answers each URL from its script, in turn.
class ScriptFetcher : public dl::Fetcher {
 public:
  // Keyed by the full address as the downloader builds it, so a different spelling finds an empty
  // queue.
  std::map<std::string, std::deque<Answer>> script;
  std::vector<std::string> asked;  // "get URL" or "get_from URL OFFSET"
  // Copied into each reader when its answer is made, so a hook set later does not reach a body
  // already handed out. The empty default keeps the call valid.
  std::function<void()> on_read = [] {};
  // Also shows up in the expected text "no byte for 30ms"; change both together.
  std::chrono::nanoseconds stall = 30ms;

  dl::Reply get(const std::string& url, const dl::Stop&) override {
    asked.push_back("get " + url);
    return answer(url, 0);
  }
  dl::Reply get_from(const std::string& url, std::uint64_t offset, const dl::Stop&) override {
    asked.push_back("get_from " + url + " " + std::to_string(offset));
    return answer(url, offset);
  }
  // Leaves the size unknown but records the question, so tests that compare the whole of asked
  // also show that no size was requested.
  std::optional<std::uint64_t> size(const std::string& url, const dl::Stop&) override {
    asked.push_back("size " + url);
    return std::nullopt;
  }
  std::chrono::nanoseconds stall_limit() const override { return stall; }

 private:
  dl::Reply answer(const std::string& url, std::uint64_t offset) {
    // Indexing creates an empty queue for an unknown URL, which then counts as a source that
    // cannot be reached. The same happens once the scripted answers of a URL are used up.
    auto& queue = script[url];
    if (queue.empty()) return dl::FetchFailure{false, core::log::Cause::make("connect"), "nothing scripted"};
    Answer a = std::move(queue.front());
    queue.pop_front();
    if (a.failure) return dl::FetchFailure{a.answered, core::log::Cause::make(a.answered ? "http" : "connect"), "no"};
    // The script holds the whole file; a source that honours the offset skips to it.
    std::deque<Step> steps(a.steps.begin(), a.steps.end());
    std::uint64_t start = 0;
    // Start is what the body claims as its first byte. It stays 0 when the offset is ignored,
    // which is how the downloader can tell that the file begins again.
    if (a.honours_range && offset > 0) {
      start = offset;
      std::uint64_t skip = offset;
      // Drops the first offset bytes across steps. With steps of 100 and 200 bytes and an offset
      // of 250, the first step goes entirely and the second keeps its last 50 bytes.
      while (skip > 0 && !steps.empty()) {
        Step& s = steps.front();
        // Silent and failing steps hold no bytes to skip, so they stay in the script for the
        // reader.
        if (s.kind != Step::data) break;
        const auto n = std::min<std::uint64_t>(skip, s.bytes.size());
        s.bytes.erase(0, n);
        skip -= n;
        if (s.bytes.empty()) steps.pop_front();
      }
    }
    std::optional<std::uint64_t> length;
    if (a.length) length = *a.length - start;
    return dl::Body{length, start, std::make_unique<ScriptReader>(std::move(steps), on_read)};
  }
};

// Takes the pin from sha256_file, whose results manifest_test.cpp compares with fixed digests. The
// scratch file is removed so that it cannot be mistaken for a leftover of the download.
std::string sha(const std::string& text, const fs::path& scratch) {
  test_support::spill(scratch, text);
  auto d = core::models::manifest::sha256_file(scratch);
  fs::remove(scratch);
  return *d;
}

class Download : public ::testing::Test {
 protected:
  // Has to stay ahead of models_, whose initializer uses it; members are initialized in the order
  // of declaration.
  test_support::TempDir tmp_{"download"};
  fs::path models_ = tmp_ / "models";
  ScriptFetcher fetcher_;
  // Holds the calls in order. In the resume test false comes with the total of 5000 and true with
  // the bytes present so far.
  std::vector<std::pair<bool, std::uint64_t>> progress_;
  dl::Progress progress() {
    return [this](bool on_disk, std::uint64_t n) { progress_.emplace_back(on_disk, n); };
  }
  bool stop_ = false;
  dl::Stop stop() {
    // Reads the member at each call, so a hook can raise the flag while the transfer runs.
    return [this] { return stop_; };
  }

  // Two different letters make a wrong join visible: restarting at byte 0 behind 1000 kept bytes
  // would give 4000 x instead of 3000.
  const std::string content_ = std::string(3000, 'x') + std::string(2000, 'y');

  // One file "enc.onnx" of the content above, pinned unless told otherwise,
  // with sources a (global), b (cn).
  ModelEntry entry(std::optional<std::string> pin = std::nullopt, std::optional<std::uint64_t> size = 5000) {
    ModelEntry e;
    e.name = "asr";
    e.version = "1";
    ModelFile f;
    f.path = "enc.onnx";
    f.sha256 = pin ? *pin : sha(content_, tmp_ / "scratch");
    f.size = size;
    e.files.push_back(f);
    // One address ends in a slash and the other does not, yet A and B expect exactly one slash
    // before the file name.
    e.sources = {{"global", "http://a/m/"}, {"cn", "http://b/m"}};
    return e;
  }
  fs::path target() { return models_ / "asr-1" / "enc.onnx"; }
  fs::path partial() { return models_ / "asr-1" / "enc.onnx.part"; }

  // An empty region list leaves the sources in manifest order, so a is asked before b.
  auto run(const ModelEntry& e, std::vector<std::string> regions = {}) {
    return dl::download_file_watched(e, e.files[0], models_, regions, fetcher_, progress(), stop());
  }
};

const std::string A = "http://a/m/enc.onnx";
const std::string B = "http://b/m/enc.onnx";

TEST(DownloadUnits, ArchivesAreOneUnitAndFilesOneEach) {
  ModelEntry e;
  e.name = "asr";
  e.version = "2";
  e.files = {ModelFile{"a.onnx", "TODO", 10, false, {}}, ModelFile{"sub/b.txt", "TODO", std::nullopt, true, {}}};
  // The doubled slash must be trimmed when the address is joined, and the source with an empty URL
  // must give no address: two come out of three.
  e.sources = {{"cn", "http://cn/x//"}, {"global", "http://g/x"}, {"cn", ""}};
  auto files = dl::units(e);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].name, "sub/b.txt");
  EXPECT_EQ(files[0].pinned_size(), 10u);
  EXPECT_EQ(files[1].pinned_size(), 0u);
  EXPECT_EQ(files[0].label(), "asr-2/a.onnx");
  const std::vector<std::string> global_first{"global"};
  // The preferred region comes first although the manifest lists cn ahead of it; the other region
  // still follows as a fallback.
  EXPECT_EQ(files[0].urls(global_first), (std::vector<std::string>{"http://g/x/a.onnx", "http://cn/x/a.onnx"}));
  EXPECT_EQ(files[1].partial("/m"), fs::path("/m/asr-2/sub/b.txt.part"));

  // Naming an archive turns the same entry from one unit per file into a single unit with a null
  // file.
  e.archive = "asr.tar.bz2";
  auto archive = dl::units(e);
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0].file, nullptr);
  // a.onnx gives 10 and sub/b.txt, which has no size, adds nothing.
  EXPECT_EQ(archive[0].pinned_size(), 10u) << "without archive_size, the files' sizes add up";
  e.archive_size = 77;
  EXPECT_EQ(dl::units(e)[0].pinned_size(), 77u);
  EXPECT_EQ(dl::units(e)[0].urls({})[0], "http://cn/x/asr.tar.bz2");

  test_support::TempDir tmp("units");
  // 100 bytes on disk against a pin of 77, so the count has to be capped.
  test_support::spill(tmp / "asr-2" / "asr.tar.bz2.part", std::string(100, 'z'));
  EXPECT_EQ(dl::units(e)[0].arrived(tmp.path()), 77u) << "never more than the pin";
  EXPECT_EQ(dl::arrived(tmp / "nothing"), 0u);
  // The root path has no file name of its own, so "model" takes its place.
  EXPECT_EQ(dl::partial_path("/"), fs::path("/model.part"));
}

TEST(DownloadNames, HalfDownloadsProxiesAndDurations) {
  // The part after the last ".tmp-" must be a plain number without a leading zero. In
  // "a.tmp-1.tmp-77" that part is 77; "4242-1" is no number, and an empty part or 0 is refused.
  for (auto [name, half] : std::vector<std::pair<std::string, bool>>{{"enc.onnx.tmp-4242", true},
                                                                    {"enc.onnx.tmp-04242", false},
                                                                    {"enc.onnx.tmp-4242-1", false},
                                                                    {"enc.onnx.tmp-", false},
                                                                    {"enc.onnx.tmp-0", false},
                                                                    {"a.tmp-1.tmp-77", true}})
    EXPECT_EQ(dl::is_half_download(name), half) << name;

  using core::log::Cause;
  EXPECT_TRUE(dl::at_the_proxy(Cause::make("proxy")));
  // A proxied failure is laid on the proxy when connecting or resolving the name fails, but not
  // when TLS does.
  EXPECT_TRUE(dl::at_the_proxy(Cause::make("connect").proxied()));
  EXPECT_TRUE(dl::at_the_proxy(Cause::make("dns").proxied()));
  EXPECT_FALSE(dl::at_the_proxy(Cause::make("connect")));
  EXPECT_FALSE(dl::at_the_proxy(Cause::make("tls").proxied()));

  EXPECT_EQ(dl::duration_text(60s), "60s");
  EXPECT_EQ(dl::duration_text(1500ms), "1.5s");
  EXPECT_EQ(dl::duration_text(250ms), "250ms");
}

TEST_F(Download, NoSourceNamesTheFile) {
  ModelEntry e = entry();
  e.sources.clear();
  auto r = run(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no source is configured for enc.onnx");
  EXPECT_EQ(r.error().cause(), dl::Cause::source_failed);
  // Called below the level of the manifest entry, fetch_first knows only the path it was given, so
  // its message names that path instead of enc.onnx.
  auto first = dl::fetch_first({}, partial(), {}, fetcher_, progress(), {}, stop());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "no source is configured for " + partial().string());
}

TEST_F(Download, ResumesAPartialFileWhereItStopped) {
  test_support::spill(partial(), content_.substr(0, 1000));
  fetcher_.script[A].push_back(Answer{.length = 5000, .steps = {Step::of(content_)}});
  auto r = run(entry());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fetcher_.asked, (std::vector<std::string>{"get_from " + A + " 1000"}));
  // The first two reports and the last are fixed; how many come between depends on the size of the
  // reads, hence a lower bound.
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_EQ(progress_[0], std::make_pair(false, std::uint64_t{5000}));
  EXPECT_EQ(progress_[1], std::make_pair(true, std::uint64_t{1000}));
  EXPECT_EQ(progress_.back(), std::make_pair(true, std::uint64_t{5000}));
  EXPECT_EQ(test_support::slurp(target()), content_);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(r->from, A);
  EXPECT_EQ(r->sha256, entry().files[0].sha256);
}

TEST_F(Download, ASourceThatIgnoresTheOffsetRestartsTheFile) {
  test_support::spill(partial(), std::string(1000, 'q'));  // not the file's first bytes
  fetcher_.script[A].push_back(Answer{.honours_range = false, .steps = {Step::of(content_)}});
  auto r = run(entry());
  ASSERT_TRUE(r) << r.error().message();
  // This answer announces no length, so the first report is not a total but the count set back to
  // 0.
  EXPECT_EQ(progress_[0], std::make_pair(true, std::uint64_t{0}));
  // Appending to the old bytes would have left 1000 q in front and a file of 6000 bytes.
  EXPECT_EQ(test_support::slurp(target()), content_);
}

TEST_F(Download, AStallAtTheStartMovesOnAndAStallAfterBytesAsksAgain) {
  // a: silent from the start; b: 1000 bytes, silent, then (asked again) the rest.
  fetcher_.script[A].push_back(Answer{.steps = {Step::quiet()}});
  fetcher_.script[B].push_back(Answer{.steps = {Step::of(content_.substr(0, 1000)), Step::quiet()}});
  // Scripted whole because the fetcher itself skips the 1000 bytes that the second request says
  // are present.
  fetcher_.script[B].push_back(Answer{.steps = {Step::of(content_)}});
  const auto began = std::chrono::steady_clock::now();
  auto r = run(entry());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // a silent step never ends by itself
  EXPECT_EQ(fetcher_.asked, (std::vector<std::string>{"get " + A, "get " + B, "get_from " + B + " 1000"}));
  // Only a is listed. The stall of b came after bytes had arrived, so it led to another request to
  // b and not to a failed source.
  ASSERT_EQ(r->tried.size(), 1u);
  EXPECT_EQ(r->tried[0].failure, dl::SourceFailure::network);
  EXPECT_EQ(r->tried[0].cause.chain(), "read.stalled");
  EXPECT_EQ(r->tried[0].detail, A + ": no byte for 30ms");
  EXPECT_EQ(test_support::slurp(target()), content_);
}

TEST_F(Download, AWrongDigestIsNeverRenamedIntoPlace) {
  // Exactly as long as the pin, so the length cannot give it away and only the digest can.
  fetcher_.script[A].push_back(Answer{.steps = {Step::of(std::string(5000, 'w'))}});
  fetcher_.script[B].push_back(Answer{.steps = {Step::of(content_)}});
  // The second source starts from byte 0: the wrong file is gone before it is asked.
  auto r = run(entry());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fetcher_.asked, (std::vector<std::string>{"get " + A, "get " + B}));
  EXPECT_EQ(r->from, B);
  ASSERT_EQ(r->tried.size(), 1u);
  EXPECT_EQ(r->tried[0].failure, dl::SourceFailure::hash_mismatch);
  EXPECT_EQ(r->tried[0].cause.chain(), "hash");
  EXPECT_NE(r->tried[0].detail.find("enc.onnx has sha256 "), std::string::npos);

  // Only wrong bytes anywhere: nothing in place, nothing left over.
  fs::remove(target());
  fetcher_.script[A].push_back(Answer{.steps = {Step::of(std::string(5000, 'w'))}});
  fetcher_.script[B].push_back(Answer{.failure = true, .answered = false});
  auto bad = run(entry());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(partial()));
  // b failed on the network here, but the wrong digest of a decides the overall cause.
  EXPECT_EQ(bad.error().cause(), dl::Cause::hash_mismatch);
  EXPECT_EQ(bad.error().why().chain(), "download.hash");
  // Finding the text at position 0 checks the beginning only; the detail inside the parentheses is
  // left open.
  EXPECT_EQ(bad.error().message().rfind("could not fetch enc.onnx: " + A + ": hash_mismatch (", 0), 0u);
}

TEST_F(Download, ABodyLongerThanThePinIsCutThere) {
  // Right bytes followed by far more than the pin: nothing past 5000 is written.
  std::size_t largest = 0;
  // Measures the partial file before each read, which catches an overrun while it lasts and not
  // just in the finished file.
  fetcher_.on_read = [&] { largest = std::max<std::size_t>(largest, dl::arrived(partial())); };
  fetcher_.script[A].push_back(Answer{.steps = {Step::of(content_ + std::string(1 << 20, 'z'))}});
  auto r = run(entry());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LE(largest, 5000u);
  EXPECT_EQ(test_support::slurp(target()), content_);

  // Unpinned content is accepted as it came, and still cut at the pinned size.
  fs::remove(target());
  // This time the body announces its 2097152 bytes, so the cut must hold against a stated length
  // as well as an unstated one.
  fetcher_.script[A].push_back(Answer{.length = 1u << 21, .steps = {Step::of(std::string(1 << 21, 'z'))}});
  auto todo = run(entry("TODO"));
  ASSERT_TRUE(todo) << todo.error().message();
  EXPECT_EQ(fs::file_size(target()), 5000u);
  // The digest returned is that of the 5000 bytes kept, not of the longer body.
  EXPECT_EQ(todo->sha256, sha(std::string(5000, 'z'), tmp_ / "s"));
}

TEST_F(Download, APartialFileAtThePinIsCheckedBeforeTheNetwork) {
  // 5005 bytes, five over the pin: the file has to be cut to 5000 before its digest can match.
  test_support::spill(partial(), content_ + "extra");
  auto r = run(entry());
  ASSERT_TRUE(r) << r.error().message();
  // Nothing is scripted either, so a request would have ended in a failure.
  EXPECT_TRUE(fetcher_.asked.empty());
  EXPECT_EQ(test_support::slurp(target()), content_);

  // Wrong bytes of that length are thrown away and fetched afresh.
  fs::remove(target());
  test_support::spill(partial(), std::string(5000, 'w'));
  fetcher_.script[A].push_back(Answer{.steps = {Step::of(content_)}});
  auto again = run(entry());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(fetcher_.asked, (std::vector<std::string>{"get " + A}));
  // Throwing away a bad leftover is not held against a source.
  EXPECT_TRUE(again->tried.empty());
}

TEST_F(Download, StopWhileReadingKeepsThePartialFile) {
  int reads = 0;
  // The flag goes up during the second read, when the first 100 bytes have already been delivered.
  // Whether the next 200 are still written is left open, so the count is compared with the file
  // and not with a number.
  fetcher_.on_read = [&] { stop_ = ++reads >= 2; };
  fetcher_.script[A].push_back(Answer{.steps = {Step::of(content_.substr(0, 100)), Step::of(content_.substr(100, 200)),
                                                Step::of(content_.substr(300))}});
  auto r = run(entry());
  ASSERT_FALSE(r);
  auto* i = std::get_if<dl::DownloadError::Interrupted>(&r.error().get());
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->arrived, dl::arrived(partial()));
  EXPECT_GT(i->arrived, 0u);
  // An interruption is nobody's failure, so it has no cause, though why() still names it for the
  // log.
  EXPECT_EQ(r.error().cause(), std::nullopt);
  EXPECT_EQ(r.error().why().chain(), "download.interrupted");
}

TEST_F(Download, FailuresAreClassedAndLogged) {
  core::log::machine::open("test", tmp_.path(), true);
  // a: cannot be reached through the proxy; b: breaks off while reading.
  fetcher_.script[A].push_back(Answer{.failure = true, .answered = false});
  fetcher_.script[B].push_back(Answer{.steps = {Step::of("abc"), Step::broken()}});
  ModelEntry e = entry();
  auto r = run(e);
  ASSERT_FALSE(r);
  auto* failed = std::get_if<dl::DownloadError::Failed>(&r.error().get());
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->tried.size(), 2u);
  EXPECT_EQ(failed->tried[1].cause.chain(), "read.connection_reset");
  EXPECT_EQ(r.error().cause(), dl::Cause::network);
  // Both sources failed on the network; the reason given is that of the first, a, and not the
  // reset connection of b.
  EXPECT_EQ(r.error().why().chain(), "download.connect");
  EXPECT_EQ(dl::arrived(partial()), 3u) << "a network failure keeps the partial file";

  const std::string log = test_support::slurp(core::log::machine::dir(tmp_.path()) / "quorvel.log");
  EXPECT_NE(log.find("source_failed why=network host=other"), std::string::npos) << log;
  EXPECT_NE(log.find("cause=download.read.connection_reset"), std::string::npos) << log;

  // A source that answers without the file outranks the network.
  fetcher_.script[A].push_back(Answer{.failure = true, .answered = true});
  // The queue of b is empty by now, so it fails to connect, while a answers without the file. The
  // one that answered sets the cause.
  auto answered = run(e);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().cause(), dl::Cause::source_failed);
  EXPECT_EQ(answered.error().why().chain(), "download.http");
}

TEST_F(Download, ProxyFailuresAreRecordedAsTheProxys) {
  // Overriding get() is enough, because without a partial file the download starts at byte 0 and
  // does not ask for an offset.
  struct Proxied : ScriptFetcher {
    dl::Reply get(const std::string& url, const dl::Stop&) override {
      asked.push_back(url);
      return dl::FetchFailure{false, core::log::Cause::make("connect").proxied(), "proxy down"};
    }
  } proxied;
  ModelEntry e = entry();
  auto r = dl::download_file_watched(e, e.files[0], models_, {}, proxied, progress(), stop());
  ASSERT_FALSE(r);
  auto& failed = std::get<dl::DownloadError::Failed>(r.error().get());
  // The source is marked with the proxy as its failure, while the error as a whole is still
  // classed as network.
  EXPECT_EQ(failed.tried[0].failure, dl::SourceFailure::proxy);
  EXPECT_EQ(r.error().cause(), dl::Cause::network);
}

TEST_F(Download, AFullDiskIsAWriteFailure) {
  fs::create_directories(partial().parent_path());
  // Opening /dev/full works and writing to it fails with ENOSPC, so the link in place of the
  // partial file imitates a full disk.
  fs::create_symlink("/dev/full", partial());
  fetcher_.script[A].push_back(Answer{.steps = {Step::of(content_)}});
  auto r = run(entry());
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<dl::DownloadError::Write>(r.error().get()));
  EXPECT_EQ(r.error().cause(), dl::Cause::disk_low);
  EXPECT_EQ(r.error().why().chain(), "download.write.storage_full");
  EXPECT_EQ(fetcher_.asked.size(), 1u) << "a local failure asks no other source";
}

}  // namespace
