/*
 * Keeps files in a folder made by mkdtemp and owned through its path, where an empty path means
 * that nothing is owned. A successful make hands out the holder, write adds files to its folder,
 * and the destructor deletes the folder with whatever is in it. A move empties the source's path,
 * so the folder has one owner to delete it.
 */
#include "speech/temp_files.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "io/error.hpp"
#include "io/file.hpp"

namespace core::speech {

std::optional<PrivateFiles> PrivateFiles::make() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string pattern = (base / "quorvel-speech-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;  // mode 0700
  return PrivateFiles(std::filesystem::path(pattern));
}

PrivateFiles::PrivateFiles(PrivateFiles&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }

PrivateFiles& PrivateFiles::operator=(PrivateFiles&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first: once its path is overwritten, nothing would delete it.
    remove();
    folder_ = std::move(other.folder_);
    other.folder_.clear();
  }
  return *this;
}

PrivateFiles::~PrivateFiles() { remove(); }

void PrivateFiles::remove() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
}

std::optional<std::filesystem::path> PrivateFiles::write(std::string_view prefix, std::string_view text) {
  std::string pattern = (folder_ / (std::string(prefix) + "-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());  // O_EXCL, mode 0600
  if (fd < 0) return std::nullopt;
  const bool written = io::write_all(fd, text).has_value();
  // close can report a write error that came late, so its result counts as much as that of the
  // write.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(pattern.c_str());
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

}  // namespace core::speech
