#pragma once
// Whole-file reads and writes for tests, the file an error names, and the
// paths of the checked-in test data.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "io/error.hpp"

namespace test_support {

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file with exactly these bytes, making missing parent folders
// first. Failures are silent: the test's own checks show them.
inline void spill(const std::filesystem::path& p, std::string_view text) {
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every regular file under `dir` by its path within it, with its bytes: two
// readings compare equal only when nothing in the folder changed.
inline std::map<std::string, std::string> tree_bytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec)) out[std::filesystem::relative(it->path(), dir, ec).string()] = slurp(it->path());
  return out;
}

// The known file name an error's InFile payload names; empty when it has none.
inline std::string named_file(const core::io::Error& err) {
  if (auto in = std::get_if<std::shared_ptr<const core::io::InFile>>(&err.payload())) return std::string((*in)->file);
  return {};
}

// A path under the test data folder ($QUORVEL_TEST_DATA, which CTest sets),
// e.g. data_path({"session", "meta", "full.json"}).
inline std::filesystem::path data_path(std::initializer_list<std::string_view> parts) {
  const char* data = std::getenv("QUORVEL_TEST_DATA");
  std::filesystem::path p(data ? data : "core/tests/data");
  for (auto part : parts) p /= part;
  return p;
}

}  // namespace test_support
