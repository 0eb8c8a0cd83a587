#pragma once
// The local inference server's stand-in (llama_stand_main.cpp) as tests use
// it: its script written where the server's "-m" points, what it was asked
// read back, and the check that no stand-in is left running.
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform.hpp"

namespace local_test {

// A helper program built beside the program under test.
inline std::filesystem::path beside_program(const char* name) {
  const char* bin = std::getenv("QUORVEL_BIN");
  return std::filesystem::path(bin ? bin : "quorvel").parent_path() / name;
}
inline std::filesystem::path stand_program() { return beside_program("quorvel_llama_stand"); }
inline std::filesystem::path owner_program() { return beside_program("quorvel_local_owner"); }

// Writes the script; its path is the "model file" to start the server with.
inline std::filesystem::path script(const std::filesystem::path& dir, const nlohmann::ordered_json& j,
                                    const std::string& name = "model.gguf") {
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path) << j.dump();
  return path;
}

// One chat reply of the script.
inline nlohmann::ordered_json content(const std::string& text) { return {{"content", text}}; }

// The requests the stand-in noted, in order.
inline std::vector<nlohmann::ordered_json> requests(const std::filesystem::path& model) {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(model.string() + ".requests");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

inline bool server_runs(pid_t pid) { return core::platform::runs(pid, stand_program()); }

// Every running stand-in whose command line names a file under `dir` (a test's own folder; tests run
// side by side); each one found is killed so that one failure does not leak into the next test.
inline std::vector<pid_t> left_running(const std::filesystem::path& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const auto mine = std::filesystem::canonical(stand_program());
  while (dirent* e = ::readdir(d)) {
    auto pid = core::platform::pid_in_name(e->d_name);
    if (!pid) continue;
    if (!core::platform::runs(static_cast<std::int32_t>(*pid), mine)) continue;
    std::ifstream in("/proc/" + std::to_string(*pid) + "/cmdline");
    const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
    if (cmdline.find(dir.string()) != std::string::npos) out.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(d);
  for (pid_t p : out) ::kill(p, SIGKILL);
  return out;
}

}  // namespace local_test
