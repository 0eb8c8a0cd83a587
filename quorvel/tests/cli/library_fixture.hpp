/*
 * Gives each test its own directory tree and points the process at it through environment
 * variables. Creating an Env saves the variables and the working directory, then sets HOME, the
 * app-data folder and an English locale; destroying it puts them back and deletes the tree. In
 * between, the helpers write libraries, the app config and meetings below that root, and run()
 * captures what the code under test prints. As the environment belongs to the whole process, Envs
 * that overlap must be destroyed in reverse order.
 */
#pragma once
// A temporary home, app-data folder and library per test, with helpers that
// write real settings files and meeting folders, and a capture of what a
// report prints.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/capture.hpp"
#include "cli/output.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "contract/view/filler.hpp"
#include "trail/trail.hpp"

namespace library_test {

namespace fs = std::filesystem;
using core::contract::session::Meta;
using core::contract::session::Session;
using core::contract::session::State;
using quorvel::cli::Json;
using quorvel::cli::OutputContext;
using quorvel::strings::Lang;

// Reads in binary, so the bytes come back unchanged. A file that can't be opened gives an empty
// string, the same as an empty file.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

using capture::Printed;
using capture::printed;

inline OutputContext sentences(Lang lang = Lang::en) { return {false, false, lang, false, false}; }
inline OutputContext json_mode(Lang lang = Lang::en) { return {true, false, lang, false, false}; }

// A pid that surely names no running process: a child already reaped.
inline std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Waiting is what frees the pid: a child that has exited but was not reaped still exists as a
  // zombie, and a liveness check would find it.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

class Env {
 public:
  Env() {
    // Process id and random number together keep test processes running at the same time, and
    // several Envs in one process, out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("quorvel-library-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    for (const char* name : {"HOME", "QUORVEL_APP_DATA", "LANG", "LC_ALL", "LC_MESSAGES"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so that the destructor can
      // unset it again.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("QUORVEL_APP_DATA", (root_ / "app").c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    old_cwd_ = fs::current_path();
    core::contract::view::install_filler();
    quorvel::trail::detail::reset_for_tests();
  }
  ~Env() {
    // The error_code overloads keep a failing file operation from throwing out of the destructor.
    std::error_code ec;
    // A test may have moved into the tree, so the process leaves it before it is removed.
    fs::current_path(old_cwd_, ec);
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    quorvel::trail::detail::reset_for_tests();
    fs::remove_all(root_, ec);
  }
  // A copy would restore the environment and delete the same tree a second time.
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const fs::path& root() const { return root_; }
  // The constructor only names this folder; it appears once something such as remember() writes
  // into it.
  fs::path app() const { return root_ / "app"; }
  fs::path work() const { return root_ / "work"; }

  // The counter gives each capture its own path, print-0, print-1 and so on, so a later run does
  // not reuse an earlier one's.
  Printed run(const std::function<void()>& work) { return printed(work, root_ / ("print-" + std::to_string(prints_++))); }

  // A library folder with a config.json holding `config_text`.
  fs::path library_with(const std::string& name, std::string_view config_text) {
    const fs::path dir = root_ / name;
    // Written as given, without parsing, so a test can also pass a broken config.
    spit(dir / ".quorvel" / "config.json", config_text);
    return dir;
  }
  fs::path library(const std::string& name = "lib", std::string_view lang = "en") {
    // The language goes into the JSON unescaped, so it has to be a plain code: "zh" gives
    // "default_lang": "zh".
    return library_with(name, R"({"library_version": 2, "default_lang": ")" + std::string(lang) +
                             R"(", "intelligence": {"mode": "skill"}})");
  }

  // The app config naming `library`.
  void remember(const std::string& library) {
    spit(app() / "config.json", Json{{"library", library}}.dump());
  }

  // A meeting folder `name` in `library`.
  Session meeting(const fs::path& library, const std::string& name, const std::string& title,
                  const std::string& started_at, std::optional<std::string> created_at = std::nullopt,
                  State state = done_state()) {
    Meta meta;
    meta.title = title;
    meta.started_at = started_at;
    meta.created_at = std::move(created_at);
    meta.sources = {core::contract::session::Source::mic, core::contract::session::Source::system};
    meta.device.name = "test";
    meta.device.platform = "linux";
    meta.device.impl_version = "1.0.0";
    // Stays "done" whatever `state` is passed; the run state is handed to Session::create
    // separately.
    meta.status = "done";
    auto made = Session::create(library, name, meta, state);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return *made;
  }

  // Static because it serves as a default argument of meeting(), where no object's members can be
  // used.
  static State done_state() {
    State s;
    s.state = core::contract::session::RunState::done;
    s.since = "2024-01-01T00:00:00Z";
    return s;
  }

 private:
  fs::path root_;
  fs::path old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  int prints_ = 0;
};

}  // namespace library_test
