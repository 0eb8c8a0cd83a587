/*
 * Turns the --library option or the app config into a library folder ready for use, and each way
 * that can go wrong into a Failure. library_path_given classifies the path, library_in_use words
 * the outcome, and open_library recovers, migrates and only then reads the library's config;
 * library_or_report chains the last two. choose_library does the setup and writes the app config
 * as its last step, so a setup that fails earlier does not change which library is remembered. The
 * state these functions share is on disk: both configs are read again at each call, not cached.
 */
#include "library/library.hpp"


#include "contract/gate.hpp"
#include "contract/migrate/migrate.hpp"
#include "contract/render/times.hpp"
#include "contract/session/record.hpp"
#include "contract/view/log.hpp"
#include "contract/view/regenerate.hpp"
#include "intelligence/harness/folder.hpp"
#include "library/config_read.hpp"
#include "library/device.hpp"
#include "library/meeting_lang.hpp"
#include "library/sessions.hpp"
#include "log/cause.hpp"
#include "log/machine.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "trash/trash.hpp"

namespace quorvel::cli {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::log::Cause;
using strings::table::text_by_id;

namespace {

// A settings file that could not be read, as the machine log should see it.
ConfigReadError read_failure(const fs::path& p, const core::io::Error& err) {
  return ConfigReadError::of(core::log::cause::in_file(p, err));
}

// An oversized file is worded as a wrong format; errors other than that and a refused permission
// share the general "won't open" reason.
strings::table::Sentence reason_for(const core::io::Error& err) {
  if (err.is(core::io::Kind::permission_denied)) return strings::sentence::reason_no_permission;
  if (err.is(core::io::Kind::too_large)) return strings::sentence::reason_wrong_format;
  return strings::sentence::reason_wont_open;
}

// The app config's text: nothing when there is no file.
[[nodiscard]]
std::expected<std::optional<AppConfig>, AppConfigBroken> app_config_record() {
  const fs::path p = AppConfig::path();
  auto text = core::contract::session::read_text_local(p);
  if (!text) {
    // A missing file is a normal state and gives an empty optional; other read errors make the
    // config broken.
    if (text.error().is(core::io::Kind::not_found)) return std::optional<AppConfig>{};
    return std::unexpected(AppConfigBroken{read_failure(p, text.error()), reason_for(text.error())});
  }
  auto parsed = parse_app_config(*text);
  if (!parsed)
    return std::unexpected(
        AppConfigBroken{ConfigReadError::of(parsed.error()), strings::sentence::reason_wrong_format});
  return std::optional<AppConfig>{std::move(*parsed)};
}

// Something is at the path that is no folder: a file, a device, or a link to
// nothing (the link itself is there, so no folder can be made in its place).
bool something_not_a_folder(const fs::path& path) {
  std::error_code ec;
  // status follows links, so a link to a folder passes as a folder. symlink_status looks at the
  // link itself, which is how a dangling one is still noticed.
  if (fs::is_directory(fs::status(path, ec))) return false;
  return fs::exists(fs::symlink_status(path, ec));
}

// Looks in the data folder inside `folder`, not in `folder` itself. An error while looking counts
// as no file.
bool holds_file(const fs::path& folder, std::string_view file) {
  std::error_code ec;
  return fs::is_regular_file(folder / core::contract::layout::data_folder / file, ec);
}

}  // namespace

// ---- reading the app config ----

AppConfigOutcome read_app_config() {
  auto record = app_config_record();
  if (!record) return std::move(record.error());
  // A config that exists but names no library gives the same answer as no config at all.
  if (*record && (*record)->library) return AppLibraryNamed{*(*record)->library};
  return NoAppLibrary{};
}

std::expected<std::optional<AppConfig>, Failure> app_config_or_failure() {
  auto record = app_config_record();
  if (!record) return std::unexpected(app_config_failure(record.error()));
  return std::move(*record);
}

// ---- reading a library's config ----

LibraryConfigOutcome read_library_config(const fs::path& library) {
  const fs::path p = Config::path(library);
  auto text = core::contract::session::read_text_local(p);
  if (!text) {
    // Missing is kept apart from unreadable because choose_library writes a fresh config for the
    // first, while the second must stop it from overwriting what is there.
    if (text.error().is(core::io::Kind::not_found)) return LibraryConfigMissing{};
    return read_failure(p, text.error());
  }
  auto parsed = parse_library_config(*text);
  if (!parsed) return ConfigReadError::of(parsed.error());
  return std::move(*parsed);
}

// ---- locating the library ----

LibraryLocation library_path_given(const LibraryOption& option) {
  std::string candidate;
  if (option) {
    // With the option given the app config is not read here, so a broken one does not get in the
    // way of an explicit library.
    candidate = *option;
  } else {
    auto app = read_app_config();
    if (auto* broken = std::get_if<AppConfigBroken>(&app)) return std::move(*broken);
    if (std::holds_alternative<NoAppLibrary>(app)) return NoLibraryGiven{};
    candidate = std::get<AppLibraryNamed>(app).library;
  }
  fs::path path(candidate);
  // With /srv/work as the current folder, "notes" becomes /srv/work/notes. An empty value is left
  // as it is and ends as LibraryMissing below.
  if (!candidate.empty() && path.is_relative()) {
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);  // no link is resolved
    if (!ec) path = std::move(absolute);
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!ec && fs::is_directory(status)) return LibraryFolder{path};
  if (!ec && fs::exists(status)) return LibraryNotAFolder{path};
  // A path whose status cannot be read, for instance behind a folder that may not be entered, is
  // reported as missing too.
  return LibraryMissing{path};
}

std::expected<std::optional<fs::path>, Failure> library_in_use(const LibraryOption& option, strings::Lang lang) {
  auto where = library_path_given(option);
  if (auto* f = std::get_if<LibraryFolder>(&where)) return std::optional<fs::path>{f->path};
  if (std::holds_alternative<NoLibraryGiven>(where)) return std::optional<fs::path>{};
  if (auto* m = std::get_if<LibraryMissing>(&where)) return std::unexpected(library_missing(lang, m->path));
  if (auto* n = std::get_if<LibraryNotAFolder>(&where)) return std::unexpected(not_a_directory(lang, n->path));
  // The four other alternatives are handled above, so this get cannot throw; a new alternative in
  // LibraryLocation needs its own branch before it.
  return std::unexpected(app_config_failure(std::get<AppConfigBroken>(where)));
}

std::expected<Config, Failure> open_library(const fs::path& library, strings::Lang lang) {
  // What an agent run whose program ended left changed is put back before anything is read.
  (void)core::intelligence::harness::recover(library);
  // Comes before the config is read, since an older layout may not have its config where this
  // build looks. A failed migration is logged, not returned; the read that follows decides whether
  // the library is usable.
  migrate_library(library);
  auto read = read_library_config(library);
  if (auto* config = std::get_if<Config>(&read)) return std::move(*config);
  if (std::holds_alternative<LibraryConfigMissing>(read)) return std::unexpected(not_set_up(lang, library));
  return std::unexpected(library_broken(library, std::get<ConfigReadError>(read)));
}

// The Config that open_library returns is dropped. The call is made for its recovery, its
// migration and its check that the config can be read.
std::expected<fs::path, Failure> library_or_report(const LibraryOption& option, strings::Lang lang) {
  auto in_use = library_in_use(option, lang);
  if (!in_use) return std::unexpected(in_use.error());
  if (!*in_use) return std::unexpected(no_library(lang));
  auto opened = open_library(**in_use, lang);
  if (!opened) return std::unexpected(opened.error());
  return **in_use;
}

std::optional<Failure> too_new(const fs::path& library, strings::Lang lang) {
  if (!core::contract::gate::too_new(library).first) return std::nullopt;
  return library_too_new(lang, library);
}

void library_of_path(LibraryOption& library_option, std::string& meeting) {
  if (meeting.empty()) return;
  std::optional<std::string> base = library_option;
  if (!base) {
    auto app = read_app_config();
    // A broken app config is passed over without a report here; the base then stays empty and the
    // argument is tried as a path.
    if (auto* named = std::get_if<AppLibraryNamed>(&app)) base = named->library;
  }
  const fs::path argument(meeting);
  std::error_code ec;
  // A folder name inside the library: session lookup finds it.
  if (base && fs::exists(fs::path(*base), ec) && argument.is_relative() &&
      holds_file(fs::path(*base) / argument, core::contract::layout::meta_file))
    return;
  // An argument that is no meeting folder, such as an id or part of a title, stays exactly as
  // typed.
  if (!holds_file(argument, core::contract::layout::meta_file)) return;
  // Makes "." usable: inside /srv/lib/standup it becomes /srv/lib/standup, whose parent /srv/lib
  // can then be tested as the library. If resolving fails, the typed path is kept.
  fs::path p = fs::canonical(argument, ec);
  if (ec) p = argument;
  if (!library_option) {
    const fs::path parent = p.parent_path();
    // The root is its own parent, hence the comparison. The parent must also hold a library
    // config, so a meeting folder copied elsewhere does not turn its surroundings into a library.
    if (p.has_parent_path() && parent != p && holds_file(parent, core::contract::layout::config_file))
      library_option = parent.string();
  }
  meeting = p.string();
}

// ---- the reports ----

Failure library_missing(strings::Lang lang, const fs::path& path) {
  return {.code = "library_missing",
          .which = path.string(),
          .sentence = text_by_id(lang, strings::sentence::library_not_found_choose_again),
          .print_which = true,
          .exit = Exit::usage};
}

Failure not_a_directory(strings::Lang lang, const fs::path& path) {
  const std::string which = path.string();
  return {.code = "not_a_directory",
          .which = which,
          .sentence = say::not_a_directory(lang, which),
          .print_which = true,
          .exit = Exit::usage};
}

Failure no_library(strings::Lang lang) {
  return {.code = "no_library",
          .sentence = text_by_id(lang, strings::sentence::no_library_yet),
          .print_which = true,
          .exit = Exit::failed};
}

Failure not_set_up(strings::Lang lang, const fs::path& path) {
  const std::string which = path.string();
  return {.code = "library_not_set_up",
          .which = which,
          .sentence = say::not_a_library(lang, which, strings::as_typed(which)),
          .print_which = true,
          .exit = Exit::usage};
}

Failure app_config_failure(const AppConfigBroken& broken) { return app_config_broken(broken.reason, broken.error); }

Failure library_too_new(strings::Lang lang, const fs::path& path) {
  // No exit is set, so the default of Failure applies, unlike in the reports above.
  return {.code = "library_too_new", .which = path.string(), .sentence = say::library_too_new(lang), .print_which = true};
}

// ---- setup --library ----

std::expected<LibraryChoice, Failure> choose_library(const fs::path& folder, std::optional<strings::Lang> lang,
                                                     strings::Lang said_in) {
  // Checked before anything is created, so a broken app config stops the setup without leaving a
  // new folder or library config behind.
  if (auto before = app_config_record(); !before) return std::unexpected(app_config_failure(before.error()));

  std::error_code ec;
  if (something_not_a_folder(folder)) return std::unexpected(not_a_directory(said_in, folder));
  if (core::contract::gate::too_new(folder).first) return std::unexpected(library_too_new(said_in, folder));
  if (auto made = core::contract::gate::create_dir_all(folder); !made) {
    // A folder inside a newer library is refused as that library.
    if (const auto* newer = made.error().as_too_new()) return std::unexpected(library_too_new(said_in, newer->library));
    return std::unexpected(cannot_write(said_in, folder, made.error()));
  }

  LibraryChoice choice;
  // Must follow the creation, because canonical needs a path that exists. From here on the
  // resolved path is used, so a library reached through a link is remembered by its real location.
  choice.library = fs::canonical(folder, ec);
  if (ec) choice.library = folder;
  const fs::path& library = choice.library;
  choice.language = lang ? *lang : strings::system_language();

  // As in open_library, migration has to precede the read; an older library could otherwise look
  // missing and be given a fresh config.
  migrate_library(library);
  auto read = read_library_config(library);
  if (auto* config = std::get_if<Config>(&read)) {
    choice.existed = true;
    const auto stored = strings::Lang::exactly(config->default_lang);
    const strings::Lang library_lang = strings::of_setting(config->default_lang);
    // A stored value that exactly does not recognise counts as different, so --lang rewrites it
    // even where of_setting would take it for the same language. Without --lang the stored setting
    // is left alone.
    if (lang && (!stored || *stored != *lang)) {
      if (auto set = set_default_lang(library, !lang->is_zh()); !set)
        return std::unexpected(cannot_write(said_in, library, set.error()));
      // Has to follow set_default_lang, because it reads the language back from the library's
      // config.
      rewrite_notes_in_language(library);
      choice.language_changed = true;
    }
    choice.language = lang ? *lang : library_lang;
  } else if (std::holds_alternative<LibraryConfigMissing>(read)) {
    const Config fresh = Config::for_new_library(choice.language.code());
    if (auto written = fresh.write(library); !written)
      return std::unexpected(cannot_write(said_in, library, written.error()));
  } else {
    // A config that is there but cannot be read ends the setup; it is not replaced by a new one.
    return std::unexpected(library_broken(library, std::get<ConfigReadError>(read)));
  }

  const fs::path app_data = core::platform::app_data_dir();
  // A folder that already exists is no error. The call also clears ec, so a failed canonical above
  // does not show up in the check below.
  fs::create_directories(app_data, ec);  // mode 0777 before the process mask
  if (ec) return std::unexpected(write_failed(said_in, app_data, core::io::Error::os(ec.value())));

  // Read again rather than reusing the first check, so that `previous` reflects what the config
  // names just before it is overwritten.
  auto after = app_config_record();
  if (!after) return std::unexpected(app_config_failure(after.error()));
  if (*after && (*after)->library) choice.previous = unless_same_path(fs::path(*(*after)->library), library);

  if (auto remembered = AppConfig::set("library", core::json::Json(library.string())); !remembered)
    return std::unexpected(write_failed(said_in, app_data, remembered.error()));
  return choice;
}

std::expected<void, core::io::Error> set_default_lang(const fs::path& library, bool english) {
  return core::contract::session::edit_library_config(library, "default_lang",
                                                      core::json::Json(english ? "en" : "zh"));
}

// Works as far as it can: an unreadable library config ends it quietly, and a folder that does not
// open as a session is skipped, so the language change itself still succeeds.
void rewrite_notes_in_language(const fs::path& library) {
  auto config = Config::read(library);
  if (!config) return;
  const auto& clock = core::clock::system();
  for (const fs::path& folder : sessions(library)) {
    auto session = Session::new_from_path(folder);
    if (!session) continue;
    std::optional<State> state;
    // When the state cannot be read it stays empty, the recording check is passed over, and the
    // notes are still regenerated.
    if (auto read = session->read_state()) state = std::move(*read);
    if (state && state->state == core::contract::session::RunState::recording) {
      const auto recorder = recorder_of(*session, *state);
      // While a recorder may still be at work, its meeting is left alone; only the answer `gone`
      // lets a state marked as recording through.
      if (recorder != core::contract::session::Recorder::gone) continue;
      // `gone` alone is not enough: a meeting still marked as preparing with no pid stored is
      // skipped as well.
      if (!state->pid && state->detail == core::contract::session::Detail::preparing) continue;
    }
    const Liveness recorder = liveness_for_refresh(*session, state, clock);
    // The view must be set before regenerate, which writes with it. The result of regenerate is
    // dropped, so one meeting that fails does not keep the rest from being rewritten.
    session->set_view({&strings::card::in_language(lang_of_library(folder)), core::contract::render::local_zone(),
                       recorder});
    (void)session->regenerate(config->default_lang);
  }
}

// ---- migration ----

Migrator this_build_migrator() {
  // Adapts migrate::run_with to the Migrator signature and its results to MigrationOutcome. Since
  // migrate_library takes the migrator as a parameter, another can be passed in its place.
  return [](const fs::path& library, const std::function<core::platform::ThisDevice()>& device,
            const core::clock::Clock& clock) -> MigrationOutcome {
    namespace migrate = core::contract::migrate;
    migrate::Options options;
    // Both the present and the v1 form of folder name count as agent runs; dropping the second
    // would leave older run folders unrecognised.
    options.is_run_folder = [](std::string_view name) {
      return core::intelligence::harness::parse_folder_name(name) ||
             core::intelligence::harness::parse_v1_folder_name(name);
    };
    // The agent run folders it takes out of old meetings go to the Trash.
    options.set_aside = [](const fs::path& p) -> std::expected<void, core::io::Error> {
      // A failed move to the Trash is handed back to the migration as an error instead of being
      // swallowed.
      if (auto moved = trash::move_to_trash(p); !moved) return std::unexpected(moved.error());
      return {};
    };
    auto ran = migrate::run_with(library, device, clock, options);
    if (!ran) return MigrationFailed{ran.error()};
    // Success without a Done means there was nothing to do, which is kept apart from a migration
    // that ran.
    const auto* done = std::get_if<migrate::Done>(&*ran);
    if (!done) return NothingToMigrate{};
    Migrated out{done->moved, {}};
    // The names in `left` are relative to the library; joining them gives callers full paths.
    for (const auto& name : done->left) out.left.push_back(library / name);
    return out;
  };
}

void migrate_library(const fs::path& library, const Migrator& migrator) {
  // this_device is passed as a function, not called here, so the device's identity is worked out
  // only if the migrator asks for it.
  const MigrationOutcome outcome = migrator(library, this_device, core::clock::system());
  if (auto* failed = std::get_if<MigrationFailed>(&outcome)) {
    Cause cause = Cause::io(failed->error);
    cause.within("migrate");
    // The failure goes to the machine log and no further, so the calling command carries on with
    // the library as it stands.
    core::log::machine::warn("library", "migrate_failed", cause.fields());
  } else if (auto* moved = std::get_if<Migrated>(&outcome); moved && !moved->left.empty()) {
    core::log::machine::warn("library", "migrate_partly",
                             {{"moved", core::log::Value::count(static_cast<std::int64_t>(moved->moved))},
                              {"left", core::log::Value::count(static_cast<std::int64_t>(moved->left.size()))}});
  }
}

}  // namespace quorvel::cli
