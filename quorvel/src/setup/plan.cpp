/*
 * Compares models with their pins and tells what is still to be fetched. Two levels of care exist:
 * plan trusts file sizes and the verified cache and so stays quick, while in_place and
 * unit_in_place may hash files and are for deciding that something is complete. The last functions
 * turn an outcome into a sentence, using the model's label from the built-in manifest.
 */
#include "setup/plan.hpp"

#include <algorithm>
#include <system_error>

#include "models/roles.hpp"
#include "models/verify.hpp"
#include "strings/fixed.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"

namespace quorvel::setup {

namespace {

namespace fs = std::filesystem;
namespace dl = core::models::download;
namespace roles = core::models::roles;
using core::models::manifest::ModelFile;
using core::models::manifest::ModelKind;

namespace verify = core::models::verify;

// A regular file of the pinned length (any, when none is pinned).
bool at_size(const fs::path& path, const ModelFile& file) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  if (!file.size) return true;
  const auto length = fs::file_size(path, ec);
  return !ec && length == *file.size;
}

// The file's length and, unless it is pinned "TODO", its digest match the pins.
bool file_matches(const fs::path& path, const ModelFile& file) {
  // The length goes first because it is cheap; a file of the wrong size is never hashed. A file
  // that cannot be hashed does not match.
  if (!at_size(path, file)) return false;
  if (!file.pinned()) return true;
  auto digest = core::models::manifest::sha256_file(path);
  return digest && *digest == file.sha256;
}

// A plan reads no model file, only what stat and the verified cache say.
// A file is there when it is at its pinned size and has not changed since
// the cache saw it pass; a model is in place only when the cache vouches for
// each of its checked files as they are now.

bool checked(const ModelFile& file) { return !file.optional && file.pinned(); }

// Only a file the cache knows to have changed is turned down; one it has no record of passes on
// its size. This is looser than vouched, which demands a positive match. A right-sized file
// without a record is thus not fetched again, yet its model still counts as missing.
bool there(const ModelEntry& entry, const ModelFile& file, const fs::path& models_dir, const verify::Cache& cache) {
  return at_size(entry.path_of(models_dir, file), file) &&
         (!checked(file) || verify::remembered(models_dir, entry, file, cache) != verify::Remembered::changed);
}

// Optional files have to be at their size too, though their digests are not asked of the cache.
bool vouched(const ModelEntry& entry, const fs::path& models_dir, const verify::Cache& cache) {
  return std::all_of(entry.files.begin(), entry.files.end(), [&](const ModelFile& f) {
    return at_size(entry.path_of(models_dir, f), f) &&
           (!checked(f) || verify::remembered(models_dir, entry, f, cache) == verify::Remembered::matches);
  });
}

}  // namespace

std::string_view piece_name(Piece piece) {
  switch (piece) {
    case Piece::vad: return "vad";
    case Piece::recognizer: return "recognizer";
    case Piece::diarizer: return "diarizer";
    case Piece::embedder: return "embedder";
    case Piece::preview: return "preview";
    case Piece::llm: return "llm";
  }
  return "vad";
}

// Fixed ids are compared before the kind, which decides only for entries with no id of their own.
// An entry that fits nothing serves no piece.
std::optional<Piece> piece_of(const ModelEntry& entry) {
  if (entry.name == roles::VAD_ID) return Piece::vad;
  if (entry.name == roles::DIARIZER_ID) return Piece::diarizer;
  if (entry.name == roles::SPEAKER_ID) return Piece::embedder;
  if (entry.name == roles::PREVIEW_ID) return Piece::preview;
  if (entry.name == roles::SERVER_ID) return Piece::llm;
  if (entry.kind == ModelKind::llm) return Piece::llm;
  if (entry.kind == ModelKind::transducer) return Piece::recognizer;
  return std::nullopt;
}

std::string key_of(const ModelEntry& entry) { return entry.name + "-" + entry.version; }

// Runs from cheap to costly: presence of each file, the damage mark, the verification, and last
// the hashing of optional files. An absent optional file is enough to fail.
bool in_place(const ModelEntry& entry, const fs::path& models_dir) {
  std::error_code ec;
  for (const auto& f : entry.files)
    if (!fs::is_regular_file(entry.path_of(models_dir, f), ec)) return false;
  if (entry.damaged(models_dir)) return false;
  if (!core::models::verify::verified(models_dir, std::span(&entry, 1))) return false;
  for (const auto& f : entry.files)
    if (f.optional && !file_matches(entry.path_of(models_dir, f), f)) return false;
  return true;
}

bool unit_in_place(const dl::Unit& unit, const fs::path& models_dir) {
  // An archive unit has no single file to compare with a pin.
  if (!unit.file) return false;
  return file_matches(unit.entry->path_of(models_dir, *unit.file), *unit.file);
}

Plan plan(std::span<const ModelEntry> entries, const fs::path& models_dir) {
  Plan out;
  const auto cache = verify::load(models_dir);
  // Summed in a pass of its own, since the loop below skips complete models and these count
  // towards the installed size too.
  for (const auto& e : entries) out.installed_bytes += e.pinned_bytes();
  for (const auto& e : entries) {
    if (vouched(e, models_dir, cache)) continue;
    for (const auto& unit : dl::units(e)) {
      // Archive units have no file and are never skipped here; only the bytes that already arrived
      // lower their share.
      if (unit.file && there(e, *unit.file, models_dir, cache)) continue;
      const std::uint64_t pin = unit.pinned_size();
      // With 500 bytes pinned and 200 arrived, 300 are left. The comparison comes first because
      // the subtraction is unsigned: with a pin of 0 and 200 arrived it would wrap.
      const std::uint64_t have = unit.arrived(models_dir);
      // A unit without a pinned size counts nothing, never less than nothing.
      out.download_bytes += pin > have ? pin - have : 0;
    }
    // Only neighbours collapse: a server followed by its language model gives one llm, but
    // recognizer, vad, recognizer stays three. A model is listed even when it adds no bytes.
    if (auto piece = piece_of(e); piece && (out.missing.empty() || out.missing.back() != *piece))
      out.missing.push_back(*piece);
  }
  return out;
}

std::string words_for_name(strings::Lang lang, std::string_view key) {
  const auto* models = core::models::manifest::builtin();
  if (!models) return std::string(key);
  for (const auto& e : models->entries()) {
    // Either the bare name or the name with its version is accepted, and the first entry that fits
    // wins.
    if (e.name != key && key_of(e) != key) continue;
    if (!e.label) return e.name;
    return lang == strings::Lang::zh ? e.label->zh : e.label->en;
  }
  return std::string(key);
}

std::string describe(strings::Lang lang, const Outcome& outcome, std::size_t proxy_hosts) {
  namespace sentence = strings::sentence;
  using strings::table::text_by_id;
  const std::string name = words_for_name(lang, outcome.key);
  if (std::holds_alternative<AlreadyThere>(outcome.result)) return strings::table::say::model_already_there(lang, name);
  if (std::holds_alternative<Arrived>(outcome.result)) return strings::table::say::model_fetched(lang, name);
  std::string_view reason;
  // The other two results have returned by now, so failure() is not null. The reason starts empty,
  // so a new failure kind needs a case here.
  switch (outcome.failure()->kind) {
    case FailKind::network:
      reason = text_by_id(lang, proxy_hosts > 0 ? sentence::download_sources_unreachable_proxy
                                                : sentence::download_sources_unreachable);
      break;
    case FailKind::source_failed: reason = text_by_id(lang, sentence::download_sources_no_file); break;
    case FailKind::hash_mismatch: reason = text_by_id(lang, sentence::download_sources_wrong_file); break;
    case FailKind::disk_low: reason = text_by_id(lang, sentence::download_disk_full); break;
    case FailKind::cannot_write: reason = text_by_id(lang, sentence::models_folder_unwritable); break;
  }
  return strings::table::say::model_not_downloaded(lang, name, reason);
}

}  // namespace quorvel::setup
