#pragma once
// Which meeting library a command works in, whether it is usable, and the one
// fixed report for each reason it is not. Also `setup --library`: choosing,
// creating or adopting a library and remembering it in the app config.
// Failures are reported here; callers get the exit code to return.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "io/error.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "report/output.hpp"
#include "strings/fixed.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

using core::contract::session::AppConfig;
using core::contract::session::Config;

// The --library value as typed; nothing when the option was not given.
using LibraryOption = std::optional<std::string>;

// ---- reading the app config ----

struct AppLibraryNamed {
  std::string library;  // exactly as stored
};
struct NoAppLibrary {};
struct AppConfigBroken {
  ConfigReadError error;
  strings::table::Sentence reason;  // reason_wrong_format, reason_no_permission or reason_wont_open
};
using AppConfigOutcome = std::variant<AppLibraryNamed, NoAppLibrary, AppConfigBroken>;

AppConfigOutcome read_app_config();
// The record for the config commands: nothing when the file does not exist;
// a broken file is "app_config_broken" (1).
[[nodiscard]] std::expected<std::optional<AppConfig>, Failure> app_config_or_failure();

// ---- reading a library's config ----

struct LibraryConfigMissing {};
using LibraryConfigOutcome = std::variant<Config, LibraryConfigMissing, ConfigReadError>;

LibraryConfigOutcome read_library_config(const std::filesystem::path& library);

// ---- locating the library ----

struct LibraryFolder {
  std::filesystem::path path;
};
struct NoLibraryGiven {};
struct LibraryMissing {
  std::filesystem::path path;
};
struct LibraryNotAFolder {
  std::filesystem::path path;
};
using LibraryLocation = std::variant<LibraryFolder, NoLibraryGiven, LibraryMissing, LibraryNotAFolder, AppConfigBroken>;

// The --library value, else the app config's library, made absolute (links kept).
LibraryLocation library_path_given(const LibraryOption& option);

// The library folder, or nothing when none is set; else library_missing (2),
// not_a_directory (2) or a broken app config (1).
[[nodiscard]]
std::expected<std::optional<std::filesystem::path>, Failure> library_in_use(const LibraryOption& option,
                                                                            strings::Lang lang);
// Migrates, then reads the library's config; else library_not_set_up (2) or library_broken (1).
[[nodiscard]] std::expected<Config, Failure> open_library(const std::filesystem::path& library, strings::Lang lang);
// library_in_use with none set as no_library (1), then open_library.
[[nodiscard]]
std::expected<std::filesystem::path, Failure> library_or_report(const LibraryOption& option, strings::Lang lang);
// library_too_new (1) when the library was written by a newer build, else nothing.
[[nodiscard]] std::optional<Failure> too_new(const std::filesystem::path& library, strings::Lang lang);

// Lets a meeting be named by its folder path ("." from inside it): the meeting
// argument becomes the folder's full path and, without --library, the folder's
// parent becomes the library when it is one.
void library_of_path(LibraryOption& library_option, std::string& meeting);

// ---- the failures ----

Failure library_missing(strings::Lang lang, const std::filesystem::path& path);
Failure not_a_directory(strings::Lang lang, const std::filesystem::path& path);
Failure no_library(strings::Lang lang);
Failure not_set_up(strings::Lang lang, const std::filesystem::path& path);
// A broken app config, in the system language (1).
Failure app_config_failure(const AppConfigBroken& broken);

// The library (or the one holding the folder) was written by a newer build (1).
Failure library_too_new(strings::Lang lang, const std::filesystem::path& path);

// ---- setup --library ----

struct LibraryChoice {
  std::filesystem::path library;                  // canonical when that succeeds, else as given
  std::optional<std::filesystem::path> previous;  // the app config's library before, when another
  bool existed = false;                           // the folder already held a readable config.json
  bool language_changed = false;                  // default_lang was rewritten for --lang
  strings::Lang language = strings::Lang::en;     // the language now in force
};

// The whole of `setup --library DIR [--lang]` up to printing its result; its
// failures are worded in `said_in`.
[[nodiscard]]
std::expected<LibraryChoice, Failure> choose_library(const std::filesystem::path& folder,
                                                     std::optional<strings::Lang> lang, strings::Lang said_in);
// Sets only default_lang in the library's config.json, under its lock.
[[nodiscard]] std::expected<void, core::io::Error> set_default_lang(const std::filesystem::path& library, bool english);
// Regenerates the notes of every meeting no recorder is writing, after the language changed.
void rewrite_notes_in_language(const std::filesystem::path& library);

// ---- migration ----

struct MigrationFailed {
  core::io::Error error;
};
struct NothingToMigrate {};
struct Migrated {
  std::uint64_t moved = 0;
  std::vector<std::filesystem::path> left;
};
using MigrationOutcome = std::variant<MigrationFailed, NothingToMigrate, Migrated>;
// What brings a library written by an older build up to date.
using Migrator = std::function<MigrationOutcome(const std::filesystem::path& library,
                                                const std::function<core::platform::ThisDevice()>& device,
                                                const core::clock::Clock& clock)>;
// The migrator of this build: the flat layout and versions 0 and 1 brought to
// this build's layout (core::contract::migrate).
Migrator this_build_migrator();
// Runs the migrator and logs what went wrong; never fails the command.
void migrate_library(const std::filesystem::path& library, const Migrator& migrator = this_build_migrator());

}  // namespace quorvel::cli
