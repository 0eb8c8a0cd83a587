// What the program writes into a meeting, run as a user runs it: never a
// folder where a library was moved away from under it, and always a file its
// owner can read back, whatever the umask.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"
#include "../support/models.hpp"
#include "support/env.hpp"

namespace written_files_test {

namespace fs = std::filesystem;
using meeting_fixture::RunState;

class WrittenFiles : public meeting_fixture::Library {
 protected:
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

// The umask takes the bits of others, never the owner's own reading of a record.
TEST_F(WrittenFiles, ARecordIsWrittenReadableByItsOwnerWhateverTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{0777, 0600}, {0077, 0600}, {0022, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    const auto s = meeting("m" + std::to_string(c.umask), state(RunState::done), "Weekly");
    scratch.set_umask(c.umask);
    const auto r = run({"--json", "rename", s.dir().filename().string(), "Retro"});
    scratch.set_umask(0022);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(mode_of(s.meta_path()), c.mode);
    EXPECT_EQ(s.read_meta()->title, "Retro");
    // The notes and the lock beside the records are the owner's to use again as well.
    EXPECT_EQ(mode_of(s.dir() / "meeting.md") & 0600, 0600);
  }
}

// A library moved away while a retranscription works leaves nothing behind at
// its old place: the meeting's writes refuse rather than make its folders again.
TEST_F(WrittenFiles, AMeetingWriteNeverRemakesTheFolderOfAMovedLibrary) {
  ASSERT_TRUE(program_test::install_models(scratch.app()));
  scratch.set_deadline(std::chrono::seconds(120));
  const fs::path voices = scratch.root() / "voices";
  fs::create_directories(voices);
  const fs::path a = voices / "a.wav", call = voices / "call.wav";
  const std::string make = "espeak-ng -v en-us -s 150 -w '" + a.string() +
                           "' 'good morning everyone and welcome to the plan' && sox '" + a.string() + "' -r 16000 -c 1 -b 16 '" +
                           call.string() + "' pad 0.3 0.5";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const auto made = run({"--json", "transcribe", call.string()});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string id = json_of(made)["session"];
  const fs::path data = lib / id / ".quorvel";

  // Held once the retranscription has read the recording and recognises it.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_MOVED_TO), 0);
  std::vector<std::string> args{"--library", lib.string(), "--json", "retranscribe", id};
  const pid_t kid = scratch.start(args, {"QUORVEL_DEVICE_NAME=" + meeting_fixture::device});
  bool claimed = false;
  std::array<char, 4096> buffer{};
  while (!claimed) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 60'000 * test_support::slowdown()) != 1) break;
    const ssize_t n = ::read(watch, buffer.data(), buffer.size());
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (e->len > 0 && std::string(e->name) == "state.json" &&
          test_support::slurp(data / "state.json").find("\"recognising\"") != std::string::npos)
        claimed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  ASSERT_EQ(::kill(kid, SIGSTOP), 0);
  const fs::path moved = scratch.root() / "moved";
  fs::rename(lib, moved);
  ::kill(kid, SIGCONT);
  const auto r = scratch.wait(kid);
  EXPECT_TRUE(claimed);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib))) << r.out << r.err;
  EXPECT_TRUE(fs::exists(moved / id / ".quorvel" / "meta.json"));
}

}  // namespace written_files_test
