// The built program with something odd where one of its files belongs: a FIFO
// nobody writes to, a link to /dev/zero, a settings file far too large. Each
// run ends at once, and a settings file that does not read is reported as the
// broken file it is.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "json/strict.hpp"

namespace {

namespace fs = std::filesystem;
using core::contract::session::Meta;
using core::contract::session::Session;
using core::contract::session::State;
using program_test::Outcome;

// A hang detector: far more than any run that does not hang takes on a busy
// machine, and a hang takes the whole of it.
constexpr std::chrono::milliseconds deadline{30'000};

class OddFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.set_deadline(deadline);
    auto made = run({"setup", "--library", library().string(), "--accept-terms"});
    ASSERT_EQ(made.code, 0) << made.err;
  }

  fs::path library() const { return scratch_.root() / "L"; }
  fs::path library_config() const { return library() / ".quorvel" / "config.json"; }
  fs::path app_config() const { return scratch_.app() / "config.json"; }

  Outcome run(const std::vector<std::string>& args) {
    auto outcome = scratch_.run(args);
    EXPECT_FALSE(outcome.timed_out) << args.front() << " hung";
    return outcome;
  }

  // The `error` of the one JSON object a --json run printed.
  std::string error_code(const Outcome& outcome) {
    auto value = core::json::parse(outcome.out);
    if (!value || !value->is_object() || !value->contains("error")) return "(none: " + outcome.out + ")";
    return (*value)["error"].get<std::string>();
  }

  program_test::Scratch scratch_;
};

// Puts something odd at `p` in place of what was there.
void fifo_at(const fs::path& p) {
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}
void dev_zero_at(const fs::path& p) {
  fs::remove(p);
  fs::create_symlink("/dev/zero", p);
}
// Valid JSON, kept as it was, padded past 2 MiB.
void oversized_at(const fs::path& p) {
  auto value = core::json::parse(program_test::slurp(p));
  ASSERT_TRUE(value);
  (*value)["padding"] = std::string(2 << 20, ' ');
  std::ofstream(p, std::ios::trunc) << value->dump();
}

struct Odd {
  const char* what;
  std::function<void(const fs::path&)> put;
};

const std::vector<Odd> odd_settings{{"fifo", fifo_at}, {"/dev/zero", dev_zero_at}, {"oversized", oversized_at}};

TEST_F(OddFiles, AnOddLibraryConfigIsBrokenAndStartUpFallsBack) {
  const std::string original = program_test::slurp(library_config());
  for (const auto& odd : odd_settings) {
    SCOPED_TRACE(odd.what);
    odd.put(library_config());
    // Start-up reads the library's language before anything is parsed: no failure there.
    auto version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.err, "");
    auto setup = run({"--json", "setup", "--library", library().string()});
    EXPECT_EQ(setup.code, 1);
    EXPECT_EQ(error_code(setup), "library_broken");
    fs::remove(library_config());
    std::ofstream(library_config()) << original;
  }
}

TEST_F(OddFiles, AnOddAppConfigIsBroken) {
  const std::string original = program_test::slurp(app_config());
  for (const auto& odd : odd_settings) {
    SCOPED_TRACE(odd.what);
    odd.put(app_config());
    EXPECT_EQ(run({"--version"}).code, 0);
    auto setup = run({"--json", "setup", "--library", library().string()});
    EXPECT_EQ(setup.code, 1);
    EXPECT_EQ(error_code(setup), "app_config_broken");
    fs::remove(app_config());
    std::ofstream(app_config()) << original;
  }
}

TEST_F(OddFiles, AFifoForALogOrALockHoldsNothingUp) {
  const fs::path logs = scratch_.app() / "logs";
  const fs::path lock = scratch_.app() / "run" / "transcripts.lock";
  fs::create_directories(lock.parent_path());
  fifo_at(logs / "debug-until");
  EXPECT_EQ(run({"--version"}).code, 0);
  fifo_at(logs / "quorvel.log");
  EXPECT_EQ(run({"--version"}).code, 0);
  fifo_at(lock);
  run({"_transcripts", "--library", library().string()});
}

TEST_F(OddFiles, AMeetingStateLinkedToDevZeroIsUnreadableNotACrash) {
  Meta meta;
  meta.title = "odd";
  meta.started_at = "2024-01-01T00:00:00Z";
  meta.status = "done";
  State state;
  state.state = core::contract::session::RunState::done;
  state.since = "2024-01-01T00:00:00Z";
  auto meeting = Session::create(library(), "20240101-0000-odd-ab12", meta, state);
  ASSERT_TRUE(meeting) << meeting.error().message();
  dev_zero_at(meeting->state_path());
  auto after = run({"_after", meeting->dir().string()});
  EXPECT_NE(after.code, 101) << after.err;
  EXPECT_EQ(fs::symlink_status(meeting->state_path()).type(), fs::file_type::symlink);
}

}  // namespace
