/*
 * Answers whether a directory entry is a recorded segment missing from a list of names to keep.
 */
#include "gc/segments.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "audio/recover.hpp"

namespace quorvel::gc {

bool unlisted_segment(std::span<const std::string> keep, const std::filesystem::path& path, std::string_view name) {
  struct ::stat st {};
  // stat follows a symbolic link, so the target's type counts; a failed lookup answers false.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!core::audio::recover::is_segment_name(name)) return false;
  return std::ranges::find(keep, name) == keep.end();
}

}  // namespace quorvel::gc
