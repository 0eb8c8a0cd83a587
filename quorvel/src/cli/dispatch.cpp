/*
 * Takes a parsed command line to the one handler that serves it and returns the process's exit
 * code. dispatch() first settles which meeting and library the run is about, since the language,
 * the trail and the checks depend on them. It then refuses what an agent run may not do and what
 * would write to a library that is too new, and prepares stderr and the speech helper.
 * call_handler() visits the command variant last. The command table's flags decide which of these
 * steps apply, so a new command needs its row there as well as its handler.
 */
#include "cli/dispatch.hpp"

#include <thread>
#include <type_traits>
#include <variant>

#include "again/command.hpp"
#include "again/transcripts.hpp"
#include "agents/command.hpp"
#include "capture.hpp"
#include "cli/manage/audio.hpp"
#include "cli/manage/doctor.hpp"
#include "cli/manage/schedule.hpp"
#include "library/library.hpp"
#include "lifecycle/start.hpp"
#include "lifecycle/start_scheduled.hpp"
// first run, setup modes, permissions and the debug switch
#include "cli/manage/logs.hpp"
#include "cli/manage/permissions.hpp"
#include "cli/setup_mode/command.hpp"
#include "contract/gate.hpp"
#include "delete/delete.hpp"
#include "diagnose/command.hpp"
#include "export/command.hpp"
#include "feedback/command.hpp"
#include "gc/run.hpp"
#include "intelligence/harness/folder.hpp"
#include "label/label.hpp"
#include "lifecycle/status.hpp"
#include "lifecycle/stop.hpp"
#include "lifecycle/switches.hpp"
#include "lifecycle/transcribe.hpp"
#include "notes/config.hpp"
#include "notes/context.hpp"
#include "notes/glossary.hpp"
#include "owed/jobs.hpp"
#include "people/people.hpp"
#include "place/place.hpp"
#include "prompt/prompt.hpp"
#include "rename/rename.hpp"
#include "run/session.hpp"
#include "run/stderr_filter.hpp"
#include "spawn/probe.hpp"
#include "spawn/spawn.hpp"
#include "speech/trial.hpp"
#include "speech/trial_run.hpp"
#include "strings/lang.hpp"
#include "strings/sentence.hpp"
#include "submit/submit.hpp"
#include "summarize/commands.hpp"
#include "trail/trail.hpp"
#include "uninstall/uninstall.hpp"

namespace quorvel::cli {

namespace {

namespace fs = std::filesystem;
using strings::table::text_by_id;

// Joins several lambdas into one visitor by inheriting their call operators. std::visit then needs
// a match for every alternative of the variant, which is what turns a forgotten command into a
// compile error.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

// The handlers take the library as text while Cli holds a path; this and path_of convert between
// the two, and an absent library stays absent both ways.
LibraryOption option_of(const std::optional<fs::path>& library) {
  if (!library) return std::nullopt;
  return library->string();
}

std::optional<fs::path> path_of(const LibraryOption& option) {
  if (!option) return std::nullopt;
  return fs::path(*option);
}

// A meeting argument may be a meeting folder's path: it may then choose the library.
void resolve_meeting(Cli& cli, std::string& meeting) {
  // The current library goes in and whatever library_of_path leaves is written back, so
  // cli.library may differ afterwards. dispatch() compares it before and after for that reason.
  LibraryOption option = option_of(cli.library);
  library_of_path(option, meeting);
  cli.library = path_of(option);
}

// Finds the meeting a run names, as its row of the command table says; the
// table has checked when it compiled that the record's field agrees.
void meeting_step(Cli& cli, NamesMeeting names) {
  if (names == NamesMeeting::none) return;
  // The path is resolved before the trail is told, so that the trail gets the meeting as
  // library_of_path left it.
  auto always = [&](std::string& meeting) {
    resolve_meeting(cli, meeting);
    trail::about_meeting(meeting);
  };
  // Picks the branch by which field the command's record has: `sessions` first, then `session` by
  // its type. A record with neither compiles to nothing.
  std::visit(
      [&](auto& c) {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (requires { T::sessions; }) {
          // The meetings are resolved one after the other, each starting from the library the one
          // before may have set.
          for (auto& meeting : c.sessions) resolve_meeting(cli, meeting);
          // The trail is told of one meeting at most: with two or more named, or none, it is told
          // of no meeting here.
          if (c.sessions.size() == 1) trail::about_meeting(c.sessions.front());
        } else if constexpr (requires { T::session; }) {
          using Field = decltype(T::session);
          if constexpr (std::is_same_v<Field, std::string>) {
            always(c.session);
          } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            // Without a meeting given there is nothing to resolve, and the choice is left to the
            // handler.
            if (c.session) always(*c.session);
          } else {
            // The recorder and its jobs are given the meeting folder itself.
            trail::about_meeting(c.session);
          }
        }
      },
      cli.command.value);
}

// The library a writing command would change; nothing when there is none to check.
std::optional<fs::path> library_to_check(const Cli& cli, NamesMeeting names) {
  // For "/lib/m1" this is "/lib". A bare "m1" has no parent, and the empty path is turned into
  // nothing, so that no check is made against an empty library path.
  auto parent_of = [](const fs::path& meeting) -> std::optional<fs::path> {
    auto parent = meeting.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
  };
  // The recorder and its jobs write the library their meeting folder is in.
  if (names == NamesMeeting::folder) {
    std::optional<fs::path> folder;
    std::visit(
        [&](const auto& c) {
          // The test asks whether `session` has parent_path(), which holds for a path but not for
          // a string; other records leave `folder` empty and the search goes on below.
          if constexpr (requires { c.session.parent_path(); }) folder = c.session;
        },
        cli.command.value);
    // A meeting folder settles the matter, even when it has no parent: the global library is then
    // not looked at.
    if (folder) return parent_of(*folder);
  }
  // setup's own --library and the global one share one value.
  if (cli.library) return cli.library;
  // An unreadable app config skips the check: the handler reports it.
  const AppConfigOutcome app = read_app_config();
  // The last resort is the library named in the app config; any other outcome of reading it means
  // there is none to check.
  if (const auto* named = std::get_if<AppLibraryNamed>(&app)) return fs::path(named->library);
  return std::nullopt;
}

// Returns 0 whatever the answer is, because the answer travels in the printed word and not in the
// exit code.
int permission(const commands::Permission& c, const PermissionProbe& probe) {
  const bool mic = c.which == "mic";
  std::string answer;
  if (c.ask) {
    answer = probe.ask(mic);
  } else {
    // The wait applies to reading the standing answer only; asking goes straight to the probe.
    if (auto delay = probe.read_delay(mic)) std::this_thread::sleep_for(*delay);
    answer = probe.standing(mic);
  }
  // The parent reads exactly this one line, whatever the output context says.
  OutputContext plain;
  plain.json = false;
  say_line(plain, spawn::permission_answer(answer));
  return 0;
}

Ended run_recorder(const commands::Run& c, const OutputContext& ctx) {
  // The pace is checked before the session is started, so a wrong word ends as a usage error that
  // quotes it, with nothing recorded.
  const auto paced = run::parse_pace(c.pace);
  if (!paced) {
    return std::unexpected(Failure{
        .code = "bad_pace",
        .which = paced.error(),
        .sentence = text_by_id(ctx.lang, strings::sentence::pace_only_realtime),
        .exit = cli::Exit::usage,
    });
  }
  return run::run_session(c.session.string(), c.source, *paced, c.stats, c.until, ctx, core::clock::system());
}

Ended status(const Cli& cli, const commands::Status& c, const OutputContext& ctx) {
  const auto& clock = core::clock::system();
  // The order decides when several flags are given: `all` wins over `follow`, and then neither the
  // named meeting nor `summaries` is passed on.
  if (c.all) return lifecycle::status_all(option_of(cli.library), ctx, clock);
  if (c.follow) return lifecycle::status_follow(option_of(cli.library), c.session, c.summaries, ctx, clock);
  return lifecycle::cmd_status(option_of(cli.library), c.session, ctx, clock);
}

Ended transcribe(const Cli& cli, const commands::Transcribe& c, const OutputContext& ctx) {
  // Positional, so the values must stay in the order of TranscribeArgs' fields: the first four are
  // audio, title, out and participants.
  lifecycle::TranscribeArgs args{c.audio, c.title, c.out, c.participants, c.stats, c.realtime};
  return lifecycle::cmd_transcribe(option_of(cli.library), args, ctx, core::clock::system());
}

// Each branch hands the parts of its command to one handler and mostly lets exit_of turn the
// result into an exit code, reporting a failure under the context it is given. The branches
// without exit_of call handlers that already return a code.
int call_handler(Cli& cli, const Matches& command, const OutputContext& ctx, const Services& services) {
  using namespace commands;
  // The diagnostics package holds the doctor's rows, checked list-only:
  // nothing started, no audio cleared, nothing printed.
  const diagnose::DoctorChecks doctor_rows = [&](const fs::path& library, strings::Lang lang,
                                                 const core::clock::Clock& clock) -> std::optional<Json> {
    // A job context in the language of the caller, so the checks do not use the output settings of
    // the command being run.
    const OutputContext quiet = OutputContext::job(lang);
    auto run = manage::doctor_checks(library.string(), quiet, services.models.manifest_text, clock, true);
    if (!run) {
      (void)emit(quiet, run.error());
      // The failure was emitted under the quiet context just above; the caller merely learns that
      // there are no rows and has to do without them.
      return std::nullopt;
    }
    return std::move(run->report);
  };
  // One handler a command: a command without one does not compile.
  return std::visit(overloaded{
                        [&](Run& c) { return exit_of(ctx, run_recorder(c, ctx)); },
                        [&](EngineTrial& c) { return core::speech::run_trial(c.trial); },
                        [&](Permission& c) { return permission(c, services.permission); },
                        [&](Setup& c) {
                          // Besides the arguments, setup is told whether `--library` was given
                          // with this command, apart from what value it has.
                          return exit_of(ctx, setup::cmd_setup(c.args, command.given("library"), ctx,
                                                               core::clock::system(), services.models));
                        },
                        [&](IntervalSummary& c) { return owed::cmd_interval(c.session.string(), c.lang, ctx.lang, core::clock::system()); },
                        [&](After& c) { return owed::cmd_after(c.session.string(), core::clock::system()); },
                        // A job started with no terminal: its failure under the job's own context, nothing printed.
                        [&](Owed&) {
                          // Uses the system's language and not `ctx`, as the failure belongs to
                          // the job rather than to a command someone typed.
                          return exit_of(owed::job_context(strings::system_language()),
                                         owed::run_owed(option_of(cli.library), core::clock::system()));
                        },
                        [&](Transcripts&) {
                          // run_transcripts returns a missing library as a failure instead of
                          // reporting it, so the job context given here is what decides how it is
                          // reported.
                          return exit_of(owed::job_context(strings::system_language()),
                                         again::run_transcripts(option_of(cli.library), core::clock::system()));
                        },
                        [&](Start& c) {
                          // One command with two handlers: with a schedule in its arguments the
                          // start goes to start_scheduled, otherwise to cmd_start. Both get the
                          // same arguments.
                          if (c.args.schedule)
                            return exit_of(ctx, lifecycle::start_scheduled(option_of(cli.library), c.args, ctx,
                                                                          core::clock::system()));
                          return exit_of(ctx,
                                         lifecycle::cmd_start(option_of(cli.library), c.args, ctx, core::clock::system()));
                        },
                        [&](Schedule& c) {
                          // Created here and lent to the handler for the length of the call, which
                          // leaves the handler free of the choice of how the system is reached.
                          schedule::SystemRunner runner;
                          return exit_of(ctx, manage::schedule_command(option_of(cli.library), c.action, ctx,
                                                                      core::clock::system(), runner));
                        },
                        [&](Status& c) { return exit_of(ctx, status(cli, c, ctx)); },
                        [&](Stop& c) {
                          // Discarding is a handler of its own and takes no `wait`, so that flag
                          // has no effect together with `discard`.
                          if (c.discard)
                            return exit_of(ctx, lifecycle::stop_discard(option_of(cli.library), c.session, ctx,
                                                                        core::clock::system()));
                          return exit_of(ctx, lifecycle::cmd_stop(option_of(cli.library), c.session, c.wait, ctx,
                                                                  core::clock::system()));
                        },
                        [&](Transcribe& c) { return exit_of(ctx, transcribe(cli, c, ctx)); },
                        [&](Mic& c) { return exit_of(ctx, cmd_mic(option_of(cli.library), c.switch_, c.session, ctx)); },
                        [&](Pause& c) { return exit_of(ctx, cmd_pause(option_of(cli.library), true, c.session, ctx)); },
                        [&](Resume& c) { return exit_of(ctx, cmd_pause(option_of(cli.library), false, c.session, ctx)); },
                        [&](Export& c) {
                          return exit_of(ctx, exporting::cmd_export(option_of(cli.library), c.session, c.to, c.lang,
                                                                    c.out, ctx));
                        },
                        [&](commands::Models& c) {
                          return exit_of(ctx, manage::cmd_models(option_of(cli.library), c.action, ctx,
                                                                 services.models, core::clock::system()));
                        },
                        [&](Doctor&) {
                          return exit_of(ctx, manage::cmd_doctor(option_of(cli.library), ctx,
                                                                 services.models.manifest_text, core::clock::system()));
                        },
                        [&](Audio& c) {
                          // A second visit, over the audio action: a new kind of action does not
                          // compile until it has a branch here as well.
                          return std::visit(overloaded{
                                                [&](const AudioAction::Gc& gc) {
                                                  return exit_of(ctx, gc::cmd_audio_gc(option_of(cli.library),
                                                                                       gc.confirm, ctx));
                                                },
                                                [&](const AudioAction::Clear& clear) {
                                                  return exit_of(ctx, manage::cmd_audio_clear(option_of(cli.library),
                                                                                              clear.confirm, ctx,
                                                                                              core::clock::system()));
                                                },
                                            },
                                            c.action.value);
                        },
                        [&](Context& c) { return exit_of(ctx, notes::cmd_context(option_of(cli.library), c.session, c.set, ctx, core::clock::system())); },
                        [&](commands::Config& c) {
                          using A = ConfigAction;
                          // No action shows the settings as a whole; this test must come first,
                          // since the lines below dereference the action.
                          if (!c.action) return exit_of(ctx, notes::cmd_config(option_of(cli.library), ctx));
                          if (const auto* get = std::get_if<A::Get>(&c.action->value))
                            return exit_of(ctx, notes::cmd_config_get(option_of(cli.library), get->key, ctx));
                          // Relies on Get having returned above. std::get throws when the variant
                          // holds something else, so a third action needs its own branch before
                          // this line.
                          const auto& set = std::get<A::Set>(c.action->value);
                          return exit_of(ctx, notes::cmd_config_set(option_of(cli.library), set.key, set.value, ctx));
                        },
                        [&](Glossary& c) { return exit_of(ctx, notes::cmd_glossary(option_of(cli.library), c.action, ctx)); },
                        [&](People& c) {
                          return exit_of(ctx, people::cmd_people(option_of(cli.library), c.action, ctx, core::clock::system()));
                        },
                        [&](Label& c) {
                          return exit_of(ctx, label::cmd_label(option_of(cli.library),
                                                               {c.session, c.speaker, c.name, c.line, c.no_enroll}, ctx,
                                                               core::clock::system()));
                        },
                        [&](Delete& c) {
                          return exit_of(ctx, delete_::cmd_delete(option_of(cli.library), c.sessions, c.confirm, ctx,
                                                                  core::clock::system()));
                        },
                        [&](Rename& c) {
                          return exit_of(ctx, rename::cmd_rename(option_of(cli.library), c.session, c.title, ctx,
                                                                 core::clock::system()));
                        },
                        [&](Agents& c) {
                          return exit_of(ctx, agents::cmd_agents(option_of(cli.library), c.fresh, c.try_, c.model,
                                                                 c.effort, ctx));
                        },
                        [&](Try& c) { return exit_of(ctx, agents::try_here(c.id, c.model, c.effort, ctx)); },
                        [&](Diagnose& c) {
                          return exit_of(ctx, diagnose::cmd_diagnose(option_of(cli.library), c.confirm, ctx,
                                                                     core::clock::system(), doctor_rows));
                        },
                        [&](Feedback& c) {
                          return exit_of(ctx, feedback::cmd_feedback(option_of(cli.library),
                                                                     {c.message, c.contact, c.no_diagnostics, c.confirm},
                                                                     ctx, core::clock::system(), doctor_rows));
                        },
                        // Summaries and minutes, and the road of the user's own agent.
                        [&](Summarize& c) {
                          // The closing nullopt is the background context: a command typed by the
                          // user has none, whereas the background jobs fill it with the meeting
                          // and the reason for the run.
                          return exit_of(ctx, summarize::cmd_summarize(c.range, c.session, c.lang,
                                                                       option_of(cli.library), ctx,
                                                                       core::clock::system(), std::nullopt));
                        },
                        [&](Minutes& c) {
                          // Minutes take no range, unlike the summary above; otherwise the two are
                          // called alike, again without a background context.
                          return exit_of(ctx, summarize::run_minutes(c.session, c.lang, option_of(cli.library), ctx,
                                                                     core::clock::system(), std::nullopt));
                        },
                        [&](Prompt& c) {
                          return exit_of(ctx, prompt::cmd_prompt(option_of(cli.library),
                                                                 {c.session, c.task, c.lang, c.range, c.out}, ctx));
                        },
                        [&](Submit& c) {
                          return exit_of(ctx, submit::cmd_submit(option_of(cli.library),
                                                                 {c.session, c.task, c.file, c.lang, c.range}, ctx,
                                                                 core::clock::system()));
                        },
                        [&](Place&) { return place::exit_of(place::cmd_place()); },
                        [&](Uninstall& c) { return exit_of(ctx, uninstall::cmd_uninstall(c.confirm, ctx)); },
                        [&](Retranscribe& c) {
                          return exit_of(ctx, again::cmd_retranscribe(option_of(cli.library), c.session, ctx,
                                                                      core::clock::system()));
                        },
                        // first run, setup modes, permissions and the debug switch
                        [&](Permissions& c) { return exit_of(ctx, manage::cmd_permissions(c, ctx)); },
                        [&](HearTone& c) { return exit_of(ctx, manage::cmd_hear_tone(c.here)); },
                        [&](Logs& c) { return exit_of(ctx, manage::cmd_logs(c.action, ctx, core::clock::system())); },
                    },
                    cli.command.value);
}

}  // namespace

// The answer comes from the command's table row but is worked out from the whole match, so it can
// depend on the options given and not just on the name.
bool is_read_only(const Matches& command) { return Command::flags_of(command.name()).read_only.of(command); }

// Asked separately from is_read_only, and not as its opposite: the table holds a rule for each,
// and the two drive different steps. This one leads to the check of the library's version.
bool may_write(const Matches& command) { return Command::flags_of(command.name()).may_write.of(command); }

namespace {

// What an agent tool may run of this program during one of its runs: what
// only reads, and the commands the table allows besides.
bool allowed_inside_a_run(const Matches& command) {
  // An empty name means no subcommand was given, and that is let through like a command that only
  // reads.
  if (command.name().empty() || is_read_only(command)) return true;
  return Command::flags_of(command.name()).inside_agent_run;
}

}  // namespace

// Makes the probe that puts the questions to the capture library. `mic` chooses between the
// microphone and the system's sound, and the answers are turned into words here, so permission()
// handles text and not capture types.
PermissionProbe PermissionProbe::capture() {
  using core::capture::Which;
  return PermissionProbe{
      [](bool mic) { return std::string(core::capture::word(core::capture::standing(mic ? Which::mic : Which::system))); },
      [](bool mic) { return std::string(core::capture::word(core::capture::ask(mic ? Which::mic : Which::system))); },
      [](bool mic) -> std::optional<std::chrono::milliseconds> {
        auto delay = core::capture::replay_read_delay(mic ? Which::mic : Which::system);
        if (!delay) return std::nullopt;
        // Rounds up, so that the wait is not shorter than asked for: 1.2 ms becomes 2 ms, where a
        // plain cast would give 1.
        return std::chrono::ceil<std::chrono::milliseconds>(*delay);
      },
  };
}

// The order of the steps matters. The meeting is resolved before the context and the trail are
// set, both refusals come before anything is prepared, and the handler runs last.
int dispatch(Cli& cli, const Matches& matches, const Startup& startup, const Services& services) {
  // Static, because `command` may refer to it for the rest of the call. It stands in when no
  // subcommand was given, so the code below can ask for a name without testing for null.
  static const Matches none;
  const Matches& command = matches.subcommand() ? *matches.subcommand() : none;

  const CommandFlags& flags = Command::flags_of(command.name());
  // A copy and not a reference: meeting_step may overwrite cli.library, and the comparison below
  // needs the old value.
  const auto library_before = cli.library;
  meeting_step(cli, flags.meeting);
  OutputContext ctx = startup.context();
  // A meeting named by its path chose its library: the command speaks that library's language.
  if (cli.library != library_before) ctx.lang = strings::for_command(cli.library);
  // After meeting_step, so that the trail names the library the command will really work on,
  // including one taken from a meeting's path.
  trail::set_library(cli.library);
  trail::mark_read_only(is_read_only(command));

  // Refused before the version check and before any handler runs, so that an agent tool started by
  // this program cannot use it to set off further work that the table does not allow.
  if (core::intelligence::harness::inside_a_run() && !allowed_inside_a_run(command))
    return emit(ctx, {.code = "inside_agent_run",
                      .sentence = strings::table::text_by_id(ctx.lang, strings::sentence::refused_inside_agent_run)});

  // Commands that do not write skip this, and so does a writing one for which no library can be
  // named. Where the check fails, its failure is the answer and the handler is not called.
  if (may_write(command)) {
    if (auto library = library_to_check(cli, flags.meeting))
      if (auto failure = too_new(*library, ctx.lang)) return emit(ctx, *failure);
  }
  // Comes after the refusals, so a command turned away above ends with its one failure and without
  // this message.
  if (flags.says_unreadable_settings) core::contract::gate::say_unreadable_settings();
  // Held out here and not inside the `if`, because the filter has to last while the handler runs;
  // it is destroyed when this function returns, after the exit code has been worked out.
  std::optional<run::TidiedStderr> tidied;
  if (flags.tidied_stderr) tidied.emplace(run::TidiedStderr::install_over_own_stderr());

  // Engines are tried in this same program, started afresh under the hidden command.
  if (!flags.engine_trial) {
    // Tells the speech code to start this same executable with `_trial` for its trials. The trial
    // command itself is left out, being the process so started. If the program's own path cannot
    // be found, no helper is set and the command goes on.
    if (auto exe = spawn::own_executable()) core::speech::use_helper(core::speech::Helper{*exe, {"_trial"}});
  }

  return call_handler(cli, command, ctx, services);
}

}  // namespace quorvel::cli
