/*
 * Starts a recording from a short-lived command: the options, library, disk room and recogniser
 * are checked first, then a meeting is created and a detached recorder process is spawned for it.
 * The command and the recorder meet through the meeting's state: the command polls it until the
 * recorder claims the meeting, fails, exits or runs out of time. The start lock is taken before
 * the library is settled again and before the search for a running recording, and it is kept until
 * the claim is seen, so two starts cannot both find nothing recording. Refusals travel back as
 * unprinted failures; a success prints its report and may go on to follow the meeting.
 */
#include "lifecycle/start.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include "contract/gate.hpp"
#include "contract/session/record.hpp"
#include "disk.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "lifecycle/interrupted.hpp"
#include "lifecycle/start_failure.hpp"
#include "lifecycle/status.hpp"
#include "lifecycle/stop.hpp"
#include "log/value.hpp"
#include "meeting/ended.hpp"
#include "meeting/owed_notice.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "report/waiting.hpp"
#include "run/folder.hpp"
#include "run/live.hpp"
#include "run/session.hpp"
#include "schedule/store.hpp"
#include "spawn/spawn.hpp"
#include "strings/card/sentences.hpp"
#include "strings/recognizers.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/decimal.hpp"
#include "trail/trail.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::session::Detail;
using core::contract::session::RunState;
using core::contract::session::Track;
using core::contract::session::word;
using strings::table::text_by_id;

namespace {

using namespace std::chrono_literals;

// Bytes that must be free where the audio goes. Exactly this many is enough, since the check below
// refuses only a smaller figure.
constexpr std::uint64_t room_needed = 2'000'000'000;

// Strips the six ASCII white-space characters from both ends. The result is a view into the
// caller's text, so it must not outlive it; a text of blanks alone comes back empty.
std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> read_count(std::string_view t) { return core::text::decimal_u32(t); }

// Climbs from `p` towards the root until something exists: with only /a present, /a/b/c gives /a.
// The folder to be used may not have been made yet, so its permissions and free space have to be
// asked of an ancestor.
fs::path nearest_existing(const fs::path& p, const fs::path& fallback) {
  std::error_code ec;
  for (fs::path at = p; !at.empty(); at = at.parent_path()) {
    // The link itself is looked at, not its target, so a dangling link counts as existing and ends
    // the climb there.
    if (fs::exists(fs::symlink_status(at, ec))) return at;
    // The root is its own parent; without this the loop would never end when even the root cannot
    // be looked up.
    if (at == at.parent_path()) break;
  }
  return fallback;
}

// What the nearest existing ancestor allows; the first two values are told apart only to word the
// refusal.
enum class Ancestor { not_a_folder, not_writable, takes_files };

Ancestor ancestor_kind(const fs::path& folder) {
  const fs::path at = nearest_existing(folder, {});
  // Nothing along the path could be found, so there is nowhere to create the folder.
  if (at.empty()) return Ancestor::not_writable;
  std::error_code ec;
  // This check follows links, so a dangling link found above ends up here as not a folder.
  if (!fs::is_directory(at, ec)) return Ancestor::not_a_folder;
  // Creating an entry in a directory takes both write and search permission, hence the two bits
  // together.
  return ::access(at.c_str(), W_OK | X_OK) == 0 ? Ancestor::takes_files : Ancestor::not_writable;
}

// Whether `inner` lies within `outer`, both taken as far as they resolve.
bool path_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  // The paths need not exist in full: the part that does is resolved through its links and the
  // rest is only normalised. A path that cannot be resolved counts as not within, which makes the
  // callers settle the library anew.
  const fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;
    // Whole components are compared, not characters, so /a/library is not within /a/lib although
    // the text begins the same. Equal paths count as within.
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

bool running(const spawn::Recorder& recorder) { return std::holds_alternative<spawn::Running>(recorder.try_wait()); }

// A recorder that did not claim its meeting in time: asked to end, then made
// to. It is this command's own child, so it is always reaped here.
void stop_unclaimed(const spawn::Recorder& recorder) { recorder.end(SIGTERM, 3s); }

// The details that show a recorder past its preparation. A missing detail matches none of them and
// so counts as not hearing yet.
bool hearing_detail(const State& s) {
  return s.detail == Detail::capturing || s.detail == Detail::paused || s.detail == Detail::behind;
}

// Claimed as far as the wait for the claim is concerned.
bool seen_claimed(const State& s) {
  // A short recording may already be finalising or finished by the time it is polled. Failure is
  // left out because the waiting loop handles it before asking here.
  if (s.state == RunState::finalizing || s.state == RunState::done) return true;
  return s.state == RunState::recording && hearing_detail(s);
}

// Only fitting before the meeting is created, as its sentence says that nothing changed. Later
// interrupts have a recorder to stop and take another path.
cli::Failure interrupted_before_start(strings::Lang lang) {
  return cli::stopped_by_user_on_stdout(text_by_id(lang, strings::sentence::stopped_nothing_changed));
}

// A library and the config read from it, kept as a pair so that a switch of library replaces both.
struct Settled {
  fs::path library;
  core::contract::session::Config config;
};

// The library in use, set up and readable.
[[nodiscard]]
std::expected<Settled, cli::Failure> settle(const cli::LibraryOption& option, strings::Lang lang) {
  auto in_use = cli::library_in_use(option, lang);
  if (!in_use) return std::unexpected(std::move(in_use.error()));
  if (!*in_use) return std::unexpected(cli::no_library(lang));
  auto config = cli::open_library(**in_use, lang);
  if (!config) return std::unexpected(std::move(config.error()));
  return Settled{**in_use, std::move(*config)};
}

// Uses the contract's own word for each track, in the order given; an empty list gives an empty
// array.
Json tracks_json(const std::vector<Track>& list) {
  Json out = Json::array();
  for (auto t : list) out.push_back(std::string(word(t)));
  return out;
}

// While start waits for the claim the recorder is starting, whatever state
// it has reached by the time the line is drawn: the transcription's own line
// begins once the report is out.
std::string starting_text(strings::Lang lang, const core::contract::session::Session& meeting,
                          std::chrono::steady_clock::time_point began) {
  // Whole seconds, rounded down: 2.9 seconds in, the line still shows 2. The steady clock keeps
  // the count right if the system time is changed meanwhile.
  const auto s = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count());
  const auto state = meeting.read_state();
  // A pid in a recording state shows that the recorder itself has written to it; until then the
  // line speaks of starting up.
  const bool preparing = state && state->state == RunState::recording && state->pid;
  return preparing ? say::preparing_recording(lang, s) : say::starting_up(lang, s);
}

}  // namespace

// Three outcomes: no option is a success holding no number, 1 to 50 a success holding it, the rest
// a usage failure. " 12 " gives 12, while "0", "51" and "abc" are refused, and the failure quotes
// the text as typed, blanks included.
std::expected<std::optional<std::uint32_t>, cli::Failure> participants_or_fail(const std::optional<std::string>& text,
                                                                               strings::Lang lang) {
  if (!text) return std::optional<std::uint32_t>();
  const auto n = read_count(trimmed(*text));
  if (n && *n >= 1 && *n <= 50) return std::optional<std::uint32_t>(*n);
  return std::unexpected(cli::Failure{.code = "bad_participants",
                                      .which = *text,
                                      .sentence = text_by_id(lang, strings::sentence::people_count_out_of_range),
                                      .exit = cli::Exit::usage});
}

// Returns the audio folder if it exists and takes files, or if its nearest existing ancestor would
// let it be made. Nothing is created here.
std::expected<fs::path, cli::Failure> audio_folder(strings::Lang lang) {
  const fs::path audio = core::platform::audio_dir();
  const Ancestor kind = ancestor_kind(audio);
  if (kind == Ancestor::takes_files) return audio;
  const std::string shown = audio.string();
  cli::Failure f = cli::cannot_write(shown, kind == Ancestor::not_a_folder ? say::audio_folder_is_a_file(lang, shown)
                                                                           : say::audio_folder_not_writable(lang, shown));
  f.print_which = true;
  return std::unexpected(std::move(f));
}

// Empty means go ahead. Free space is measured at the audio folder's nearest existing ancestor,
// since that may be on another disk than the library; the library is measured only if no ancestor
// is found.
std::optional<cli::Failure> too_little_room(const fs::path& library, const fs::path& audio_folder, strings::Lang lang) {
  const fs::path measured = nearest_existing(audio_folder, library);
  const auto free = core::disk::free_bytes(measured);
  // Free space that cannot be read does not block the start; only a figure known to be too small
  // does.
  if (!free || *free >= room_needed) return std::nullopt;
  const std::uint64_t left = *free;
  // The sentence is built by a callback taking its own language, so the free figure is captured by
  // value rather than tied to the local it came from.
  return cli::disk_low(lang, measured, room_needed, [left](strings::Lang l, std::string_view size) {
    return say::two_sentences(l, say::disk_low(l, size), say::disk_free_mb(l, cli::human_bytes(left)));
  });
}

// Empty means the configured recogniser resolves against the built-in manifest. Otherwise the
// refusal lists the choices, worded differently for an unknown name than for a config that names
// none.
std::optional<cli::Failure> recognizer_refusal(const core::contract::session::Config& config, strings::Lang lang) {
  auto models = core::models::manifest::Models::parse(core::models::manifest::BUILTIN_MANIFEST);
  if (!models)
    return cli::manifest_broken(lang, models.error().message());
  if (core::models::roles::needed(*models, config.recognizer)) return std::nullopt;
  const std::string list = strings::recognizer_list(lang, *models);
  std::string named = config.recognizer ? say::no_such_recognizer(lang, *config.recognizer, list)
                                        : say::recognizer_choices(lang, list);
  // Chinese sentences follow each other without a space; the other languages need one after this
  // part.
  if (!lang.is_zh()) named += ' ';
  const std::string which =
      config.recognizer ? *config.recognizer : std::string(text_by_id(lang, strings::sentence::no_default_speech_model));
  return cli::Failure{.code = "no_such_recognizer",
                      .which = which,
                      .sentence = say::recognizer_from_config(lang, named),
                      .print_which = true,
                      .exit = cli::Exit::usage};
}

std::expected<pid_t, core::io::Error> spawn_recorder(const fs::path& meeting_folder, const std::string& source,
                                                     bool paced, const std::optional<std::string>& until, bool stats,
                                                     std::optional<int> input) {
  const fs::path log = cli::run_log_of(meeting_folder);
  // The recorder's output goes to the log file, so its folder has to exist before the spawn.
  if (auto made = core::contract::gate::create_dir_all(log.parent_path()); !made)
    return std::unexpected(made.error());
  // The recorder is run through the `_run` command, with optional flags appended only when asked
  // for: a plain start gives `_run <folder> --source both`. The end time is handed on as text, not
  // as a computed moment.
  std::vector<std::string> args{"_run", meeting_folder.string(), "--source", source};
  if (paced) args.insert(args.end(), {"--pace", "realtime"});
  if (until) args.insert(args.end(), {"--until", *until});
  if (stats) args.emplace_back("--stats");
  return spawn::spawn_detached(args, true, spawn::ToFile{log}, input);
}

// Looser than `seen_claimed`: a recording counts with a pid alone, even while preparing, and so
// does one whose detail is absent or anything but preparing. A failed state counts too, so callers
// must test for failure first.
bool recorder_claimed(const State& state) {
  if (state.state == RunState::idle) return false;
  if (state.state == RunState::recording) return state.pid.has_value() || state.detail != Detail::preparing;
  return true;
}

cli::Ended cmd_start(const cli::LibraryOption& library_option, const cli::commands::StartArgs& args,
                     const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  // 1-3. The library and the command prefix.
  auto first = settle(library_option, ctx.lang);
  if (!first) return std::unexpected(std::move(first.error()));
  fs::path library = first->library;
  core::contract::session::Config config = first->config;
  // Holds the library it was made for, so it is rebuilt below whenever the library changes.
  strings::Cmd prefix = strings::Cmd::of(library);

  // 4-6. The options.
  auto participants = participants_or_fail(args.participants, ctx.lang);
  if (!participants) return std::unexpected(std::move(participants.error()));
  std::optional<std::string> title;
  if (args.title) {
    auto checked = cli::title_checked(ctx.lang, *args.title);
    if (!checked) return std::unexpected(std::move(checked.error()));
    title = std::move(*checked);
  }
  const std::string source_text = args.source.value_or("both");
  const auto source = run::Source::parse(source_text);
  // A source that parses to a file is refused as well: this command records live sources only.
  if (!source || source->file) {
    // Stays empty when the option was not given, so the failure never quotes a value the user did
    // not type.
    const std::optional<std::string_view> which =
        args.source ? std::optional<std::string_view>(*args.source) : std::nullopt;
    return std::unexpected(cli::Failure{
        .code = "source_not_available",
        .which = which,
        .sentence = text_by_id(ctx.lang, strings::sentence::source_bad_value),
        .exit = cli::Exit::usage,
    });
  }
  if (args.until) {
    // Read here only to refuse a bad time before the lock is waited for or a meeting made; the
    // moment it yields is dropped and worked out again later.
    const auto read = run::deadline(*args.until, clock.now());
    if (const auto* refused = std::get_if<strings::table::Sentence>(&read))
      return std::unexpected(cli::Failure{.code = "bad_until",
                                          .which = *args.until,
                                          .sentence = text_by_id(ctx.lang, *refused),
                                          .exit = cli::Exit::usage});
  }

  // 7-8. From here Ctrl-C is the command's to handle; it also ends the wait for the lock.
  cli::catch_interrupts();
  std::optional<spawn::StartLock> lock =
      spawn::StartLock::take(core::platform::app_data_dir(), 20s, [] { return cli::interrupted(); });
  // Needed right after the lock, because an interrupt also ends that wait early.
  if (cli::interrupted()) return std::unexpected(interrupted_before_start(ctx.lang));

  // 9. The library again, now that no move or switch can run beside this start;
  // a scheduled start takes its schedule's library, which follows a move.
  if (args.schedule) {
    // If the schedule yields no library, or one within the library already settled, the first
    // choice stands. Otherwise library, config and prefix change together.
    if (auto own = schedule::library_of(core::platform::app_data_dir(), *args.schedule);
        own && !path_within(*own, library)) {
      auto settled = settle(own->string(), ctx.lang);
      if (!settled) return std::unexpected(std::move(settled.error()));
      library = settled->library;
      config = settled->config;
      prefix = strings::Cmd::of(library);
    }
  } else if (!library_option) {
    auto again = cli::library_in_use(library_option, ctx.lang);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again) return std::unexpected(cli::no_library(ctx.lang));
    if (!path_within(**again, library)) {
      auto settled = settle(library_option, ctx.lang);
      if (!settled) return std::unexpected(std::move(settled.error()));
      library = settled->library;
      config = settled->config;
      prefix = strings::Cmd::of(library);
    }
  }

  // 10. One recording at a time.
  const auto folders = cli::sessions(library);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!cli::meeting_is_recording(*it)) continue;
    const std::string which = it->filename().string();
    std::string sentence = say::already_recording(ctx.lang, prefix.say("stop"));
    // A paused meeting is still open, but the advice differs: the user is offered resuming as well
    // as stopping. If the state cannot be read, the plain sentence set above remains.
    if (auto other = Session::new_from_path(*it)) {
      if (auto state = other->read_state(); state && core::contract::session::open_now(state->paused))
        sentence = say::already_recording_paused(ctx.lang, prefix.say("resume"), prefix.say("stop"));
    }
    return std::unexpected(
        cli::Failure{.code = "already_recording", .which = which, .sentence = sentence, .exit = cli::Exit::not_now});
  }

  // 11-13. Room for the audio and a recogniser to use.
  auto audio = audio_folder(ctx.lang);
  if (!audio) return std::unexpected(std::move(audio.error()));
  if (auto low = too_little_room(library, *audio, ctx.lang)) return std::unexpected(std::move(*low));
  if (auto refused = recognizer_refusal(config, ctx.lang)) return std::unexpected(std::move(*refused));
  // Last chance to leave with nothing changed; the next step creates the meeting.
  if (cli::interrupted()) return std::unexpected(interrupted_before_start(ctx.lang));

  // 14. The meeting.
  run::NewMeeting wanted{library, std::nullopt, source->sources(), title, *participants, std::nullopt, config};
  auto made = run::create_session(wanted, clock, ctx.lang);
  if (!made) return std::unexpected(std::move(made.error()));
  Session meeting = std::move(*made);
  trail::about_meeting(meeting.dir());

  // 15. A scheduled start notes its schedule and its end.
  if (args.until && args.schedule) {
    // Worked out afresh because the wait for the lock may have taken many seconds. The note is
    // best effort: if the time is now refused, or the meta cannot be read or written, the
    // recording still starts.
    const auto read = run::deadline(*args.until, clock.now());
    if (const auto* until = std::get_if<core::clock::Time>(&read)) {
      if (auto meta = meeting.read_meta()) {
        meta->schedule = core::contract::session::ScheduledBy{*args.schedule, core::clock::iso(*until)};
        (void)meeting.write_meta(*meta);
      }
    }
  }

  // 16. The recorder.
  auto spawned = spawn_recorder(meeting.dir(), source_text, false, args.until, args.stats, std::nullopt);
  if (!spawned)
    return std::unexpected(
        cli::cannot_start_recorder(text_by_id(ctx.lang, strings::sentence::recording_couldnt_start), spawned.error()));
  const spawn::Recorder recorder(static_cast<std::uint32_t>(*spawned));

  // 17. The claim; a person on a terminal is told the recorder is starting.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The callback refers to locals of this function, and each way out of the loop is followed by
  // `end()` before a report, so the waiting line does not run into it.
  cli::Waiting starting(ctx, [&, began = std::chrono::steady_clock::now()](std::chrono::seconds) {
    return starting_text(ctx.lang, meeting, began);
  });
  // Each round looks at the state first, then at Ctrl-C, then at whether the process still lives,
  // and last at the time. With 50 ms between rounds, ten seconds allow about 200 of them.
  for (;;) {
    if (auto state = meeting.read_state()) {
      if (state->state == RunState::failed) {
        starting.end();
        return std::unexpected(start_failure(meeting, recorder, ctx.lang));
      }
      if (seen_claimed(*state)) break;
    }
    // The recorder is detached and would go on recording by itself, so an interrupt here has to
    // stop it rather than merely return.
    if (cli::interrupted()) {
      starting.end();
      cli::Progress progress(ctx);
      // Its report is printed as the recording stops, and the figures of --stats after it.
      return stop_after_interrupt(recorder, meeting, prefix, args.stats, progress, std::nullopt, false, ctx, clock);
    }
    // The process ended without a claim being seen, so waiting out the deadline would gain
    // nothing.
    if (!running(recorder)) {
      starting.end();
      return std::unexpected(start_failure(meeting, recorder, ctx.lang));
    }
    if (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    // Read once more, as the state may have changed since the top of this round. Failure is tested
    // before the claim because `recorder_claimed` answers true for a failed state.
    auto state = meeting.read_state();
    if (state && state->state == RunState::failed) {
      starting.end();
      return std::unexpected(start_failure(meeting, recorder, ctx.lang));
    }
    // A recorder that is merely slow is accepted here: recording, with a pid but still preparing,
    // never passes `seen_claimed` yet passes this, and the report then says it is still preparing.
    if (state && recorder_claimed(*state)) break;
    // Tells a readable state without a claim from a state that could not be read, whose own error
    // becomes the cause.
    core::log::Cause cause = state ? core::log::Cause::make("not_claimed") : core::log::Cause::io(state.error());
    if (!state) cause.within("state");
    cause.within("recorder").with("pid", core::log::Value::count(recorder.pid()));
    trail::caused(cause);
    starting.end();
    // Left running, it would record a meeting nobody was told about. A meeting
    // it never claimed is marked failed, so that it does not read as getting ready for ever.
    stop_unclaimed(recorder);
    // Read after the recorder was told to end, so that anything it wrote on its way out is
    // respected: a state with a pid, or one past recording, is left as it stands.
    if (auto left = meeting.read_state();
        left && !left->pid && (left->state == RunState::idle || left->state == RunState::recording))
      (void)run::record_failure(meeting, clock.now(),
                                std::string(text_by_id(ctx.lang, strings::sentence::recording_start_timed_out)));
    return std::unexpected(cli::Failure{
        .code = "start_timed_out",
        .which = meeting.id(),
        .sentence = text_by_id(ctx.lang, strings::sentence::recording_start_timed_out),
        .exit = cli::Exit::failed,
    });
  }

  // 18. The report.
  starting.end();
  const std::string path = meeting.dir().string();
  // Fresh reads, since the loop may have ended on an older state. Either may fail without undoing
  // the start; the report then leaves out what it cannot know.
  auto meta = meeting.read_meta();
  auto state = meeting.read_state();
  // A recorder that failed just after its claim did not start a recording.
  if (state && state->state == RunState::failed) return std::unexpected(start_failure(meeting, recorder, ctx.lang));
  std::vector<std::string> lines;
  // An unreadable state is not called preparing, so the report falls back to the plain line that
  // recording has started.
  const bool preparing = state && (state->state == RunState::idle ||
                                   (state->state == RunState::recording && !hearing_detail(*state)));
  if (preparing) {
    lines.push_back(say::started_still_preparing(ctx.lang, prefix.say("status")));
    trail::field("detail", core::log::Value::code("preparing"));
  } else {
    lines.emplace_back(text_by_id(ctx.lang, strings::sentence::recording_started));
  }
  std::optional<State> known;
  if (state) {
    known = *state;
    // One line for each track the recorder lacks permission for; the flag tells the system track
    // from the other.
    for (auto t : state->no_permission) lines.push_back(strings::card::no_permission(ctx.lang, t == Track::system, true));
  }
  for (auto& s : transcript_notice_of(ctx.lang, prefix, meeting, known, clock)) lines.push_back(std::move(s));
  lines.push_back(say::meeting_is_at(ctx.lang, path));
  lines.push_back(minutes_pending_notice(ctx.lang, meeting).first);

  Json o = Json::object();
  o["session"] = meeting.id();
  o["path"] = path;
  // The key is present even when the meta could not be read, then with an empty string; the
  // state's keys below are left out instead, as are its empty lists.
  o["started_at"] = meta ? meta->started_at : std::string();
  if (state) {
    o["state"] = std::string(word(state->state));
    if (state->detail) o["detail"] = std::string(word(*state->detail));
    if (!state->pending_transcription.empty()) {
      Json list = Json::array();
      for (const auto& item : state->pending_transcription) list.push_back(item.to_json());
      o["pending_transcription"] = std::move(list);
    }
    if (!state->no_permission.empty()) o["no_permission"] = tracks_json(state->no_permission);
  }

  if (!args.follow) return cli::emit_done(ctx, o, lines);
  // When following, the report is printed here only as text; with JSON output it is not emitted
  // before the following begins.
  if (!ctx.json) cli::emit_done(ctx, o, lines);
  // The recorder has claimed the meeting: another start may go ahead and will find it recording.
  lock.reset();
  // Ctrl-C from here on ends only the following: the recording goes on.
  return follow_meeting(library, meeting, args.summaries, ctx, clock);
}

}  // namespace quorvel::lifecycle
