// The hidden commands: the recorder, the background jobs and the probes the
// program, the companion app, the install script and the end-to-end check
// start. No help list shows them and no help table names them, so their
// English texts below are what their help shows in either language. Every
// value is taken as typed; the commands check them.
#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

// A meeting's folder, given by the process that starts the command.
ArgDef meeting_folder(std::string help) {
  return with(positional("session", true, std::move(help)), [](ArgDef& a) { a.value = ValueKind::path; });
}

ArgDef required_option(std::string_view id, std::string help) {
  return with(option(id, std::move(help)), [](ArgDef& a) { a.required = true; });
}

}  // namespace

void declare_run(CommandDef& c) {
  c.args = {
      meeting_folder("The meeting folder to record into"),
      required_option("source", "Where the audio comes from"),
      with(option("pace", "Feed a file at the speed it was recorded. The only value is `realtime`"),
           [](ArgDef& a) { a.value_names = {"realtime"}; }),
      // `start` passes on what it accepted, "-5m" or "--5s" included.
      with(option("until", "Stop by itself at this time"), [](ArgDef& a) { a.hyphen_values = true; }),
      flag("stats", "Write caption lag, processing speed, CPU and memory into the log"),
  };
}

Result build_run(const Matches& m) {
  Reader r(m);
  return r.done(Run{r.path("session"), r.text("source"), r.opt_text("pace"), r.opt_text("until"), r.flag("stats")});
}

void declare_after(CommandDef& c) { c.args = {meeting_folder("The meeting folder")}; }

Result build_after(const Matches& m) {
  Reader r(m);
  return r.done(After{r.path("session")});
}

// _owed and _transcripts take the library from the global --library only.
Result build_owed(const Matches& m) { return Reader(m).done(Owed{}); }
Result build_transcripts(const Matches& m) { return Reader(m).done(Transcripts{}); }

void declare_interval_summary(CommandDef& c) {
  c.args = {
      meeting_folder("The meeting folder"),
      required_option("lang", "The library's language"),
  };
}

Result build_interval_summary(const Matches& m) {
  Reader r(m);
  return r.done(IntervalSummary{r.path("session"), r.text("lang")});
}

void declare_try(CommandDef& c) {
  c.args = {
      positional("id", true, "The agent's id"),
      option("model", ""),
      option("effort", ""),
  };
}

Result build_try(const Matches& m) {
  Reader r(m);
  return r.done(Try{r.text("id"), r.opt_text("model"), r.opt_text("effort")});
}

void declare_permission(CommandDef& c) {
  c.args = {
      positional("which", true, "`mic` or `system`"),
      flag("ask", "Ask for it instead, and wait for the answer: `permissions ask` (the permission probes)"),
  };
}

Result build_permission(const Matches& m) {
  Reader r(m);
  return r.done(Permission{r.text("which"), r.flag("ask")});
}

bool permission_read_only(const Matches& command) { return !command.given("ask"); }

void declare_hear_tone(CommandDef& c) {
  c.args = {flag("here",
                 "Do it in this process: the one `quorvel _hear-tone` started disclaimed, whose grant is this "
                 "binary's")};
}

Result build_hear_tone(const Matches& m) {
  Reader r(m);
  return r.done(HearTone{r.flag("here")});
}

Result build_place(const Matches& m) { return Reader(m).done(Place{}); }

void declare_engine_trial(CommandDef& c) {
  c.args = {positional("trial", true, "The engine and its model files, as the program describes them")};
}

Result build_engine_trial(const Matches& m) {
  Reader r(m);
  return r.done(EngineTrial{r.text("trial")});
}

}  // namespace quorvel::cli::table
