/*
 * Runs the doctor's checks on the library, models, permissions and settings, and reports them as
 * text and JSON. doctor_checks sets up one Ground, which the row functions share for their rows,
 * flags and findings; it then words the rows and moves them into the report. cmd_doctor prints
 * that result, logs the first failed check as the cause and returns the exit code. Failed checks
 * are a normal result with an exit code; only a library that cannot be located properly ends the
 * run with a Failure.
 */
#include "cli/manage/doctor.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "cli/help_page.hpp"
#include "cli/manage/doctor/ground.hpp"
#include "cli/manage/doctor/room.hpp"
#include "cli/manage/doctor/library.hpp"
#include "cli/manage/doctor/models.hpp"
#include "cli/manage/doctor/owed.hpp"
#include "cli/manage/doctor/sources.hpp"
#include "cli/manage/doctor/voices.hpp"
#include "cli/wrap.hpp"
#include "diagnose/checks.hpp"
#include "owed/left.hpp"
#include "platform.hpp"
#include "setup/partials.hpp"
#include "strings/cmd.hpp"
#include "strings/fixed.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "trail/trail.hpp"

namespace quorvel::cli::manage {

namespace {

namespace sentence = strings::sentence;
namespace say = strings::table::say;
using strings::table::text_by_id;

// Ties a row's name to the heading shown for it.
struct Label {
  std::string_view name;
  strings::table::Sentence text;
};

// Names must equal the rows' "name" exactly. A name not listed here is shown as it stands and
// logged as "other"; rows named "model:..." are recognised by their prefix instead.
constexpr std::array labels{
    Label{"library", sentence::check_library},
    Label{"config", sentence::check_library_settings},
    Label{"language", sentence::check_language},
    Label{"permission", sentence::permissions_heading},
    Label{"models.json", sentence::check_model_list},
    Label{"recognizer", sentence::check_speech_recognition},
    Label{"hotwords", sentence::check_glossary},
    Label{"sources", sentence::check_download_sources},
    Label{"downloads", sentence::check_downloads},
    Label{"voiceprints", sentence::check_voices_on_file},
    Label{"audio", sentence::check_recordings_folder},
    Label{"app_data", sentence::check_app_data},
    Label{"disk", sentence::check_disk},
    Label{"local_model", sentence::check_local_model},
    Label{"intelligence", sentence::check_waiting_writes},
    Label{"harness", sentence::check_agent},
    Label{"meetings", sentence::check_meetings},
    Label{"key", sentence::check_api_key},
};

// A key that is absent or holds no string gives an empty text instead of an exception.
std::string text_of(const Json& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_model_row(const Json& row) { return text_of(row, "name").starts_with("model:"); }

// Where the library stands before any row: the failures that end the run are reported here.
[[nodiscard]]
std::expected<void, Failure> locate(doctor::Ground& g, const LibraryOption& option) {
  auto where = library_path_given(option);
  if (auto* folder = std::get_if<LibraryFolder>(&where)) g.library = folder->path;
  // A missing folder does not end the run: it is noted so that the checks can go on and tell it.
  if (auto* missing = std::get_if<LibraryMissing>(&where)) g.missing = missing->path;
  if (auto* file = std::get_if<LibraryNotAFolder>(&where)) return std::unexpected(not_a_directory(g.lang, file->path));
  if (auto* broken = std::get_if<AppConfigBroken>(&where)) return std::unexpected(app_config_failure(*broken));
  return {};
}

std::vector<std::string> sentence_lines(const doctor::Ground& g) {
  std::vector<std::string> lines;
  bool models_said = false;
  for (const auto& row : g.rows) {
    if (is_model_row(row)) {
      // The prepared model lines replace the model rows once, at the place of the first: rows
      // library, model:a, model:b, disk give the library line, the model lines, then the disk
      // line.
      if (!models_said) lines.insert(lines.end(), g.model_lines.begin(), g.model_lines.end());
      models_said = true;
      continue;
    }
    lines.push_back(check_row_text(g.lang, row));
    if (text_of(row, "name") == "library" && g.missing) {
      const std::string which = g.missing->string();
      // Comes after the row's own line was added, since `lines` is handed over with it.
      if (auto blame = blame_line(g.lang, lines, which)) lines.push_back(std::move(*blame));
    }
  }
  return lines;
}

// The report is read in a terminal of 80 columns, or a narrower one.
std::size_t report_width() { return std::min<std::size_t>(80, output_width()); }

}  // namespace

std::string check_row_text(strings::Lang lang, const Json& row) {
  const std::string name = text_of(row, "name");
  std::string label = name;
  if (name.starts_with("model:")) {
    // Cuts off the six characters of "model:", so "model:abc" is shown as the heading followed by
    // ":abc".
    label = std::string(text_by_id(lang, sentence::check_model_files)) + ":" + name.substr(6);
  } else {
    for (const auto& l : labels)
      if (l.name == name) label = std::string(text_by_id(lang, l.text));
  }
  const auto ok = row.find("ok");
  // An "ok" that is absent or not a boolean counts as failed.
  const bool passed = ok != row.end() && ok->is_boolean() && ok->get<bool>();
  // A passed check that still gives a "why" is worded as a note. A failed one, below, shows its
  // "fix" rather than its "detail".
  if (passed && row.contains("why")) return say::check_note(lang, label, text_of(row, "detail"));
  if (passed) return say::check_ok(lang, label, text_of(row, "detail"));
  return say::check_bad(lang, label, text_of(row, "fix"));
}

core::log::Cause check_cause(const Json& row) {
  const std::string name = text_of(row, "name");
  std::string_view word = "other";
  if (name.starts_with("model:")) word = "model";
  for (const auto& l : labels)
    if (l.name == name) word = l.name;
  // The reason a doctor row carries, as the diagnostics package reads it.
  const auto known = diagnose::code_of(row);
  // Builds the cause from the inside out. With a known code it is the code within the check's word
  // within "doctor"; without one the word itself is the start, so a "disk" row gives "disk" within
  // "doctor".
  core::log::Cause cause = known ? core::log::Cause::make(*known) : core::log::Cause::make(word);
  if (known) cause.within(word);
  cause.within("doctor");
  return cause;
}

std::expected<DoctorRun, Failure> doctor_checks(const LibraryOption& library, const OutputContext& ctx,
                                            std::string_view manifest_text, const core::clock::Clock& clock,
                                            bool list_only) {
  doctor::Ground g;
  g.lang = ctx.lang;
  // Ground only borrows the clock and the context; it is local to this call, so the pointers stay
  // valid.
  g.clock = &clock;
  g.ctx = &ctx;
  g.list_only = list_only;
  g.app_data = core::platform::app_data_dir();
  g.models_dir = core::platform::models_dir();
  if (auto located = locate(g, library); !located) return std::unexpected(located.error());
  // A manifest that cannot be parsed does not stop the run; its message is kept for the checks to
  // use.
  if (auto parsed = core::models::manifest::Models::parse(manifest_text))
    g.models = std::move(*parsed);
  else
    g.manifest_error = parsed.error().message();

  doctor::library_rows(g);
  doctor::permission_rows(g);
  doctor::model_rows(g);
  doctor::source_rows(g);
  doctor::voice_change_row(g);
  doctor::voiceprints_row(g);
  doctor::disk_rows(g);
  doctor::app_data_row(g);
  // These checks need both the library and its settings. locate() sets only the library, so the
  // calls above must come first.
  if (g.library && g.config) {
    doctor::local_model_row(g);
    const auto cmd = strings::Cmd::of(*g.library);
    if (auto r = doctor::key_row(*g.config, cmd, g.lang)) {
      // key_row, harness_row and the owed-work checks do not receive Ground, so their failures are
      // flagged here. A row they return must hold a boolean "ok", or get<bool>() throws.
      if (!(*r)["ok"].get<bool>()) g.flags.failure = true;
      g.rows.push_back(std::move(*r));
    }
    if (auto r = doctor::harness_row(*g.config, cmd, g.lang)) {
      if (!(*r)["ok"].get<bool>()) g.flags.failure = true;
      g.rows.push_back(std::move(*r));
    }
    doctor::meeting_rows(g);
    // A run that only lists takes a different owed-work check, one that is not given the clock.
    auto r = list_only ? owed::looked_check(*g.library, *g.config, *g.library, g.lang)
                       : doctor::owed_work_row(*g.library, *g.config, g.lang, clock);
    if (r) {
      if (!(*r)["ok"].get<bool>()) g.flags.failure = true;
      g.rows.push_back(std::move(*r));
    }
  }

  DoctorRun run;
  // Must come before the loop below, which moves the rows out of `g` and leaves nothing to word.
  run.lines = sentence_lines(g);
  run.report = Json::object();
  run.report["checks"] = Json::array();
  for (auto& r : g.rows) run.report["checks"].push_back(std::move(r));
  run.report["models"] = Json{{"path", g.models_dir.string()}, {"bytes", setup::dir_bytes(g.models_dir)}};
  if (g.library) {
    auto recordings = doctor::recordings(g);
    run.report["audio"] = std::move(recordings.audio);
    for (auto& line : recordings.lines) run.lines.push_back(std::move(line));
  }
  // Read last, after the checks have had their chance to set flags.
  run.exit_code = g.flags.exit_code();
  return run;
}

Ended cmd_doctor(const LibraryOption& library, const OutputContext& ctx, std::string_view manifest_text,
                 const core::clock::Clock& clock) {
  auto run = doctor_checks(library, ctx, manifest_text, clock, false);
  if (!run) return std::unexpected(std::move(run.error()));
  std::optional<core::log::Cause> cause;
  for (auto& row : run->report["checks"]) {
    // Only the first failed row names the cause. It is read before "_diagnose" is erased, so
    // check_cause sees the complete row.
    if (!cause) {
      auto ok = row.find("ok");
      if (ok != row.end() && ok->is_boolean() && !ok->get<bool>()) cause = check_cause(row);
    }
    // Internal to the diagnosis and kept out of the printed report; erasing an absent key does
    // nothing.
    row.erase("_diagnose");
  }
  // --quiet leaves the sentences out; --json still prints the report. Each
  // sentence line fits the report's width, its continuation indented.
  std::vector<std::string> lines;
  if (!ctx.quiet)
    for (const auto& line : run->lines) lines.push_back(wrap(line, report_width(), "  "));
  emit_done(ctx, run->report, lines);
  // A background run logs the failure only when asked to. The cause stays empty if the exit code
  // is not 0 though no row has "ok" set to false.
  if (run->exit_code != 0 && (!ctx.background || ctx.log_outcome)) trail::failed("check_failed", cause);
  return run->exit_code;
}

}  // namespace quorvel::cli::manage
