/*
 * Keeps the list of finished segments, silences and output changes of a recording and writes it
 * out as a manifest, then turns such a manifest back into files and track positions. A recorder
 * takes a path from Segments::open, writes the file itself, and calls seal once it is complete;
 * seal, quiet and output each rewrite the whole manifest. On the reading side, files_folder
 * decides which folders a manifest may point to, place and every_file_here build on it, and
 * whereabouts judges which computer has the audio.
 */
#include "audio/segments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "audio/encode.hpp"
#include "audio/opened.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/session/enums.hpp"
#include "json/hundredths.hpp"
#include "models/manifest.hpp"
#include "platform.hpp"
#include "text/utf8.hpp"

namespace core::audio::segments {

namespace {

constexpr double rate = 16'000.0;

bool is_file(const std::filesystem::path& p) {
  struct ::stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string segment_name(Track track, std::uint32_t number, std::string_view extension) {
  return fmt::format("{}-{}.{}", contract::session::word(track), number, extension);
}

Segments::Segments(std::filesystem::path dir, std::string device, std::optional<std::filesystem::path> manifest_path)
    : dir_(std::move(dir)), device_(std::move(device)), manifest_path_(std::move(manifest_path)) {}

Segments& Segments::recorded_by(std::optional<std::string> device_id) {
  device_id_ = std::move(device_id);
  return *this;
}

// Numbers start at 1 for each track and are used up even when the file is never sealed. The
// counters belong to this object; the folder is not looked at.
std::pair<std::filesystem::path, std::uint32_t> Segments::open(Track track, std::string_view extension) {
  auto& n = counters_[std::string(contract::session::word(track))];
  ++n;
  return {dir_ / segment_name(track, n, extension), n};
}

// The file must be complete, because its hash is taken here. A failed hash records nothing; after
// a failed manifest write the entry stays and goes out with the next change.
std::expected<void, io::Error> Segments::seal(Track track, const std::filesystem::path& finished,
                                              clock::Time wall_start, std::uint64_t t0, double duration_s) {
  auto sha = models::manifest::sha256_file(finished);
  if (!sha) return std::unexpected(sha.error());
  std::string file = finished.has_filename() ? text::utf8::replaced(finished.filename().native()) : finished.string();
  segments_.push_back({std::move(file), track, clock::iso(wall_start), t0, json::hundredths(duration_s), std::move(*sha)});
  return write_manifest();
}

std::expected<void, io::Error> Segments::quiet(Track track, std::uint64_t t0, std::uint64_t samples) {
  if (samples == 0) return {};
  quiet_.push_back({track, t0, json::hundredths(static_cast<double>(samples) / rate)});
  return write_manifest();
}

std::expected<void, io::Error> Segments::output(std::uint64_t t0, Output kind) {
  outputs_.push_back({t0, kind});
  return write_manifest();
}

AudioManifest Segments::manifest() const {
  AudioManifest m;
  m.root = contract::session::ManifestRoot::local;
  // Readers look for the files in the manifest's own folder, in the one
  // folder `dir` names inside it, or in this meeting's folder of the app-data
  // audio folder (files_folder): never a path that could lead elsewhere.
  const auto folder = dir_.lexically_normal();
  const auto manifest_folder = manifest_path_ ? std::optional(manifest_path_->parent_path().lexically_normal()) : std::nullopt;
  // `dir` stays unset here, which files_folder reads as the audio folder itself. With the manifest
  // in /m/audio, a folder /m/audio/x is written as "x" and one elsewhere as its whole path.
  if (manifest_folder && folder == *manifest_folder) {
  } else if (!manifest_folder || folder.parent_path() == *manifest_folder) {
    m.dir = text::utf8::replaced(folder.filename().native());
  } else {
    m.dir = text::utf8::replaced(folder.native());
  }
  m.device = device_;
  m.device_id = device_id_;
  m.segments = segments_;
  m.quiet = quiet_;
  m.outputs = outputs_;
  return m;
}

std::expected<void, io::Error> Segments::write_manifest() const {
  if (!manifest_path_) return {};
  return AudioManifest::write_json(*manifest_path_, manifest());
}

std::uint64_t Timeline::owed_samples(clock::Time now) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  if (ms <= 0) return 0;
  // 1,250 ms after the start 20,000 samples are due; with 18,000 fed, 2,000 are owed. A track that
  // is ahead owes 0, since the unsigned difference would wrap.
  const auto due = static_cast<std::uint64_t>(static_cast<double>(ms) / 1000.0 * rate);
  return fed >= due ? 0 : due - fed;
}

// Of 2,000 owed samples 1,600 are returned; the other 400 stay owed until a full block has built
// up.
std::uint64_t Timeline::catch_up_samples(clock::Time now) const { return owed_samples(now) / 1'600 * 1'600; }

std::filesystem::path audio_folder(const std::filesystem::path& meeting) {
  return contract::layout::session_data(meeting) / "audio";
}

std::filesystem::path kept_locally(const std::filesystem::path& meeting) {
  auto folder = meeting.lexically_normal();
  // A path ending in a slash has an empty file name, so "/a/b/" is first cut to "/a/b".
  if (!folder.has_filename()) folder = folder.parent_path();
  return platform::audio_dir() / folder.filename();
}

std::optional<std::filesystem::path> files_folder(const AudioManifest& m, const std::filesystem::path& meeting) {
  using contract::session::ManifestRoot;
  if (m.root == ManifestRoot::source) return std::nullopt;
  const auto audio = audio_folder(meeting);
  if (m.root == ManifestRoot::inline_ || !m.dir) return audio;
  // Older builds wrote the audio folder's whole path: that one is still the audio folder.
  if (opened::same_components(*m.dir, audio)) return audio;
  // A live recording keeps its segments on this computer, in the folder named
  // by the meeting inside the app-data audio folder.
  if (auto kept = kept_locally(meeting); opened::same_components(*m.dir, kept)) return kept;
  // Written by a version that kept the app-data folder where macOS keeps it: it has moved since.
  if (opened::same_components(*m.dir, platform::legacy_app_data_dir() / "audio" / kept_locally(meeting).filename()))
    return kept_locally(meeting);
  // Joining an absolute path would discard `audio` and ".." would climb out of it, so a whole path
  // counts only when it matched a known folder above.
  if (!is_plain_component(*m.dir)) return std::nullopt;
  return audio / *m.dir;
}

std::optional<std::vector<Placed>> place(const AudioManifest& m, const std::filesystem::path& meeting) {
  const bool source = m.root == contract::session::ManifestRoot::source;
  auto folder = files_folder(m, meeting);
  if (!source && !folder) return std::nullopt;
  std::vector<Placed> out;
  out.reserve(m.segments.size());
  for (const auto& s : m.segments) {
    // One segment that cannot be placed voids the whole result, so a caller never gets a partial
    // list.
    if (!s.t0_samples) return std::nullopt;
    if (!source && !is_plain_component(s.file)) return std::nullopt;
    Placed p;
    p.path = source ? std::filesystem::path(s.file) : *folder / s.file;
    p.start = *s.t0_samples;
    // A segment starting at 16,000 that lasts 2.5 s ends at 56,000. A negative duration counts as
    // 0, because a negative value has no defined conversion to unsigned.
    p.end = p.start + static_cast<std::uint64_t>(std::round(std::max(s.duration_s, 0.0) * rate));
    p.track = s.track;
    out.push_back(std::move(p));
  }
  return out;
}

bool every_file_here(const AudioManifest& m, const std::filesystem::path& meeting) {
  auto placed = place(m, meeting);
  if (!placed || placed->empty()) return false;
  for (const auto& p : *placed)
    if (!is_file(p.path)) return false;
  return true;
}

Whereabouts whereabouts(const AudioManifest& m, const std::filesystem::path& meeting, const ThisMachine& me) {
  if (m.cleared_at || m.segments.empty()) return Whereabouts::Unknown;
  if (every_file_here(m, meeting)) return Whereabouts::Here;
  if (m.root != contract::session::ManifestRoot::local || !m.device || m.device->empty()) return Whereabouts::Unknown;
  // When both sides have an id it alone decides and names are not compared. The same id with files
  // missing gives Unknown, not Here.
  if (me.id && m.device_id && !m.device_id->empty())
    return *me.id != *m.device_id ? Whereabouts::Elsewhere : Whereabouts::Unknown;
  if (*m.device == me.name) return Whereabouts::Unknown;
  for (const auto& other : me.other_names)
    if (*m.device == other) return Whereabouts::Unknown;
  // Without both ids, only a device name that matches none of this machine's names leads here.
  return Whereabouts::Elsewhere;
}

Repair repair_unsealed(const std::filesystem::path& path) {
  struct ::stat st{};
  // lstat does not follow links, so a link is left alone, like whatever else is not a regular
  // file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // A file no longer than the header holds no sample, so it is removed instead of mended.
  if (static_cast<std::uint64_t>(st.st_size) <= wav_header_len) {
    if (!contract::gate::check(path)) return {};
    if (::unlink(path.c_str()) != 0) return {};
    return {Repair::Kind::Removed, 0};
  }
  auto n = encode::repair(path);
  if (!n || *n == 0) return {};
  return {Repair::Kind::Repaired, *n};
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::filesystem::path target = path;
  target += ".partial";
  struct ::stat st{};
  // rename would silently replace an existing target, so a taken name ends the attempt; lstat also
  // sees a link that leads nowhere.
  if (::lstat(target.c_str(), &st) == 0) return std::nullopt;
  if (!contract::gate::check(path) || !contract::gate::check(target)) return std::nullopt;
  if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
  return target;
}

}  // namespace core::audio::segments
