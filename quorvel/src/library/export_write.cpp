/*
 * Puts an export on disk in two phases: content is first written whole to a dot-named temporary
 * beside its destination, then moved to the final name. write_made drives this and moves nothing
 * until both the main content and the optional second one are staged. The main one moves first,
 * because the second takes its folder and stem from the path the main one really got. A failure up
 * to the main move removes the temporaries; a later one leaves the main export in place and
 * reports the second.
 */
#include "library/export_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "export/names.hpp"
#include "io/fd.hpp"
#include "io/file.hpp"

namespace quorvel::exporting {

namespace fs = std::filesystem;
namespace names = core::exporting::names;
using core::io::Error;

namespace {

fs::path parent_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as notes.md has an empty parent, so "." stands in for the current folder.
  return parent.empty() ? fs::path(".") : parent;
}

// The name a destination is first tried under.
fs::path first_name(const Destination& d) {
  if (const auto* exact = std::get_if<ExactPath>(&d)) return exact->path;
  const auto& free = std::get<FreeName>(d);
  return names::candidate(free.folder, free.stem, free.ext, 1);
}

// For /out/a.md in process 41 this gives /out/.a.md.tmp-41. Staying in the target's folder keeps
// the later rename within one file system, where it needs no copy.
fs::path staging_of(const fs::path& target) {
  return parent_folder(target) / fmt::format(".{}.tmp-{}", target.filename().string(), ::getpid());
}

[[nodiscard]]
std::expected<void, Error> write_file(const fs::path& path, std::string_view bytes) {
  core::io::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(Error::last_os(path.string()));
  if (auto done = core::io::write_all(fd.get(), bytes); !done) return done;
  // Flushed before the caller moves the file, so the final name is not given to data still waiting
  // to reach the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::last_os(path.string()));
  // release gives up ownership first, so the destructor does not close the descriptor twice and an
  // error from close can still be returned.
  if (::close(fd.release()) != 0) return std::unexpected(Error::last_os(path.string()));
  return {};
}

[[nodiscard]]
std::expected<void, Error> stage(const fs::path& staging, const Made& made) {
  if (const auto* bytes = std::get_if<std::string>(&made.content)) return write_file(staging, *bytes);
  // Unlike a staged file, which is truncated if present, a staged folder must not exist yet. A
  // failure here or in a later file leaves the partial folder for write_made to remove.
  if (::mkdir(staging.c_str(), 0777) != 0) return std::unexpected(Error::last_os(staging.string()));
  for (const auto& [name, bytes] : std::get<Made::Files>(made.content))
    if (auto done = write_file(staging / name, bytes); !done) return done;
  return {};
}

void remove_staged(const fs::path& staging) {
  // The error is dropped so that callers report the failure that led here; a path that was never
  // created is no error.
  std::error_code ec;
  fs::remove_all(staging, ec);
}

[[nodiscard]]
std::expected<fs::path, Error> move_into_place(const fs::path& staging, const Destination& d) {
  if (const auto* exact = std::get_if<ExactPath>(&d)) {
    if (exact->replace) {
      // rename swaps the file in as one step, so a reader sees the old content or the new, not a
      // mixture.
      if (::rename(staging.c_str(), exact->path.c_str()) != 0) return std::unexpected(Error::last_os(exact->path.string()));
      return exact->path;
    }
    if (auto moved = names::move_no_replace(staging, exact->path); !moved) return std::unexpected(moved.error());
    return exact->path;
  }
  const auto& free = std::get<FreeName>(d);
  return names::place_free(staging, free.folder, free.stem, free.ext);
}

void list_files(std::vector<fs::path>& out, const fs::path& placed, const Made& made) {
  if (std::holds_alternative<std::string>(made.content)) {
    out.push_back(placed);
    return;
  }
  // A folder export lists the files inside it, not the folder itself.
  for (const auto& [name, _] : std::get<Made::Files>(made.content)) out.push_back(placed / name);
}

}  // namespace

std::uint64_t Made::bytes() const {
  if (const auto* one = std::get_if<std::string>(&content)) return one->size();
  std::uint64_t sum = 0;
  for (const auto& [_, bytes] : std::get<Files>(content)) sum += bytes.size();
  return sum;
}

std::expected<Written, WriteFailure> write_made(const Destination& main, const Made& made,
                                                 const std::optional<Beside>& beside) {
  const fs::path main_first = first_name(main);
  const fs::path main_staging = staging_of(main_first);
  if (auto done = stage(main_staging, made); !done) {
    remove_staged(main_staging);
    return std::unexpected(WriteFailure{main_first, done.error()});
  }
  // The second file is staged under the name it would take beside the main
  // file's first name; its own free name is settled when it moves.
  std::optional<fs::path> beside_staging;
  std::optional<std::string> beside_ext;
  if (beside) {
    // extension() includes the dot, so ".md" becomes "md"; without an extension beside_ext stays
    // empty.
    if (main_first.has_extension()) beside_ext = main_first.extension().string().substr(1);
    const fs::path guess = names::candidate(parent_folder(main_first), beside->stem_of(main_first), beside_ext, 1);
    beside_staging = staging_of(guess);
    if (auto done = stage(*beside_staging, beside->made); !done) {
      remove_staged(*beside_staging);
      remove_staged(main_staging);
      return std::unexpected(WriteFailure{guess, done.error()});
    }
  }

  auto placed = move_into_place(main_staging, main);
  if (!placed) {
    remove_staged(main_staging);
    if (beside_staging) remove_staged(*beside_staging);
    return std::unexpected(WriteFailure{main_first, placed.error()});
  }
  Written out{*placed, {}};
  list_files(out.files, *placed, made);
  if (beside) {
    const fs::path folder = parent_folder(*placed);
    const std::string stem = beside->stem_of(*placed);
    auto second = names::place_free(*beside_staging, folder, stem, beside_ext);
    if (!second) {
      // The main file has already moved and stays; what is left to clean up is the second
      // temporary.
      remove_staged(*beside_staging);
      return std::unexpected(WriteFailure{names::candidate(folder, stem, beside_ext, 1), second.error()});
    }
    list_files(out.files, *second, beside->made);
  }
  return out;
}

}  // namespace quorvel::exporting
