/*
 * Lets one process at a time download models into an app-data folder, by holding an flock on a
 * small file whose text says who holds it. Taking the lock and asking about it go through the same
 * open, and both try the flock without waiting. The taker writes the text only once the flock is
 * granted, so the text means something only while the lock is held.
 */
#include "setup/download_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "io/file.hpp"
#include "platform.hpp"

namespace quorvel::setup {

namespace {

namespace fs = std::filesystem;
using core::io::Error;
using core::io::Fd;

[[nodiscard]]
std::expected<Fd, Error> open_lock(const fs::path& app_data) {
  const fs::path path = download_lock_path(app_data);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(Error::os(ec.value(), path.parent_path().string()));
  // No O_TRUNC: the file is opened before the lock is held, so emptying it here would wipe the
  // current holder's text.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error::last_os(path.string()));
  return fd;
}

bool held_elsewhere(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EINTR; }

std::optional<std::uint32_t> decimal(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  return core::platform::pid_in_name(word);
}

}  // namespace

fs::path download_lock_path(const fs::path& app_data) { return app_data / "run" / "models-get.lock"; }

DownloadLock::Taken DownloadLock::try_take(const fs::path& app_data, bool local) {
  auto fd = open_lock(app_data);
  if (!fd) return fd.error();
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (held_elsewhere(err)) return Busy{};
    return Error::os(err, download_lock_path(app_data).string());
  }
  const std::string text = fmt::format("{} {}\n", ::getpid(), local ? "local" : "speech");
  // Emptied first, since "7 local" written over "4321 speech" would leave the old tail behind.
  if (::ftruncate(fd->get(), 0) != 0 || ::lseek(fd->get(), 0, SEEK_SET) != 0 ||
      ::write(fd->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return Error::last_os(download_lock_path(app_data).string());
  return DownloadLock(std::move(*fd));
}

void DownloadLock::release() {
  if (!fd_) return;
  core::platform::unlock(fd_.get());
  fd_ = Fd();
}

std::optional<DownloadHolder> download_holder(const fs::path& app_data) {
  auto fd = open_lock(app_data);
  if (!fd) return std::nullopt;
  // Getting the lock proves that nobody had it, so it is given back at once; a try_take in that
  // instant sees Busy.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
    core::platform::unlock(fd->get());
    return std::nullopt;
  }
  if (!held_elsewhere(errno)) return std::nullopt;
  const std::string text = core::io::read_all(download_lock_path(app_data), 4096).value_or(std::string());
  std::vector<std::string_view> words;
  std::string_view rest = text;
  // "4321 local\n" gives the words "4321" and "local"; the last newline alone ends the loop. Empty
  // text gives no words, hence a holder without a pid.
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    const auto end = rest.find_first_of(" \t\r\n");
    words.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  DownloadHolder holder;
  if (!words.empty()) holder.pid = decimal(words[0]);
  holder.local = words.size() > 1 && words[1] == "local";
  return holder;
}

}  // namespace quorvel::setup
