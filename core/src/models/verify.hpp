#pragma once
// The verified-models cache, models-verified.json beside the models folder: a
// file whose digest once matched its pin is remembered with its length and
// modification time, and hashed again only when one of them changes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "io/error.hpp"
#include "log/cause.hpp"
#include "models/manifest.hpp"

namespace core::models::verify {

struct Seen {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool operator==(const Seen&) const = default;
};

// Keyed by "<entry folder>/<file path>", in byte order.
using Cache = std::map<std::string, Seen>;

// The first file that failed.
struct Unverified {
  std::string model;
  std::string file;
  log::Cause cause;
};

// models-verified.json in the models folder's parent (inside the models
// folder when it has none).
std::filesystem::path cache_path(const std::filesystem::path& models_dir);

// A missing, unreadable or malformed cache reads as empty.
Cache load(const std::filesystem::path& models_dir);
// The cache's text: two-space indentation, keys in order, "{}" when empty.
std::string serialise(const Cache& cache);

// A file's modification time in milliseconds since 1970 (negative before).
std::int64_t mtime_ms(const struct ::timespec& t);

using Hasher = std::function<std::expected<std::string, io::Error>(const std::filesystem::path&)>;

// Every non-optional file of the entries that is there and pinned matches its
// pin, from the cache or by hashing it; the first file that does not, and then
// no other is looked at. Missing files and files pinned "TODO" are passed over.
[[nodiscard]]
std::expected<void, Unverified> verified(const std::filesystem::path& models_dir,
                                         std::span<const manifest::ModelEntry> entries,
                                         const Hasher& hash = manifest::sha256_file);

// What ModelEntry::check reports, except that a file the cache remembers with
// its current length and modification time counts as matching its pin and is
// not read again. The cache is only read here.
manifest::ModelStatus checked(const std::filesystem::path& models_dir, const manifest::ModelEntry& entry,
                              const Cache& cache, const Hasher& hash = manifest::sha256_file);

// What the cache says of a file as it is now, from its metadata alone: it
// matches the record of a check it passed, it changed since, or it has no record.
enum class Remembered { matches, changed, unknown };
Remembered remembered(const std::filesystem::path& models_dir, const manifest::ModelEntry& entry,
                      const manifest::ModelFile& file, const Cache& cache);

// Records each entry's files as good (passed) or forgets them; files pinned
// "TODO" are always forgotten.
void remember(const std::filesystem::path& models_dir,
              std::span<const std::pair<manifest::ModelEntry, bool>> outcomes);

}  // namespace core::models::verify
