/*
 * Checks where recordings will be written and how much room they have, and sums up the audio a
 * library already holds. The row functions append to `g.rows` and report a real problem through
 * `g.flags.failure`, while `recordings` takes a const `Ground` and hands its result back. A
 * recordings folder that does not exist yet is judged by its nearest existing ancestor, since that
 * is where it would be created. The same ancestor picks the volume whose free space is measured.
 * In `recordings` the retention is applied first and the sizes are read afterwards.
 */
#include "cli/manage/doctor/room.hpp"

#include "cli/manage/recordings.hpp"
#include "contract/render.hpp"
#include "contract/render/times.hpp"
#include "contract/render/zone.hpp"
#include "contract/session/queries.hpp"
#include "disk.hpp"
#include "platform.hpp"
#include "platform/env.hpp"
#include "report/bytes.hpp"
#include "strings/card/words.hpp"
#include "strings/fixed.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"

namespace quorvel::cli::manage::doctor {

namespace {

namespace sentence = strings::sentence;
namespace say = strings::table::say;
namespace retention = core::pipeline::retention;
using strings::table::text_by_id;

// What stands at the nearest existing place above a folder; a plain file there blocks creating the
// folder, which needs other advice than missing write permission.
enum class FolderKind { usable, a_file, not_writable };

// The first folder that exists on the way up, or the first thing that is not one.
fs::path nearest_existing(const fs::path& folder) {
  // With only /a existing, /a/b/c walks up through /a/b and ends at /a. The `has_relative_path`
  // test stops the walk at the root, where `parent_path` would give the same path for ever.
  fs::path p = folder;
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
  return p;
}

FolderKind ancestor_kind(const fs::path& folder) {
  const fs::path p = nearest_existing(folder);
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return FolderKind::a_file;
  return core::contract::session::takes_a_file(p) ? FolderKind::usable : FolderKind::not_writable;
}

}  // namespace

// Adds at most one row, which is informative: it is marked ok and raises no flag.
void app_data_row(Ground& g) {
  const fs::path earlier = core::platform::legacy_app_data_dir();
  const fs::path here = core::platform::default_app_data_dir();
  std::error_code ec;
  // Nothing is said when the variable names the folder. `symlink_status` does not follow links, so
  // a link left at the earlier place does not count as the old folder.
  if (core::platform::env_text("QUORVEL_APP_DATA") || !fs::is_directory(fs::symlink_status(earlier, ec))) return;
  Json r = row("app_data", true);
  if (g.app_data == earlier) {
    if (core::platform::new_place(here) != core::platform::NewPlace::in_the_way) return;
    r["why"] = "in_the_way";
    r["detail"] = say::app_data_in_the_way(g.lang, earlier.string(), here.string());
  } else {
    r["why"] = "old_beside";
    r["detail"] = say::app_data_old_beside(g.lang, g.app_data.string(), earlier.string());
  }
  g.rows.push_back(std::move(r));
}

// The disk row follows even when the audio row has failed, so both problems show in one run.
void disk_rows(Ground& g) {
  fs::path measured = g.app_data;
  bool elsewhere = false;
  if (g.library) {
    const fs::path audio = core::platform::audio_dir();
    const FolderKind kind = ancestor_kind(audio);
    Json r = row("audio", kind == FolderKind::usable);
    r["detail"] = audio.string();
    if (kind != FolderKind::usable) {
      const bool file = kind == FolderKind::a_file;
      r["fix"] = file ? say::audio_folder_is_a_file(g.lang, audio.string())
                      : say::audio_folder_not_writable(g.lang, audio.string());
      set_diagnose_code(r, file ? "is_a_file" : "not_writable");
      g.flags.failure = true;
    }
    g.rows.push_back(std::move(r));
    std::error_code ec;
    const fs::path near = nearest_existing(audio);
    // If the walk ended at a file, the library's own folder is measured instead, so that the space
    // query gets a folder.
    measured = fs::is_directory(near, ec) ? near : *g.library;
    // Only a definite "not the same volume" counts as elsewhere; when the answer is unknown the
    // sentence stays without the folder's name.
    elsewhere = core::disk::same_volume(measured, *g.library) == std::optional<bool>(false);
  }
  const std::string folder = measured.string();
  const auto free = core::disk::free_bytes(measured);
  // Space that cannot be measured is not a failure: the row stays ok and says it was not checked.
  if (!free) {
    Json r = row("disk", true);
    r["detail"] = text_by_id(g.lang, sentence::free_space_unchecked);
    g.rows.push_back(std::move(r));
    return;
  }
  const std::string left = human_bytes(*free);
  // Exactly 2'000'000'000 free bytes pass; one byte less is low.
  const bool low = *free < disk_floor;
  Json r = row("disk", !low);
  if (low) {
    const std::string floor = human_bytes(disk_floor);
    r["detail"] = elsewhere ? say::disk_left_elsewhere(g.lang, left, folder) : say::disk_left(g.lang, left);
    r["fix"] = elsewhere ? say::disk_low_at(g.lang, folder, floor) : say::disk_low(g.lang, floor);
    g.flags.failure = true;
  } else {
    r["detail"] = elsewhere ? say::disk_free_elsewhere(g.lang, left, folder) : say::disk_free(g.lang, left);
  }
  Json diagnose = Json::object();
  diagnose["free_bytes"] = *free;
  diagnose["root"] = g.library ? "audio" : "app_data";
  if (low) diagnose["code"] = "low";
  r["_diagnose"] = std::move(diagnose);
  g.rows.push_back(std::move(r));
}

// `g.library` and `g.clock` must be set, as both are dereferenced unchecked. With `list_only`
// nothing is swept.
Recordings recordings(const Ground& g) {
  Recordings out;
  const fs::path& library = *g.library;
  const auto config = Config::read(library);
  // A config that does not read counts as "forever", so no audio is deleted on a setting that
  // could not be read.
  const auto setting = config ? config->audio_retention.value_or(retention::Retention::forever)
                              : retention::Retention::forever;
  const auto me = this_machine();
  if (!g.list_only && setting != retention::Retention::forever) {
    const strings::Lang lang = notes_lang(config);
    const core::contract::render::View view{&strings::card::in_language(lang),
                                            core::contract::render::Zone::of_process(),
                                            core::contract::render::Liveness::none};
    (void)retention::sweep(library, setting, *g.clock, me, view, lang.code());
  }
  std::uint64_t sessions = 0;
  std::uint64_t bytes = 0;
  std::optional<std::pair<core::clock::Time, std::string>> oldest;
  for (const auto& c : retention::survey(library, retention::Retention::forever, g.clock->now(), me)) {
    // A session whose audio is gone counts neither as a session nor for the oldest date.
    if (c.bytes == 0) continue;
    ++sessions;
    bytes += c.bytes;
    // Times are compared parsed, not as text: 10:00+02:00 is earlier than 09:00Z. A start that
    // does not parse still counts in the totals, and if none parses the undated sentence is used.
    if (auto at = core::clock::parse_rfc3339(c.started_at); at && (!oldest || *at < oldest->first))
      oldest = std::pair{*at, c.started_at};
  }
  out.audio = Json::object();
  out.audio["sessions"] = sessions;
  out.audio["bytes"] = bytes;
  out.audio["oldest"] = oldest ? Json(oldest->second) : Json(nullptr);
  if (sessions > 0) {
    const std::string size = human_bytes(bytes);
    if (oldest) {
      const std::string at = core::contract::render::local_stamp(oldest->second, core::contract::render::Zone::of_process());
      out.lines.push_back(sessions == 1 ? say::audio_library_size_one(g.lang, size, sessions, at)
                                        : say::audio_library_size(g.lang, size, sessions, at));
    } else {
      out.lines.push_back(say::audio_library_size_undated(
          g.lang, size, sessions == 1 ? say::meetings_counted_one(g.lang, 1) : say::meetings_counted(g.lang, sessions)));
    }
  }
  // Said even when no audio is left; "forever" adds no line.
  if (setting != retention::Retention::forever) {
    const auto kept = setting == retention::Retention::one_month      ? sentence::kept_for_a_month
                      : setting == retention::Retention::three_months ? sentence::kept_for_3_months
                                                                      : sentence::kept_for_6_months;
    out.lines.push_back(say::audio_retention_is(g.lang, text_by_id(g.lang, kept)));
  }
  return out;
}

}  // namespace quorvel::cli::manage::doctor
