// The declared grammar: the root, its global options and the 40 commands in
// their fixed order, each with its arguments and the conversion of its matches
// into its record. This file holds the root, the command table and the
// recording and status commands; the other groups of commands have files of
// their own. The help texts declared here are English; the help localisation
// replaces those of the public commands before anything is shown.
#include <charconv>
#include <utility>

#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli {

namespace table {

namespace {

std::string long_of(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

}  // namespace

// --- Rows ---------------------------------------------------------------------

ArgDef positional(std::string_view id, bool required, std::string help) {
  ArgDef arg;
  arg.id = std::string(id);
  arg.required = required;
  arg.value_names = {ascii_upper(id)};
  arg.help = std::move(help);
  return arg;
}

ArgDef option(std::string_view id, std::string help) {
  ArgDef arg;
  arg.id = std::string(id);
  arg.long_name = long_of(id);
  arg.value_names = {ascii_upper(id)};
  arg.help = std::move(help);
  return arg;
}

ArgDef flag(std::string_view id, std::string help) {
  ArgDef arg;
  arg.id = std::string(id);
  arg.long_name = long_of(id);
  arg.action = Action::flag;
  arg.help = std::move(help);
  return arg;
}

ArgDef help_flag() {
  ArgDef arg;
  arg.id = "help";
  arg.long_name = "help";
  arg.short_name = 'h';
  arg.action = Action::help;
  arg.help = "Print help";
  arg.display_order = 1010;
  return arg;
}

CommandDef subcommand(std::string_view name, std::string about, std::vector<ArgDef> args) {
  CommandDef c;
  c.name = std::string(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

// --- Reading matches into records ------------------------------------------------

ParseError missing_argument(std::string_view id) {
  return ParseError(ErrorKind::missing_required_argument,
                    "the following required argument was not provided: " + std::string(id));
}

ParseError unknown_subcommand(const Matches& sub) {
  return ParseError(ErrorKind::invalid_subcommand, "the subcommand '" + sub.name() + "' wasn't recognized")
      .with(ContextKind::invalid_subcommand, sub.name());
}

ParseError no_subcommand() {
  return ParseError(ErrorKind::missing_subcommand, "a subcommand is required but one was not provided");
}

commands::Text Reader::text(std::string_view id) {
  auto v = m_.value(id);
  if (!v) fail(id);
  return v.value_or(std::string{});
}

commands::OptPath Reader::opt_path(std::string_view id) const {
  auto v = m_.value(id);
  if (!v) return std::nullopt;
  return commands::Path(*v);
}

std::vector<commands::Text> Reader::list(std::string_view id) {
  auto v = m_.values(id);
  if (v.empty()) fail(id);
  return v;
}

std::optional<std::uint32_t> Reader::opt_u32(std::string_view id) {
  auto v = m_.value(id);
  if (!v) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size()) {
    fail(id);
    return std::nullopt;
  }
  return n;
}

void Reader::fail(std::string_view id) {
  if (!error_) error_ = missing_argument(id);
}

namespace {

using namespace commands;

ArgDef version_flag() {
  ArgDef arg;
  arg.id = "version";
  arg.long_name = "version";
  arg.short_name = 'V';
  arg.action = Action::version;
  arg.help = "Print version";
  arg.display_order = 1011;
  return arg;
}

// --- The recording and status commands ------------------------------------------------

constexpr std::string_view session_default_recording =
    "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path "
    "selects the library that contains it. If several meetings share the title, they are listed and nothing runs. "
    "Default: the one that is recording";

void declare_start(CommandDef& c) {
  c.args = {
      option("title", "A name for this meeting. Default: the time it started"),
      option("source",
             "Where the sound comes from: `mic` for the microphone; `system` for all audio on this computer, from "
             "any app except Quorvel itself; `both` for the microphone and all audio on this computer. Default: "
             "`both`. With `system` alone the microphone is off, and quorvel mic on turns it on during the "
             "meeting. If Quorvel isn't allowed to record one of them, it records the other and says where in "
             "System Settings to turn it on; if it's turned on during the meeting, it's recorded from then on. If "
             "none of what you asked for is allowed, recording doesn't start. To transcribe a recording you already "
             "have, use quorvel transcribe"),
      with(option("until",
                  "Stop by itself at this time, which has to be in the future. Write it as +90m, +2h, +30s, or a "
                  "full date and time as YYYY-MM-DD HH:MM. Default: record until you stop it"),
           [](ArgDef& a) { a.hyphen_values = true; }),
      with(option("participants",
                  "How many people are in the room, from 1 to 50. A ceiling when the speakers are checked "
                  "afterwards: once there are this many, no further speaker is added, so it can only lower the "
                  "number; if the result still differs you are told when the meeting is saved. A meeting recorded "
                  "with `--source both` doesn't use it. Default: work it out from the audio"),
           [](ArgDef& a) { a.negative_numbers = true; }),
      flag("stats", "Record this meeting's caption lag, processing speed, CPU, and memory in its meeting folder"),
      flag("follow",
           "Stay here once recording starts and show the meeting: a line for each sentence as it is transcribed, "
           "as [time] name  text, and a block for each summary when it is written. Lines already shown aren't "
           "changed when they are revised later; one sentence at the end says so. Last, say how the meeting ended, "
           "then return. Ctrl-C stops the showing only; the recording carries on. With --json, print one display "
           "instruction (a JSON object) a line, from the meeting's first, and each new one as it comes. Default: "
           "return once recording has started"),
      flag("summaries", "Show the summaries only, not the sentences. Only with --follow. Default: both"),
      with(option("schedule", "The recording schedule that started this meeting"),
           [](ArgDef& a) {
             a.value = ValueKind::number_u32;
             a.hidden = true;
           }),
  };
}

Result build_start(const Matches& m) {
  Reader r(m);
  StartArgs args{r.opt_text("title"), r.opt_text("source"), r.opt_text("until"), r.opt_text("participants"),
                 r.flag("stats"),     r.flag("follow"),     r.flag("summaries"), r.opt_u32("schedule")};
  return r.done(Start{std::move(args)});
}

void declare_stop(CommandDef& c) {
  c.args = {
      positional("session", false,
                 "Which meeting to stop: a title, folder name, or folder path (relative paths work; . is the "
                 "current folder). A path selects the library that contains it. If several meetings share the "
                 "title, they are listed and nothing runs. Default: the one that is recording"),
      flag("wait", "Wait here until the meeting is saved. Default: return as soon as the stop has been sent"),
      flag("discard",
           "For a recording being transcribed only: stop at once, save nothing and write no summary or minutes, "
           "and move the meeting to the Trash; the original recording is left alone. A recorded meeting can't be "
           "discarded, and one already transcribed is deleted with quorvel delete"),
  };
}

Result build_stop(const Matches& m) {
  Reader r(m);
  return r.done(Stop{r.opt_text("session"), r.flag("wait"), r.flag("discard")});
}

void declare_status(CommandDef& c) {
  c.args = {
      positional("session", false,
                 "Which meeting to report on: a title, folder name, or folder path (relative paths work; . is the "
                 "current folder). A path selects the library that contains it. If several meetings share the "
                 "title, they are listed and nothing runs. Default: the one that is recording, or else the most "
                 "recent one"),
      with(flag("all", "List every meeting in the library by meeting time, newest first"),
           [](ArgDef& a) { a.conflicts_with = {"follow"}; }),
      with(flag("follow",
                "Stay here and show the meeting: for one being recorded, what it has so far and then each new part "
                "as it comes; for one that has ended, all of it. A line for each sentence as it is transcribed, as "
                "[time] name  text, and a block for each summary when it is written. Lines already shown aren't "
                "changed when they are revised later; one sentence at the end says so. Last, say how the meeting "
                "ended, then return. Ctrl-C stops the showing only; the recording carries on. With --json, print "
                "one display instruction (a JSON object) a line, from the meeting's first, and each new one as it "
                "comes. Not with --all. Default: report once"),
           [](ArgDef& a) { a.conflicts_with = {"all"}; }),
      flag("summaries", "Show the summaries only, not the sentences. Only with --follow. Default: both"),
  };
}

Result build_status(const Matches& m) {
  Reader r(m);
  return r.done(Status{r.opt_text("session"), r.flag("all"), r.flag("follow"), r.flag("summaries")});
}

void declare_mic(CommandDef& c) {
  c.args = {
      positional("switch", true,
                 "off or on; on needs permission to use the microphone, and asks for it if it hasn't been asked "
                 "yet. If it's already off or on, it says so"),
      positional("session", false, std::string(session_default_recording)),
  };
}

Result build_mic(const Matches& m) {
  Reader r(m);
  return r.done(Mic{r.text("switch"), r.opt_text("session")});
}

void declare_session_only(CommandDef& c) {
  c.args = {positional("session", false, std::string(session_default_recording))};
}

Result build_pause(const Matches& m) {
  Reader r(m);
  return r.done(Pause{r.opt_text("session")});
}

Result build_resume(const Matches& m) {
  Reader r(m);
  return r.done(Resume{r.opt_text("session")});
}

void declare_transcribe(CommandDef& c) {
  c.args = {
      with(positional("audio", true, "The recording to transcribe, as a file path. Supported formats: {formats}"),
           [](ArgDef& a) { a.value = ValueKind::path; }),
      option("title", "A name for this meeting. Default: the recording's file name, without its extension"),
      option("out",
             "A folder name for the meeting, a name only and not a path. Default: taken from the meeting's name"),
      with(option("participants",
                  "How many people are in the recording, from 1 to 50. A ceiling when the speakers are checked: "
                  "once there are this many, no further speaker is added, so it can only lower the number; if the "
                  "result still differs you are told when the transcription finishes. Default: work it out from "
                  "the audio"),
           [](ArgDef& a) { a.negative_numbers = true; }),
      flag("stats",
           "Record processing speed, CPU, and memory in the meeting folder, and report them when the transcription "
           "finishes"),
      flag("realtime",
           "Read the recording at the speed it was recorded, captioning it as it goes the way a meeting is, then "
           "transcribing it whole; for seeing the captions and their lag. Default: read it as fast as this "
           "computer can, then transcribe it whole once, with no captions along the way"),
  };
}

Result build_transcribe(const Matches& m) {
  Reader r(m);
  return r.done(Transcribe{r.path("audio"), r.opt_text("title"), r.opt_text("out"), r.opt_text("participants"),
                           r.flag("stats"), r.flag("realtime")});
}

// One row of the command table. A command's arguments are the rows its
// `declare` adds; a command with sub-commands declares them there too, and its
// `build` reads the sub-command that matched into its action record.
struct Row {
  std::string_view name;
  bool hidden;
  // Given alone, the help is shown; given with options only, a missing
  // sub-command is reported.
  bool subcommand_required;
  std::string_view about;
  void (*declare)(CommandDef&);
  // None for setup, whose record also reads the root's matches.
  Result (*build)(const Matches&);
};

constexpr Row rows[] = {
    {"start", false, false, "Start recording a meeting", declare_start, build_start},
    {"stop", false, false, "Stop the meeting that is recording and save what it heard", declare_stop, build_stop},
    {"status", false, false, "Say what a meeting is doing, or how the last one ended", declare_status, build_status},
    {"mic", false, false,
     "Turn Quorvel's microphone off or on in the meeting that is recording. Off, Quorvel stops using the "
     "microphone and records nothing on your side; your meeting app goes on using the microphone and the other "
     "side still hears you. The stretches it is off aren't missing from the recording. While the meeting is "
     "paused, it only decides whether the microphone is recorded when recording resumes",
     declare_mic, build_mic},
    {"pause", false, false,
     "Pause the meeting that is recording. While it is paused, neither the microphone nor this computer's audio "
     "is recorded, and no captions or summaries are written; the paused stretch counts neither toward the "
     "meeting's length nor as missing from the recording. Stopping, and stopping at the time you set, work as "
     "usual. If it's already paused, it says so. A meeting transcribed from a recording you already have can't be "
     "paused",
     declare_session_only, build_pause},
    {"resume", false, false,
     "Resume recording a paused meeting from this point on. If the microphone was turned off before or during the "
     "pause, it stays off. If Quorvel isn't allowed to record, the meeting stays paused and it says where in "
     "System Settings to turn it on. If the meeting isn't paused, it says so",
     declare_session_only, build_resume},
    {"doctor", false, false,
     "Check the library, the speech recognition model and the disk (and the local model when the library uses "
     "--mode local), clear recordings past their retention period, and start writing any missing summaries and "
     "minutes in the background without waiting for them. With your own API key, the text of those meetings is "
     "sent to the endpoint you set. When your agent writes them in a chat, only say how many are waiting",
     declare_doctor, build_doctor},
    {"label", false, false, "Give a speaker a name, in this meeting and in the ones to come", declare_label,
     build_label},
    {"people", false, false, "See whose voices this library remembers, rename one of them, or forget one",
     declare_people, build_people},
    {"summarize", false, false,
     "Summarize the meeting so far, while it is still going, and add it to the meeting. Written the way the "
     "library is set up to write them; when that is your own agent, it is only queued for your agent",
     declare_summarize, build_summarize},
    {"minutes", false, false,
     "Write the minutes of a meeting that has finished: correcting names and terms in the transcript and writing "
     "the minutes are one job, what was found is added to the meeting's notes, and the names and terms it "
     "corrected go into the glossary. Written the way the library is set up to write them; when that is your own "
     "agent, it is only queued for your agent",
     declare_minutes, build_minutes},
    {"prompt", false, false,
     "Print the whole prompt one task gives a model: a summary, the minutes (the corrections with them), or a "
     "translation. Every way of writing them gives the model this same prompt. For summary, the answer carries "
     "the stretch as range, and says empty instead of printing a prompt when nobody has spoken in it",
     declare_prompt, build_prompt},
    {"submit", false, false,
     "Hand back a task's result as one JSON object: summary hands back {summary, background?, context?}, minutes "
     "{corrections, minutes, context?, glossary?, echoes?}, translate {summary, recap, next_steps}, names "
     "{guesses}. A Markdown code fence around it is fine; any other text isn't. It is written into the meeting "
     "only if it passes every check; one thing wrong and none of it is kept, and the meeting's records are left "
     "as they were, with one exception, described at the end",
     declare_submit, build_submit},
    {"context", false, false,
     "Read or write a meeting's notes: who attends, the agenda, the terms it uses, where the last meeting got to, "
     "and anything else. What the summaries and the minutes find is added to them",
     declare_context, build_context},
    {"glossary", false, false, "Show, add, or remove glossary entries. Recognition and minutes follow its spellings",
     declare_glossary, build_glossary},
    {"config", false, false,
     "List the settings of this computer and the library: what each is, its value, and how to change it. get "
     "reads one, set changes one; --json gives every setting's key, value, and where it comes from",
     declare_config, build_config},
    {"agents", false, false, "List the agents on this computer that can write summaries and minutes", declare_agents,
     build_agents},
    {"export", false, false,
     "Make a meeting into a file you can hand to someone. The meeting is only read, never changed. A meeting that "
     "is recording or being processed can be exported once it's done",
     declare_export, build_export},
    {"transcribe", false, false, "Transcribe a recording you already have", declare_transcribe, build_transcribe},
    {"setup", false, false,
     "Settings. With no options it asks, in this order: which language, how to use Quorvel, the speech "
     "recognition model download, where to keep your meetings, and what writes the summaries and minutes, then "
     "asks for the microphone and system audio permissions that recording needs; the download starts once you "
     "confirm it and goes on while you answer the rest. With options it doesn't ask for permissions; run quorvel "
     "permissions ask for that",
     declare_setup, nullptr},
    {"schedule", false, true,
     "Manage this computer's recording schedules, as many as you need. They live on this computer only and don't "
     "travel with the library",
     declare_schedule, build_schedule},
    {"models", false, true, "Download or delete models, or first see how big a download is", declare_models,
     build_models},
    {"permissions", false, false,
     "See whether Quorvel may use the microphone and record what this computer plays; it only looks, never puts "
     "up a question, and needs no library. Each is checked for up to a second, and one not read in that time is "
     "reported as not checkable in advance",
     declare_permissions, build_permissions},
    {"audio", false, true, "The meeting recordings kept on this computer", declare_audio, build_audio},
    {"logs", false, true, "Manage Quorvel's log on this computer", declare_logs, build_logs},
    {"diagnose", false, false, "Make a diagnostics package to send us when something goes wrong.", declare_diagnose,
     build_diagnose},
    {"feedback", false, false, "Send a description of a problem to Quorvel's developer.", declare_feedback,
     build_feedback},
    {"_run", true, false, "The recording process. Started by `start`, not by people", declare_run, build_run},
    {"_after", true, false,
     "Write the minutes a sealed meeting is owed. Started by the seal, not by people (the jobs after a meeting)",
     declare_after, build_after},
    {"_owed", true, false,
     "Work what the library's finished meetings still owe, one item at a time. Started by `doctor`, not by people "
     "(the owed-work runner)",
     nullptr, build_owed},
    {"_transcripts", true, false,
     "Transcribe the meetings recorded before the models were here, one at a time. Started by `models get`, not by "
     "people (the transcription catch-up)",
     nullptr, build_transcripts},
    {"_summary", true, false,
     "A summary on the library's interval: `summarize`, started by the recording process, not by people (the "
     "interval summary job)",
     declare_interval_summary, build_interval_summary},
    {"_try", true, false,
     "`agents --try`, in the process its agent is started from: spawned by `agents --try`, not by people (the "
     "agent test)",
     declare_try, build_try},
    {"_permission", true, false,
     "Read one permission's standing answer and print its token. Spawned by `doctor`, not by people (the "
     "permission probes)",
     declare_permission, build_permission},
    {"_hear-tone", true, false,
     "For the end-to-end check: play a \xE2\x88\x92"
     "60 dBFS tone from a child process and hear it through the "
     "system track's tap code, muted. Not for people; prints one JSON object (the tone self-test)",
     declare_hear_tone, build_hear_tone},
    {"_place", true, false,
     "Put this program where a person and their agents find it: the command `quorvel` in `~/.local/bin` as a link "
     "to it, and this build's skill in the skill directory of every agent on this machine. Not for people: the "
     "install script runs it once the app is in place, and the companion app at every launch; prints one JSON "
     "object on standard output (placing the command and the skill)",
     nullptr, build_place},
    {"rename", false, false,
     "Change a meeting's title. The title at the top of its notes and transcript changes with it; the meeting's "
     "folder keeps its name. A meeting that is recording can be renamed too",
     declare_rename, build_rename},
    {"retranscribe", false, false,
     "Transcribe a meeting's whole recording again to complete its transcript: for a meeting whose recording "
     "stopped unexpectedly with only part of it transcribed.",
     declare_retranscribe, build_retranscribe},
    {"delete", false, false, "Move meetings to the Trash, with their recordings on this computer.", declare_delete,
     build_delete},
    {"uninstall", false, false,
     "Remove what Quorvel added to this computer: the Quorvel skill added to your agents, the recording schedules, "
     "saved API keys, Quorvel's settings on this computer, the quorvel command, and Quorvel's data.",
     declare_uninstall, build_uninstall},
};

static_assert(std::size(rows) == std::variant_size_v<Command::Variant>);

// Every command and sub-command answers -h and --help.
void ensure_help_flag(CommandDef& c) {
  bool has = false;
  for (const auto& a : c.args) has = has || a.action == Action::help;
  if (!has) c.args.push_back(help_flag());
  for (auto& sub : c.subcommands) ensure_help_flag(sub);
}

}  // namespace

}  // namespace table

using namespace commands;

CommandDef Command::augment_subcommands(CommandDef root) {
  for (const auto& row : table::rows) {
    CommandDef c;
    c.name = std::string(row.name);
    c.about = std::string(row.about);
    c.hidden = row.hidden;
    c.subcommand_required = row.subcommand_required;
    c.help_when_bare = row.subcommand_required;
    if (row.declare) row.declare(c);
    table::ensure_help_flag(c);
    root.subcommands.push_back(std::move(c));
  }
  return root;
}

std::expected<Command, ParseError> Command::from_arg_matches(const Matches& matches) {
  const Matches* sub = matches.subcommand();
  if (!sub) return std::unexpected(table::no_subcommand());
  for (const auto& row : table::rows) {
    if (row.name != sub->name()) continue;
    if (row.build) return row.build(*sub);
    auto args = setup_from_arg_matches(*sub, matches);
    if (!args) return std::unexpected(args.error());
    return Command{Command::Variant{Setup{std::move(*args)}}};
  }
  return std::unexpected(table::unknown_subcommand(*sub));
}

CommandDef Cli::augment_args(CommandDef root) {
  using table::flag;
  using table::option;
  using table::with;
  root.version = std::string(program_version);
  root.about = "Record a meeting and get an accurate transcript and minutes, all kept on your own computer";
  root.subcommand_required = true;
  root.help_when_bare = true;
  auto global = [](ArgDef arg, int order) {
    arg.global = true;
    arg.display_order = order;
    return arg;
  };
  root.args.push_back(global(flag("json", "Print one JSON object instead of sentences"), 1000));
  root.args.push_back(global(flag("quiet", "Don't report progress while a long command runs"), 1001));
  // An empty library reaches the library lookup, which names it missing.
  root.args.push_back(global(with(option("library",
                                         "The meeting library to work in, as a folder path. Default: the one set "
                                         "with setup --library"),
                                  [](ArgDef& a) {
                                    a.value_names = {"PATH"};
                                    a.empty_ok = true;
                                  }),
                             1002));
  root.args.push_back(table::help_flag());
  root.args.push_back(table::version_flag());
  return Command::augment_subcommands(std::move(root));
}

CommandDef Cli::declare() {
  CommandDef root;
  root.name = "quorvel";
  return augment_args(std::move(root));
}

std::expected<Cli, ParseError> Cli::from_arg_matches(const Matches& matches) {
  auto command = Command::from_arg_matches(matches);
  if (!command) return std::unexpected(command.error());
  Cli cli{matches.given("json"), matches.given("quiet"), std::nullopt, std::move(*command)};
  if (auto library = matches.value("library")) cli.library = std::filesystem::path(*library);
  // Setup's own --library and the global one are one value: the one written
  // after `setup` fills both.
  if (const auto* setup = std::get_if<Setup>(&cli.command.value); setup && setup->args.library) {
    cli.library = setup->args.library;
  }
  return cli;
}

}  // namespace quorvel::cli
