#pragma once
// Where something is, said without saying what it is: an address reduced to
// the class of its host, a library folder to the kind of storage it is on.
#include <filesystem>
#include <string_view>

namespace quorvel::setup {

// "loopback", "private", "public" or "other".
std::string_view endpoint_class(std::string_view url);
// "icloud", "onedrive", "other" (another cloud drive, or outside the home
// folder) or "local"; by the path's text alone.
std::string_view library_class(const std::filesystem::path& library);

}  // namespace quorvel::setup
