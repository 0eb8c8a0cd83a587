#pragma once
// A throw-away Secret Service for tests: gnome-keyring on a private session
// bus of its own (dbus-run-session), its home and runtime folder in a
// temporary folder, unlocked with a test password. The user's own keyring is
// never reached: callers point DBUS_SESSION_BUS_ADDRESS at `address()`.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class TestKeyring {
 public:
  TestKeyring() { start(true); }
  ~TestKeyring() { stop(); }
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;

  // The bus address; empty when the keyring did not start.
  const std::string& address() const { return address_; }
  // Locks the login keyring, as a screen lock or a timeout does; with no
  // prompter here it stays locked. Whether the keyring took the call.
  bool lock() const {
    const std::string cmd = "gdbus call --address '" + address_ +
                            "' --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                            "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                            ">/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // Starts the keyring again from its files on disk without unlocking it, as
  // after a log-in that did not unlock it: its items show only hashed
  // attributes. Whether it came up.
  bool restart_locked() {
    stop();
    start(false);
    return !address_.empty();
  }

 private:
  void start(bool unlock) {
    const auto home = dir_ / "home";
    const auto run = dir_ / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const std::string ready = (dir_ / "bus").string();
    std::filesystem::remove(ready);
    address_.clear();
    const std::string daemon = unlock ? "printf test-password | gnome-keyring-daemon --unlock --components=secrets"
                                      : "gnome-keyring-daemon --daemonize --components=secrets";
    const std::string script = daemon +
                               " >/dev/null 2>&1; "
                               "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; exec sleep 600";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), "sh", ready.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    test_support::wait_for([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(60));
    if (std::filesystem::exists(ready)) address_ = slurp(ready);
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  TempDir dir_{"keyring"};
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace test_support
