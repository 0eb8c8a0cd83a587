/*
 * Checks the wait for a file whose bytes are still in the cloud, from the parsing of the time
 * limit to the text of the error. The Wait tests run on a fake platform whose clock moves only
 * when the wait pauses, so long limits take little real time and the expected seconds are exact. A
 * Script maps that time to a file status and a download report, shared by the platform and its
 * clients; a reader runs meanwhile on a real thread and can end the wait by finishing. Other tests
 * use real files, the environment and published progress; the client tests have to run on the main
 * thread.
 */
#include "audio/placeholder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/opened.hpp"
#include "audio/placeholder/progress.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core::audio::placeholder;
using namespace std::chrono_literals;
namespace opened = core::audio::opened;
namespace io = core::io;

namespace {

class TempDir : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  test_support::TempDir tmp_{"placeholder"};
  fs::path dir_ = tmp_.path();
};

// ---- the stall limit's value

TEST(WaitLimit, ParseTable) {
  struct Case {
    std::optional<std::string> value;
    // A Limit when the value is understood, else the trimmed text itself.
    std::variant<Limit, std::string> expect;
  };
  // Unset and blank values mean 120 s. Unicode spaces such as U+3000, U+00A0 and U+2003 are
  // trimmed too; after that, one plus sign and ASCII digits may remain. 18446744073709551615 is
  // 2^64 - 1, the largest that fits, and one more is refused rather than wrapped.
  const std::vector<Case> cases = {
      {std::nullopt, Limit{120}},
      {"", Limit{120}},
      {"   ", Limit{120}},
      {"\t\n\u3000", Limit{120}},
      {" 30 ", Limit{30}},
      {"+30", Limit{30}},
      {"\u00a030\u2003", Limit{30}},
      {"0", Limit{0}},
      {"007", Limit{7}},
      {"18446744073709551615", Limit{18446744073709551615ull}},
      {"-5", std::string("-5")},
      {" + ", std::string("+")},
      {"-", std::string("-")},
      {"++5", std::string("++5")},
      {"1.5", std::string("1.5")},
      {"30s", std::string("30s")},
      {" 3 0 ", std::string("3 0")},
      {"18446744073709551616", std::string("18446744073709551616")},
      {"99999999999999999999", std::string("99999999999999999999")},
      {"\u0663", std::string("\u0663")},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto got = c.value ? parse_wait(std::string_view(*c.value)) : parse_wait(std::nullopt);
    EXPECT_EQ(got, c.expect);
  }
}

TEST(WaitLimit, FromTheEnvironment) {
  const char* name = "QUORVEL_CLOUD_WAIT_S";
  ::unsetenv(name);
  EXPECT_EQ(wait_limit(), (std::variant<Limit, std::string>(Limit{120})));
  ::setenv(name, " 45 ", 1);
  EXPECT_EQ(wait_limit(), (std::variant<Limit, std::string>(Limit{45})));
  EXPECT_EQ(reader_limit(), Limit{45});
  ::setenv(name, " 2 minutes ", 1);
  EXPECT_EQ(wait_limit(), (std::variant<Limit, std::string>(std::string("2 minutes"))));
  // wait_limit hands the bad text back, while reader_limit has to give a number and falls back to
  // 120.
  EXPECT_EQ(reader_limit(), Limit{120});
  ::setenv(name, "\xff" "5", 1);  // not UTF-8
  // A value that is not UTF-8 counts as unset. Its literal is in two parts because \xff5 would be
  // read as one hex escape.
  EXPECT_EQ(wait_limit(), (std::variant<Limit, std::string>(Limit{120})));
  ::unsetenv(name);
}

// ---- the placeholder test

TEST(Dataless, StatusTest) {
  // The fields are flags, size and blocks. Either the flag or a size with no blocks marks a
  // placeholder; an empty file has no blocks by right, and other flag bits do not count.
  EXPECT_FALSE(is_dataless({0, 0, 0}));
  EXPECT_TRUE(is_dataless({dataless_flag, 0, 0}));
  EXPECT_TRUE(is_dataless({0, 4096, 0}));
  EXPECT_FALSE(is_dataless({0, 4096, 8}));
  EXPECT_TRUE(is_dataless({dataless_flag, 4096, 8}));
  EXPECT_FALSE(is_dataless({0x1, 4096, 8}));
}

TEST_F(TempDir, SparseFileIsNoPlaceholderOnThisSystem) {
  fs::path sparse = dir_ / "sparse";
  { std::ofstream(sparse) << ""; }
  // Growing an empty file usually gives a size without blocks, which is_dataless would take for a
  // placeholder, so the answer here has to rest on more than that test.
  fs::resize_file(sparse, 1 << 20);
  auto status = system_platform().status(sparse);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->size, 1u << 20);
  EXPECT_FALSE(is_placeholder(sparse));
  auto file = opened::open(sparse);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(is_placeholder_open(*file));
  EXPECT_FALSE(is_placeholder(dir_ / "missing"));
  EXPECT_TRUE(ask_first(sparse, Limit{0}).has_value());
}

// ---- waits driven by a fake system: time passes only when the wait pauses

struct Script {
  // Guards elapsed and pauses. The functions below are called without it, so a test has to set
  // them before the wait starts.
  std::mutex mutex;
  Duration elapsed{};
  // By default a flagged file of 10,000 bytes with no block present, which never arrives.
  std::function<Status(Duration)> status = [](Duration) { return Status{dataless_flag, 10'000, 0}; };
  std::function<Fetch(Duration)> fetch = [](Duration) { return Fetch{Silent{}}; };
  int clients = 0;
  int pauses = 0;

  Duration now() {
    std::lock_guard lock(mutex);
    return elapsed;
  }
  void pass(Duration d) {
    std::this_thread::sleep_for(50us);  // lets a real reader thread get on
    std::lock_guard lock(mutex);
    elapsed += d;
    ++pauses;
  }
};

class ScriptClient final : public Client {
 public:
  explicit ScriptClient(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Fetch fetch() override { return s_->fetch(s_->now()); }
  void pause(Duration d) override { s_->pass(d); }

 private:
  std::shared_ptr<Script> s_;
};

class FakePlatform final : public Platform {
 public:
  std::shared_ptr<Script> s = std::make_shared<Script>();
  std::optional<Status> status(const fs::path&) const override { return s->status(s->now()); }
  std::optional<Status> status(int) const override { return s->status(s->now()); }
  std::unique_ptr<Client> client_for(const fs::path&) const override {
    ++s->clients;
    return std::make_unique<ScriptClient>(s);
  }
  Instant now() const override { return Instant{} + s->now(); }
  void sleep(Duration d) const override { s->pass(d); }
};

// A reader that never finishes until released; counts how many were started.
struct HeldReader {
  // Held by shared_ptr and apart from HeldReader, because a reader thread may outlive the wait and
  // the test object that started it.
  struct State {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::atomic<int> running{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // Lets leftover threads leave their loop; nothing here joins them.
  ~HeldReader() { state->release = true; }
  Reader reader() const {
    // Copies the pointer, not this, so the function stays valid after the HeldReader is gone.
    return [st = state](const fs::path&, std::atomic<std::uint64_t>&) {
      ++st->started;
      ++st->running;
      while (!st->release) std::this_thread::sleep_for(1ms);
      --st->running;
    };
  }
};

struct WaitRun {
  Outcome outcome;
  std::vector<Waiting> reports;
  const Stalled& stalled() const { return std::get<Stalled>(outcome); }
};

WaitRun wait_on(const FakePlatform& pf, Limit limit, const Reader& reader, StopFlag stop = nullptr,
            std::function<void(const Waiting&, int)> also = {}) {
  WaitRun run;
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  // The path need not exist, as FakePlatform answers for it. Turns are 500 ms of script time
  // apart, so report n, counted from 0, comes at n * 0.5 s.
  run.outcome = materialise_with("/nowhere/file", limit, 500ms, stop,
                                 [&](const Waiting& w) {
                                   run.reports.push_back(w);
                                   if (also) also(w, static_cast<int>(run.reports.size()));
                                 },
                                 reader, pf);
  return run;
}

TEST(Wait, LimitCountsFromTheLastIncrease) {
  FakePlatform pf;
  // One more 512-byte block every 2 s until 10 s, then nothing.
  pf.s->status = [](Duration t) {
    // Whole steps of 2 s, capped at 5 blocks: the last increase comes at 10 s, and 3 quiet seconds
    // later the wait has lasted 13 s, far beyond its limit of 3.
    auto blocks = std::min<std::uint64_t>(static_cast<std::uint64_t>(t / 2s), 5);
    return Status{dataless_flag, 10'000, blocks};
  };
  HeldReader held;
  WaitRun run = wait_on(pf, Limit{3}, held.reader());
  ASSERT_TRUE(std::holds_alternative<Stalled>(run.outcome));
  EXPECT_EQ(run.stalled().got, 5u * 512);
  EXPECT_EQ(run.stalled().len, 10'000u);
  EXPECT_EQ(run.stalled().waited, 13s);
  ASSERT_FALSE(run.reports.empty());
  EXPECT_EQ(run.reports.front().elapsed, 0s);
  EXPECT_EQ(run.reports.back().got, 5u * 512);
  EXPECT_EQ(run.reports.back().limit, Limit{3});
  EXPECT_EQ(pf.s->clients, 1);
}

TEST(Wait, GotNeverDecreasesAndCountsAreCappedAtTheSize) {
  FakePlatform pf;
  // 800 stands while the system says 300, then 50,000 is cut to the size of 10,000. Reaching the
  // size does not end the wait: the status still says placeholder and the reader has not finished.
  pf.s->fetch = [](Duration t) -> Fetch {
    if (t < 2s) return Counted{800};
    if (t < 4s) return Counted{300};  // the system's count goes down
    return Counted{50'000};            // more than the file holds
  };
  HeldReader held;
  WaitRun run = wait_on(pf, Limit{5}, held.reader());
  std::uint64_t before = 0;
  for (const auto& w : run.reports) {
    EXPECT_GE(w.got, before);
    before = w.got;
    EXPECT_EQ(w.len, 10'000u);
  }
  EXPECT_EQ(run.reports.front().got, 800u);
  EXPECT_EQ(run.reports[5].got, 800u);  // at 2.5 s
  EXPECT_EQ(run.stalled().got, 10'000u);
  // The count reached the size at 4 s; five quiet seconds later the wait gives up.
  EXPECT_EQ(run.stalled().waited, 9s);
}

TEST(Wait, DownloadWithoutCountsSuspendsTheLimitAndItsEndRestartsTheClock) {
  FakePlatform pf;
  // Started says that a download runs but gives no figures. Until 30 s the 2 s limit does not
  // apply, and it then counts from 30, giving 32.
  pf.s->fetch = [](Duration t) -> Fetch { return t < 30s ? Fetch{Started{}} : Fetch{Silent{}}; };
  HeldReader held;
  WaitRun run = wait_on(pf, Limit{2}, held.reader());
  EXPECT_EQ(run.stalled().got, 0u);
  EXPECT_EQ(run.stalled().waited, 32s);
}

TEST(Wait, CountedDownloadComingAndGoingRestartsTheClock) {
  FakePlatform pf;
  // Counts that never grow still keep the clock fresh while they come and go.
  pf.s->fetch = [](Duration t) -> Fetch {
    // Were neither change to count, the wait would end at 3 s; were only the coming to count, at 1
    // + 3 = 4 s.
    if (t >= 1s && t < 2s) return Counted{0};
    return Silent{};
  };
  HeldReader held;
  WaitRun run = wait_on(pf, Limit{3}, held.reader());
  // The report appears at 1 s and goes at 2 s; three quiet seconds after that.
  EXPECT_EQ(run.stalled().waited, 5s);
}

TEST(Wait, ArrivesWhenTheFileIsNoLongerAPlaceholder) {
  FakePlatform pf;
  // Before 5 s the missing blocks mark the placeholder, without the flag.
  pf.s->status = [](Duration t) { return t < 5s ? Status{0, 10'000, 0} : Status{0, 10'000, 20}; };
  HeldReader held;
  WaitRun run = wait_on(pf, Limit{60}, held.reader());
  EXPECT_TRUE(std::holds_alternative<Arrived>(run.outcome));
  EXPECT_EQ(run.reports.back().elapsed, 5s);
  // 20 blocks are 10,240 bytes, above the file's 10,000: bytes counted from blocks are not cut to
  // the size, unlike a client's count.
  EXPECT_EQ(run.reports.back().got, 20u * 512);
}

TEST(Wait, StopFlagEndsTheWaitAfterThatTurnsReport) {
  FakePlatform pf;
  pf.s->fetch = [](Duration) -> Fetch { return Started{}; };
  pf.s->status = [](Duration t) { return Status{dataless_flag, 10'000, static_cast<std::uint64_t>(t / 1s)}; };
  HeldReader held;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  WaitRun run = wait_on(pf, Limit{100}, held.reader(), stop, [&](const Waiting&, int n) {
    // Reports come at 0, 0.5 and 1 s, so the third sets the flag at 1 s, when one block is there.
    // The running download keeps the limit of 100 s out of play.
    if (n == 3) *stop = true;
  });
  ASSERT_EQ(run.reports.size(), 3u);
  EXPECT_EQ(run.stalled().waited, 1s);
  EXPECT_EQ(run.stalled().got, 512u);
}

TEST(Wait, ZeroLimitGivesUpAtOnce) {
  FakePlatform pf;
  HeldReader held;
  WaitRun run = wait_on(pf, Limit{0}, held.reader());
  EXPECT_EQ(run.stalled().got, 0u);
  EXPECT_EQ(run.stalled().len, 10'000u);
  EXPECT_EQ(run.stalled().waited, 0s);
  // The limit is tried before the first report and before a reader is started.
  EXPECT_TRUE(run.reports.empty());
  // A started reader would hold a copy of the held reader's state until released.
  EXPECT_EQ(held.state.use_count(), 1);
  EXPECT_EQ(held.state->started, 0);
}

TEST(Wait, ReaderOutlivesATimedOutWaitAndEachWaitStartsItsOwn) {
  FakePlatform pf;
  HeldReader held;
  WaitRun first = wait_on(pf, Limit{1}, held.reader());
  EXPECT_TRUE(std::holds_alternative<Stalled>(first.outcome));
  WaitRun second = wait_on(pf, Limit{1}, held.reader());
  EXPECT_TRUE(std::holds_alternative<Stalled>(second.outcome));
  // Script time runs far ahead of real time, so the reader threads may not have started yet; 500
  // sleeps of 1 ms give them the chance.
  for (int i = 0; i < 500 && held.state->running < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(held.state->started, 2);
  EXPECT_EQ(held.state->running, 2);  // both still reading after their waits ended
}

TEST_F(TempDir, RealReaderFinishingMeansArrived) {
  fs::path p = file("big", std::string(3 * read_chunk + 17, 'x'));
  std::atomic<std::uint64_t> got{0};
  read_to_the_end(p, got);
  EXPECT_EQ(got, 3 * read_chunk + 17);
  read_to_the_end(dir_ / "missing", got);  // ends at once
  EXPECT_EQ(got, 3 * read_chunk + 17);

  FakePlatform pf;  // claims a placeholder for ever
  WaitRun run;
  // The limit of a million seconds is there so that the reader's end, not the clock, decides the
  // outcome. A null stop flag is accepted.
  run.outcome = materialise_with(p, Limit{1'000'000}, 500ms, nullptr,
                                 [&](const Waiting& w) { run.reports.push_back(w); }, read_to_the_end, pf);
  EXPECT_TRUE(std::holds_alternative<Arrived>(run.outcome));
  EXPECT_EQ(run.reports.back().got, 3 * read_chunk + 17);  // the whole count: done is read before the counter
}

TEST_F(TempDir, OpenFileWaitNeverMovesTheCallersPosition) {
  const std::string bytes(2 * read_chunk + 5, 'y');
  fs::path p = file("media", bytes);
  auto f = opened::open(p);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_EQ(::lseek(f->fd.get(), 7, SEEK_SET), 7);

  FakePlatform pf;
  // The status gives a size of 0, so the full count expected below can come only from the reader.
  pf.s->status = [](Duration) { return Status{dataless_flag, 0, 0}; };
  WaitRun run;
  run.outcome = materialise_open(*f, Limit{1'000'000}, 500ms, nullptr,
                                 [&](const Waiting& w) { run.reports.push_back(w); }, pf);
  EXPECT_TRUE(std::holds_alternative<Arrived>(run.outcome));
  EXPECT_EQ(run.reports.back().got, bytes.size());
  EXPECT_EQ(pf.s->clients, 0);  // an open file's wait asks no client
  EXPECT_EQ(::lseek(f->fd.get(), 0, SEEK_CUR), 7);
  char c;
  EXPECT_EQ(::read(f->fd.get(), &c, 1), 1);  // and its descriptor is still open
}

TEST(Wait, OpenFileWaitAlwaysAppliesTheLimit) {
  FakePlatform pf;
  pf.s->fetch = [](Duration) -> Fetch { return Started{}; };  // would suspend a wait by path
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto held = [release](int, std::atomic<std::uint64_t>&) {
    while (!*release) std::this_thread::sleep_for(1ms);
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // An idle pipe stands in for the file: the wait is given a valid descriptor, but the stub reader
  // never reads it.
  opened::Opened f{"/nowhere/media", io::Fd(fds[0])};
  Outcome out = materialise_open_with(f, Limit{2}, 500ms, nullptr, {}, held, pf);
  *release = true;
  ASSERT_TRUE(std::holds_alternative<Stalled>(out));
  EXPECT_EQ(std::get<Stalled>(out).len, 10'000u);
  EXPECT_EQ(std::get<Stalled>(out).waited, 2s);
}

// ---- the client and the file-progress subscription

TEST_F(TempDir, PublishedClientReadsTheLatestDownloadProgress) {
  fs::path p = file("rec.wav", std::string(1000, 'z'));
  auto client = client_for(p);
  ASSERT_NE(dynamic_cast<Published*>(client.get()), nullptr);
  EXPECT_TRUE(std::holds_alternative<Silent>(client->fetch()));

  auto other = std::make_shared<progress::Progress>();
  other->kind = "copying";
  other->total = 10;
  auto ignored = progress::publish(p, other);
  EXPECT_TRUE(std::holds_alternative<Silent>(client->fetch()));

  auto down = std::make_shared<progress::Progress>();
  down->kind = std::string(progress::downloading);
  down->completed = 1;
  down->total = 3;
  {
    // The path is spelled with an extra dot, so the match is not by plain text. The client reads
    // the fields afresh at each fetch, which lets the lines below change down without publishing
    // again.
    auto pub = progress::publish(dir_ / "." / "rec.wav", down);
    ASSERT_TRUE(std::holds_alternative<Counted>(client->fetch()));
    // One third of the file's 1000 bytes, rounded down: the figures are a fraction to be applied
    // to the size, not bytes.
    EXPECT_EQ(std::get<Counted>(client->fetch()).bytes, 333u);
    down->completed = 9;  // more than the total counts as the whole
    EXPECT_EQ(std::get<Counted>(client->fetch()).bytes, 1000u);
    down->total = 0;
    // With a total of 0 or a negative count there is no fraction, so the download is reported
    // without figures.
    EXPECT_TRUE(std::holds_alternative<Started>(client->fetch()));
    down->total = 5;
    down->completed = -1;
    EXPECT_TRUE(std::holds_alternative<Started>(client->fetch()));
    down->cancelled = true;
    EXPECT_TRUE(std::holds_alternative<Silent>(client->fetch()));
  }
  EXPECT_TRUE(std::holds_alternative<Silent>(client->fetch()));

  // A progress without a kind counts; one published before the client is heard of too.
  auto plain = std::make_shared<progress::Progress>();
  plain->completed = 1;
  plain->total = 2;
  auto pub = progress::publish(p, plain);
  EXPECT_EQ(std::get<Counted>(client->fetch()).bytes, 500u);
  auto later = client_for(p);
  EXPECT_EQ(std::get<Counted>(later->fetch()).bytes, 500u);
  // A newer progress replaces it; the older one going away leaves the newer in place.
  auto newer = std::make_shared<progress::Progress>();
  newer->completed = 1;
  newer->total = 4;
  auto pub2 = progress::publish(p, newer);
  EXPECT_EQ(std::get<Counted>(client->fetch()).bytes, 250u);
  pub.end();
  EXPECT_EQ(std::get<Counted>(client->fetch()).bytes, 250u);
}

TEST_F(TempDir, OffTheMainThreadOrForNonUtf8PathsTheClientIsPlain) {
  fs::path p = file("rec.wav", "abc");
  auto pr = std::make_shared<progress::Progress>();
  pr->completed = 1;
  pr->total = 1;
  auto pub = progress::publish(p, pr);
  bool plain = false;
  bool silent = false;
  std::thread([&] {
    auto c = client_for(p);
    // The same path gives a Published client on the main thread, so the thread alone makes the
    // difference here.
    plain = dynamic_cast<Plain*>(c.get()) != nullptr;
    silent = std::holds_alternative<Silent>(c->fetch());
  }).join();
  EXPECT_TRUE(plain);
  EXPECT_TRUE(silent);
  EXPECT_NE(dynamic_cast<Plain*>(client_for(dir_ / "bad\xff.wav").get()), nullptr);
  EXPECT_TRUE(progress::is_main_thread());
}

TEST_F(TempDir, PausesLetTheTimePass) {
  fs::path p = file("f", "x");
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(client_for(p));
  clients.push_back(std::make_unique<Plain>());
  for (auto& client : clients) {
    auto start = std::chrono::steady_clock::now();
    client->pause(20ms);
    // A pause may run over but not fall short. Both kinds are tried: client_for gives a Published
    // one here on the main thread.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  }
}

// ---- ask_first and read_to_string

TEST_F(TempDir, AskFirstFailsWithTheCloudText) {
  fs::path p = file("meta.json", "{}");
  FakePlatform pf;
  auto r = ask_first(p, Limit{0}, pf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), io::Kind::timed_out);
  // The size in the text is the platform's 10,000, not the 2 bytes on disk.
  EXPECT_EQ(r.error().message(), p.string() + " is still in the cloud: 0 of 10000 bytes after 0 s");
  // 12.9 s is cut to 12, not rounded.
  EXPECT_EQ(still_in_cloud("a/b", Stalled{5, 9, 12'900ms}).message(), "a/b is still in the cloud: 5 of 9 bytes after 12 s");

  // No status, or not a placeholder: the caller's read speaks.
  pf.s->status = [](Duration) { return Status{0, 2, 8}; };
  EXPECT_TRUE(ask_first(p, Limit{0}, pf).has_value());
  EXPECT_TRUE(ask_first(dir_ / "missing", Limit{0}).has_value());
}

TEST_F(TempDir, ReadToString) {
  ::setenv("QUORVEL_CLOUD_WAIT_S", "0", 1);
  // With the limit at 0, a file taken for a placeholder would fail at once instead of holding up
  // the run.
  EXPECT_EQ(read_to_string(file("a.json", "{\"k\": \"\u4e2d\"}\n"), std::size_t{1} << 20).value(),
            "{\"k\": \"\u4e2d\"}\n");
  EXPECT_EQ(read_to_string(file("empty", ""), std::size_t{1} << 20).value(), "");
  // 0xc3 opens a two-byte UTF-8 sequence and "(" cannot continue it.
  auto bad = read_to_string(file("bad", "ok\xc3("), std::size_t{1} << 20);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), io::Kind::invalid_data);
  auto missing = read_to_string(dir_ / "missing", std::size_t{1} << 20);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), io::Kind::not_found);
  auto folder = read_to_string(dir_, std::size_t{1} << 20);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), io::Kind::is_a_directory);
  ::unsetenv("QUORVEL_CLOUD_WAIT_S");
}

}  // namespace
