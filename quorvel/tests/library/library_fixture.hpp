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
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/capture.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "contract/view/filler.hpp"
#include "library/device.hpp"
#include "report/output.hpp"
#include "support/children.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/recorded_on.hpp"
#include "support/temp_home.hpp"
#include "trail/trail.hpp"

namespace library_test {

namespace fs = std::filesystem;
using core::contract::session::Meta;
using core::contract::session::Session;
using core::contract::session::State;
using quorvel::cli::Json;
using quorvel::cli::OutputContext;
using quorvel::strings::Lang;

using test_support::dead_pid;
using test_support::slurp;
using test_support::spill;

using capture::Printed;
using capture::printed;

inline OutputContext sentences(Lang lang = Lang::en) { return {false, false, lang, false, false}; }
inline OutputContext json_mode(Lang lang = Lang::en) { return {true, false, lang, false, false}; }

class Env {
 public:
  Env() {
    fs::create_directories(root_ / "work");
    home_.env().set("LANG", "en_US.UTF-8");
    home_.env().unset("LC_ALL");
    home_.env().unset("LC_MESSAGES");
    old_cwd_ = fs::current_path();
    core::contract::view::install_filler();
  }
  ~Env() {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const fs::path& root() const { return root_; }
  fs::path app() const { return home_.app(); }
  fs::path work() const { return root_ / "work"; }

  Printed run(const std::function<void()>& work) { return printed(work, root_ / ("print-" + std::to_string(prints_++))); }

  // A library folder with a config.json holding `config_text`.
  fs::path library_with(const std::string& name, std::string_view config_text) {
    const fs::path dir = root_ / name;
    spill(dir / ".quorvel" / "config.json", config_text);
    return dir;
  }
  fs::path library(const std::string& name = "lib", std::string_view lang = "en") {
    return library_with(name, test_support::library_settings(lang));
  }

  // The app config naming `library`.
  void remember(const std::string& library) {
    spill(app() / "config.json", Json{{"library", library}}.dump());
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
    // Recorded on this computer, so that its recorder's pid is judged here.
    meta.device = test_support::recorded_on(quorvel::cli::this_device_name());
    meta.status = "done";
    auto made = Session::create(library, name, meta, state);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return *made;
  }

  static State done_state() {
    State s;
    s.state = core::contract::session::RunState::done;
    s.since = "2024-01-01T00:00:00Z";
    return s;
  }

 private:
  // The commands a test runs note into a trail of their own.
  const quorvel::trail::Scope trail_;
  test_support::TempHome home_{"library"};
  const fs::path root_ = home_.path();
  fs::path old_cwd_;
  int prints_ = 0;
};

}  // namespace library_test
