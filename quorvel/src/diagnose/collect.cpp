/*
 * Collects a diagnostics package in memory. collect reads the logs, hangs and crash reports first,
 * then the doctor's checks and the system and settings summaries, and last the meetings, which
 * depend on the files gathered before them. One reading of the clock gives both the window's start
 * and the package's date. Facts that cannot be read are left out or marked, and collect itself
 * returns an error only from building the zip or fitting it to the limit.
 */
#include "diagnose/collect.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <date/date.h>

#include "contract/session/config.hpp"
#include "contract/session/record.hpp"
#include "diagnose/admitted.hpp"
#include "diagnose/checks.hpp"
#include "diagnose/crashes.hpp"
#include "diagnose/hangs.hpp"
#include "diagnose/limit.hpp"
#include "diagnose/logs.hpp"
#include "disk.hpp"
#include "intel/backend.hpp"
#include "intelligence/agents/table.hpp"
#include "io/file.hpp"
#include "library/sessions.hpp"
#include "log/cause.hpp"
#include "log/machine.hpp"
#include "models/known_names.hpp"
#include "models/roles.hpp"
#include "platform.hpp"
#include "platform/env.hpp"
#include "setup/classes.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::diagnose {

namespace fs = std::filesystem;
namespace session = core::contract::session;

namespace {

std::optional<std::string> home_folder() {
  auto home = core::platform::env_text("HOME");
  if (!home) return std::nullopt;
  // Trailing slashes go, so "/home/u/" and "/home/u" give the same prefix.
  std::string h = std::move(*home);
  while (!h.empty() && h.back() == '/') h.pop_back();
  return h;
}

// Gives a path only when the option leads to a folder that exists, so the callers need not tell a
// missing library from one that was never set.
std::optional<fs::path> library_of(const cli::LibraryOption& option) {
  const auto where = cli::library_path_given(option);
  const auto* folder = std::get_if<cli::LibraryFolder>(&where);
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(folder->path, ec)) return std::nullopt;
  return folder->path;
}

// A value of /etc/os-release, unquoted.
std::optional<std::string> os_release(std::string_view key) {
  auto text = core::io::read_all("/etc/os-release", 65536);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // At the last line without a newline the whole rest is removed, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The "=" must follow the key directly, so asking for "VERSION" does not pick up "VERSION_ID".
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // One pair of matching quotes is removed. The length test keeps a lone quote from being taken
    // as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// The processor's name from /proc/cpuinfo, only in plain printable ASCII.
std::optional<std::string> chip() {
  // The file repeats its entries for each processor, and the first "model name" is enough. Where
  // the kernel writes no such line, the fact is left out.
  auto text = core::io::read_all("/proc/cpuinfo", 1 << 20);
  if (!text) return std::nullopt;
  const auto at = text->find("model name");
  if (at == std::string::npos) return std::nullopt;
  const auto colon = text->find(':', at);
  const auto nl = text->find('\n', at);
  // The colon must be on the same line as the key; otherwise a later line's value would be taken
  // for the name.
  if (colon == std::string::npos || (nl != std::string::npos && colon > nl)) return std::nullopt;
  // Without a newline the count becomes a huge number, and substr then stops at the end of the
  // text.
  const std::string value(core::text::trim_white_space(std::string_view(*text).substr(colon + 1, nl - colon - 1)));
  // Bytes from 0x80 up fail this test whether char is signed or not, so no part of a UTF-8
  // sequence gets through.
  const bool plain = !value.empty() && value.size() <= 128 &&
                     std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (!plain) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return std::nullopt;
  // Both factors are widened before multiplying, so that the product is made in 64 bits even where
  // long has 32.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::optional<std::string> agent_version(const fs::path& app_data, const std::string& id) {
  auto text = core::io::read_all(app_data / "agents" / (id + ".json"), 65536);
  if (!text) return std::nullopt;
  auto doc = core::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("version");
  // The version comes from a file, so it must look like a version number before it is passed on.
  if (it == doc->end() || !it->is_string() || !is_version_text(it->get_ref<const std::string&>())) return std::nullopt;
  return it->get<std::string>();
}

std::optional<File> checks_file(const DoctorChecks& checks, const fs::path& library, strings::Lang lang,
                                const core::clock::Clock& clock) {
  // The doctor is handed in by the caller and may be absent. Then, or when its report lacks a list
  // of checks, the package has no checks.json.
  if (!checks) return std::nullopt;
  auto report = checks(library, lang, clock);
  if (!report || !report->is_object()) return std::nullopt;
  const auto it = report->find("checks");
  if (it == report->end() || !it->is_array()) return std::nullopt;
  Json rows = Json::array();
  for (const auto& check : *it) rows.push_back(check_row(check));
  return File{pretty(rows), "checks.json", Kind::checks};
}

}  // namespace

std::string_view os_word() { return "linux"; }

std::string_view arch_word() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "other";
#endif
}

std::optional<std::string> app_version() {
  if (!is_version_text(QUORVEL_VERSION)) return std::nullopt;
  return std::string(QUORVEL_VERSION);
}

// Climbs from the folder to the first ancestor that exists: for "/a/b/c" with only "/a" present it
// gives "/a". A relative path runs out of parents and gives the fallback. A link counts as
// existing even if its target is gone.
fs::path nearest_existing(const fs::path& folder, const fs::path& fallback) {
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec)) && !ec) return p;
    // The root is its own parent, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  return fallback;
}

Json system_facts(const std::optional<fs::path>& library, const fs::path& app_data, strings::Lang lang,
                  FreeBytes free_bytes) {
  // A caller may supply its own way to measure free space; without one the real disk is asked.
  const FreeBytes ask = free_bytes ? free_bytes : &core::disk::free_bytes;
  Json facts = Json::object();
  facts["core_version"] = QUORVEL_VERSION;
  facts["os"] = os_word();
  facts["arch"] = arch_word();
  facts["lang"] = lang == strings::Lang::zh ? "zh" : "en";
  // core_version is written as built, while app_version appears only when the text passes the
  // version test.
  if (auto v = app_version()) facts["app_version"] = *v;
  if (auto v = os_release("VERSION_ID"); v && is_version_text(*v)) facts["os_version"] = *v;
  if (auto c = chip()) facts["chip"] = *c;
  if (auto m = memory_bytes()) facts["memory_bytes"] = *m;
  Json free = Json::object();
  auto near = [&](std::string_view key, const fs::path& folder) {
    // A folder that has not been made yet is measured through its nearest existing parent. When no
    // number comes back, the key is left out and no 0 is written.
    if (auto n = ask(nearest_existing(folder, app_data))) free[std::string(key)] = *n;
  };
  if (library) near("library", *library);
  near("audio", core::platform::audio_dir());
  near("models", core::platform::models_dir());
  facts["free_bytes"] = std::move(free);
  std::vector<std::string> names = env_names();
  // Sorted so that unique can drop repeats; several odd names have all become "other" and should
  // show once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  facts["quorvel_env"] = names;
  return facts;
}

Json settings_summary(const std::optional<fs::path>& library, const fs::path& app_data) {
  Json s = Json::object();
  // Names the library by its class, not by its path; null means that there is none.
  s["library"] = library ? Json(std::string(setup::library_class(*library))) : Json(nullptr);
  s["local_model"] = intel::local_model_files().has_value();
  std::optional<session::Config> config;
  if (library) {
    auto read = session::Config::read(*library);
    if (read) {
      config = std::move(*read);
    } else if (read.error().is(core::io::Kind::not_found)) {
      s["config"] = "missing";
    } else {
      s["config"] = "unreadable";
      s["config_cause"] = core::log::Cause::io(read.error()).chain();
    }
  }
  // Asked even without a config, with no choice given, so the summary can still name a recognizer.
  const auto recognizer =
      core::models::roles::recognizer_named(config ? config->chosen_recognizer() : std::nullopt);
  if (recognizer) s["recognizer"] = core::models::known_names::model_value(*recognizer).render();
  if (config) {
    const auto& intel = config->intelligence;
    s["minutes"] = session::word(intel.mode);
    s["audio_retention"] = session::word(config->audio_retention.value_or(session::Retention::forever));
    // The endpoint matters only in byok mode and is given as a class, not as the address itself.
    if (intel.mode == session::IntelligenceMode::byok && intel.endpoint)
      s["endpoint"] = setup::endpoint_class(*intel.endpoint);
    // An agent id is free text in the config, so it is copied only when the agents table has a row
    // for it.
    if (intel.agent && core::intelligence::agents::row(*intel.agent)) {
      Json agent = Json::object();
      agent["id"] = *intel.agent;
      if (auto v = agent_version(app_data, *intel.agent)) agent["version"] = *v;
      s["agent"] = std::move(agent);
    }
  }
  return s;
}

std::expected<Bundle, core::io::Error> collect(const CollectInputs& in) {
  const core::clock::Clock& clock = in.clock ? *in.clock : core::clock::system();
  const core::clock::Time now = clock.now();
  const core::clock::Time since = now - std::chrono::seconds(window_s);
  // Written in whole seconds with no zone. Rounding goes down, so the window can begin up to a
  // second early but never late.
  const std::string since_text = date::format("%Y-%m-%dT%H:%M:%S", std::chrono::floor<std::chrono::seconds>(since));
  const std::optional<std::string> home = home_folder();
  const std::optional<fs::path> library = library_of(in.library);

  Bundle bundle;
  auto add = [&](std::vector<File> files) {
    for (auto& f : files) bundle.files.push_back(std::move(f));
  };
  add(activity_files(core::log::machine::dir(in.app_data), home, since_text));
  add(hang_files(in.app_data / "hangs", home));

  std::vector<CrashRecord> reports;
  for (const auto& [label, folder] : report_folders(in.app_data)) {
    std::error_code ec;
    // Opened only to learn whether the folder can be listed. looked_in then lets a reader tell
    // folders without reports from folders that could not be read.
    fs::directory_iterator probe(folder, ec);
    if (ec) continue;
    bundle.looked_in.push_back(label);
    crash_files(folder, since, reports);
  }
  // Counted before crash_entries makes files of the reports, so it is the number found and not the
  // number of files added.
  bundle.found = reports.size();
  // Reports from several folders are put into one order here; until now they stood folder by
  // folder.
  std::sort(reports.begin(), reports.end());
  add(crash_entries(reports, home));

  if (library)
    if (auto f = checks_file(in.checks, *library, in.lang, clock)) bundle.files.push_back(std::move(*f));
  bundle.files.push_back(File{pretty(system_facts(library, in.app_data, in.lang, in.free_bytes)), "system.json",
                              Kind::system});
  bundle.files.push_back(File{pretty(settings_summary(library, in.app_data)), "settings.json", Kind::settings});

  if (library) {
    // Must come after the files above are added, because the list is made from them and then helps
    // to choose and order the meetings. Files added later would not be seen.
    const auto mentioned = mention_list(bundle.files);
    std::vector<MeetingRecord> records;
    for (const auto& folder : cli::sessions(*library))
      if (auto r = meeting_record(folder, since, mentioned)) records.push_back(std::move(*r));
    order_meetings(records, mentioned);
    add(meeting_entries(records, home));
  }

  // Set before the zip is written, so that write_zip is given a bundle that already has its date.
  bundle.made_at = core::clock::iso(now);
  if (auto built = write_zip(bundle); !built) return std::unexpected(std::move(built.error()));
  // Runs on the bundle once its zip has been built. If either step fails, the caller gets the
  // error and no partial bundle.
  if (auto fitted = fit_to_limit(bundle, in.limit); !fitted) return std::unexpected(std::move(fitted.error()));
  return bundle;
}

}  // namespace quorvel::diagnose
