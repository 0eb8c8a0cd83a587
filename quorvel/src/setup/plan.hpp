#pragma once
// What a model download still needs, asked of the models folder and never
// changing it: which models are not complete, which parts of the system they
// serve, how many bytes are left to fetch; and the sentence for how each model
// of a download ended.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/cause.hpp"
#include "models/download.hpp"
#include "models/manifest.hpp"
#include "strings/lang.hpp"

namespace quorvel::setup {

using core::models::manifest::ModelEntry;

// The part of the system an entry serves.
enum class Piece : std::uint8_t { vad, recognizer, diarizer, embedder, preview, llm };
std::string_view piece_name(Piece piece);
std::optional<Piece> piece_of(const ModelEntry& entry);

struct Plan {
  std::vector<Piece> missing;          // neighbours of one piece collapsed
  std::uint64_t download_bytes = 0;    // left to transfer
  std::uint64_t installed_bytes = 0;   // pinned bytes of every entry once installed
};

// Why a model was not downloaded: the download failure kinds.
using FailKind = core::models::download::Cause;

struct AlreadyThere {};
struct Arrived {};
struct NotDownloaded {
  std::string why;  // for logs
  core::log::Cause cause;
  FailKind kind = FailKind::network;
};

// How one model of a download ended; `key` is its folder name.
struct Outcome {
  std::string key;
  std::variant<AlreadyThere, Arrived, NotDownloaded> result;

  const NotDownloaded* failure() const { return std::get_if<NotDownloaded>(&result); }
};

// The entry's folder name, "<name>-<version>", its key in outcomes and records.
std::string key_of(const ModelEntry& entry);

// From the files' sizes and the verified cache alone, never reading a model
// file, so that it answers at once however large the models are: a model the
// cache does not vouch for is missing, though its files at their sizes count
// nothing to download.
Plan plan(std::span<const ModelEntry> entries, const std::filesystem::path& models_dir);
// Every file there, non-optional ones at their pinned size and verified (the
// cache first), optional ones measured and hashed each time.
bool in_place(const ModelEntry& entry, const std::filesystem::path& models_dir);
// A file unit complete on disk, hashed each time; an archive never is.
bool unit_in_place(const core::models::download::Unit& unit, const std::filesystem::path& models_dir);

// The model's name for people: its label in the built-in manifest, else its
// name; an unknown key comes back unchanged.
std::string words_for_name(strings::Lang lang, std::string_view key);
// One sentence for one model's outcome; `proxy_hosts` counts the hosts its
// sources failed at through the proxy.
std::string describe(strings::Lang lang, const Outcome& outcome, std::size_t proxy_hosts);

}  // namespace quorvel::setup
