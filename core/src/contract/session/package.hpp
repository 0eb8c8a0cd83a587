#pragma once
// A meeting as a whole: making a new meeting folder with its first records,
// and everything known about a meeting read in one call (its package), for
// the parts that show, follow or export it.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "io/error.hpp"

namespace core::contract::view {

// What a library's settings say about writing summaries and minutes.
struct Writing {
  // The library's language when it is exactly "zh" or "en" (trimmed, lower-cased).
  std::optional<std::string> lang;
  double summary_every_s = 300.0;
  // The library's back end writes summaries and minutes by itself.
  bool automatic = false;
  // The user's own agent writes the minutes.
  bool skill = false;
  // The on-device model writes the minutes.
  bool local = false;

  bool operator==(const Writing&) const = default;
  // From the settings alone; never fails.
  static Writing of(const session::Config& config);
};

}  // namespace core::contract::view

namespace core::contract::session {

// Everything known about one meeting, read together: a snapshot, not kept up to date.
struct Package {
  Meta meta;
  std::optional<State> state;
  std::vector<SummaryLine> summaries;
  Speakers speakers;
  // False when speakers.json is there but cannot be read (the table is then empty).
  bool speakers_readable = true;
  // Every revision, as stored.
  std::vector<TranscriptLine> transcript;
  std::optional<AudioManifest> manifest;
  MinutesByLang minutes;
  // Absent when the library's settings cannot be read.
  std::optional<view::Writing> writing;
  // The first record left out of a package read leniently because it is past
  // its cap (contract/caps.hpp), by its file's name: that is the meeting's damage.
  struct Oversized {
    std::string file;
    io::Error error;
  };
  std::optional<Oversized> oversized;
};

// The folder that holds the meeting folder `dir`, when there is one.
std::optional<std::filesystem::path> library_of(const std::filesystem::path& dir);
// What the settings of that library say about writing, as a package of `dir`
// carries it: absent without a library or when its settings cannot be read.
std::optional<view::Writing> writing_of(const std::filesystem::path& dir);

// Whether `name` is one plain path component: not empty, "." or "..", and
// without "/" or NUL.
bool is_plain_folder_name(std::string_view name);

// Offers the names in turn to Session::create, the meta's id set to each: a
// taken name moves on to the next, any other failure ends it at once. When
// every name is taken (or none is offered): kind already_exists, "every name
// offered was taken".
[[nodiscard]]
std::expected<Session, io::Error> create_first_free(const std::filesystem::path& library,
                                                    std::span<const std::string> names, const Meta& meta,
                                                    const State& state);

}  // namespace core::contract::session
