#pragma once
// The model manifest: the pinned list of every model the program may download
// and run, with each model's files (length and SHA-256), upstream archive and
// download sources by region. Parsed records never change; they may be shared
// between threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "text/hex.hpp"

namespace core::models::manifest {

enum class ModelKind { transducer, llm };

// The pin of a file whose digest has not been measured yet.
inline constexpr std::string_view NOT_PINNED = "TODO";

struct Label {
  std::string zh;
  std::string en;
};

struct ModelFile {
  // Relative to the model's folder, "/" between components; the reader refuses
  // any path that could leave that folder.
  std::string path;
  std::string sha256;  // 64 lowercase hex digits, or NOT_PINNED
  std::optional<std::uint64_t> size;
  bool optional = false;
  // Its path below each source's address when the sources keep it elsewhere
  // than `path` (a model hub's repository layout); the same rules as `path`.
  std::optional<std::string> remote;

  // The path below each source's address.
  const std::string& at_source() const { return remote ? *remote : path; }

  bool pinned() const { return sha256 != NOT_PINNED; }
};

struct ModelSource {
  std::string region;
  std::string url;
};

// What is on disk for one model. Every path is the manifest's path of the file.
namespace status {
struct Ok {};
struct NotPinned {
  std::vector<std::string> paths;  // present with their lengths, content not compared
};
struct Missing {
  std::string path;
};
struct WrongHash {
  std::string path;
  std::string actual;
};
struct WrongSize {
  std::string path;
  std::uint64_t actual = 0;
};
struct Unreadable {
  std::string path;
  std::string error;
};
}  // namespace status

using ModelStatus = std::variant<status::Ok, status::NotPinned, status::Missing, status::WrongHash,
                                 status::WrongSize, status::Unreadable>;

// Ok and NotPinned: the model can be used.
bool usable(const ModelStatus& s);

struct ModelEntry {
  std::string name;
  std::string version;
  std::optional<ModelKind> kind;
  std::optional<std::string> platform;  // absent: every platform
  std::vector<ModelFile> files;
  std::vector<ModelSource> sources;
  std::optional<std::string> archive;
  std::optional<std::uint64_t> archive_size;
  std::optional<std::string> note;
  std::optional<Label> label;
  // The archive's SHA-256: nothing is unpacked from an archive without one.
  std::optional<std::string> archive_sha256;

  // The pinned lengths of all its files: its bytes once installed.
  std::uint64_t pinned_bytes() const;
  // The models folder joined with "<name>-<version>".
  std::filesystem::path dir(const std::filesystem::path& models_dir) const;
  // Where one of this entry's files lives under the models folder.
  std::filesystem::path path_of(const std::filesystem::path& models_dir, const ModelFile& file) const;
  // Reads every non-optional file whole, except those pinned NOT_PINNED;
  // stops at the first file that fails.
  ModelStatus check(const std::filesystem::path& models_dir) const;
  // The path of the first non-optional file that exists with a length other
  // than its pinned size. Lengths only.
  std::optional<std::string> damaged(const std::filesystem::path& models_dir) const;
  // The sources with an address, in the order to try them: by the position of
  // their region in `regions` (unlisted regions last), manifest order within.
  std::vector<const ModelSource*> sources_for(std::span<const std::string> regions) const;
  // The region of every source with an address, in manifest order, repeats kept.
  std::vector<std::string> regions() const;
};

class Models {
 public:
  // One whole JSON document (white space may follow it); the reader's error,
  // with its position, when the text is not a valid manifest.
  [[nodiscard]] static std::expected<Models, json::Error> parse(std::string_view text);

  // The entries in manifest order.
  const std::vector<ModelEntry>& entries() const { return entries_; }
  // The first entry of that name that serves the running build's platform.
  const ModelEntry* get(std::string_view name) const;
  // The same for a given platform text ("macos-aarch64").
  const ModelEntry* get_on(std::string_view name, std::string_view platform) const;
  // The recogniser a library uses when its config names none; nothing when
  // absent or empty.
  std::optional<std::string_view> default_recognizer() const;

 private:
  std::string default_recognizer_;
  std::vector<ModelEntry> entries_;
};

// Whether an entry serves the given platform.
bool serves(const ModelEntry& entry, std::string_view platform);

// The running build's platform: operating system and processor joined by "-".
std::string_view build_platform();

// The manifest compiled into the program.
extern const std::string_view BUILTIN_MANIFEST;

// The built-in manifest, parsed once per process; null when it does not parse.
const Models* builtin();
// The sorted distinct hosts of the built-in manifest's sources.
const std::vector<std::string>& known_hosts();

// A file's SHA-256 as 64 lowercase hex digits, streamed in 8 KiB chunks.
[[nodiscard]] std::expected<std::string, io::Error> sha256_file(const std::filesystem::path& path);
// Each byte as two lowercase hex digits.
using text::hex;
// The host part of a source address (port kept, user information dropped);
// the whole address when that part is empty.
std::string host_of(std::string_view url);

}  // namespace core::models::manifest
