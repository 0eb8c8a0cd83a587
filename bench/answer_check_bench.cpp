// The check of a written answer against its floor: a minutes answer of
// 200,000 recap items, each citing a sentence the meeting does not have, is
// refused with its problems placed in answer order; the floor is a plain
// parse of the same text. Both run in one program, side by side.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "intelligence/submit/check.hpp"

namespace {

namespace s = core::intelligence::submit;

constexpr std::size_t kItems = 200'000;

const std::string& answer() {
  static const std::string text = [] {
    std::string out = R"({"corrections":[],"minutes":{"summary":"{S1} ships friday","recap":[)";
    for (std::size_t i = 0; i < kItems; ++i) {
      if (i) out += ',';
      out += R"({"text":"an item","refs":["u9)" + std::to_string(i) + R"("]})";
    }
    out += R"(],"next_steps":[]}})";
    return out;
  }();
  return text;
}

s::CheckInput meeting() {
  s::CheckInput in;
  core::contract::session::TranscriptLine l;
  l.id = "u000001";
  l.speaker = "S1";
  l.text = "we ship friday";
  l.src = core::contract::session::Src::final;
  in.lines = {l};
  in.speakers = {"S1"};
  in.lang = "en";
  return in;
}

void BM_CheckRefusesManyItems(benchmark::State& state) {
  const std::string& text = answer();
  const s::CheckInput in = meeting();
  for (auto _ : state) {
    auto got = s::check(core::contract::session::Kind::minutes, text, in, false);
    if (got || got.error().more.size() != 19) state.SkipWithError("the answer was not refused with 20 problems");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(kItems) + " recap items, " + std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_CheckRefusesManyItems)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same text parsed, nothing checked.
void BM_FloorPlainParse(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorPlainParse)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
