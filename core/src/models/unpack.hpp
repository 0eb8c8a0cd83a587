#pragma once
// Taking a model's pinned files out of its downloaded archive. The archive's
// digest is checked before a byte of it is read as an archive; only the
// entry's own files are taken out, into a staging folder inside the models
// folder, each no longer than its pinned size; they move into the model's
// folder only once every one of them matches its pin. Absolute names, "..",
// device files, hard links and links that lead anywhere but to a pinned file
// beside them refuse the whole archive.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "io/error.hpp"
#include "log/cause.hpp"
#include "models/download.hpp"
#include "models/manifest.hpp"

namespace core::models::unpack {

class UnpackError {
 public:
  enum class Kind {
    not_pinned,  // the entry pins no digest for its archive
    digest,      // the archive is not the pinned one
    refused,     // a member the archive may not hold
    unreadable,  // not an archive this program reads, or broken
    missing,     // a pinned file is not in the archive
    wrong_file,  // a pinned file inside differs from its pin
    write,       // the models folder could not be written
    library_missing,  // the archive library could not be opened: nothing of the archive was read
  };

  UnpackError(Kind kind, std::string text, std::optional<io::Error> err = std::nullopt)
      : kind_(kind), text_(std::move(text)), io_(std::move(err)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  const std::optional<io::Error>& io() const { return io_; }
  // "unpack" then the kind's code; a write failure carries the I/O cause.
  log::Cause cause() const;

 private:
  Kind kind_;
  std::string text_;
  std::optional<io::Error> io_;
};

// The staging folder of an entry: "<name>-<version>.unpack-<pid>" in the
// models folder, the name the sweep of partial downloads and the removal of
// the local model look for.
std::filesystem::path staging_dir(const manifest::ModelEntry& entry, const std::filesystem::path& models_dir);

// A download check for an archive unit: its length and digest against the pins.
[[nodiscard]]
std::expected<download::Verdict, io::Error> check_archive(const manifest::ModelEntry& entry,
                                                          const std::filesystem::path& archive);

// Unpacks the entry's files from `archive` into the entry's folder under the
// models folder. Nothing is placed unless everything checks; the staging
// folder is gone afterwards either way. The archive itself is left alone.
[[nodiscard]]
std::expected<void, UnpackError> unpack(const manifest::ModelEntry& entry, const std::filesystem::path& archive,
                                        const std::filesystem::path& models_dir);

}  // namespace core::models::unpack
