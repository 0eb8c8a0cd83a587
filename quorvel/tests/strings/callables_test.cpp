// The small callables commands hand to shared routines.
#include "strings/callables.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "../cli/library_fixture.hpp"
#include "cli/bytes.hpp"
#include "cli/signals.hpp"
#include "strings/table.hpp"

namespace {

using quorvel::strings::DiskLowSentence;
using quorvel::strings::DownloadDiskSentence;
using quorvel::strings::Interrupted;
using quorvel::strings::Lang;
using quorvel::strings::TranscriptsForLibrary;
namespace say = quorvel::strings::table::say;

// The byte count is fixed when the callable is made, and the other amount arrives with the call.
// The count passes through human_bytes first. English puts a space between the two sentences,
// Chinese nothing.
TEST(Callables, DiskLowSentenceJoinsTheTwoSentences) {
  const DiskLowSentence en{Lang::en, 200'000'000};
  const auto low = say::disk_low(Lang::en, "2 GB");
  const auto free = say::disk_free_mb(Lang::en, quorvel::cli::human_bytes(200'000'000));
  EXPECT_EQ(en("2 GB"), low + " " + free);

  const DiskLowSentence zh{Lang::zh, 200'000'000};
  EXPECT_EQ(zh("2 GB"), say::disk_low(Lang::zh, "2 GB") +
                            say::disk_free_mb(Lang::zh, quorvel::cli::human_bytes(200'000'000)));
}

TEST(Callables, DownloadDiskSentenceNamesTheModelMeant) {
  // The bool picks the sentence: true gives local_download_disk, false setup_download_disk.
  EXPECT_EQ((DownloadDiskSentence{Lang::en, true})("3 GB"), say::local_download_disk(Lang::en, "3 GB"));
  EXPECT_EQ((DownloadDiskSentence{Lang::zh, false})("3 GB"), say::setup_download_disk(Lang::zh, "3 GB"));
}

TEST(Callables, InterruptedTurnsTrueOnceAndStays) {
  // In a child, so the flag of this test process stays clear.
  const pid_t kid = ::fork();
  if (kid == 0) {
    // This must come before the raise, or SIGTERM would end the child by its default action and
    // WIFEXITED would be false in the parent. The statuses 1, 2 and 3 tell which check failed, and
    // _exit leaves without running the exit handlers copied from the parent.
    quorvel::cli::catch_interrupts();
    const Interrupted interrupted;
    if (interrupted()) ::_exit(1);
    ::raise(SIGTERM);
    if (!interrupted()) ::_exit(2);
    // The second reading shows that asking does not clear the flag.
    if (!interrupted()) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Callables, TranscriptsWithoutALibraryStartNothing) {
  library_test::Env env;
  EXPECT_EQ((TranscriptsForLibrary{std::nullopt})(), 0u);
  // A library whose models cannot be verified starts nothing either.
  const auto lib = env.library();
  EXPECT_EQ((TranscriptsForLibrary{lib.string()})(), 0u);
}

}  // namespace
