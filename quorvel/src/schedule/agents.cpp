/*
 * Turns a recording schedule into a systemd user service and timer, and takes them away again.
 * Installing derives the paths from the label, builds and writes both texts, reloads the manager
 * and enables the timer, undoing new files when a step fails. Removal goes the other way: disable,
 * delete, reload. The label is what connects the two, so removal must be given the one used to
 * install. Calls to systemctl go through a runner supplied by the caller, and failures come back
 * as values with a kind and a path.
 */
#include "schedule/agents.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "contract/atomic.hpp"
#include "io/file.hpp"
#include "log/cause.hpp"
#include "log/machine.hpp"
#include "platform.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/sha256.hpp"
#include "schedule/store.hpp"
#include "text/utf8.hpp"

namespace quorvel::schedule {

namespace fs = std::filesystem;
using core::io::Error;
using core::io::Kind;

namespace {

AgentError agent_error(AgentError::Kind kind, Error error, fs::path path) {
  return AgentError{kind, std::move(error), std::move(path)};
}

// A code point no unit file can hold as it is: C0 and C1 controls and DEL.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// One word of ExecStart=, quoted: systemd expands "%" specifiers over the
// whole line and "$" variables in each word, and takes C escapes inside quotes.
[[nodiscard]]
std::expected<std::string, std::string> exec_word(std::string_view raw) {
  // Invalid UTF-8 is replaced first, so the loop below walks whole code points and copies each
  // one's bytes unchanged.
  const std::string text = core::text::utf8::replaced(raw);
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = core::text::utf8::next_or_replacement(text, at);
    // Refused rather than escaped: a line break here would end the ExecStart line and begin
    // another directive. The error carries the text of the word.
    if (is_control(c)) return std::unexpected(text);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // Doubling makes the character literal, so a folder named 50%$x is written as "50%%$$x".
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out.append(text, start, at - start);
    }
  }
  out += '"';
  return out;
}

// Indexed by the schedule's day number, with 0 for Monday and 6 for Sunday.
constexpr std::string_view weekday_names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The error names the parent folder rather than the file.
[[nodiscard]]
std::expected<void, AgentError> write_file(const fs::path& p, std::string_view text) {
  if (auto wrote = core::contract::atomic::write_atomic_str(p, text); !wrote)
    return std::unexpected(agent_error(AgentError::Kind::files, wrote.error(), p.parent_path()));
  return {};
}

// Removed: true; not there: false.
[[nodiscard]]
std::expected<bool, AgentError> remove_file(const fs::path& p) {
  std::error_code ec;
  // A file that isn't there is no error for this call; it only gives false, which is how uninstall
  // learns whether there was anything to remove.
  const bool removed = fs::remove(p, ec);
  if (ec) return std::unexpected(agent_error(AgentError::Kind::files, Error::os(ec.value(), p.string()), p));
  return removed;
}

// Joined with plain spaces for error messages; the command itself is run from the separate
// arguments.
std::string words_of(const std::vector<std::string>& args) {
  std::string out = "systemctl --user";
  for (const auto& a : args) out += " " + a;
  return out;
}

// Prefers what systemctl wrote to standard error and trims trailing line ends and spaces, so the
// message reads as a single sentence end.
AgentError manager_error(const std::vector<std::string>& args, const Ran& ran, const fs::path& dir) {
  std::string text = words_of(args);
  if (!ran.started)
    text += ": could not be started";
  else if (!ran.said.empty())
    text += ": " + ran.said;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return agent_error(AgentError::Kind::manager, Error::make(Kind::unsupported, text), dir);
}

}  // namespace

// A child killed by a signal is not a success, so the exit code is looked at only after a normal
// exit.
bool Ran::ok() const { return started && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// Runs systemctl for the user's manager, waits for it, and writes one debug entry with the outcome
// and the time taken. A failed command is still returned as a result, so callers judge it with
// ok().
Ran SystemRunner::systemctl(const std::vector<std::string>& args) {
  using core::log::Value;
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> full{"--user"};
  full.insert(full.end(), args.begin(), args.end());
  fs::path program = "/usr/bin/systemctl";
  std::error_code ec;
  if (!fs::exists(program, ec)) program = "/bin/systemctl";
  // The deadline keeps a hanging manager from blocking the caller for longer than about 30
  // seconds. A timeout takes the same branch as a program that never started, and the two differ
  // only in the log.
  auto finished = core::platform::child::run(program, full, {.deadline = std::chrono::seconds(30)});
  Ran ran;
  std::string_view op = "other";
  // Only these three words are logged as they are; any other command is logged as "other", so
  // arguments don't reach the machine log.
  for (std::string_view known : {"daemon-reload", "enable", "disable"})
    if (!args.empty() && args.front() == known) op = known;
  core::log::Fields fields{{"op", Value::code(op)}};
  if (finished) {
    ran.started = true;
    ran.wait_status = finished->wait_status;
    ran.said = finished->err;
    for (auto& f : core::log::cause::ended(finished->wait_status)) fields.push_back(std::move(f));
  } else {
    fields.emplace_back("child", Value::code(finished.error() == core::platform::child::Failure::timed_out ? "timed_out"
                                                                                                             : "not_started"));
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  fields.emplace_back("took_ms", Value::ms(static_cast<std::uint64_t>(took)));
  core::log::machine::debug("schedule", "systemd", fields);
  return ran;
}

std::string label_of(const fs::path& app_data) {
  // The folder an earlier version kept, still in use where it is, made its schedules under the same name.
  if (app_data == core::platform::default_app_data_dir() || app_data == core::platform::legacy_app_data_dir())
    return "quorvel";
  // Another data folder gets a suffix from the first four digest bytes: 0a ff 10 03 gives
  // "quorvel-0aff1003". The path text itself is hashed, so the same folder must be spelled the
  // same way each time to give the same label.
  std::string hex;
  if (auto digest = core::platform::sha256::of(app_data.native()))
    for (std::size_t i = 0; i < 4; ++i) hex += fmt::format("{:02x}", (*digest)[i]);
  else
    hex = "00000000";
  return "quorvel-" + hex;
}

// For the default folder, id 3 gives "quorvel-3".
std::string label_for(const fs::path& app_data, std::uint32_t id) { return fmt::format("{}-{}", label_of(app_data), id); }

std::expected<fs::path, AgentError> units_dir() {
  const auto home = core::platform::env_text("HOME");
  // HOME must be absolute even when XDG_CONFIG_HOME is set. A relative XDG_CONFIG_HOME is passed
  // over in favour of ~/.config.
  if (!home || !home->starts_with('/'))
    return std::unexpected(agent_error(AgentError::Kind::no_home,
                                       Error::make(Kind::not_found, "HOME does not name an absolute folder"), {}));
  const auto config = core::platform::env_text("XDG_CONFIG_HOME");
  const fs::path base = config && config->starts_with('/') ? fs::path(*config) : fs::path(*home) / ".config";
  return base / "systemd" / "user";
}

std::expected<UnitPaths, AgentError> agent_path_of(std::string_view label) {
  auto dir = units_dir();
  if (!dir) return std::unexpected(dir.error());
  return UnitPaths{*dir / (std::string(label) + ".service"), *dir / (std::string(label) + ".timer")};
}

// One calendar line per chosen day, or a single daily line when no day is chosen. Days 0 and 2 at
// 9:05 give "Mon *-*-* 09:05:00" and "Wed *-*-* 09:05:00".
std::vector<std::string> on_calendar(const Schedule& schedule) {
  const std::string time = fmt::format("*-*-* {:02}:{:02}:00", schedule.hour, schedule.minute);
  if (schedule.days.empty()) return {time};
  std::vector<std::string> out;
  // The minimum keeps the index inside the seven names.
  for (auto d : schedule.days) out.push_back(fmt::format("{} {}", weekday_names[std::min<std::uint32_t>(d, 6)], time));
  return out;
}

// Builds both texts without touching the disk. The length is passed relative to the start, so 5400
// seconds becomes "--until +5400s" and the same unit works on every run.
std::expected<UnitTexts, AgentError> unit_texts(const fs::path& program, const Schedule& schedule,
                                                const fs::path& library, const LaunchAgent& agent) {
  std::vector<std::string> args{program.string(), "start", "--library", library.string(), "--until",
                                fmt::format("+{}s", schedule.seconds)};
  if (agent.title) args.insert(args.end(), {"--title", *agent.title});
  args.insert(args.end(), {"--schedule", std::to_string(agent.id)});
  std::string exec = "ExecStart=";
  // Each argument is quoted on its own, so a title or library path with spaces stays one argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto word = exec_word(args[i]);
    if (!word)
      return std::unexpected(agent_error(
          AgentError::Kind::files,
          Error::make(Kind::invalid_input, "a line break or control character can't go into a unit file"), {}));
    if (i > 0) exec += ' ';
    exec += *word;
  }
  UnitTexts out;
  const std::string description = fmt::format("Description=Quorvel recording schedule {}\n", agent.id);
  out.service = "[Unit]\n" + description +
                "\n[Service]\nType=oneshot\n"
                "# The recorder that start leaves running is not stopped with it.\nKillMode=process\n" +
                exec + "\n";
  out.timer = "[Unit]\n" + description + "\n[Timer]\n";
  for (const auto& line : on_calendar(schedule)) out.timer += "OnCalendar=" + line + "\n";
  // Persistent=false means a time missed while the machine was off is not made up later, when a
  // recording would start at the wrong moment.
  out.timer += fmt::format("Persistent=false\nUnit={}.service\n\n[Install]\nWantedBy=timers.target\n", agent.label);
  return out;
}

std::expected<UnitPaths, AgentError> write_agent(const fs::path& program, const Schedule& schedule,
                                                 const fs::path& library, const LaunchAgent& agent) {
  auto paths = agent_path_of(agent.label);
  if (!paths) return std::unexpected(paths.error());
  auto texts = unit_texts(program, schedule, library, agent);
  if (!texts) {
    // The text builder doesn't know the folder and leaves the path empty, so it is filled in here.
    texts.error().path = paths->service.parent_path();
    return std::unexpected(texts.error());
  }
  std::error_code ec;
  fs::create_directories(paths->service.parent_path(), ec);
  if (ec)
    return std::unexpected(agent_error(AgentError::Kind::files, Error::os(ec.value(), paths->service.parent_path().string()),
                                       paths->service.parent_path()));
  // The timer refers to the service, so the service is written first.
  if (auto w = write_file(paths->service, texts->service); !w) return std::unexpected(w.error());
  if (auto w = write_file(paths->timer, texts->timer); !w) return std::unexpected(w.error());
  return *paths;
}

namespace {

// The folders above `file` that are not there yet, deepest first: the ones
// writing it makes.
std::vector<fs::path> missing_folders(const fs::path& file) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With only ~/.config present, a unit path gives ~/.config/systemd/user and then
  // ~/.config/systemd. That order lets them be removed one after the other.
  for (fs::path dir = file.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    // The link itself is checked, not its target, so a dangling link counts as present and is
    // never listed as a folder to remove.
    if (fs::exists(fs::symlink_status(dir, ec))) break;
    out.push_back(dir);
  }
  return out;
}

}  // namespace

std::expected<UnitPaths, AgentError> install(Runner& runner, const fs::path& program, const Schedule& schedule,
                                             const fs::path& library, const LaunchAgent& agent) {
  auto paths = agent_path_of(agent.label);
  if (!paths) return std::unexpected(paths.error());
  // Both this and the list of missing folders must be taken before the write, which creates the
  // very things they look for.
  const bool had = fs::exists(paths->service) || fs::exists(paths->timer);
  const std::vector<fs::path> made = missing_folders(paths->service);
  auto written = write_agent(program, schedule, library, agent);
  auto take_back = [&] {
    // When either unit file existed beforehand, nothing is deleted, so a failed reinstall doesn't
    // remove a schedule that was already there.
    if (had) return;
    (void)remove_file(paths->service);
    (void)remove_file(paths->timer);
    // Only the folders made here, and only while they are still empty.
    for (const auto& dir : made)
      if (::rmdir(dir.c_str()) != 0) break;
  };
  if (!written) {
    take_back();
    return std::unexpected(written.error());
  }
  const std::vector<std::string> reload{"daemon-reload"};
  if (Ran ran = runner.systemctl(reload); !ran.ok()) {
    take_back();
    return std::unexpected(manager_error(reload, ran, paths->timer.parent_path()));
  }
  // Enabling links the timer for later sessions, and --now also starts it in this one.
  const std::vector<std::string> enable{"enable", "--now", agent.label + ".timer"};
  if (Ran ran = runner.systemctl(enable); !ran.ok()) {
    // The manager has already loaded the new units by now, so it is told to read the folder again
    // once they are gone.
    take_back();
    (void)runner.systemctl(reload);
    return std::unexpected(manager_error(enable, ran, paths->timer.parent_path()));
  }
  return *written;
}

// The timer is disabled while its unit file still exists, and the manager reloads once both files
// are gone. The results of both commands are ignored, so files are removed even without a
// reachable manager. Gives false when neither file was there, which makes a repeated call
// harmless.
std::expected<bool, AgentError> uninstall(Runner& runner, std::string_view label) {
  auto paths = agent_path_of(label);
  if (!paths) return std::unexpected(paths.error());
  (void)runner.systemctl({"disable", "--now", std::string(label) + ".timer"});
  auto timer = remove_file(paths->timer);
  if (!timer) return std::unexpected(timer.error());
  auto service = remove_file(paths->service);
  if (!service) return std::unexpected(service.error());
  (void)runner.systemctl({"daemon-reload"});
  return *timer || *service;
}

// Removes the units of all stored schedules, then those under the label without an id, and empties
// the store last. If a removal fails midway the store still lists every schedule, so another call
// goes through them all again.
std::expected<AgentsOff, AgentError> off(Runner& runner, const fs::path& app_data) {
  const fs::path store = store_path(app_data);
  if (auto dir = units_dir(); !dir) return std::unexpected(dir.error());
  // Held until the function returns, so the list read here and the emptied one written at the end
  // belong to one locked update.
  auto lock = lock_store(app_data);
  if (!lock) return std::unexpected(agent_error(AgentError::Kind::store, lock.error(), app_data));
  auto stored = read_store(app_data);
  if (!stored) return std::unexpected(agent_error(AgentError::Kind::store, stored.error(), app_data));
  AgentsOff out;
  for (const auto& e : stored->schedules) {
    auto gone = uninstall(runner, label_for(app_data, e.id));
    if (!gone) return std::unexpected(gone.error());
    out.ids.push_back(e.id);
  }
  auto bare = uninstall(runner, label_of(app_data));
  if (!bare) return std::unexpected(bare.error());
  out.bare = *bare;
  stored->schedules.clear();
  if (auto w = write_store(app_data, *stored); !w)
    return std::unexpected(agent_error(AgentError::Kind::store, w.error(), app_data));
  return out;
}

// Counts stored schedules plus one when a unit exists under the label without an id. Its timer and
// service together count once, and an unreadable store adds nothing.
std::uint64_t count(const fs::path& app_data) {
  std::uint64_t n = 0;
  if (auto stored = read_store(app_data)) n = stored->schedules.size();
  if (auto paths = agent_path_of(label_of(app_data))) {
    std::error_code ec;
    if (fs::exists(paths->timer, ec) || fs::exists(paths->service, ec)) ++n;
  }
  return n;
}

// Looks along the search path for a link named quorvel that leads to the running program, and
// gives the link rather than its target. If /opt/q1/quorvel is running and /usr/bin/quorvel links
// to it, the unit names /usr/bin/quorvel and keeps working when the link is moved to another
// build.
fs::path program_for_schedule(const fs::path& running, std::string_view search_path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(running, ec);
  if (ec) return running;
  std::size_t from = 0;
  for (;;) {
    const auto colon = search_path.find(':', from);
    const std::string_view folder =
        search_path.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / "quorvel";
      std::error_code e;
      // A regular file is passed over, even the running program itself; falling through to the end
      // returns the running path anyway.
      if (fs::is_symlink(fs::symlink_status(candidate, e))) {
        const fs::path target = fs::canonical(candidate, e);
        if (!e && target == resolved) return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return running;
}

// Reads the first ExecStart word back, undoing the quoting done when the unit was written:
// "/opt/a%%b" gives /opt/a%b. A value that doesn't open with a quote, or whose quote isn't closed
// on its line, gives nothing.
std::optional<fs::path> program_in(std::string_view service_text) {
  const auto key = service_text.find("\nExecStart=\"");
  if (key == std::string_view::npos) return std::nullopt;
  std::string out;
  // Twelve is the length of the search key, line break and opening quote included, so reading
  // starts at the word's first character.
  for (std::size_t i = key + 12; i < service_text.size(); ++i) {
    const char c = service_text[i];
    if (c == '"') return fs::path(out);
    if (c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < service_text.size()) {
      out += service_text[++i];
    } else if ((c == '%' || c == '$') && i + 1 < service_text.size() && service_text[i + 1] == c) {
      out += c;
      ++i;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::schedule
