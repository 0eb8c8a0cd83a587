// The on-device writer's own cost for the minutes of a three-hour meeting,
// outside the server's time: the model answers at once from here, so what is
// timed is the job input read, the windows cut, every pass's prompt, schema and
// checks, the checkpoint written after each window, and the assembly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "clock.hpp"
#include "intelligence/local/source.hpp"
#include "json/strict.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
namespace local = core::intelligence::local;

// The first string of the first "enum" under `key` anywhere in the schema.
std::optional<std::string> first_choice(const Json& schema, const std::string& key) {
  if (schema.is_object()) {
    if (auto p = schema.find("properties"); p != schema.end() && p->contains(key)) {
      const Json& s = (*p)[key];
      if (s.contains("enum") && !s["enum"].empty()) return s["enum"][0].get<std::string>();
      if (s.contains("items") && s["items"].contains("enum") && !s["items"]["enum"].empty())
        return s["items"]["enum"][0].get<std::string>();
    }
    for (const auto& [k, v] : schema.items())
      if (auto found = first_choice(v, key)) return found;
  } else if (schema.is_array()) {
    for (const auto& v : schema)
      if (auto found = first_choice(v, key)) return found;
  }
  return std::nullopt;
}

// Answers every pass at once, within its schema.
class Instant : public local::client::Model {
 public:
  std::expected<local::client::Content, local::Failure> reply(std::string_view name, std::string_view,
                                                              const Json& schema, std::uint32_t) override {
    Json a;
    if (name == "notes") {
      const auto ref = first_choice(schema, "refs");
      const auto kind = first_choice(schema, "kind");
      Json points = Json::array();
      if (ref && kind)
        points.push_back(Json{{"topic", "Plan"}, {"kind", *kind}, {"what", "The plan was agreed."},
                              {"decided_ref", nullptr}, {"refs", {*ref}}});
      a = Json{{"points", points}, {"actions", Json::array()}, {"terms", Json::array()}};
    } else if (name == "fix") {
      a = Json{{"fixes", Json::array()}};
    } else if (name == "topics") {
      a = Json{{"topics", {"Plan"}}};
    } else if (name == "assign") {
      a = Json::object();
      for (const auto& [k, v] : schema["properties"].items()) a[k] = v["enum"][0];
    } else if (name == "write") {
      a = Json{{"point", "The plan was agreed."}};
    } else if (name == "overview") {
      a = Json{{"summary", "The meeting agreed the plan."}};
    } else {
      a = Json::object();
    }
    return local::client::Content{local::client::Content::Json{std::move(a)}};
  }
  std::expected<std::size_t, local::Failure> tokens(std::string_view text) override {
    std::size_t n = 0;
    bool in = false;
    for (char c : text) {
      const bool blank = c == ' ' || c == '\n';
      n += !blank && !in;
      in = !blank;
    }
    return n;
  }
};

// Three hours, a line every ten seconds, 25 words a line.
std::string three_hours() {
  std::string prompt = "@@QUORVEL-LOCAL minutes en\n@@WHEN\n2024-01-01 10:00\n@@TRANSCRIPT\n";
  for (int i = 0; i < 1080; ++i) {
    char head[64];
    std::snprintf(head, sizeof head, "[u%06d %d:%02d:%02d] S%d: ", i + 1, i * 10 / 3600, i * 10 / 60 % 60, i * 10 % 60,
                  i % 4 + 1);
    prompt += head;
    for (int w = 0; w < 24; ++w) prompt += "word ";
    prompt += "done.\n";
  }
  return prompt + "@@END\n";
}

void LocalMinutesThreeHours(benchmark::State& state) {
  const std::string prompt = three_hours();
  const fs::path dir = fs::temp_directory_path() / ("quorvel-local-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "meeting" / ".quorvel");
  for (auto _ : state) {
    local::source::LocalSource source(local::source::Launch{local::source::Launch::Ready{std::make_shared<Instant>()}},
                                      QUORVEL_BENCH_PROMPTS, dir / "app", dir / "meeting",
                                      core::contract::session::Kind::minutes, core::clock::system());
    auto answer = source.answer(prompt, std::nullopt);
    if (!answer) state.SkipWithError(std::string(answer.error().cause().chain()).c_str());
    source.finished();
    benchmark::DoNotOptimize(answer);
  }
  fs::remove_all(dir);
}
BENCHMARK(LocalMinutesThreeHours)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
