#include "run/scratch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform.hpp"
#include "text/utf8.hpp"

namespace quorvel::run {

namespace fs = std::filesystem;

namespace {

fs::path temp_folder() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

// The pid after "<base>-" in a name: the digits up to the next "-" or the end.
std::optional<std::uint32_t> pid_after(std::string_view rest) {
  return core::platform::pid_in_name(rest.substr(0, rest.find('-')));
}

}  // namespace

fs::path sweep_old(std::string_view base, const fs::path& temp) {
  const std::uint32_t own = static_cast<std::uint32_t>(::getpid());
  const std::string prefix = std::string(base) + "-";
  std::error_code ec;
  fs::directory_iterator it(temp, ec);
  if (!ec) {
    for (const auto& entry : it) {
      const std::string name = core::text::utf8::replaced(entry.path().filename().string());
      if (!name.starts_with(prefix)) continue;
      auto pid = pid_after(std::string_view(name).substr(prefix.size()));
      if (!pid) continue;
      // This process's own folders are its guards' to remove.
      if (*pid == own || core::platform::pid_alive(static_cast<std::int32_t>(*pid))) continue;
      std::error_code ec2;
      if (entry.is_directory(ec2) && !entry.is_symlink(ec2)) fs::remove_all(entry.path(), ec2);
    }
  }
  return temp / (prefix + std::to_string(own) + "-");
}

Scratch::Scratch(std::string_view word) {
  const std::string base = "quorvel-" + std::string(word);
  const fs::path prefix = sweep_old(base, temp_folder());
  // A name no one can guess, private to this user (mode 0700).
  std::string pattern = prefix.string() + "XXXXXX";
  if (::mkdtemp(pattern.data())) {
    path_ = pattern;
  } else {
    path_ = prefix.string() + "unmade";
  }
}

Scratch::~Scratch() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace quorvel::run
