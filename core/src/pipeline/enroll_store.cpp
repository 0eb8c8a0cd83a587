// Enrolment folders and the voiceprint store: names, clips, recomputation,
// renaming a person's folder and withdrawing a meeting's clips. No link is
// ever followed into or out of an enrolment folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "audio/load.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/session/package.hpp"
#include "json/hundredths.hpp"
#include "pipeline/enroll.hpp"
#include "text/utf8.hpp"

namespace core::pipeline::enroll {

namespace {

namespace fs = std::filesystem;
namespace session = contract::session;

// Uses lstat, so a link to a folder does not count as a folder. `out` is written only on success.
bool is_real_dir(const fs::path& p, struct ::stat* out = nullptr) {
  struct ::stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

bool is_real_file(const fs::path& p) {
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

io::Error bad_name() { return io::Error::make(io::Kind::invalid_input, "not a name a folder can have"); }

std::string lossy(const fs::path& name) { return text::utf8::replaced(name.native()); }

// The generation is left at its default here; a caller replacing an existing store must carry it
// over, as `ensure_current` does.
session::Voiceprints fresh_store(const StoreModel& model, std::size_t dim) {
  session::Voiceprints s;
  s.impl = std::string(session::Voiceprints::this_impl);
  s.model = model.model;
  s.model_sha256 = model.model_sha256;
  s.dim = static_cast<std::uint32_t>(dim);
  s.by_source = true;
  return s;
}

}  // namespace

bool is_folder_name(std::string_view name) { return session::is_plain_folder_name(name); }

// The person's folder lies three levels below the library, and `rebuild_one` climbs the same three
// levels to find the library again.
fs::path person_dir(const fs::path& library, std::string_view name) {
  return contract::layout::library_data(library) / "enroll" / fs::path(std::string(name));
}

// Compares device and inode, so on a file system that ignores case "Anna" and "anna" are one
// folder. Equal strings give false, because they are not two spellings.
bool one_folder(const fs::path& library, std::string_view a, std::string_view b) {
  if (a == b || !is_folder_name(a) || !is_folder_name(b)) return false;
  struct ::stat sa{}, sb{};
  if (!is_real_dir(person_dir(library, a), &sa) || !is_real_dir(person_dir(library, b), &sb)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A store that is missing or cannot be read counts as having no other spelling.
std::optional<std::string> spelling_on_file(const fs::path& library, std::string_view name) {
  auto store = session::Voiceprints::read(library);
  if (!store || !*store) return std::nullopt;
  for (const auto& [key, person] : (*store)->people)
    if (is_folder_name(key) && one_folder(library, key, name)) return key;
  return std::nullopt;
}

// Where both spellings resolve to one folder, the target name is taken for as long as the old one
// exists. Moving the folder to a third name first frees it. The process id in that name keeps two
// processes from choosing the same one.
std::expected<void, io::Error> respell(const fs::path& library, std::string_view from, std::string_view to) {
  if (!is_folder_name(from) || !is_folder_name(to)) return std::unexpected(bad_name());
  const auto old_dir = person_dir(library, from), new_dir = person_dir(library, to);
  const auto temporary = person_dir(library, ".respelling-" + std::to_string(::getpid()));
  if (auto r = contract::gate::rename(old_dir, temporary); !r) return r;
  // If the second step fails, the folder is moved back to its old name, and the caller gets this
  // step's error whatever the way back yields.
  if (auto r = contract::gate::rename(temporary, new_dir); !r) {
    (void)contract::gate::rename(temporary, old_dir);
    return r;
  }
  return {};
}

bool is_line_id(std::string_view id) {
  // Seven characters are the "u" and six digits: "u000123" passes, "u12345" does not.
  if (id.size() < 7 || id[0] != 'u') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> clip_names(std::string_view meeting, std::string_view line) {
  const std::string base = std::string(meeting) + "-" + std::string(line);
  // The last form carries no source; `clip_source` then has to look the line up in its meeting's
  // transcript.
  return {base + "-mic.wav", base + "-system.wav", base + "-file.wav", base + ".wav"};
}

// Tells a clip's source from its name where that is enough, otherwise from the meeting it was cut
// from. "-system" and "-file" settle it at once. "-mic" and names without a suffix need the
// meeting's facts, which `cache` keeps so that each meeting is opened once per recomputation.
std::optional<session::Source> clip_source(const fs::path& clip, const fs::path& library, ClipCache& cache) {
  if (!clip.has_stem()) return std::nullopt;
  const std::string stem = clip.stem().string();
  if (!text::utf8::valid(stem)) return std::nullopt;
  if (stem.ends_with("-system")) return session::Source::system;
  if (stem.ends_with("-file")) return session::Source::file;
  std::string_view rest = stem;
  const bool mic = rest.ends_with("-mic");
  if (mic) rest.remove_suffix(4);
  // The last dash separates the line, so a meeting name may itself contain dashes:
  // "team-sync-u000012" gives "team-sync" and "u000012".
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto meeting = rest.substr(0, dash);
  const auto line = rest.substr(dash + 1);

  auto it = cache.find(meeting);
  if (it == cache.end()) {
    // Facts that could not be read are cached as well, with `readable` false, so a meeting that is
    // gone is not tried again for every clip.
    MeetingFacts facts;
    // Only a meeting folder directly inside the library is looked at.
    if (!library.empty() && is_folder_name(meeting)) {
      if (auto s = session::Session::new_from_path(library / fs::path(std::string(meeting)))) {
        if (auto meta = s->read_meta()) {
          facts.readable = true;
          // True only when the file is the sole source; a meeting with a microphone and a file
          // does not qualify.
          facts.file_only = meta->sources == std::vector<session::Source>{session::Source::file};
          if (auto lines = s->read_transcript())
            for (const auto& l : *lines) facts.tracks[l.id] = l.track;
        }
      }
    }
    // The key is a string of its own because `meeting` points into `stem`, which ends with this
    // call.
    it = cache.emplace(std::string(meeting), std::move(facts)).first;
  }
  const auto& facts = it->second;
  // Without the meeting, the "-mic" suffix is the only evidence left; a name without a suffix
  // stays of unknown source.
  if (!facts.readable) return mic ? std::optional(session::Source::mic) : std::nullopt;
  // In a meeting made only from a file, a clip named "-mic" still counts as file.
  if (mic) return facts.file_only ? session::Source::file : session::Source::mic;
  // A line no longer in the transcript, or a transcript that could not be read, leaves the source
  // unknown.
  const auto t = facts.tracks.find(line);
  if (t == facts.tracks.end()) return std::nullopt;
  if (facts.file_only) return session::Source::file;
  return t->second == session::Track::mic ? session::Source::mic : session::Source::system;
}

// Embeds every clip and averages the vectors by source. A clip that does not load, does not embed
// or gives a vector of another length is passed over and adds neither to the clip count nor to the
// seconds.
std::optional<session::Person> rebuild_from(std::vector<fs::path> files, const fs::path& library,
                                            const speech::embedder::Embedder& embedder, std::string_view updated_at,
                                            const fs::path& scratch) {
  // By file name, the order of one folder's listing, whatever folder each lies in.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    // The full path breaks ties between equal names in different folders. A fixed order matters
    // because floating-point sums depend on the order of their terms.
    return a.filename() != b.filename() ? a.filename() < b.filename() : a < b;
  });
  ClipCache cache;
  std::vector<SourcedVoice> kept;
  double seconds = 0.0;
  for (const auto& f : files) {
    auto pcm = audio::load(f, scratch);
    if (!pcm) continue;
    auto v = embedder.embed(pcm->samples);
    if (!v || v->size() != embedder.dim()) continue;
    kept.emplace_back(clip_source(f, library, cache), std::move(*v));
    // Samples are counted at 16000 a second, so 48000 samples add 3.0 s.
    seconds += static_cast<double>(pcm->samples.size()) / 16000.0;
  }
  auto vector = mean_by_source(kept, embedder.dim());
  if (!vector) return std::nullopt;
  return session::Person{std::move(*vector), static_cast<std::uint32_t>(kept.size()), json::hundredths(seconds),
                         std::string(updated_at)};
}

// A missing folder or a link gives an empty list. The order is whatever the file system returns;
// `rebuild_from` sorts it.
std::vector<fs::path> clips_in(const fs::path& folder) {
  std::vector<fs::path> files;
  if (is_real_dir(folder)) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (is_real_file(it->path())) files.push_back(it->path());
  }
  return files;
}

std::optional<session::Person> rebuild_one(const fs::path& folder, const speech::embedder::Embedder& embedder,
                                           std::string_view updated_at, const fs::path& scratch) {
  // The three parents of LIBRARY/.quorvel/enroll/NAME lead back to LIBRARY, so `folder` must have
  // the shape `person_dir` gives.
  return rebuild_from(clips_in(folder), folder.parent_path().parent_path().parent_path(), embedder, updated_at,
                      scratch);
}

// Returns the store unchanged if it was made by this implementation, with this model and by
// source. Otherwise it recomputes every person from the clips in their folders, since vectors of
// different models cannot be compared. An error reading the store is passed on and nothing is
// written.
std::expected<session::Voiceprints, io::Error> ensure_current(const session::VoiceprintsFile& file,
                                                              const speech::embedder::Embedder& embedder,
                                                              const StoreModel& model, std::string_view updated_at,
                                                              const fs::path& scratch, const Progress& progress) {
  auto read = file.read();
  if (!read) return std::unexpected(read.error());
  // With no store yet, an empty one is returned but not written.
  if (!*read) return fresh_store(model, embedder.dim());
  const auto& store = **read;
  if (store.impl == session::Voiceprints::this_impl && store.model == model.model &&
      store.model_sha256 == model.model_sha256 && store.dim == embedder.dim() && store.by_source)
    return store;

  const auto& library = file.library();
  // People on file come first, in the store's order, then folders on disk that have no entry,
  // sorted by name, so a voice missing from the store is picked up again from its clips.
  std::vector<std::string> names;
  for (const auto& [name, person] : store.people)
    if (is_folder_name(name)) names.push_back(name);
  std::vector<std::string> found;
  std::error_code ec;
  const auto root = contract::layout::library_data(library) / "enroll";
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (is_real_dir(it->path())) found.push_back(lossy(it->path().filename()));
  std::sort(found.begin(), found.end());
  for (auto& f : found)
    if (is_folder_name(f) && std::find(names.begin(), names.end(), f) == names.end()) names.push_back(std::move(f));

  auto next = fresh_store(model, embedder.dim());
  // The generation continues from the old store, as this is the same store recomputed and not a
  // new one.
  next.generation = store.generation;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (progress) progress(names[i], i + 1, names.size());
    // A person whose folder gives no vector is left out of the new store: the old vector belongs
    // to another model or way of averaging and cannot be kept.
    if (auto p = rebuild_one(person_dir(library, names[i]), embedder, updated_at, scratch))
      next.people[names[i]] = std::move(*p);
  }
  // Written once, after the last person, so a run broken off earlier leaves the old store in
  // place.
  if (auto w = file.write(next); !w) return std::unexpected(w.error());
  return next;
}

std::expected<session::Voiceprints, io::Error> ensure_current(const fs::path& library,
                                                              const speech::embedder::Embedder& embedder,
                                                              const StoreModel& model, std::string_view updated_at,
                                                              const fs::path& scratch, const Progress& progress) {
  // The data folder has to exist before the lock is taken; the other overload expects both to be
  // done. `file` lives until the recomputation has returned.
  if (auto made = contract::gate::create_dir_all(contract::layout::library_data(library)); !made)
    return std::unexpected(made.error());
  auto file = session::Voiceprints::lock(library);
  if (!file) return std::unexpected(file.error());
  return ensure_current(*file, embedder, model, updated_at, scratch, progress);
}

// Deletes the clips first, then brings the store into line with what is left in the folder: an
// empty folder ends the person's entry, otherwise the voice is computed again from the remaining
// clips. A person without a folder is no error.
std::expected<void, io::Error> forget(const session::VoiceprintsFile& file, std::string_view person,
                                      std::string_view meeting, std::span<const std::string> line_ids,
                                      const speech::embedder::Embedder* embedder, std::string_view updated_at,
                                      const fs::path& scratch) {
  if (!is_folder_name(person)) return std::unexpected(bad_name());
  const auto folder = person_dir(file.library(), person);
  if (!is_real_dir(folder)) return {};
  for (const auto& line : line_ids) {
    // An id of another shape is skipped before it can become part of a path to delete.
    if (!is_line_id(line)) continue;
    for (const auto& name : clip_names(meeting, line)) {
      const auto clip = folder / name;
      // Most of the four names will not exist for a given line. Skipping them also lets a
      // withdrawal that was broken off be run again.
      if (!is_real_file(clip)) continue;
      if (auto r = contract::gate::remove_file(clip); !r) return r;
    }
  }
  // Counts every entry, not only clips, because the folder can be removed only when nothing at all
  // is in it.
  std::size_t left = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++left;
  // A listing that failed must not pass for an empty folder, or the person would be erased while
  // clips remain.
  if (ec) return std::unexpected(io::Error::os(ec.value(), folder.string()));
  auto read = file.read();
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  auto store = std::move(**read);
  if (left == 0) {
    // The person goes before the folder: killed between the two, the empty
    // folder gives nobody a voice, never the reverse, a person on file whom a
    // later withdrawal no longer finds.
    if (store.people.erase(std::string(person)) > 0)
      if (auto w = file.write(store); !w) return w;
    return contract::gate::remove_dir(folder);
  }
  // A null `embedder` means that no voice is computed here, and the store is not written.
  if (embedder)
    if (auto p = rebuild_one(folder, *embedder, updated_at, scratch)) {
      store.people[std::string(person)] = std::move(*p);
      return file.write(store);
    }
  return {};
}

}  // namespace core::pipeline::enroll
