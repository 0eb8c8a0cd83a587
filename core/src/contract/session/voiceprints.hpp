#pragma once
// voiceprints.json in the library's data folder: one voiceprint per enrolled
// person, and which embedder made them. Vectors of one embedder mean nothing
// to another, so `usable` hands them out only to an exact match.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/atomic.hpp"
#include "contract/session/record.hpp"
#include "io/error.hpp"

namespace core::pipeline::enroll {

// The speaker-embedding model a voiceprint store belongs to. Making one from a
// loaded embedder or from the model manifest is enrolment's business.
struct StoreModel {
  std::string model;         // file name of the embedding model
  std::string model_sha256;  // that file's SHA-256 text

  bool operator==(const StoreModel&) const = default;
};

}  // namespace core::pipeline::enroll

namespace core::contract::session {

struct Person {
  std::vector<float> vector;
  std::uint32_t samples = 0;
  double enrolled_s = 0.0;
  std::string updated_at;

  bool operator==(const Person&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Person> from_json(const Json& v);
};

class VoiceprintsFile;

struct Voiceprints {
  static constexpr std::string_view this_impl = "sherpa-onnx";

  std::string impl;
  std::string model;
  std::string model_sha256;
  std::uint32_t dim = 0;
  bool by_source = false;
  // Counts the changes of people made on the store (written only when not 0):
  // a change's record is bound to it, so that a record brought back from
  // before a later change is never carried out again.
  std::uint64_t generation = 0;
  std::map<std::string, Person> people;  // by name, in byte order

  bool operator==(const Voiceprints&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Voiceprints> from_json(const Json& v);

  static std::filesystem::path path(const std::filesystem::path& library);
  // No store (nothing) when the file does not exist.
  [[nodiscard]] static std::expected<std::optional<Voiceprints>, io::Error> read(const std::filesystem::path& library);
  // Replaces the file whole; an edit of the store holds `lock` around its read and write.
  [[nodiscard]]
  static std::expected<void, io::Error> write(const std::filesystem::path& library, const Voiceprints& store);
  // The flock on voiceprints.json.lock, so that overlapping writers lose no person.
  [[nodiscard]] static std::expected<VoiceprintsFile, io::Error> lock(const std::filesystem::path& library);

  // (name, vector) of every person comparable with the caller's embeddings, by name;
  // empty unless the store was made by this implementation with the same model, hash and dimension.
  using Usable = std::vector<std::pair<std::string_view, std::span<const float>>>;
  Usable usable(std::string_view model_file, std::string_view sha256, std::uint32_t dimension) const;
  Usable usable(const pipeline::enroll::StoreModel& m, std::uint32_t dimension) const {
    return usable(m.model, m.model_sha256, dimension);
  }
};

// voiceprints.json held for editing: the exclusive flock on voiceprints.json.lock
// lasts as long as this handle.
class VoiceprintsFile {
 public:
  VoiceprintsFile(std::filesystem::path library, atomic::FileLock lock)
      : library_(std::move(library)), lock_(std::move(lock)) {}

  [[nodiscard]]
  std::expected<std::optional<Voiceprints>, io::Error> read() const { return Voiceprints::read(library_); }
  // Written with the generation of the change under way, when there is one.
  [[nodiscard]]
  std::expected<void, io::Error> write(const Voiceprints& store) const {
    if (!stamp_ || store.generation == *stamp_) return Voiceprints::write(library_, store);
    Voiceprints stamped = store;
    stamped.generation = *stamp_;
    return Voiceprints::write(library_, stamped);
  }
  const std::filesystem::path& library() const { return library_; }
  // The generation every write through this handle carries from now on (none: the store's own).
  void stamp(std::optional<std::uint64_t> generation) { stamp_ = generation; }
  std::optional<std::uint64_t> stamped() const { return stamp_; }

 private:
  std::filesystem::path library_;
  atomic::FileLock lock_;
  std::optional<std::uint64_t> stamp_;
};

}  // namespace core::contract::session
