#pragma once
// Work run in several child processes at once, for tests of what crosses
// processes (locks, concurrent writers).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace test_support {

// Forks `n` children, child i ends with `_exit(work(i))`, and gives each
// child's wait status in order (-1 when it could not be started or waited for).
template <class Work>
std::vector<int> in_children(int n, Work work) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    const pid_t kid = ::fork();
    if (kid == 0) ::_exit(work(i));
    kids.push_back(kid);
  }
  std::vector<int> statuses;
  for (pid_t kid : kids) {
    int status = -1;
    if (kid < 0 || ::waitpid(kid, &status, 0) != kid) status = -1;
    statuses.push_back(status);
  }
  return statuses;
}

}  // namespace test_support

namespace test_support {

// Forks one child that ends with `_exit(work())`; its pid (-1 when it could
// not be started). The caller waits for it.
template <class Work>
pid_t in_child(Work work) {
  const pid_t kid = ::fork();
  if (kid == 0) ::_exit(work());
  return kid;
}

// The pid of a child that has ended and been reaped: one that surely names no
// running process (until the system hands the number out again).
inline std::uint32_t dead_pid() {
  const pid_t kid = ::fork();
  if (kid == 0) ::_exit(0);
  ::waitpid(kid, nullptr, 0);
  return static_cast<std::uint32_t>(kid);
}

// A child that has ended and is not reaped: a zombie until the caller waits
// for it. Its pid (-1 when it could not be started).
inline pid_t zombie() {
  const pid_t kid = ::fork();
  if (kid == 0) ::_exit(0);
  siginfo_t info{};
  if (kid > 0) ::waitid(P_PID, static_cast<id_t>(kid), &info, WEXITED | WNOWAIT);
  return kid;
}

}  // namespace test_support
