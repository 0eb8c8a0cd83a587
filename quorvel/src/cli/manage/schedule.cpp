/*
 * Runs the four actions of the schedule command; schedule_command picks one by the type of the
 * action and passes on the clock and runner it needs. add and remove change two things that must
 * agree, the store under the app data folder and the timers installed through the runner, so both
 * take the store's lock before reading it. add installs the timer, then writes the entry, and
 * takes the timer away again if that write fails; remove uninstalls first and writes last.
 * Failures go back to the caller as values, while a success leaves through emit_done as JSON and
 * sentences.
 */
#include "cli/manage/schedule.hpp"

#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "contract/naming.hpp"
#include "contract/render/wall_text.hpp"
#include "platform.hpp"
#include "platform/env.hpp"
#include "report/failure_reports.hpp"
#include "spawn/spawn.hpp"
#include "strings/duration.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::manage {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::render::Zone;
using schedule::AgentError;
using strings::table::text_by_id;

namespace {

// Joins several lambdas into one object whose call operators overload one another, so std::visit
// picks by the alternative's type. schedule_command gives it no catch-all, so an alternative
// without its own lambda fails to compile.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

// Serves the steps around the timers: finding the own executable, the store's lock, and reading or
// writing the store. The exit is `failed`, as nothing the user typed is to blame; bad_input covers
// that case.
Failure cannot_schedule(strings::Lang lang, const std::optional<fs::path>& path, const core::io::Error& err) {
  const std::string sentence = cannot_write_text(lang, path, err);
  // underneath_why does more than give the text: it also records the cause in the command trail,
  // so it is called once for each failure.
  const std::string detail = underneath_why(err);
  return {.code = "cannot_schedule", .sentence = sentence, .detail = detail, .exit = cli::Exit::failed};
}

// An agent that could not be put in place or taken away; `which` is the
// thing to blame, shown on its own line.
Failure agent_failed(strings::Lang lang, const AgentError& e, std::optional<std::string_view> which) {
  std::string sentence;
  switch (e.kind) {
    case AgentError::Kind::no_home: sentence = text_by_id(lang, strings::sentence::schedule_no_home); break;
    case AgentError::Kind::manager:
      sentence = text_by_id(lang, strings::sentence::schedule_no_service_manager);
      break;
    // Both kinds are told as a failed write. An error with an empty path is passed on as having no
    // path, not as naming an empty one.
    case AgentError::Kind::files:
    case AgentError::Kind::store:
      sentence = cannot_write_text(lang, e.path.empty() ? std::nullopt : std::optional<fs::path>(e.path), e.error);
      break;
  }
  const std::string detail = underneath_why(e.error);
  // A service manager that isn't running is no fault of the time typed.
  if (e.kind == AgentError::Kind::manager) which = std::nullopt;
  // print_which follows `which`, so clearing it for the service manager also drops the extra line.
  return {.code = "cannot_schedule",
          .which = which,
          .sentence = sentence,
          .detail = detail,
          .print_which = which.has_value(),
          .exit = cli::Exit::failed};
}

// A spec or title that cannot be scheduled: exit 2, the typed text named.
Failure bad_input(std::string_view code, std::string_view typed, std::string_view sentence) {
  return {.code = code, .which = typed, .sentence = sentence, .exit = cli::Exit::usage};
}

// Day 0 is Monday and day 6 is Sunday. A larger number is held at 6, so 9 reads as Sunday instead
// of reaching past the end of the array.
std::string_view day_name(strings::Lang lang, std::uint32_t day) {
  using namespace strings::sentence;
  static constexpr strings::table::Sentence names[7] = {monday, tuesday, wednesday, thursday, friday, saturday, sunday};
  return text_by_id(lang, names[std::min<std::uint32_t>(day, 6)]);
}

// An unsigned 32-bit number with an optional "+", white space around it ignored.
std::optional<std::uint32_t> read_id(std::string_view text) {
  // Text that is no such number gives nothing, which remove answers in the same way as an id that
  // no entry has.
  return core::text::decimal_u32(core::text::trim_white_space(text));
}

// The separator goes between items only: two items get one, a single item none, and an empty list
// gives an empty text.
std::string joined(strings::Lang lang, const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += text_by_id(lang, strings::sentence::list_separator);
    out += items[i];
  }
  return out;
}

// What can be refused is checked before anything is changed: time, title, library, home folder and
// own path, then the lock and the store. Past that point the timer is installed, the entry
// written, and the next start worked out for the answer.
Ended add(const LibraryOption& option, const commands::ScheduleAction::Add& a, const OutputContext& ctx,
          const core::clock::Clock& clock, schedule::Runner& runner) {
  std::string spec;
  // The time may arrive as several arguments and is put back together with single spaces, so "a"
  // and "b" become "a b". The same text is named in the failure if it can't be parsed or the timer
  // can't be installed.
  for (std::size_t i = 0; i < a.spec.size(); ++i) spec += (i ? " " : "") + a.spec[i];
  auto parsed = schedule::parse(spec);
  if (!parsed)
    return std::unexpected(
        bad_input("bad_schedule", spec, text_by_id(ctx.lang, strings::sentence::schedule_time_bad_form)));

  std::optional<std::string> title;
  if (a.title) {
    // The trimmed and composed title is the one that is checked, named in a refusal, given to the
    // timer and stored, so they can't differ.
    title = core::contract::naming::composed(core::text::trim_white_space(*a.title));
    // A line break would also end the unit file's line: refused rather than bent.
    using core::contract::naming::TitleFault;
    if (auto fault = core::contract::naming::refuse_the_title(*title))
      return std::unexpected(bad_input("bad_title", *title,
                                       text_by_id(ctx.lang, *fault == TitleFault::control
                                                                ? strings::sentence::title_has_control_characters
                                                                : strings::sentence::title_length_out_of_range)));
  }

  auto library = library_or_report(option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  // Without a home folder nothing is written anywhere, the store included.
  if (auto dir = schedule::units_dir(); !dir) return std::unexpected(agent_failed(ctx.lang, dir.error(), std::nullopt));

  const fs::path app = core::platform::app_data_dir();
  auto exe = spawn::own_executable();
  if (!exe) return std::unexpected(cannot_schedule(ctx.lang, app, exe.error()));
  // An unset PATH counts as an empty one, so the choice of program still goes ahead.
  const fs::path program = schedule::program_for_schedule(*exe, core::platform::env_text("PATH").value_or(""));

  // Taken before the store is read and kept in scope until the return, so that choosing the id and
  // writing the entry belong to one locked step. Reading first would let two runs pick the same
  // id.
  auto lock = schedule::lock_store(app);
  if (!lock) return std::unexpected(cannot_schedule(ctx.lang, app, lock.error()));
  auto stored = schedule::read_store(app);
  if (!stored) return std::unexpected(cannot_schedule(ctx.lang, app, stored.error()));
  const std::uint32_t id = schedule::new_id(*stored);
  // The label follows from the app folder and the id alone; remove works it out again from those
  // two to find the timer, so it isn't stored.
  const std::string label = schedule::label_for(app, id);

  // A failure here returns before the store is written, so the file gains no entry for a timer
  // that was not installed.
  auto installed = schedule::install(runner, program, *parsed, *library, schedule::LaunchAgent{label, title, id});
  if (!installed) return std::unexpected(agent_failed(ctx.lang, installed.error(), spec));

  // The timer was given the library path itself, while the entry keeps the text that
  // utf8::replaced makes of it. The creation time is cut to whole seconds, so 10:15:30.9 is kept
  // as 10:15:30.
  schedule::Entry entry = schedule::entry_of(id, *parsed, title, core::text::utf8::replaced(library->string()),
                                             core::clock::iso(std::chrono::floor<std::chrono::seconds>(clock.now())));
  stored->schedules.push_back(entry);
  // Saved by the same write as the entry: after id 7 the store holds 8.
  stored->next_id = id + 1;
  if (auto w = schedule::write_store(app, *stored); !w) {
    // No timer may run without its entry.
    (void)schedule::uninstall(runner, label);
    // The write error is what the user hears about; the result of the uninstall is dropped on
    // purpose.
    return std::unexpected(cannot_schedule(ctx.lang, app, w.error()));
  }

  const Zone zone = core::contract::render::local_zone();
  // Without a next start the JSON has no "next" key and the sentence gets an empty text in its
  // place.
  const auto next = schedule::next_after(*parsed, clock.now(), zone);
  Json o = Json::object();
  o["id"] = entry.id;
  o["at"] = entry.at;
  o["weekdays"] = entry.weekdays;
  o["seconds"] = entry.seconds;
  if (next) o["next"] = core::clock::iso(core::clock::Time(*next));
  if (title) o["title"] = *title;
  const std::string sentence =
      say::schedule_added(ctx.lang, id, schedule_said(ctx.lang, *parsed), next ? next_said(ctx.lang, *next, zone) : "");
  return emit_done(ctx, o, std::vector<std::string>{sentence});
}

// Works from the store alone and doesn't ask the service manager, so it shows what is recorded
// there.
Ended list(const OutputContext& ctx, const core::clock::Clock& clock) {
  const fs::path app = core::platform::app_data_dir();
  auto stored = schedule::read_store(app);
  if (!stored) return std::unexpected(cannot_schedule(ctx.lang, app, stored.error()));
  const Zone zone = core::contract::render::local_zone();
  // Read once, so that all rows are measured against the same instant.
  const auto now = clock.now();
  Json items = Json::array();
  std::vector<std::string> lines;
  for (const auto& e : stored->schedules) {
    // An entry that gives no usable schedule is still listed, with its id and blank time texts, so
    // the user can see which id to remove.
    const auto working = e.schedule();
    const auto next = working ? schedule::next_after(*working, now, zone) : std::nullopt;
    items.push_back(schedule_json(e, next));
    const std::string said = working ? schedule_said(ctx.lang, *working) : "";
    // A stored time that is no time of day (24:00) has no next start: said as none, not left blank.
    const std::string when = next      ? next_said(ctx.lang, *next, zone)
                             : working ? std::string(text_by_id(ctx.lang, strings::sentence::value_none))
                                       : "";
    lines.push_back(e.title ? say::schedule_listed_titled(ctx.lang, e.id, *e.title, said, when)
                            : say::schedule_listed(ctx.lang, e.id, said, when));
  }
  // Only the sentences get this line; the JSON answer stays an empty array.
  if (lines.empty()) lines.emplace_back(text_by_id(ctx.lang, strings::sentence::no_schedules));
  Json o = Json::object();
  o["schedules"] = std::move(items);
  return emit_done(ctx, o, lines);
}

// Looks the entry up by id, takes its timer away, then writes the store without it. The lock
// covers all three steps, as in add.
Ended remove(const commands::ScheduleAction::Remove& r, const OutputContext& ctx, schedule::Runner& runner) {
  if (auto dir = schedule::units_dir(); !dir) return std::unexpected(agent_failed(ctx.lang, dir.error(), std::nullopt));
  const fs::path app = core::platform::app_data_dir();
  auto lock = schedule::lock_store(app);
  if (!lock) return std::unexpected(cannot_schedule(ctx.lang, app, lock.error()));
  auto stored = schedule::read_store(app);
  if (!stored) return std::unexpected(cannot_schedule(ctx.lang, app, stored.error()));
  const auto id = read_id(r.id);
  // Starting at end() sends an unreadable id and an unknown one into the same answer below.
  auto found = stored->schedules.end();
  if (id)
    found = std::find_if(stored->schedules.begin(), stored->schedules.end(),
                         [&](const schedule::Entry& e) { return e.id == *id; });
  if (found == stored->schedules.end()) {
    std::vector<std::string> ids;
    // The ids that do exist are offered in the sentence; an empty store has a sentence of its own.
    for (const auto& e : stored->schedules) ids.push_back(std::to_string(e.id));
    const std::string sentence = ids.empty() ? say::no_such_schedule_none(ctx.lang, r.id)
                                             : say::no_such_schedule(ctx.lang, r.id, joined(ctx.lang, ids));
    return std::unexpected(Failure{.code = "no_such_schedule",
                                   .which = r.id,
                                   .sentence = sentence,
                                   .print_which = true,
                                   .exit = cli::Exit::usage});
  }
  // Copied out first, because erase makes `found` invalid and the id is still needed for the label
  // and the answer.
  const std::uint32_t gone_id = found->id;
  // This changes the copy in memory only. If the uninstall below fails, the file still holds the
  // entry and the removal can be tried again.
  stored->schedules.erase(found);
  if (auto gone = schedule::uninstall(runner, schedule::label_for(app, gone_id)); !gone)
    return std::unexpected(agent_failed(ctx.lang, gone.error(), std::nullopt));
  if (auto w = schedule::write_store(app, *stored); !w) return std::unexpected(cannot_schedule(ctx.lang, app, w.error()));
  Json o = Json::object();
  o["id"] = gone_id;
  o["removed"] = true;
  return emit_done(ctx, o, std::vector<std::string>{say::schedule_removed(ctx.lang, gone_id)});
}

Ended turn_off(const OutputContext& ctx, schedule::Runner& runner) {
  auto done = schedule::off(runner, core::platform::app_data_dir());
  if (!done) return std::unexpected(agent_failed(ctx.lang, done.error(), std::nullopt));
  // `bare` adds one to the count but has no id to report. With no ids and `bare` set, the sentence
  // speaks of one schedule while "removed" is an empty array.
  const std::uint64_t n = done->ids.size() + (done->bare ? 1 : 0);
  std::string sentence = n == 0   ? std::string(text_by_id(ctx.lang, strings::sentence::no_schedule_to_turn_off))
                         : n == 1 ? say::the_only_schedule_off(ctx.lang)
                                  : say::schedules_off(ctx.lang, n);
  Json o = Json::object();
  o["removed"] = done->ids;
  return emit_done(ctx, o, std::vector<std::string>{sentence});
}

}  // namespace

// The caller works out `next`, since that takes a clock and a zone, which an entry doesn't have.
Json schedule_json(const schedule::Entry& entry, std::optional<std::chrono::sys_seconds> next) {
  Json o = Json::object();
  o["id"] = entry.id;
  o["at"] = entry.at;
  o["weekdays"] = entry.weekdays;
  o["seconds"] = entry.seconds;
  o["library"] = entry.library;
  if (entry.title) o["title"] = *entry.title;
  if (next) o["next"] = core::clock::iso(core::clock::Time(*next));
  return o;
}

std::string schedule_said(strings::Lang lang, const schedule::Schedule& s) {
  // Both parts are padded to two digits: hour 9 and minute 5 give "09:05".
  const std::string time = fmt::format("{:02}:{:02}", s.hour, s.minute);
  const std::string length = strings::duration(lang, static_cast<double>(s.seconds));
  // An empty day list means every day, not no day.
  if (s.days.empty()) return say::schedule_every_day(lang, time, length);
  std::vector<std::string> names;
  for (auto d : s.days) names.emplace_back(day_name(lang, d));
  return say::schedule_on_days(lang, joined(lang, names), time, length);
}

std::string next_said(strings::Lang lang, std::chrono::sys_seconds next, const Zone& zone) {
  // The weekday must come from the local time, as the date can differ from the UTC one. Sunday
  // 23:30 UTC is Monday 01:30 in a zone two hours ahead.
  const auto wall = zone.wall(next);
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  // iso_encoding counts Monday as 1 and Sunday as 7, while day_name starts at 0, hence the minus
  // one: Monday gives 0, Sunday 6.
  const std::uint32_t index = std::chrono::weekday{day}.iso_encoding() - 1;
  return say::schedule_next(lang, core::contract::render::date_text(wall), day_name(lang, index),
                            core::contract::render::clock_text(wall));
}

Ended schedule_command(const LibraryOption& library, const commands::ScheduleAction& action,
                       const OutputContext& ctx, const core::clock::Clock& clock, schedule::Runner& runner) {
  return std::visit(overloaded{
                        [&](const commands::ScheduleAction::Add& a) { return add(library, a, ctx, clock, runner); },
                        [&](const commands::ScheduleAction::List&) { return list(ctx, clock); },
                        [&](const commands::ScheduleAction::Remove& r) { return remove(r, ctx, runner); },
                        [&](const commands::ScheduleAction::Off&) { return turn_off(ctx, runner); },
                    },
                    action.value);
}

}  // namespace quorvel::cli::manage
