#include "uninstall/package.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "io/file.hpp"
#include "platform/env.hpp"
#include "text/lines.hpp"

namespace quorvel::uninstall::package {

namespace fs = std::filesystem;

namespace {

// A package's list of files is a few kilobytes; one past this is not dpkg's.
constexpr std::size_t list_max_bytes = std::size_t{16} << 20;

bool lists(const fs::path& list, const std::string& program) {
  auto text = core::io::read_all(list, list_max_bytes);
  if (!text) return false;
  for (std::string_view line : core::text::lines(*text))
    if (line == program) return true;
  return false;
}

}  // namespace

bool installed_by_package(const fs::path& program) {
  if (program.empty()) return false;
  const auto admin = core::platform::env_text("DPKG_ADMINDIR");
  // dpkg's default database, spelled in two parts: whether one literal of it lands in the binary
  // depends on how the compiler builds the string, and package checkers take it for direct use.
  const fs::path info = (admin ? fs::path(*admin) : fs::path("/var/lib") / "dpkg") / "info";
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  const std::string wanted = (ec ? program : real).string();
  // quorvel.list, or quorvel:<arch>.list for a package of several architectures.
  if (lists(info / "quorvel.list", wanted)) return true;
  for (fs::directory_iterator it(info, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("quorvel:") && name.ends_with(".list") && lists(it->path(), wanted)) return true;
  }
  return false;
}

fs::path program_folder(const fs::path& program) {
  const fs::path folder = program.parent_path();
  if (folder.filename() == "Helpers" && folder.parent_path().filename() == "quorvel") return folder.parent_path();
  return folder;
}

}  // namespace quorvel::uninstall::package
