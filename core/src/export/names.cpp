/*
 * Turns a shown title into a usable file name and moves a finished file or folder to it without
 * overwriting anything. A caller gets the base name from `stem` and hands it to `place_free`,
 * which builds numbered paths with `candidate` and tries them through `move_no_replace`. No step
 * asks beforehand whether a name is free: the system call that takes the name also reports it as
 * taken, so there is no gap between check and move.
 */
#include "export/names.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::exporting::names {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBytes = 200;

bool refused(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool trimmed_at_ends(char32_t c) { return c == U'.' || text::is_white_space(c); }

// The text without trimmed characters at the front and the back.
std::string_view trim(std::string_view s) {
  // The result is a view into `s`, so the text behind it must outlive it. When everything is
  // trimmed, `begin` reaches the end, the second loop never runs and the view is empty.
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = text::utf8::decode(s, begin);
    if (!d || !trimmed_at_ends(d->cp)) break;
    begin += d->length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    auto d = text::utf8::last(s.substr(begin, end - begin));
    if (!d || !trimmed_at_ends(d->cp)) break;
    end -= d->length;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string stem(std::string_view shown, std::string_view fallback) {
  std::string mapped;
  mapped.reserve(shown.size());
  for (std::size_t at = 0; at < shown.size();) {
    const char32_t c = text::utf8::next_or_replacement(shown, at);
    if (refused(c))
      mapped += '-';
    else
      text::utf8::append(mapped, c);
  }
  std::string_view kept = trim(mapped);
  if (kept.empty()) return std::string(fallback);
  if (kept.size() <= kMaxBytes) return std::string(kept);
  // Whole characters are added while they fit: after 199 ASCII bytes a three-byte character would
  // make 202, so the cut stays at 199.
  std::size_t cut = 0;
  while (cut < kept.size()) {
    auto d = text::utf8::decode(kept, cut);
    if (!d || cut + d->length > kMaxBytes) break;
    cut += d->length;
  }
  // The cut can leave a space or dot last, which the first trim could not see.
  std::string_view prefix = trim(kept.substr(0, cut));
  if (prefix.empty()) return std::string(fallback);
  return std::string(prefix);
}

fs::path candidate(const fs::path& folder, std::string_view stem, std::optional<std::string_view> ext,
                   unsigned long long n) {
  std::string name = n == 1 ? std::string(stem) : fmt::format("{} {}", stem, n);
  if (ext) name = fmt::format("{}.{}", name, *ext);
  return folder / name;
}

std::expected<void, io::Error> move_no_replace(const fs::path& staged, const fs::path& target) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since building the error's path string may change errno.
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return std::unexpected(io::Error::os(err, target.string()));
  // A file system without the flag: a hard link also refuses a taken name.
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0) return std::unexpected(io::Error::last_os(staged.string()));
  if (!S_ISDIR(st.st_mode)) {
    if (::link(staged.c_str(), target.c_str()) != 0) return std::unexpected(io::Error::last_os(target.string()));
    ::unlink(staged.c_str());
    return {};
  }
  // A folder: claim the name with an empty folder, which a rename may replace.
  if (::mkdir(target.c_str(), 0700) != 0) return std::unexpected(io::Error::last_os(target.string()));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // rmdir may overwrite errno, so the rename's reason is kept first.
    const int failed = errno;
    ::rmdir(target.c_str());
    return std::unexpected(io::Error::os(failed, target.string()));
  }
  return {};
}

std::expected<fs::path, io::Error> place_free(const fs::path& staged, const fs::path& folder, std::string_view stem,
                                              std::optional<std::string_view> ext) {
  for (unsigned long long n = 1;; ++n) {
    fs::path path = candidate(folder, stem, ext, n);
    auto moved = move_no_replace(staged, path);
    if (moved) return path;
    // Only a taken name moves on to the next number; a missing folder, say, would fail for every n
    // and the loop would not end.
    if (!moved.error().is(io::Kind::already_exists)) return std::unexpected(std::move(moved.error()));
  }
}

}  // namespace core::exporting::names
