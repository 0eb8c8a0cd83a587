#pragma once
// Runs a program that is killed with SIGKILL at the exact moment it would
// rename a file onto one name (or unlink one name), before the call happens.
// A seccomp filter in the child stops it at its renames and unlinks only, so
// the rest of its run is not slowed; at each, this process (its tracer) reads
// the name and, when it is the one watched, kills the child while it is held
// there.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// The call the child is killed at; `change` is either, and with an empty
// target the nth such call of any name: every step a command takes on disk.
enum class KillAt { rename, unlink, change };

struct Trapped {
  bool killed_at_target = false;  // stopped at the rename and killed there
  bool timed_out = false;         // killed at the deadline instead
  int status = -1;                // the child's wait status
  std::string failure;            // why it could not be run or watched
};

namespace rename_trap_detail {

inline std::string read_string(pid_t tid, unsigned long long at) {
  std::string out;
  while (out.size() < 4096) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, tid, at + out.size(), nullptr);
    if (word == -1 && errno != 0) break;
    const auto* bytes = reinterpret_cast<const char*>(&word);
    for (std::size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') return out;
      out.push_back(bytes[i]);
    }
  }
  return out;
}

inline bool same_file_name(const std::string& renamed_to, const std::filesystem::path& target) {
  if (renamed_to == target.string()) return true;
  const std::filesystem::path got(renamed_to);
  std::error_code ec;
  return got.filename() == target.filename() && std::filesystem::equivalent(got.parent_path(), target.parent_path(), ec);
}

// In the forked child: traced by the parent, renames handed to it, then the work.
template <class Work>
[[noreturn]] void become_traced(Work& work) {
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
  ::raise(SIGSTOP);  // the parent sets its options here
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlink, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlinkat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(126);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) ::_exit(126);
  ::_exit(work());
}

// A name relative to a directory descriptor of the child, made whole.
inline std::string under_dir(pid_t tid, long long dir, std::string name) {
  if (name.starts_with("/") || static_cast<int>(dir) == AT_FDCWD) return name;
  std::error_code ec;
  const auto folder =
      std::filesystem::read_symlink("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(static_cast<int>(dir)), ec);
  return ec ? name : (folder / name).string();
}

// The name a stopped rename or unlink call is about, when it is the kind watched.
inline std::optional<std::string> name_of_call(pid_t tid, const user_regs_struct& regs, KillAt at) {
  // rename(old, new); renameat and renameat2(olddir, old, newdir, new, ...); unlink(path); unlinkat(dir, path, flags)
  const auto nr = regs.orig_rax;
  if (at != KillAt::unlink && (nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2))
    return nr == SYS_rename ? read_string(tid, regs.rsi)
                            : under_dir(tid, static_cast<long long>(regs.rdx), read_string(tid, regs.r10));
  if (at != KillAt::rename && (nr == SYS_unlink || nr == SYS_unlinkat))
    return nr == SYS_unlink ? read_string(tid, regs.rdi)
                            : under_dir(tid, static_cast<long long>(regs.rdi), read_string(tid, regs.rsi));
  return std::nullopt;
}

}  // namespace rename_trap_detail

// Forks a child that ends with `_exit(work())` and kills it at its `nth`
// rename onto `target` (or unlink of it); a child still running after `limit`
// is killed and reported as timed out. Only the x86-64 system call table is
// watched. The child of a process with threads should only exec (see the
// overloads below).
template <class Work>
Trapped run_killed_at(Work work, KillAt at, const std::filesystem::path& target,
                      std::chrono::steady_clock::duration limit, unsigned nth = 1) {
  unsigned seen = 0;
  namespace detail = rename_trap_detail;
  Trapped out;
  const pid_t child = ::fork();
  if (child < 0) {
    out.failure = "fork failed";
    return out;
  }
  if (child == 0) detail::become_traced(work);

  int st = 0;
  if (::waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) {
    out.failure = "the child did not stop for its tracer";
    out.status = st;
    return out;
  }
  const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                       PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) {
    out.failure = "ptrace options refused";
    ::kill(child, SIGKILL);
    ::waitpid(child, &st, 0);
    return out;
  }
  ::ptrace(PTRACE_CONT, child, nullptr, nullptr);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t w = ::waitpid(-1, &st, __WALL | WNOHANG);
    if (w < 0) {
      if (errno == EINTR) continue;
      out.failure = "lost the child";
      return out;
    }
    if (w == 0) {
      if (std::chrono::steady_clock::now() > deadline && !out.timed_out && !out.killed_at_target) {
        out.timed_out = true;
        ::kill(child, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (w == child) {
        out.status = st;
        return out;
      }
      continue;  // one of its threads or its own children
    }
    if (!WIFSTOPPED(st)) continue;
    const int event = st >> 16;
    const int sig = WSTOPSIG(st);
    if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
      user_regs_struct regs{};
      if (::ptrace(PTRACE_GETREGS, w, nullptr, &regs) == 0) {
        const auto name = detail::name_of_call(w, regs, at);
        if (name && (target.empty() || detail::same_file_name(*name, target)) && ++seen == nth) {
          out.killed_at_target = true;
          ::kill(child, SIGKILL);  // it is held before the call: the rename never runs
          continue;
        }
      }
      ::ptrace(PTRACE_CONT, w, nullptr, nullptr);
    } else if (event != 0 || sig == SIGSTOP || sig == SIGTRAP) {
      // new threads and processes start stopped; exec and fork events
      ::ptrace(PTRACE_CONT, w, nullptr, nullptr);
    } else {
      ::ptrace(PTRACE_CONT, w, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
  }
}

template <class Work>
Trapped run_killed_at_rename(Work work, const std::filesystem::path& target, std::chrono::steady_clock::duration limit) {
  return run_killed_at(std::move(work), KillAt::rename, target, limit);
}

// Runs args[0] with `env` in place of the environment, killed as above.
inline Trapped run_killed_at(const std::vector<std::string>& args, const std::vector<std::string>& env, KillAt at,
                             const std::filesystem::path& target, std::chrono::steady_clock::duration limit,
                             unsigned nth = 1) {
  std::vector<std::string> arg_text = args, env_text = env;
  // The leak checker cannot stop the threads of a traced process: a run the
  // trap lets finish would end with its fatal error instead of its own code.
  for (auto& e : env_text)
    if (e.starts_with("ASAN_OPTIONS=")) e += ":detect_leaks=0";
  std::vector<char*> argv, envp;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  return run_killed_at(
      [&] {
        ::execve(argv[0], argv.data(), envp.data());
        return 127;
      },
      at, target, limit, nth);
}

inline Trapped run_killed_at_rename(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                    const std::filesystem::path& target, std::chrono::steady_clock::duration limit) {
  return run_killed_at(args, env, KillAt::rename, target, limit);
}

}  // namespace test_support
