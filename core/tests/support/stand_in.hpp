#pragma once
// Stand-ins for the agent tools: small shell scripts of our own that print
// what a tool prints, write the answer file or not, hang, flood or fail. The
// search folders are kept to PATH and the test's own folders: no login shell
// of the machine is asked.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace test_support {

inline const bool no_login_shell = [] {
  ::setenv("QUORVEL_TEST_AGENT_DIRS", "", 0);
  return true;
}();

// Writes an executable /bin/sh script `name` into `dir` with `body` after the shebang line.
inline std::filesystem::path stand_in(const std::filesystem::path& dir, std::string_view name, std::string_view body) {
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace test_support
