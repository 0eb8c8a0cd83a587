#pragma once
// The fields of the end line a command writes for its exit code, each value
// as the log renders it.
#include <map>
#include <string>

#include "trail/trail.hpp"

namespace program_test {

inline std::map<std::string, std::string> end_fields(int exit_code) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : quorvel::trail::end_line(exit_code).fields) out[std::string(key)] = value.render();
  return out;
}

}  // namespace program_test
