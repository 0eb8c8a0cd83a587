/*
 * Decides by age and state which meetings of a library may lose their recordings, and removes
 * those recordings. survey() gives each session folder it can read a verdict, sweep() hands the
 * due ones to clear(), and clear() can also be called for a single meeting, whatever its age.
 * Since things may change after a survey, clear() reads the manifest again under the session lock
 * and repeats the held_back() test, though not the age test. The manifest is marked with
 * cleared_at only after a pass in which no removal failed, so a partial failure leaves the meeting
 * open to another try.
 */
#include "pipeline/retention.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/lock_wait.hpp"
#include "contract/session/speakers.hpp"
#include "contract/view/regenerate.hpp"
#include "log/cause.hpp"
#include "log/machine.hpp"
#include "log/value.hpp"

namespace core::pipeline::retention {

namespace {

namespace session = contract::session;
namespace fs = std::filesystem;
using session::ManifestRoot;

// absent and unreadable are kept apart because clear() skips the first and counts the second as a
// failure.
enum class Kind { regular, directory, link, other, absent, unreadable };

// size is filled in only for a regular file, and err only when lstat failed.
struct Seen {
  Kind kind = Kind::absent;
  std::uint64_t size = 0;
  int err = 0;
};

// What the path is, without following a link.
Seen look(const fs::path& p) {
  struct ::stat st{};
  // Only ENOENT means absent. A refused permission, for example, comes back as unreadable, so that
  // clear() reports the file instead of taking it for gone.
  if (::lstat(p.c_str(), &st) != 0) return {errno == ENOENT ? Kind::absent : Kind::unreadable, 0, errno};
  if (S_ISLNK(st.st_mode)) return {Kind::link};
  if (S_ISDIR(st.st_mode)) return {Kind::directory};
  if (S_ISREG(st.st_mode)) return {Kind::regular, static_cast<std::uint64_t>(st.st_size)};
  return {Kind::other};
}

// The segment files that are the meeting's own: plain names in its audio folder.
std::vector<fs::path> own_files(const session::AudioManifest& m, const fs::path& meeting) {
  std::vector<fs::path> out;
  const auto folder = audio::segments::files_folder(m, meeting);
  if (!folder) return out;
  for (const auto& s : m.segments)
    if (audio::segments::is_plain_component(s.file)) out.push_back(*folder / s.file);
  return out;
}

bool state_unfinished(session::RunState s) {
  return s == session::RunState::idle || s == session::RunState::recording || s == session::RunState::finalizing;
}

// Why a meeting with audio here keeps it whatever its age; nothing when it may go.
// A record that cannot be read keeps the audio.
std::optional<Verdict> held_back(const session::Session& s, bool audio_here) {
  // The order of the tests picks the verdict: an unfinished run comes before missing audio, and
  // missing audio before an owed transcript. A finished meeting without audio here is therefore
  // no_local_audio even while a transcription is pending.
  auto state = s.read_state();
  if (state) {
    if (state_unfinished(state->state)) return Verdict::unfinished;
    if (!audio_here) return Verdict::no_local_audio;
    if (!state->pending_transcription.empty()) return Verdict::owes_transcript;
  } else {
    if (!audio_here) return Verdict::no_local_audio;
    return Verdict::unfinished;
  }
  auto speakers = s.read_speakers();
  if (!speakers) return Verdict::owes_enrolment;
  // Only a value that is present and false holds the audio back; a speaker without one does not.
  for (const auto& [label, info] : speakers->speakers)
    if (info.enrolled && !*info.enrolled) return Verdict::owes_enrolment;
  return std::nullopt;
}

// Nothing for a folder that does not open as a session or whose meta cannot be read, which drops
// it from the survey.
std::optional<Candidate> candidate(const fs::path& folder, Retention setting, clock::Time now, const ThisDevice& me) {
  auto s = session::Session::new_from_path(folder);
  if (!s) return std::nullopt;
  auto meta = s->read_meta();
  if (!meta) return std::nullopt;
  Candidate c{folder, meta->started_at, 0, Verdict::young};
  bool here = false;
  // With no readable manifest, `here` stays false, and held_back() then always returns a verdict,
  // so such a meeting can never become due.
  if (auto m = s->read_manifest(); m && *m) {
    here = has_local_audio(folder, **m, me);
    // Counts the same regular files that clear() would remove, and does so for held-back meetings
    // too.
    if (here)
      for (const auto& f : own_files(**m, folder))
        if (const auto seen = look(f); seen.kind == Kind::regular) c.bytes += seen.size;
  }
  if (auto held = held_back(*s, here)) {
    c.verdict = *held;
    return c;
  }
  const auto limit = limit_s(setting);
  if (!limit) return c;
  const auto started = clock::parse_rfc3339(meta->started_at);
  if (!started) {
    c.verdict = Verdict::undated;
    return c;
  }
  // Whole seconds, the fraction dropped: against a limit of 2592000 s, an age of 2591999.9 s is
  // still young and exactly 2592000 s is due. A start in the future gives a negative age and so
  // young.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
  c.verdict = age < *limit ? Verdict::young : Verdict::due;
  return c;
}

// The path is looked at anew, after the removal failed. A link or a path that has vanished also
// reads as "file".
std::string_view item_of(const fs::path& p) {
  switch (look(p).kind) {
    case Kind::directory: return "folder";
    case Kind::unreadable: return "other";
    default: return "file";
  }
}

// `failures` counts every file that failed, while `path` and `err` describe only the first of
// them. The age is added in whole days (200000 s gives 2) and left out when the start cannot be
// read.
void warn_not_cleared(const session::Session& s, std::uint64_t failures, std::uint64_t freed, const fs::path& path,
                      const io::Error& err, clock::Time now) {
  log::Fields fields{{"mtg", log::Value::meeting(s.id())},
                     {"files", log::Value::count(static_cast<std::int64_t>(failures))},
                     {"freed", log::Value::bytes(freed)}};
  auto cause = log::Cause::io(err);
  cause.within("remove");
  cause.with("item", log::Value::code(item_of(path)));
  cause.with("file", log::Value::segment(path.filename().string()));
  cause.file_state(path);
  for (auto& f : cause.fields()) fields.push_back(std::move(f));
  if (auto meta = s.read_meta())
    if (auto started = clock::parse_rfc3339(meta->started_at))
      fields.emplace_back("meeting_age_d",
                          log::Value::count(std::chrono::duration_cast<std::chrono::seconds>(now - *started).count() /
                                            86400));
  log::machine::warn("retention", "not_cleared", fields);
}

}  // namespace

// Fixed spans of 30, 91 and 182 days, not calendar months.
std::optional<std::int64_t> limit_s(Retention setting) {
  switch (setting) {
    case Retention::one_month: return 2'592'000;
    case Retention::three_months: return 7'862'400;
    case Retention::six_months: return 15'724'800;
    case Retention::forever: return std::nullopt;
  }
  // A value outside the enum's names is treated like forever, so it clears nothing.
  return std::nullopt;
}

// When both sides carry an id, the ids alone decide, and an equal name cannot outweigh a different
// id. Names count only when an id is missing or the manifest's is empty.
bool recorded(const ThisDevice& me, const std::optional<std::string>& device,
              const std::optional<std::string>& device_id) {
  if (me.id && device_id && !device_id->empty()) return *me.id == *device_id;
  if (!device) return false;
  if (*device == me.name) return true;
  return std::find(me.other_names.begin(), me.other_names.end(), *device) != me.other_names.end();
}

// Inline audio counts as here without a look at device or disk. Apart from the source root, which
// never counts, the device must match and the folder must be a real directory, not a link to one.
bool has_local_audio(const fs::path& meeting, const session::AudioManifest& m, const ThisDevice& me) {
  if (m.cleared_at) return false;
  if (m.root == ManifestRoot::inline_) return true;
  if (m.root == ManifestRoot::source) return false;
  if (!recorded(me, m.device, m.device_id)) return false;
  const auto folder = audio::segments::files_folder(m, meeting);
  return folder && look(*folder).kind == Kind::directory;
}

// A library that cannot be opened gives an empty list, just like one without meetings.
std::vector<Candidate> survey(const fs::path& library, Retention setting, clock::Time now, const ThisDevice& me) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(library, ec);
  if (ec) return {};
  for (const auto& entry : it) {
    std::error_code e;
    if (entry.is_directory(e) && !entry.is_symlink(e) && contract::layout::is_session(entry.path()))
      folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  std::vector<Candidate> out;
  for (const auto& f : folders)
    if (auto c = candidate(f, setting, now, me)) out.push_back(std::move(*c));
  // Start times are compared as text, not as instants. Equal ones fall back to the path, which
  // keeps the order repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.started_at != b.started_at) return a.started_at < b.started_at;
    return a.path < b.path;
  });
  return out;
}

std::pair<std::uint64_t, std::uint64_t> sweep(const fs::path& library, Retention setting, const clock::Clock& clock,
                                              const ThisDevice& me, const contract::render::View& view,
                                              std::string_view lang) {
  std::uint64_t meetings = 0, bytes = 0;
  for (const auto& c : survey(library, setting, clock.now(), me)) {
    if (c.verdict != Verdict::due) continue;
    auto s = session::Session::new_from_path(c.path);
    if (!s) continue;
    s->set_view(view);
    // A meeting that fails to clear is left out of both totals and does not stop the others.
    if (auto freed = clear(*s, clock, me, lang)) {
      ++meetings;
      bytes += *freed;
    }
  }
  return {meetings, bytes};
}

std::expected<std::uint64_t, NotCleared> clear(const session::Session& s, const clock::Clock& clock,
                                               const ThisDevice& me, std::string_view lang) {
  // For failures other than removing a file: removing_in stays empty, so the caller can tell the
  // two apart.
  const auto failed = [](io::Error err) { return std::unexpected(NotCleared{std::move(err), std::nullopt}); };
  if (auto ok = contract::gate::check(s.dir()); !ok) return failed(ok.error());
  // The session lock keeps a recorder or a job from starting on the meeting
  // while its audio goes; what allowed the clearing is checked again under it.
  auto lock = contract::lock::acquire_patiently(s, clock);
  if (!lock) return failed(io::Error::make(io::Kind::busy, lock.error().message()));
  auto manifest = s.read_manifest();
  if (!manifest) return failed(manifest.error());
  // Nothing to clear is a success with 0 bytes, not an error.
  if (!*manifest || !has_local_audio(s.dir(), **manifest, me)) return 0;
  if (held_back(s, true)) return 0;

  const auto now = clock.now();
  std::uint64_t freed = 0, failures = 0;
  // Only the first failure is kept for the report; the loop carries on, so one stuck file does not
  // hold up the rest.
  std::optional<std::pair<fs::path, io::Error>> first;
  for (const auto& f : own_files(**manifest, s.dir())) {
    const auto seen = look(f);
    if (seen.kind == Kind::absent) continue;
    // Only the meeting's own regular files go; a link or folder of that name stays.
    if (seen.kind == Kind::link || seen.kind == Kind::directory || seen.kind == Kind::other) continue;
    std::expected<void, io::Error> removed = seen.kind == Kind::unreadable
                                                 ? std::unexpected(io::Error::os(seen.err, f.string()))
                                                 : contract::gate::remove_file(f);
    if (removed) {
      freed += seen.size;
    } else {
      if (!first) first.emplace(f, removed.error());
      ++failures;
    }
  }
  if (first) {
    warn_not_cleared(s, failures, freed, first->first, first->second, now);
    return std::unexpected(NotCleared{first->second, first->first.parent_path()});
  }
  // Only a separate folder is removed, not the meeting's usual audio folder. The result is
  // ignored, so a folder that stays behind does not fail the clearing.
  if ((*manifest)->root == ManifestRoot::local && (*manifest)->dir)
    if (auto folder = audio::segments::files_folder(**manifest, s.dir());
        folder && *folder != audio::segments::audio_folder(s.dir()) && look(*folder).kind == Kind::directory)
      (void)contract::gate::remove_dir(*folder);
  // The other manifest fields are carried over unchanged. From here on cleared_at makes
  // has_local_audio() answer false.
  auto m = **manifest;
  m.cleared_at = clock::iso(now);
  if (auto w = session::AudioManifest::write_json(s.manifest_path(), m); !w) return failed(w.error());
  (void)s.regenerate(lang);
  return freed;
}

// Does not look at cleared_at, so a folder left over after a clearing is still found.
std::optional<fs::path> local_folder(const session::Session& s, const ThisDevice& me) {
  auto manifest = s.read_manifest();
  if (!manifest || !*manifest) return std::nullopt;
  const auto& m = **manifest;
  if (m.root != ManifestRoot::local || !recorded(me, m.device, m.device_id)) return std::nullopt;
  const auto folder = audio::segments::files_folder(m, s.dir());
  // Only the folder made for this meeting alone in the app-data audio folder,
  // and never a link.
  const auto kept = audio::segments::kept_locally(s.dir());
  if (!folder || folder->lexically_normal() != kept.lexically_normal()) return std::nullopt;
  if (folder->filename() != s.dir().filename() || look(*folder).kind != Kind::directory) return std::nullopt;
  return folder;
}

}  // namespace core::pipeline::retention
