#include "models/measure.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "models/roles.hpp"
#include "support/poll.hpp"

namespace {

namespace dl = core::models::download;
namespace measure = core::models::measure;
using core::models::manifest::ModelEntry;
using core::models::manifest::ModelFile;
using namespace std::chrono_literals;

// How a host answers a probe.
struct Pace {
  bool fails = false;
  std::chrono::milliseconds per_read{0};  // the wait before each 64 KiB
  std::uint64_t file = 1u << 30;          // bytes the file holds
  bool silent = false;                    // headers, then nothing
};

class PacedReader : public dl::Reader {
 public:
  PacedReader(Pace pace, std::atomic<std::uint64_t>& delivered) : pace_(pace), delivered_(delivered) {}
  std::expected<std::size_t, core::io::Error> read(std::span<std::byte> into) override {
    if (pace_.silent) {
      std::this_thread::sleep_for(5ms);
      return std::unexpected(core::io::Error::make(core::io::Kind::interrupted, "no byte yet"));
    }
    std::this_thread::sleep_for(pace_.per_read);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), pace_.file - sent_));
    sent_ += n;
    delivered_ += n;
    return n;
  }

 private:
  Pace pace_;
  std::atomic<std::uint64_t>& delivered_;
  std::uint64_t sent_ = 0;
};

// Answers by the URL's host; records what was asked, from any thread.
class PacedFetcher : public dl::Fetcher {
 public:
  std::map<std::string, Pace> hosts;
  std::atomic<std::uint64_t> delivered{0};  // by every host together
  std::vector<std::string> asked() {
    std::lock_guard lock(m_);
    return asked_;
  }
  dl::Reply get(const std::string& url, const dl::Stop&) override {
    {
      std::lock_guard lock(m_);
      asked_.push_back(url);
    }
    const Pace pace = hosts.at(core::models::manifest::host_of(url));
    if (pace.fails) return dl::FetchFailure{false, core::log::Cause::make("connect"), "refused"};
    return dl::Body{std::nullopt, 0, std::make_unique<PacedReader>(pace, delivered)};
  }
  dl::Reply get_from(const std::string& url, std::uint64_t, const dl::Stop& stop) override { return get(url, stop); }
  std::optional<std::uint64_t> size(const std::string&, const dl::Stop&) override { return std::nullopt; }
  std::chrono::nanoseconds stall_limit() const override { return 1s; }

 private:
  std::mutex m_;
  std::vector<std::string> asked_;
};

ModelEntry entry(std::string name, std::uint64_t size, std::vector<core::models::manifest::ModelSource> sources) {
  ModelEntry e;
  e.name = std::move(name);
  e.version = "1";
  e.files.push_back(ModelFile{e.name + ".onnx", "TODO", size, false, {}});
  e.sources = std::move(sources);
  return e;
}

std::vector<dl::Unit> units_of(const std::vector<ModelEntry>& entries) {
  std::vector<dl::Unit> out;
  for (const auto& e : entries)
    for (auto& u : dl::units(e)) out.push_back(u);
  return out;
}

TEST(MeasureProbes, EachRegionIsAskedForTheBiggestUnitItServes) {
  const std::vector<ModelEntry> entries{
      entry("small", 10, {{"global", "http://g/a/"}, {"cn", ""}}),
      entry("big", 500, {{"cn", "http://c1/b"}, {"global", "http://g/b"}, {"cn", "http://c2/b"}}),
      entry("same", 500, {{"cn", "http://c3/s"}}),
      entry("eu", 1, {{"eu", "http://e/x"}}),
  };
  const auto p = measure::probes(units_of(entries));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].region, "global");
  EXPECT_EQ(p[0].url, "http://g/b/big.onnx");
  EXPECT_EQ(p[0].size, 500u);
  EXPECT_EQ(p[1].region, "cn");
  EXPECT_EQ(p[1].url, "http://c1/b/big.onnx") << "the earlier unit keeps an equal size";
  EXPECT_EQ(p[2].url, "http://e/x/eu.onnx");
}

TEST(MeasureProbes, TheBuiltInManifest) {
  const auto* models = core::models::manifest::builtin();
  ASSERT_NE(models, nullptr);
  auto needed = core::models::roles::needed(*models, std::nullopt);
  ASSERT_TRUE(needed);
  std::vector<ModelEntry> entries;
  for (const auto* e : *needed) entries.push_back(*e);
  // What a library needs comes from both regions, each measured on its
  // largest file: the caption model's encoder, on the hub and its mirror.
  const auto speech = measure::probes(units_of(entries));
  ASSERT_EQ(speech.size(), 2u);
  EXPECT_EQ(speech[0].region, "global");
  EXPECT_EQ(speech[1].region, "cn");
  for (const auto& probe : speech) {
    EXPECT_EQ(probe.size, 181'895'032u) << probe.region;
    EXPECT_TRUE(probe.url.ends_with("/resolve/98590b7ed6443e77b714204da2757d75e1a642f4/encoder-epoch-99-avg-1.int8.onnx"))
        << probe.url;
  }
  EXPECT_TRUE(speech[0].url.starts_with("https://huggingface.co/")) << speech[0].url;
  EXPECT_TRUE(speech[1].url.starts_with("https://hf-mirror.com/")) << speech[1].url;

  // The language model is served from both regions and is the biggest unit of each.
  entries.push_back(*models->get("gemma-3-4b-it-GGUF"));
  const auto p = measure::probes(units_of(entries));
  ASSERT_EQ(p.size(), 2u);
  for (const auto& probe : p) {
    EXPECT_EQ(probe.size, 2'370'065'536u) << probe.region;
    EXPECT_TRUE(probe.url.ends_with("/gemma-3-4b-it-Q4_0.gguf")) << probe.url;
  }
}

class Measure : public ::testing::Test {
 protected:
  PacedFetcher fetcher_;
  std::atomic<bool> stop_{false};
  const std::vector<ModelEntry> entries_{entry("m", 1u << 30, {{"global", "http://g/m"}, {"cn", "http://c/m"},
                                                                {"eu", "http://e/m"}})};
  std::vector<std::string> run(std::chrono::nanoseconds limit = 5s, std::uint64_t read_limit = 1u << 20) {
    return measure::measure(units_of(entries_), fetcher_, [this] { return stop_.load(); }, limit, read_limit);
  }
};

TEST_F(Measure, TheFastestRegionGoesFirstAndEndsTheOthers) {
  fetcher_.hosts = {{"g", Pace{.per_read = 40ms}}, {"c", Pace{.per_read = 0ms}}, {"e", Pace{.fails = true}}};
  const auto began = std::chrono::steady_clock::now();
  // Left alone, the slow probe would read its gigabyte for minutes, and the
  // limit is far off: ending well before either is the fast one's doing.
  EXPECT_EQ(run(300s), (std::vector<std::string>{"cn", "global", "eu"}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << "the slow probe stopped when the fast one completed";
}

TEST_F(Measure, ASmallFileCompletesWhenItsBodyEnds) {
  fetcher_.hosts = {{"g", Pace{.silent = true}}, {"c", Pace{.silent = true}}, {"e", Pace{.file = 1000}}};
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(300s), (std::vector<std::string>{"eu", "global", "cn"}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);  // of the limit's 300
}

TEST_F(Measure, EveryRegionFailingKeepsTheirOrder) {
  fetcher_.hosts = {{"g", Pace{.fails = true}}, {"c", Pace{.fails = true}}, {"e", Pace{.fails = true}}};
  EXPECT_EQ(run(), (std::vector<std::string>{"global", "cn", "eu"}));
}

TEST_F(Measure, TheTimeLimitAndAStopEndEveryProbe) {
  // Nobody completes: the deadline ends the probes, ranked on what arrived.
  // Left alone, the paced host would take minutes, so the upper bounds only
  // need to be short of that, whatever the machine's load.
  fetcher_.hosts = {{"g", Pace{.silent = true}}, {"c", Pace{.per_read = 20ms}}, {"e", Pace{.silent = true}}};
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(400ms, 1u << 30), (std::vector<std::string>{"cn", "global", "eu"}));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 30s);

  // Stopped once the paced host has delivered something to be ranked on.
  fetcher_.delivered = 0;
  std::jthread stopper([this] {
    test_support::wait_for([this] { return fetcher_.delivered != 0; }, 60s, 1ms);
    stop_ = true;
  });
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(600s, 1u << 30), (std::vector<std::string>{"cn", "global", "eu"}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 120s);  // of the limit's 600
}

TEST(MeasureSpeed, BytesPerSecondOverWholeMilliseconds) {
  EXPECT_EQ(measure::speed(1000, 0ns), static_cast<unsigned __int128>(1'000'000));
  EXPECT_EQ(measure::speed(2'097'152, 1500ms + 999us), static_cast<unsigned __int128>(1'398'101));
  const unsigned __int128 huge = measure::speed(UINT64_MAX, 1ms);
  EXPECT_EQ(huge, static_cast<unsigned __int128>(UINT64_MAX) * 1000u) << "no overflow in 64 bits";
}

}  // namespace
