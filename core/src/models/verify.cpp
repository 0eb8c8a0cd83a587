/*
 * Tells whether model files still match their pinned digests, hashing one only when the JSON cache
 * has no record equal to its present length and modification time. verified() walks several
 * entries, stops at the first failure and updates the cache itself. checked() gives a status for
 * one entry and leaves the cache alone, so its outcome is stored only when a caller passes it to
 * remember(). They all build keys with key_of() and compare records from seen_now(), which must
 * stay the same for writing and lookup.
 */
#include "models/verify.hpp"

#include <sys/stat.h>

#include "contract/atomic.hpp"
#include "io/file.hpp"
#include "json/strict.hpp"
#include "log/machine.hpp"
#include "models/known_names.hpp"

namespace core::models::verify {

namespace {

// For example "m-2/data/a.bin". A change of format would orphan the stored records, and those
// files would be hashed again.
std::string key_of(const manifest::ModelEntry& entry, const manifest::ModelFile& file) {
  return entry.name + "-" + entry.version + "/" + file.path;
}

// The file's current length and modification time; nothing when either
// cannot be read.
std::optional<Seen> seen_now(const std::filesystem::path& p) {
  struct stat st{};
  // Follows links, so a linked file is recorded with its target's length and time.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Seen{static_cast<std::uint64_t>(st.st_size), mtime_ms(st.st_mtim)};
}

// Also follows links: a link to a regular file counts, and a path that cannot be examined does
// not.
bool is_regular(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A failed write is only logged. The cache saves time and decides nothing alone, so losing it
// costs another round of hashing.
void save(const std::filesystem::path& models_dir, const Cache& cache) {
  auto written = contract::atomic::write_atomic(cache_path(models_dir), serialise(cache));
  if (!written) {
    log::Cause cause = log::Cause::io(written.error());
    cause.within("cache").within("models");
    log::machine::warn("models", "cache_unwritten", cause.fields());
  }
}

}  // namespace

// "/data/models" gives "/data/models-verified.json"; a bare "models" has no parent and gives
// "models/models-verified.json".
std::filesystem::path cache_path(const std::filesystem::path& models_dir) {
  const auto parent = models_dir.parent_path();
  return (parent.empty() ? models_dir : parent) / "models-verified.json";
}

std::int64_t mtime_ms(const struct ::timespec& t) {
  if (t.tv_sec >= 0) return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  // Before 1970: the distance back from 1970, as whole seconds and nanoseconds.
  std::int64_t seconds = -static_cast<std::int64_t>(t.tv_sec);
  std::int64_t nanos = 0;
  if (t.tv_nsec > 0) {
    seconds -= 1;
    nanos = 1000000000 - t.tv_nsec;
  }
  return -(seconds * 1000 + nanos / 1000000);
}

Cache load(const std::filesystem::path& models_dir) {
  // One entry per model file: kilobytes.
  auto text = io::read_all(cache_path(models_dir), std::size_t{16} << 20);
  if (!text) return {};
  auto doc = json::parse(*text);  // a repeated key is refused
  if (!doc || !doc->is_object()) return {};
  Cache out;
  for (const auto& [key, value] : doc->items()) {
    // One malformed record discards the whole cache, including those already read; the files are
    // then hashed afresh.
    if (!value.is_object()) return {};
    auto size = value.find("size");
    auto mtime = value.find("mtime_ms");
    if (size == value.end() || mtime == value.end()) return {};
    // The parser may hold a whole number as signed or unsigned; either is accepted as long as it
    // is not negative.
    if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0)) return {};
    if (!mtime->is_number_integer()) return {};
    // An unsigned value above INT64_MAX would turn negative when read as a signed one.
    if (mtime->is_number_unsigned() && mtime->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
    out[key] = Seen{size->get<std::uint64_t>(), mtime->get<std::int64_t>()};
  }
  return out;
}

std::string serialise(const Cache& cache) {
  json::Json doc = json::Json::object();
  for (const auto& [key, seen] : cache) {
    json::Json record = json::Json::object();
    record["size"] = seen.size;
    record["mtime_ms"] = seen.mtime_ms;
    doc[key] = std::move(record);
  }
  // Bytes that are not valid UTF-8 are replaced instead of making dump() throw. A key altered this
  // way no longer matches after loading, so its file is hashed again.
  return doc.dump(2, ' ', false, json::Json::error_handler_t::replace);
}

std::expected<void, Unverified> verified(const std::filesystem::path& models_dir,
                                         std::span<const manifest::ModelEntry> entries, const Hasher& hash) {
  Cache cache = load(models_dir);
  bool changed = false;
  for (const auto& entry : entries) {
    for (const auto& file : entry.files) {
      if (file.optional) continue;
      const auto path = entry.path_of(models_dir, file);
      const std::string key = key_of(entry, file);
      // Taken before hashing: if the file is written to meanwhile, the stored record is the older
      // state and normally no longer fits, which forces a new hash next time.
      auto now = seen_now(path);
      if (!now || !file.pinned()) continue;
      if (auto it = cache.find(key); it != cache.end() && it->second == *now) continue;
      auto digest = hash(path);
      // A read error and a wrong digest both fail the file; only the logged cause tells them
      // apart.
      if (!digest || *digest != file.sha256) {
        log::Cause cause = digest ? log::Cause::make("hash") : log::Cause::io(digest.error()).within("read");
        cause.within("models");
        cause.with("model", known_names::model_value(entry.name))
            .with("file", known_names::file_value(file.path))
            .file_state(path);
        // Dropping the record keeps the file from passing on an old result. The save also keeps
        // what was learned about the files before it in this run.
        cache.erase(key);
        save(models_dir, cache);
        return std::unexpected(Unverified{entry.name, file.path, std::move(cause)});
      }
      cache[key] = *now;
      changed = true;
    }
  }
  if (changed) save(models_dir, cache);
  return {};
}

Remembered remembered(const std::filesystem::path& models_dir, const manifest::ModelEntry& entry,
                      const manifest::ModelFile& file, const Cache& cache) {
  const auto it = cache.find(key_of(entry, file));
  if (it == cache.end()) return Remembered::unknown;
  const auto now = seen_now(entry.path_of(models_dir, file));
  // A file that has gone but still has a record counts as changed; unknown is only for a missing
  // record.
  return now && *now == it->second ? Remembered::matches : Remembered::changed;
}

manifest::ModelStatus checked(const std::filesystem::path& models_dir, const manifest::ModelEntry& entry,
                              const Cache& cache, const Hasher& hash) {
  namespace status = manifest::status;
  // Unpinned files are collected, not returned at once, so a missing or wrong file later in the
  // entry takes precedence over NotPinned.
  std::vector<std::string> not_pinned;
  for (const auto& file : entry.files) {
    if (file.optional) continue;
    const auto path = entry.path_of(models_dir, file);
    const auto now = seen_now(path);
    if (!now) return status::Missing{file.path};
    // Length and type are tested before the cache and the hash, so a wrong length is reported
    // without reading the file.
    if (file.size && now->size != *file.size) return status::WrongSize{file.path, now->size};
    // A device or a pipe in a model's place is never read: it could block or never end.
    if (!is_regular(path)) return status::Unreadable{file.path, "not a regular file"};
    if (!file.pinned()) {
      not_pinned.push_back(file.path);
      continue;
    }
    if (auto it = cache.find(key_of(entry, file)); it != cache.end() && it->second == *now) continue;
    auto digest = hash(path);
    if (!digest) return status::Unreadable{file.path, digest.error().message()};
    if (*digest != file.sha256) return status::WrongHash{file.path, std::move(*digest)};
  }
  if (!not_pinned.empty()) return status::NotPinned{std::move(not_pinned)};
  return status::Ok{};
}

void remember(const std::filesystem::path& models_dir,
              std::span<const std::pair<manifest::ModelEntry, bool>> outcomes) {
  Cache cache = load(models_dir);
  for (const auto& [entry, passed] : outcomes) {
    for (const auto& file : entry.files) {
      if (file.optional) continue;
      const std::string key = key_of(entry, file);
      std::optional<Seen> now;
      // Stays empty for a failed entry, an unpinned file or one that has vanished, and the record
      // is then erased. The metadata is read now, not at the time of the check, so the file must
      // not change in between.
      if (passed && file.pinned()) now = seen_now(entry.path_of(models_dir, file));
      if (now) {
        cache[key] = *now;
      } else {
        cache.erase(key);
      }
    }
  }
  save(models_dir, cache);
}

}  // namespace core::models::verify
