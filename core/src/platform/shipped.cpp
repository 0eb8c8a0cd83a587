/*
 * Finds a shipped folder by starting from the running executable. folder asks program for that
 * path, then tries the places candidates lists in order until one holds the marker file.
 */
#include "platform/shipped.hpp"

#include <system_error>

namespace core::platform::shipped {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(const fs::path& program, std::string_view name) {
  std::error_code ec;
  fs::path real = fs::canonical(program, ec);
  // A path that cannot be resolved is used as given.
  if (ec) real = program;
  if (!real.has_parent_path() || real.parent_path() == real) return {};
  const fs::path dir = real.parent_path();
  return {dir / ".." / "share" / "quorvel" / name, dir / ".." / "Resources" / name};
}

std::optional<fs::path> program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> folder(std::string_view name, std::string_view marker) {
  const auto exe = program();
  if (!exe) return std::nullopt;
  for (const auto& c : candidates(*exe, name)) {
    std::error_code ec;
    if (!fs::is_regular_file(c / marker, ec)) continue;
    fs::path real = fs::canonical(c, ec);
    // The candidate still contains "..", so the resolved form is returned when there is one.
    return ec ? c : real;
  }
  return std::nullopt;
}

}  // namespace core::platform::shipped
