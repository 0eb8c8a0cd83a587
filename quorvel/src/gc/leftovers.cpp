/*
 * Finds recordings left behind on disk and describes them, removing nothing itself. orphans()
 * passes each real subfolder of the audio folder to orphan_at(), which refuses it on a single
 * foreign or recent file; partials() lists the set-aside pieces in one folder, and audio_folders()
 * names the folders to look in for a meeting. Both finders return sorted Leftover lists, which
 * describe() turns into a phrase and items() into JSON.
 */
#include "gc/leftovers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "audio/recover.hpp"
#include "audio/segments.hpp"
#include "contract/layout.hpp"
#include "contract/session/manifest.hpp"
#include "strings/table.hpp"

namespace quorvel::gc {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::audio::recover::is_segment_name;
using core::contract::session::ManifestRoot;
using core::contract::session::Session;

constexpr std::int64_t settled_s = 600;  // a recording may still be written to before this
constexpr std::string_view partial_suffix = ".partial";

// What stands before the suffix must itself be a segment name, so an unrelated file that merely
// ends in ".partial" does not count.
bool is_partial_name(std::string_view name) {
  return name.ends_with(partial_suffix) && is_segment_name(name.substr(0, name.size() - partial_suffix.size()));
}

// True for an empty text as well; the callers pass slices whose length is already assured.
bool ascii_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The path's components, without the empty and "." ones a trailing "/" or a
// "./" leave: two paths naming a folder the same way compare equal.
std::vector<std::string> components(const fs::path& p) {
  // "/a/./b/" gives "/", "a" and "b". A ".." stays as it is and links are not resolved, so this
  // compares spelling, not the folders on disk.
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Whole components are compared, so "/a/b" sorts before "/a-b", although as plain text '-' comes
// before '/'.
bool path_less(const fs::path& a, const fs::path& b) { return components(a) < components(b); }

// Each entry's path and its name read leniently as text; entries that cannot be read are dropped.
template <class Test>
void each_entry(const fs::path& folder, Test&& test) {
  // A folder that cannot be opened is treated as empty, and an error on the way ends the walk with
  // the entries met so far.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    test(it->path(), it->path().filename().string());
  }
}

// An empty library path is ruled out first: joined with the name it would point into the working
// directory.
bool is_meeting_in(const std::optional<fs::path>& library, const std::string& name) {
  return library && !library->empty() && core::contract::layout::is_session(*library / name);
}

}  // namespace

core::json::Json Leftover::to_json() const {
  core::json::Json o = core::json::Json::object();
  o["kind"] = partial ? "partial" : "orphan";
  o["path"] = path.string();
  o["bytes"] = bytes;
  if (partial && session) o["session"] = *session;
  return o;
}

bool looks_like_meeting_folder(std::string_view name) {
  // Also guards the fixed positions read below. The shortest name that fits is like
  // "00000000-0000-a-c1d2", exactly 20 bytes; with an empty slug it would have 19. The digits are
  // not checked to be a real date or time.
  if (name.size() < 20) return false;
  if (!ascii_digits(name.substr(0, 8)) || name[8] != '-' || !ascii_digits(name.substr(9, 4)) || name[13] != '-')
    return false;
  // The last dash is the one that counts, so the slug may hold dashes of its own.
  const auto dash = name.rfind('-');
  const auto suffix = name.substr(dash + 1);
  return suffix.size() == 4 &&
         std::ranges::all_of(suffix, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::optional<Leftover> orphan_at(const fs::path& folder, const fs::path& library,
                                  const std::optional<core::contract::session::AppConfig>& app,
                                  std::chrono::system_clock::time_point now) {
  const std::string name = folder.filename().string();
  if (!looks_like_meeting_folder(name)) return std::nullopt;
  // A meeting found in either library keeps its recordings, so both are asked before the folder is
  // even opened.
  if (is_meeting_in(library, name)) return std::nullopt;
  if (app && app->library && is_meeting_in(fs::path(*app->library), name)) return std::nullopt;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t bytes = 0;
  bool counted = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path entry = it->path();
    const std::string file = entry.filename().string();
    // Skipped without being counted: a folder holding nothing else is no orphan.
    if (file == ".DS_Store") continue;
    struct ::stat st {};
    // lstat does not follow links, so a link, like a subfolder, rules out the whole folder.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!is_segment_name(file) && !is_partial_name(file)) return std::nullopt;
    const std::int64_t written = st.st_mtim.tv_sec;
    // One recent file is enough to refuse the folder: written 599 s ago refuses, 600 s passes. A
    // time ahead of `now` refuses too, since its age cannot be told.
    if (written > now_s || now_s - written < settled_s) return std::nullopt;
    bytes += static_cast<std::uint64_t>(st.st_size);
    counted = true;
  }
  // An empty folder has no recording to offer.
  if (!counted) return std::nullopt;
  return Leftover{folder, std::nullopt, bytes, false};
}

std::vector<Leftover> orphans(const fs::path& audio_folder, const fs::path& library,
                              const std::optional<core::contract::session::AppConfig>& app,
                              std::chrono::system_clock::time_point now) {
  std::vector<Leftover> out;
  each_entry(audio_folder, [&](const fs::path& path, const std::string&) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a folder elsewhere is not entered.
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory || ec) return;
    if (auto orphan = orphan_at(path, library, app, now)) out.push_back(std::move(*orphan));
  });
  sort_by_path(out);
  return out;
}

std::vector<Leftover> partials(const fs::path& folder, const Session& meeting) {
  std::vector<Leftover> out;
  each_entry(folder, [&](const fs::path& path, const std::string& name) {
    // Unlike orphan_at(), this skips what does not fit and keeps the rest, and it sets no minimum
    // age.
    if (!is_partial_name(name)) return;
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    out.push_back({path, meeting.id(), static_cast<std::uint64_t>(st.st_size), true});
  });
  sort_by_path(out);
  return out;
}

std::vector<fs::path> audio_folders(const Session& meeting, const fs::path& app_audio) {
  // These two are listed whether or not they exist; partials() gives an empty list for a missing
  // one.
  std::vector<fs::path> folders{meeting.audio_dir(), app_audio / meeting.id()};
  // Both levels must hold a value: the read's result, and the manifest within it.
  if (auto manifest = meeting.read_manifest(); manifest && *manifest) {
    const auto& m = **manifest;
    // Read as the audio layout reads it: a folder of the meeting's own, or none.
    if (m.root == ManifestRoot::local && m.dir)
      if (auto folder = core::audio::segments::files_folder(m, meeting.dir())) folders.push_back(*folder);
  }
  // The folders can coincide, and a repeated one would list its partials twice.
  return distinct(std::move(folders));
}

void sort_by_path(std::vector<Leftover>& list) {
  std::ranges::stable_sort(list, [](const Leftover& a, const Leftover& b) { return path_less(a.path, b.path); });
}

std::vector<fs::path> distinct(std::vector<fs::path> folders) {
  // std::unique drops only neighbours, so the sort has to come first and by the same components:
  // "/a/b" and "/a/b/" end up side by side and the first is kept.
  std::ranges::stable_sort(folders, path_less);
  auto same = [](const fs::path& a, const fs::path& b) { return components(a) == components(b); };
  folders.erase(std::unique(folders.begin(), folders.end(), same), folders.end());
  return folders;
}

std::string describe(strings::Lang lang, const std::vector<Leftover>& list) {
  const auto p = static_cast<std::uint64_t>(std::ranges::count_if(list, &Leftover::partial));
  // What is not a partial is an orphan, so the two counts add up to the list.
  const auto o = static_cast<std::uint64_t>(list.size()) - p;
  std::string orphan_phrase, partial_phrase;
  if (o > 0) orphan_phrase = o == 1 ? say::gc_orphans_one(lang, o) : say::gc_orphans(lang, o);
  if (p > 0) partial_phrase = p == 1 ? say::gc_partials_one(lang, p) : say::gc_partials(lang, p);
  if (!orphan_phrase.empty() && !partial_phrase.empty()) return say::gc_both(lang, orphan_phrase, partial_phrase);
  // With nothing found both phrases are empty, and so is the answer.
  return orphan_phrase.empty() ? partial_phrase : orphan_phrase;
}

core::json::Json items(const std::vector<Leftover>& list) {
  core::json::Json out = core::json::Json::array();
  for (const auto& l : list) out.push_back(l.to_json());
  return out;
}

}  // namespace quorvel::gc
