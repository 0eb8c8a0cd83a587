/*
 * Builds a scratch home in which the program finds everything in order, so that a test has one
 * thing to break. SetUp points the tests at a build that reads its manifest from the environment,
 * writes the model files and a manifest with pins computed from the same bytes, and makes the
 * library. A test then changes files directly, or edits an entry through model() and calls
 * write_models again. After that, run passes the manifest, the free space and the replayed capture
 * as environment variables, and end_line reads how the program said it ended.
 */
#pragma once
// A setup for doctor and audio as a user has it: the program on a small
// manifest of its own whose files are in the models folder at their pins,
// and a library, both in a scratch home; each test breaks one thing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../support/program.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "json/strict.hpp"
#include "library/device.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/recorded_on.hpp"

namespace doctor_test {

namespace fs = std::filesystem;
namespace roles = core::models::roles;
using core::json::Json;
using test_support::slurp;
using test_support::spill;

// The two maps hold different things: files goes from path to the bytes to write, optional_files
// from path to the digest to claim in the manifest.
struct Model {
  std::string name;
  std::string kind;  // "", "transducer" or "llm"
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> optional_files;  // named in the manifest, not written
};

// The members are public so that the table of broken setups can reach them through a reference to
// the test.
class Setup : public ::testing::Test {
 public:
  void SetUp() override {
    s_.share_home();
    // The program wanted here lies in the same folder as the usual one. Going by the parent folder
    // gives the same path even if the variable already names it.
    env_.set("QUORVEL_BIN", (fs::path(std::getenv("QUORVEL_BIN")).parent_path() / "quorvel_manifest_stand").string());
    models_ = {
        {"rec", "transducer",
         {{"encoder.onnx", "enc"}, {"decoder.onnx", "dec"}, {"joiner.onnx", "join"}, {"tokens.txt", "<blk> 0\n"}},
         {}},
        {"rec2", "transducer", {{"encoder.onnx", "e2"}, {"decoder.onnx", "d2"}, {"joiner.onnx", "j2"}, {"tokens.txt", "t"}}, {}},
        {std::string(roles::VAD_ID), "", {{"vad.onnx", "vad"}}, {}},
        {std::string(roles::SPEAKER_ID), "", {{"embed.onnx", "embed"}}, {}},
        {std::string(roles::DIARIZER_ID), "", {{"onnx/model.onnx", "diar"}}, {}},
        {std::string(roles::PREVIEW_ID), "",
         {{"encoder-chunk.onnx", "pe"}, {"decoder-chunk.onnx", "pd"}, {"joiner-chunk.onnx", "pj"}, {"tokens.txt", "pt"}},
         {}},
        {"llm", "llm", {{"model.gguf", "gguf"}}, {}},
        {std::string(roles::SERVER_ID), "", {{"llama-server", "server"}}, {}},
    };
    write_models();
    test_support::make_library(library());
  }

  fs::path library() const { return s_.root() / "Meetings"; }
  fs::path app() const { return s_.app(); }
  fs::path models_dir() const { return app() / "models"; }
  // The folder is the model's name and version, as in "rec-1". The 1 has to match the version
  // written to the manifest below.
  fs::path file_of(const std::string& model, const std::string& path) const {
    return models_dir() / (model + "-1") / path;
  }
  // Hands out the entry itself for editing. A name that is not there throws, so a typing mistake
  // fails the test.
  Model& model(std::string_view name) {
    for (auto& m : models_)
      if (m.name == name) return m;
    throw std::out_of_range("no such model");
  }

  // Every model's files at their pins (rec2 left out unless `with_rec2`), and the manifest naming them.
  void write_models(bool with_rec2 = false) {
    Json entries = Json::array();
    for (const auto& m : models_) {
      Json files = Json::array();
      for (const auto& [path, bytes] : m.files) {
        const fs::path p = file_of(m.name, path);
        if (m.name != "rec2" || with_rec2) spill(p, bytes);
        // The digest is taken from a file, so the bytes go to a scratch file first. That way rec2
        // gets a correct pin even when its own files are left out.
        spill(s_.root() / "h", bytes);
        files.push_back(Json{{"path", path},
                             {"sha256", *core::models::manifest::sha256_file(s_.root() / "h")},
                             {"size", bytes.size()}});
      }
      for (const auto& [path, sha] : m.optional_files)
        files.push_back(Json{{"path", path}, {"sha256", sha}, {"optional", true}});
      Json e{{"name", m.name}, {"version", "1"}};
      if (!m.kind.empty()) e["kind"] = m.kind;
      e["files"] = files;
      e["sources"] = Json::array({Json{{"region", "cn"}, {"url", "https://mirror.example/" + m.name}}});
      entries.push_back(e);
    }
    // The manifest lies outside the app folder and survives its removal. Model files are
    // overwritten but not deleted, so one that a test added stays until the app folder is removed.
    spill(manifest_path(), Json{{"manifest_version", 1}, {"default_recognizer", "rec"}, {"models", entries}}.dump(2));
  }
  fs::path manifest_path() const { return s_.root() / "manifest.json"; }

  // A finished meeting recorded on this computer, with `state`.
  core::contract::session::Session meeting(const std::string& name, const std::string& started_at,
                                           core::contract::session::State state) {
    core::contract::session::Meta meta;
    meta.title = "Weekly";
    meta.started_at = started_at;
    meta.sources = {core::contract::session::Source::mic, core::contract::session::Source::system};
    meta.device = test_support::recorded_on(quorvel::cli::this_device_name());
    meta.status = "done";
    auto made = core::contract::session::Session::create(library(), name, meta, state);
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  static core::contract::session::State done_state() {
    core::contract::session::State st;
    st.state = core::contract::session::RunState::done;
    st.since = "2024-01-01T00:00:00Z";
    return st;
  }

  // Enough room, permissions granted by the replayed capture, the manifest above.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env{"QUORVEL_TEST_MANIFEST=" + manifest_path().string(),
                                 "QUORVEL_FREE_BYTES=50000000000",
                                 "QUORVEL_CAPTURE_REPLAY=mic.wav#permission=granted,system.wav#permission=granted"};
    // Extras go last, so a second QUORVEL_FREE_BYTES follows the default one, and the doctor cases
    // expect the later value to be used.
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
  }

  program_test::Outcome run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) const {
    return s_.run(args, environment(std::move(extra)));
  }

  // The last end line the program wrote to its machine log.
  std::string end_line() const {
    const std::string log = slurp(app() / "logs" / "quorvel.log");
    std::string last;
    std::size_t at = 0;
    while (at < log.size()) {
      const auto end = log.find('\n', at);
      const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // Keeps overwriting, so the last matching line wins and a log without one gives an empty
      // string. A final line with no newline is still looked at before the loop ends.
      if (line.find(" exit=") != std::string::npos) last = line;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return last;
  }

  program_test::Scratch s_;
  test_support::Env env_;
  std::vector<Model> models_;
};

}  // namespace doctor_test
