#pragma once
// Downloading model files through a caller's fetcher. The engine knows nothing
// of HTTP: it cuts an entry into download units, resumes partial files, gives
// up on sources that stall, has every finished file checked, tries sources in
// the order given and records why each one failed. A body is never written
// past the file's pinned size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/error.hpp"
#include "log/cause.hpp"
#include "log/value.hpp"
#include "models/manifest.hpp"

namespace core::models::download {

// True when the user or the caller wants the download to end.
using Stop = std::function<bool()>;
// (false, n): the whole file is n bytes; (true, n): n bytes of it are on disk.
using Progress = std::function<void(bool on_disk, std::uint64_t bytes)>;

// A body's byte stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // A positive count, 0 at the end of the body, or an error. An error of kind
  // `interrupted` means no byte has arrived yet and the caller may ask again.
  [[nodiscard]] virtual std::expected<std::size_t, io::Error> read(std::span<std::byte> into) = 0;
};

struct Body {
  std::optional<std::uint64_t> length;  // bytes the body will carry, when the source says
  std::uint64_t start = 0;              // where in the file the body's first byte belongs
  std::unique_ptr<Reader> reader;
};

struct FetchFailure {
  bool answered = false;  // the source answered, but not with the file
  log::Cause cause;
  std::string text;
};

using Reply = std::variant<Body, FetchFailure>;

// What the engine asks of the network. Measuring sources calls one fetcher
// from several threads at once, so implementations must allow that.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Reply get(const std::string& url, const Stop& stop) = 0;
  // From byte `offset` on; a source that ignores it answers with `start` 0.
  virtual Reply get_from(const std::string& url, std::uint64_t offset, const Stop& stop) = 0;
  // The size the source reports without sending the file.
  virtual std::optional<std::uint64_t> size(const std::string& url, const Stop& stop) = 0;
  // How long a body may deliver no byte before its source counts as stalled.
  virtual std::chrono::nanoseconds stall_limit() const = 0;
};

enum class SourceFailure { proxy, network, source_failed, hash_mismatch };
std::string_view word(SourceFailure failure);

// One source that failed for a file.
struct Tried {
  std::string url;
  std::string detail;
  log::Cause cause;
  SourceFailure failure = SourceFailure::network;
};

struct Fetched {
  std::string from;
  std::vector<Tried> tried;
};

struct Downloaded {
  std::filesystem::path path;
  std::string from;
  std::string sha256;
  std::vector<Tried> tried;
};

// The class of a failed download, as the progress file words it.
enum class Cause { network, source_failed, hash_mismatch, disk_low, cannot_write };
std::string_view word(Cause cause);
// A local I/O failure: disk_low for a full disk or an exceeded quota.
Cause of_local(const io::Error& err);

class DownloadError {
 public:
  struct NoSource {
    std::string label;
  };
  struct Failed {
    std::string name;
    std::vector<Tried> tried;
  };
  struct Write {
    io::Error error;
  };
  struct Interrupted {
    std::uint64_t arrived = 0;
  };
  using Case = std::variant<NoSource, Failed, Write, Interrupted>;

  DownloadError(Case c) : case_(std::move(c)) {}
  const Case& get() const { return case_; }

  log::Cause why() const;
  // Nothing for an interrupted download.
  std::optional<Cause> cause() const;
  std::string message() const;

 private:
  Case case_;
};

// One thing to download: an archive (no file) or one file of an entry.
struct Unit {
  std::string name;  // the archive's file name or the file's manifest path
  const manifest::ModelEntry* entry = nullptr;
  const manifest::ModelFile* file = nullptr;

  // 0 when unknown.
  std::uint64_t pinned_size() const;
  // Its address at one source: the source's address, "/", then the archive's
  // name or the file's path at the source.
  std::string address(const manifest::ModelSource& source) const;
  std::vector<std::string> urls(std::span<const std::string> regions) const;
  // "<name>-<version>/<unit name>".
  std::string label() const;
  std::filesystem::path partial(const std::filesystem::path& models_dir) const;
  // Bytes of the partial file, never more than a known pinned size.
  std::uint64_t arrived(const std::filesystem::path& models_dir) const;
};

// An archive entry is one unit; any other entry one unit per file.
std::vector<Unit> units(const manifest::ModelEntry& entry);
// The pinned bytes of an entry's units: what fetching it whole transfers.
std::uint64_t download_bytes(const manifest::ModelEntry& entry);
// The first size a source reports, else the pinned size.
std::uint64_t size_of(const Unit& unit, std::span<const std::string> regions, Fetcher& fetcher, const Stop& stop);

// The path with ".part" after its file name.
std::filesystem::path partial_path(const std::filesystem::path& path);
// The length of a regular file (links not followed), else 0.
std::uint64_t arrived(const std::filesystem::path& path);
// A name ending in ".tmp-<pid>", the leftover of a process's download.
bool is_half_download(std::string_view file_name);
// Whether a failure cause blames the proxy rather than the source.
bool at_the_proxy(const log::Cause& cause);

// What a check of a finished partial file found.
struct Accepted {};
struct Mismatch {
  std::string text;
};
using Verdict = std::variant<Accepted, Mismatch>;
using Check = std::function<std::expected<Verdict, io::Error>(const std::filesystem::path& partial)>;

// Fetches one file into `partial` from the first URL that delivers bytes the
// check accepts. `cap`, when not 0, is the pinned size: nothing past it is
// written, and a partial file that already holds that many bytes is checked
// before the network is asked.
[[nodiscard]]
std::expected<Fetched, DownloadError> fetch_first(std::span<const std::string> urls,
                                                  const std::filesystem::path& partial,
                                                  const log::Fields& fields, Fetcher& fetcher,
                                                  const Progress& progress, const Check& check, const Stop& stop,
                                                  std::uint64_t cap = 0);

// One manifest file into its place under the models folder, renamed there
// only when its digest matches the pin.
[[nodiscard]]
std::expected<Downloaded, DownloadError> download_file_watched(const manifest::ModelEntry& entry,
                                                               const manifest::ModelFile& file,
                                                               const std::filesystem::path& models_dir,
                                                               std::span<const std::string> regions,
                                                               Fetcher& fetcher, const Progress& progress,
                                                               const Stop& stop);

// A duration the way stall details write it: 60s, 1.5s, 250ms.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace core::models::download
