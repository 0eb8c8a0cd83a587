#pragma once
// The on-device writer as a user has it: the program on a small manifest of
// its own whose local model is the stand-in server (its "model file" the
// stand-in's script of replies), the local prompts folder of the tests, a
// library whose back end is the local model, and a finished meeting in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "../support/llama_stand.hpp"
#include "../support/program.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "json/strict.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "support/env.hpp"
#include "support/log_text.hpp"

namespace local_road {

namespace fs = std::filesystem;
using core::contract::session::Session;
using core::json::Json;
using library_test::slurp;
using library_test::spill;

inline const char* const local_config =
    R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "local"}})";

// One line of a fixture meeting.
struct Said {
  std::string speaker;
  std::string text;
  std::string lang = "en";
};

// A chat reply of the script: the answer as the model's JSON text.
inline Json reply(const Json& answer, int delay_ms = 0) {
  Json r{{"content", answer.dump()}};
  if (delay_ms) r["delay_ms"] = delay_ms;
  return r;
}

class LocalRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ = local_test::stand_program();
    bin_.set("QUORVEL_BIN", (fs::path(std::getenv("QUORVEL_BIN")).parent_path() / "quorvel_manifest_stand").string());
    copy_prompts();
  }
  void TearDown() override { EXPECT_TRUE(local_test::left_running(env_.root()).empty()); }

  fs::path models() const { return env_.app() / "models"; }
  fs::path model_file() const { return models() / "llm-1" / "model.gguf"; }
  fs::path manifest() const { return env_.root() / "manifest.json"; }

  // The stand-in's script, and the manifest pinning it and the stand-in.
  void script(const Json& s) {
    spill(model_file(), s.dump());
    fs::remove(model_file().string() + ".requests");
    const fs::path server = models() / "llama-1" / "llama-server";
    // Copied once: a killed job's server may still be running from it.
    if (!fs::exists(server)) {
      fs::create_directories(server.parent_path());
      fs::copy_file(stand_, server);
      ::chmod(server.c_str(), 0755);
    }
    Json entries = Json::array();
    for (const auto& [name, kind, file] : {std::tuple{"llm", "llm", model_file()}, std::tuple{"llama", "", server}}) {
      Json e{{"name", name}, {"version", "1"}};
      if (*kind) e["kind"] = kind;
      e["files"] = Json::array({Json{{"path", file.filename().string()},
                                     {"sha256", *core::models::manifest::sha256_file(file)},
                                     {"size", fs::file_size(file)}}});
      e["sources"] = Json::array({Json{{"region", "cn"}, {"url", std::string("https://mirror.example/") + name}}});
      entries.push_back(e);
    }
    spill(manifest(), Json{{"manifest_version", 1}, {"models", entries}}.dump(2));
  }

  // A finished meeting of the library with these lines, 10 s apart.
  Session meeting(const fs::path& library, const std::string& name, const std::vector<Said>& lines,
                  core::contract::session::State state = library_test::Env::done_state()) {
    Session s = env_.meeting(library, name, "Weekly", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", std::move(state));
    core::contract::session::Speakers sp;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      core::contract::session::TranscriptLine l;
      char id[32];
      std::snprintf(id, sizeof id, "u%06zu", i + 1);
      l.id = id;
      l.t0 = 1.0 + 10.0 * static_cast<double>(i);
      l.t1 = l.t0 + 8;
      l.speaker = lines[i].speaker;
      l.text = lines[i].text;
      l.lang = lines[i].lang;
      l.src = core::contract::session::Src::final;
      EXPECT_TRUE(s.append_transcript(l));
      sp.speakers[lines[i].speaker].seconds += 8;
    }
    EXPECT_TRUE(s.lock_speakers()->write(sp));
    return s;
  }

  program_test::Outcome run(std::vector<std::string> args) const {
    return program_.run(args, environment());
  }
  pid_t start(std::vector<std::string> args) const { return program_.start(args, environment()); }

  std::vector<std::string> environment() const {
    return {"QUORVEL_APP_DATA=" + env_.app().string(), "QUORVEL_PROMPTS_DIR=" + prompts_.string(),
            "QUORVEL_TEST_MANIFEST=" + manifest().string(), "QUORVEL_FREE_BYTES=50000000000"};
  }

  // The chat requests the stand-in was sent, by their schema's name.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : local_test::requests(model_file())) {
      if (r["path"] != "/v1/chat/completions") continue;
      out.push_back(Json::parse(r["body"].get<std::string>())["response_format"]["json_schema"]["name"]);
    }
    return out;
  }

  std::string run_log(const Session& s) const { return test_support::run_log_text(s.dir()); }

  void copy_prompts() {
    const fs::path data = fs::path(QUORVEL_CORE_TEST_DATA) / "prompts";
    fs::copy(data, prompts_, fs::copy_options::recursive);
    // The jobs that carry earlier summaries or minutes to translate.
    spill(prompts_ / "local" / "summary.md",
          "@@QUORVEL-LOCAL summary {{lang}}\n@@WHEN\n{{when}}\n@@SUMMARIES\n{{summaries}}\n@@TRANSCRIPT\n{{transcript}}\n@@END\n");
    spill(prompts_ / "local" / "translate.md",
          "@@QUORVEL-LOCAL translate {{lang}}\n@@MINUTES\n{{minutes}}\n@@END\n");
  }

  library_test::Env env_;
  test_support::Env bin_;
  program_test::Scratch program_;
  fs::path stand_;
  fs::path prompts_ = env_.root() / "prompts";
};

}  // namespace local_road
