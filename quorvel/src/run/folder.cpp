/*
 * Makes a new meeting's folder from what the command asked for. The title and the start time each
 * come from a chain of fallbacks whose last link needs nothing from the source file, so a poor
 * file name or an unreadable header does not stop the creation. The two together give the
 * candidate folder names, and the first free one is created with its meta.json and state.json. A
 * single clock reading serves the title, the start and the time stamps, so they cannot disagree.
 */
#include "run/folder.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "audio/decode.hpp"
#include "audio/opened.hpp"
#include "contract/naming.hpp"
#include "contract/render/times.hpp"
#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/package.hpp"
#include "library/device.hpp"
#include "models/manifest.hpp"
#include "report/failure_reports.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "trail/trail.hpp"

namespace quorvel::run {

namespace fs = std::filesystem;
using core::contract::session::Meta;
using core::contract::session::RecordedAt;
using core::contract::session::Session;
using core::contract::session::State;

namespace {

constexpr std::string_view platform_word = "linux";
constexpr std::string_view impl_version = "1.0.0";

std::string local_minute(core::clock::Time t) {
  return core::contract::render::local_stamp(core::clock::iso(t), core::contract::render::local_zone());
}

// The offset in force at `t` itself, so a start in winter gets the winter offset even when it is
// worked out in summer.
std::chrono::seconds local_offset(core::clock::Time t) {
  return core::contract::render::local_zone().offset_at(std::chrono::floor<std::chrono::seconds>(t));
}

// A file's name as a title: its stem, with each run of control characters (a
// line break, a tab, an escape) as one space between words, so that the title
// stays one line.
std::string title_from_name(const fs::path& file) {
  std::string out;
  bool gap = false;
  for (const char32_t c : core::text::utf8::code_points(file.stem().native())) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      gap = true;
      continue;
    }
    // The space waits for the next ordinary character, so control characters at either end leave
    // nothing behind. "a", line break, tab, "b" gives "a b", and a real space beside the run is
    // not doubled.
    if (gap && c != U' ' && !out.empty() && out.back() != ' ') out.push_back(' ');
    gap = false;
    core::text::utf8::append(out, c);
  }
  return out;
}

// A title that was given wins, then the source file's name unless it is blank, then an untitled
// one with the local minute. That last one is worded in the library's default language, not in the
// language create_session uses for its failures.
std::string title_of(const NewMeeting& m, core::clock::Time now) {
  if (m.title) return core::contract::naming::composed(*m.title);
  if (m.source_file)
    if (const std::string named = title_from_name(*m.source_file); !core::text::is_blank(named))
      return core::contract::naming::composed(named);
  return core::contract::naming::composed(
      strings::table::say::untitled_meeting(strings::of_setting(m.config.default_lang), local_minute(now)));
}

// The file's modification time less the length its header states.
std::optional<core::clock::Time> modified_less_length(const fs::path& file) {
  auto opened = core::audio::opened::open(file);
  if (!opened) return std::nullopt;
  auto st = opened->metadata();
  if (!st) return std::nullopt;
  const core::clock::Time mtime{std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)};
  double length = core::audio::decode::header_duration_s(file).value_or(0.0);
  // Written as a negated test so that a length that is not a number becomes zero, as a negative
  // one does. The start is then the modification time itself.
  if (!(length > 0.0)) length = 0.0;
  const double ms = std::round(length * 1000.0);
  // Beyond this limit the milliseconds would no longer fit 64 bits once counted in nanoseconds,
  // and an infinite length is caught here too. An ordinary one is subtracted: modified at 10:00:00
  // with 90.25 s of audio gives 90250 ms and a start of 09:58:29.75.
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000)) return mtime;
  return mtime - std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// `source` tells how the start was found and goes into meta.json; it is empty for a live
// recording, which starts now.
struct Start {
  core::clock::Time at;
  std::optional<RecordedAt> source;
};

// For a file, a time in its name is preferred to the modification time, which copying or editing
// may have changed. The present moment is the last resort and is recorded as such.
Start start_of(const NewMeeting& m, core::clock::Time now) {
  if (!m.source_file) return {now, std::nullopt};
  const auto name = core::text::utf8::replaced(m.source_file->filename().native());
  if (auto named = core::contract::naming::started_at_from_name(name, local_offset(now)))
    return {core::clock::Time{named->utc}, RecordedAt::filename};
  if (auto t = modified_less_length(*m.source_file)) return {*t, RecordedAt::mtime};
  return {now, RecordedAt::now};
}

// Which sentence a taken --out name gets, by what holds it.
std::string taken_sentence(strings::Lang lang, const fs::path& path) {
  std::error_code ec;
  const auto shown = core::text::utf8::replaced(path.native());
  // This test follows links, so a link to a folder is worded as a folder.
  if (fs::is_directory(path, ec)) return strings::table::say::name_taken_by_folder(lang, shown);
  struct ::stat st{};
  // lstat looks at the link itself and exists at its target; only both together show a link that
  // leads nowhere. What matches neither test is worded as a file.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !fs::exists(path, ec))
    return strings::table::say::name_taken_by_dangling_link(lang, shown);
  return strings::table::say::name_taken_by_file(lang, shown);
}

}  // namespace

std::expected<Session, cli::Failure> create_session(const NewMeeting& m, const core::clock::Clock& clock,
                                                    strings::Lang lang) {
  const auto now = clock.now();
  const std::string title = title_of(m, now);
  const Start start = start_of(m, now);

  Meta meta;
  meta.title = title;
  // For a file source these two can differ: the folder is created now, but the meeting may have
  // started long before.
  meta.created_at = core::clock::iso(now);
  meta.started_at = core::clock::iso(start.at);
  meta.recorded_at_source = start.source;
  meta.sources = m.sources;
  meta.expected_speakers = m.expected_speakers;
  meta.device = {cli::this_device_name(), std::string(platform_word), std::string(impl_version)};
  meta.tags = m.config.default_tags;
  meta.status = "recording";
  State state;
  state.state = core::contract::session::RunState::recording;
  state.detail = core::contract::session::Detail::preparing;
  state.since = core::clock::iso(now);

  std::vector<std::string> names;
  // An --out name is the only candidate, so a clash is reported instead of being avoided under
  // another name. Otherwise eight names are made from the same start and title.
  if (m.out_name) {
    names.push_back(*m.out_name);
  } else {
    const auto offset_start = core::contract::naming::OffsetTime::of(start.at, local_offset(start.at));
    for (int i = 0; i < 8; ++i) names.push_back(core::contract::naming::new_session_dir_name(offset_start, title));
  }
  auto made = core::contract::session::create_first_free(m.library, names, meta, state);
  const auto library_text = core::text::utf8::replaced(m.library.native());
  if (!made) {
    const auto& err = made.error();
    // Any other error is a real failure to write and keeps its I/O detail. After this test, the
    // error left is a name clash.
    if (!err.is(core::io::Kind::already_exists))
      return std::unexpected(cli::Failure{.code = "cannot_create_session",
                                          .which = library_text,
                                          .sentence = cli::cannot_write_text(lang, std::nullopt, err),
                                          .print_which = true}
                                 .with_io(err));
    // The user can settle this clash by choosing another name, so it has its own code and exit;
    // generated names that clash end in the general failure below.
    if (m.out_name)
      return std::unexpected(cli::Failure{.code = "session_exists",
                                          .which = *m.out_name,
                                          .sentence = taken_sentence(lang, m.library / *m.out_name),
                                          .print_which = true,
                                          .exit = cli::Exit::not_now});
    return std::unexpected(
        cli::Failure{.code = "cannot_create_session",
                     .which = library_text,
                     .sentence = strings::table::text_by_id(lang, strings::sentence::meeting_folder_not_created),
                     .print_which = true});
  }
  // Placed after the error returns because it needs the folder's path, which is known only once a
  // candidate has been created.
  trail::about_meeting(made->dir());

  // The audio is not copied: the manifest's root is `source` and its one segment names the user's
  // own file. The zero length is provisional.
  if (m.source_file) {
    core::contract::session::AudioManifest manifest;
    manifest.root = core::contract::session::ManifestRoot::source;
    manifest.device = meta.device.name;
    core::contract::session::Segment s;
    s.file = core::text::utf8::replaced(m.source_file->native());
    s.track = core::contract::session::Track::mic;
    s.t0_wall = meta.started_at;
    s.t0_samples = 0;
    s.duration_s = 0;
    // Hashing reads the whole file, so a long recording takes time here. A file that cannot be
    // hashed does not stop the creation.
    s.sha256 = core::models::manifest::sha256_file(*m.source_file).value_or("");
    manifest.segments.push_back(std::move(s));
    // The end of the run writes it again with the measured length.
    (void)made->write_manifest(manifest);
  }
  return std::move(*made);
}

}  // namespace quorvel::run
