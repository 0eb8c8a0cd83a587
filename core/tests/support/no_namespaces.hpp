#pragma once
// A process that can make no namespace, as on a system that allows none: it
// enters a user namespace of its own (keeping its ids) whose limits on new
// mount, PID and user namespaces are nought. For a freshly forked child, before it
// runs or execs what is tested; nothing outside it is changed.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace test_support {

class NoNamespaces {
 public:
  // The maps are made here, before the fork.
  NoNamespaces()
      : uid_map_(std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1"),
        gid_map_(std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1") {}

  // In the child, system calls only: whether it now can make none. Where no
  // user namespace can be made either, an unprivileged process is already so.
  bool enter() const {
    if (::unshare(CLONE_NEWUSER) != 0) return ::geteuid() != 0;
    return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", uid_map_) &&
           put("/proc/self/gid_map", gid_map_) && put("/proc/sys/user/max_mnt_namespaces", "0") &&
           put("/proc/sys/user/max_pid_namespaces", "0") &&
           put("/proc/sys/user/max_user_namespaces", "0");
  }

 private:
  static bool put(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return whole;
  }

  std::string uid_map_, gid_map_;
};

}  // namespace test_support
