#pragma once
// How the program came onto this computer, for the last step of
// uninstalling: the Debian package, which dpkg removes, or a tree of files
// someone put in place, which they delete themselves.
#include <filesystem>

namespace quorvel::uninstall::package {

// Whether dpkg's list of the quorvel package's files names the program
// (the dpkg database in DPKG_ADMINDIR, as dpkg reads it, else /var/lib/dpkg).
bool installed_by_package(const std::filesystem::path& program);
// The folder to delete otherwise: the install tree <prefix>/lib/quorvel of a
// program at <prefix>/lib/quorvel/Helpers/quorvel, else the program's own folder.
std::filesystem::path program_folder(const std::filesystem::path& program);

}  // namespace quorvel::uninstall::package
