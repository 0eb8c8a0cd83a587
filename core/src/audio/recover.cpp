/*
 * Returns segment files that lie in a meeting's folder but are not in its manifest to that
 * manifest, or sets them aside. For each file, recover_unsealed takes the start from the run log,
 * has the file repaired, hashes it, and writes the manifest with the new entry before going on. A
 * file that fails one of these steps goes to keep_partial_segment. The manifest is read anew in
 * each round, so every entry builds on those written before it.
 */
#include "audio/recover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "audio/opened.hpp"
#include "audio/segments.hpp"
#include "contract/caps.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/manifest.hpp"
#include "io/file.hpp"
#include "json/hundredths.hpp"
#include "models/manifest.hpp"
#include "platform.hpp"
#include "text/utf8.hpp"

namespace core::audio::recover {

namespace fs = std::filesystem;
using contract::session::AudioManifest;
using contract::session::ManifestRoot;
using contract::session::Segment;
using contract::session::Track;

namespace {

// Samples per second; sample counts become wall time and seconds through this one rate.
constexpr std::uint64_t rate = 16'000;

// The empty string is refused, which keeps "mic-.wav" from passing as a segment name.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number too large for 64 bits gives nothing rather than a clipped value.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Expects a name that passed is_segment_name, since whatever does not begin with the mic word is
// taken as system.
Track track_of(std::string_view name) {
  return name.starts_with(contract::session::word(Track::mic)) ? Track::mic : Track::system;
}

// Where the meeting's segment files lie; nothing to look at for a manifest
// that names the user's own file.
std::optional<fs::path> audio_folder(const contract::session::Session& session,
                                     const std::optional<AudioManifest>& manifest) {
  if (!manifest) return segments::kept_locally(session.dir());
  if (manifest->root == ManifestRoot::inline_) return session.audio_dir();
  return segments::files_folder(*manifest, session.dir());
}

// Without a manifest the list is empty, so every segment file in the folder counts as unlisted.
std::vector<std::string> known_names(const std::optional<AudioManifest>& manifest) {
  std::vector<std::string> out;
  if (manifest)
    for (const auto& s : manifest->segments) out.push_back(s.file);
  return out;
}

struct Candidate {
  fs::path path;
  std::string name;
};

std::vector<Candidate> candidates(const fs::path& folder, const std::vector<std::string>& known) {
  std::vector<Candidate> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::string name = text::utf8::replaced(entry.path().filename().native());
    if (unlisted_segment(known, entry.path(), name)) out.push_back({entry.path(), std::move(name)});
  }
  // A directory is listed in no fixed order; sorting makes the order of recovery, and so of the
  // new entries, repeatable. It compares text, so "mic-10.wav" comes before "mic-2.wav".
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  return out;
}

}  // namespace

// The name is checked against the pattern and the list before the disk is touched. stat follows
// links, so a link to a regular file passes, and a file that cannot be looked up does not.
bool unlisted_segment(std::span<const std::string> keep, const fs::path& path, std::string_view name) {
  if (!is_segment_name(name) || std::find(keep.begin(), keep.end(), name) != keep.end()) return false;
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "mic-0001.wav" and "system-7.wav" pass. "mic-1.WAV", "mic-1a.wav" and "mic-1.partial.wav" do
// not, since the ending is matched exactly and only digits may stand between the prefix and the
// last dot.
bool is_segment_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.substr(dot + 1) != "wav") return false;
  const auto stem = name.substr(0, dot);
  for (std::string_view track : {"mic-", "system-"})
    if (stem.starts_with(track) && all_digits(stem.substr(track.size()))) return true;
  return false;
}

// Settles on the first segment_opened line that names the file; if that line has no usable
// at_samples, the answer is nothing and later lines are not tried. A line ending in "
// segment_opened file=mic-1.wav at_samples=32000" gives 32000.
std::optional<std::uint64_t> opened_at(std::string_view text, std::string_view name) {
  const std::string file = "file=" + std::string(name);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(" segment_opened ") == std::string_view::npos) continue;
    // The name must be followed by a space or the end of the line, so that it does not match a
    // longer name beginning the same way.
    if (line.find(file + " ") == std::string_view::npos && !line.ends_with(file)) continue;
    // The first word "at_samples=<digits>" of that line, with one "+" allowed.
    std::size_t at = 0;
    while (at < line.size()) {
      const auto space = line.find_first_of(" \t", at);
      std::string_view word = line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
      at = space == std::string_view::npos ? line.size() : space + 1;
      constexpr std::string_view key = "at_samples=";
      if (!word.starts_with(key) || word.size() == key.size()) continue;
      word.remove_prefix(key.size());
      if (word.starts_with('+')) word.remove_prefix(1);
      return parse_u64(word);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool set_manifest_aside(const contract::session::Session& session, const log::RunLog* run_log,
                        const clock::Clock& clock) {
  const fs::path path = session.manifest_path();
  for (int n = 0; n < 100; ++n) {
    fs::path to = path;
    to += n == 0 ? std::string(".unreadable") : ".unreadable-" + std::to_string(n);
    // link() never replaces a file that is already there.
    if (::link(path.c_str(), to.c_str()) != 0) {
      // A taken name leads on to the next, from ".unreadable" through ".unreadable-1" to
      // ".unreadable-99"; any other error ends the attempt.
      if (errno == EEXIST) continue;
      return false;
    }
    // Linking before unlinking keeps the content under at least one name throughout. If the unlink
    // fails, both names remain and the caller must treat the manifest as still in place.
    if (::unlink(path.c_str()) != 0) return false;
    if (run_log) run_log->event(clock, "manifest_set_aside", {});
    return true;
  }
  return false;
}

bool keep_partial_segment(const fs::path& path, std::string_view name, const log::RunLog* run_log,
                          const clock::Clock& clock) {
  if (!segments::set_aside(path)) return false;
  if (run_log) run_log->event(clock, "partial_segment_kept", {{"file", log::Value::segment(name)}});
  return true;
}

Recovered recover_unsealed(const contract::session::Session& session, const Here& here, const log::RunLog* run_log,
                           const clock::Clock& clock) {
  Recovered out;
  auto read = session.read_manifest();
  // A manifest that fails to read and one that is absent look alike here. The loop tells them
  // apart again, because only the first must be moved aside before a new one is written.
  const std::optional<AudioManifest> first = read ? *read : std::nullopt;
  if (first && first->root == ManifestRoot::source) return out;
  const auto folder = audio_folder(session, first);
  if (!folder) return out;
  const auto found = candidates(*folder, known_names(first));
  if (found.empty()) return out;

  // Only a file that was really moved is reported; one that could not be is left out of the
  // result.
  auto aside = [&](const Candidate& c) {
    if (keep_partial_segment(c.path, c.name, run_log, clock)) out.set_aside.push_back(c.name);
  };
  auto meta = session.read_meta();
  const auto started = meta ? clock::parse_rfc3339(meta->started_at) : std::nullopt;
  // Without the meeting's start no segment can be given a wall time, so all of them are set aside.
  if (!started) {
    for (const auto& c : found) aside(c);
    return out;
  }
  // If this cannot be read, no file has a known start and each one is set aside in the loop.
  const auto run_log_text = io::read_all(session.log_dir() / "run.log", contract::caps::run_log);

  for (const auto& c : found) {
    // Only the run log knows where a segment began; one whose opening never
    // reached it cannot be placed, and is kept aside whole.
    const auto t0 = run_log_text ? opened_at(*run_log_text, c.name) : std::nullopt;
    if (!t0) {
      aside(c);
      continue;
    }
    const auto repaired = segments::repair_unsealed(c.path);
    if (repaired.kind == segments::Repair::Kind::Removed) continue;  // a header without audio
    if (repaired.kind != segments::Repair::Kind::Repaired) {
      aside(c);
      continue;
    }
    // The hash comes after the repair, because the manifest must state the sum of the file as it
    // finally stands.
    auto sha = models::manifest::sha256_file(c.path);
    if (!sha) {
      aside(c);
      continue;
    }
    auto now_listed = session.read_manifest();
    std::optional<AudioManifest> manifest = now_listed ? *now_listed : std::nullopt;
    // A manifest that is there but does not read still holds the only list
    // of the earlier segments: it is moved aside before a new one replaces it.
    if (!now_listed && !set_manifest_aside(session, run_log, clock)) {
      aside(c);
      continue;
    }

    Segment s;
    s.file = c.name;
    s.track = track_of(c.name);
    s.t0_samples = *t0;
    // rate / 1000 is 16 samples per millisecond, so a t0 of 40000 lies 2500 ms after the meeting's
    // start.
    s.t0_wall = clock::iso(*started + std::chrono::milliseconds(*t0 / (rate / 1000)));
    s.duration_s = json::hundredths(static_cast<double>(repaired.samples) / static_cast<double>(rate));
    s.sha256 = std::move(*sha);

    if (!manifest) {
      manifest.emplace();
      // A new manifest must say where its segments lie. The session's own audio folder needs no
      // path; any other folder is recorded with its path and the device it belongs to.
      if (opened::same_components(*folder, session.audio_dir())) {
        manifest->root = ManifestRoot::inline_;
      } else {
        manifest->root = ManifestRoot::local;
        manifest->dir = text::utf8::replaced(folder->native());
        manifest->device = here.device;
        manifest->device_id = here.device_id;
      }
    }
    manifest->segments.push_back(s);
    // The name counts as added only once the manifest is written. On failure the new entry goes
    // away with this local copy, and the next round reads the manifest again.
    if (!session.write_manifest(*manifest)) {
      aside(c);
      continue;
    }
    out.added.push_back(c.name);
    if (run_log) {
      run_log->event(clock, "segment_recovered",
                     {{"file", log::Value::segment(c.name)}, {"seconds", log::Value::seconds(s.duration_s)}});
    }
  }
  return out;
}

}  // namespace core::audio::recover
