#include "contract/view/derived.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "io/file.hpp"

namespace core::contract::view {

namespace fs = std::filesystem;
using Result = std::expected<void, io::Error>;

namespace {

// Whether the regular file at `p` holds exactly `text` and then `tail`. Read
// in pieces: a long meeting's notes are megabytes, and a copy of them only
// to compare would be thrown away.
bool holds_text(const fs::path& p, std::string_view text, std::string_view tail) {
  auto opened = io::open_regular(p, O_RDONLY);
  if (!opened) return false;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) != text.size() + tail.size())
    return false;
  char buf[65536];
  std::size_t at = 0;
  const std::size_t total = text.size() + tail.size();
  auto matches = [&](const char* got, std::size_t n) {
    // The piece of text + tail from `at` on, compared with what was read.
    while (n > 0) {
      std::string_view want = at < text.size() ? text.substr(at) : tail.substr(at - text.size());
      const std::size_t k = std::min(n, want.size());
      if (std::memcmp(got, want.data(), k) != 0) return false;
      got += k;
      n -= k;
      at += k;
    }
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(opened->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == total;
    // A file that grew while it was read holds something else.
    if (static_cast<std::size_t>(n) > total - at || !matches(buf, static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace

Result write_if_changed(const fs::path& p, std::string_view text) {
  const bool add_newline = text.empty() || text.back() != '\n';
  if (holds_text(p, text, add_newline ? "\n" : "")) return gate::check(p);
  if (!add_newline) return atomic::write_atomic_str(p, text);
  std::string want;
  want.reserve(text.size() + 1);
  want += text;
  want += '\n';
  return atomic::write_atomic_str(p, want);
}

}  // namespace core::contract::view
