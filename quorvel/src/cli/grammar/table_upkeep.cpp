// The schedule, models and permissions commands. schedule and models need a
// sub-command; permissions may be given alone. The schedule spec, a schedule
// number and a recognizer name are plain text, judged by their commands.
#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

// Download and plan share their two options, which exclude each other.
std::vector<ArgDef> model_choice(std::string recognizer_help, std::string local_help) {
  return {
      with(option("recognizer", std::move(recognizer_help)),
           [](ArgDef& a) {
             a.value_names = {"NAME"};
             a.conflicts_with = {"local"};
           }),
      flag("local", std::move(local_help)),
  };
}

}  // namespace

// --- schedule ---------------------------------------------------------------------------

void declare_schedule(CommandDef& c) {
  c.subcommands = {
      subcommand("add",
                 "Add a schedule: recording starts by itself at the time, into the library in use now (wherever that "
                 "library is moved to later), and stops by itself after the length",
                 {
                     // One quoted word or several: the command joins them.
                     with(positional("spec", true,
                                     "When to record and for how long, as [day,day\xE2\x80\xA6 ]HH:MM[+length]: days "
                                     "are mon\xE2\x80\xA6sun or monday\xE2\x80\xA6sunday, and left out means every "
                                     "day; length is +90m, +2h, or +30s, and left out means 1 hour; for example "
                                     "mon,thu 09:30+90m"),
                          [](ArgDef& a) {
                            a.action = Action::append;
                            a.max_values = SIZE_MAX;
                          }),
                     option("title",
                            "What to call the meetings it records, 1 to 200 characters. Default: the time each one "
                            "started"),
                 }),
      subcommand("list",
                 "List this computer's schedules: the number, the title, when it records, and when it next does"),
      subcommand("remove", "Remove one schedule",
                 {with(positional("id", true, "The number of the one to remove, as schedule list shows it"),
                       [](ArgDef& a) { a.negative_numbers = true; })}),
      subcommand("off", "Remove every schedule on this computer; no library needed"),
  };
}

Result build_schedule(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) return std::unexpected(no_subcommand());
  Reader r(*sub);
  const std::string& name = sub->name();
  if (name == "add") return r.done(Schedule{ScheduleAction{ScheduleAction::Add{r.list("spec"), r.opt_text("title")}}});
  if (name == "list") return r.done(Schedule{ScheduleAction{ScheduleAction::List{}}});
  if (name == "remove") return r.done(Schedule{ScheduleAction{ScheduleAction::Remove{r.text("id")}}});
  if (name == "off") return r.done(Schedule{ScheduleAction{ScheduleAction::Off{}}});
  return std::unexpected(unknown_subcommand(*sub));
}

// --- models ---------------------------------------------------------------------------------

void declare_models(CommandDef& c) {
  c.subcommands = {
      subcommand("get",
                 "Download the speech recognition model this library uses (about 420 MB to download, 500 MB "
                 "installed).",
                 model_choice("Download this one speech-to-text model instead, without changing the one this library "
                              "uses. Valid names: {recognizers}",
                              "Download only the local model (about 5.1 GB), which --mode local uses to write "
                              "summaries and minutes on this computer. Summaries and minutes waiting for it start as "
                              "soon as it's downloaded. By default, the local model isn't downloaded")),
      subcommand("plan",
                 "Show how much would be downloaded and how much space it takes once installed, without downloading "
                 "anything or going online",
                 model_choice("Ask about this one speech-to-text model instead of the one this library uses. Valid "
                              "names: {recognizers}",
                              "Show sizes for the local model instead of the speech recognition model")),
      subcommand("remove",
                 "Delete the local model, including any part of it that didn't finish downloading; other models "
                 "aren't affected. Requires --local. Without --confirm, only show what would be deleted and how much "
                 "space it frees. Deletes nothing and exits with status 2 if this library uses --mode local or the "
                 "local model is writing a summary or minutes. To download it again, run quorvel models get --local",
                 {
                     with(flag("local", "Delete the local model (required)"), [](ArgDef& a) { a.required = true; }),
                     flag("confirm",
                          "Delete the local model. Without --confirm, only show what would be deleted and how much "
                          "space it would free"),
                 }),
  };
}

Result build_models(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) return std::unexpected(no_subcommand());
  Reader r(*sub);
  const std::string& name = sub->name();
  if (name == "get") return r.done(Models{ModelsAction{ModelsAction::Get{r.opt_text("recognizer"), r.flag("local")}}});
  if (name == "plan") {
    return r.done(Models{ModelsAction{ModelsAction::Plan{r.opt_text("recognizer"), r.flag("local")}}});
  }
  if (name == "remove") return r.done(Models{ModelsAction{ModelsAction::Remove{r.flag("local"), r.flag("confirm")}}});
  return std::unexpected(unknown_subcommand(*sub));
}

// --- permissions -------------------------------------------------------------------------------

void declare_permissions(CommandDef& c) {
  c.subcommands = {
      subcommand("ask",
                 "Ask the system to let Quorvel use the microphone and record what this computer plays; this only "
                 "asks, and records nothing. Once the system asks, it waits for your answer for as long as you take, "
                 "and Ctrl-C stops waiting; a permission already answered isn't asked again, and where it stands is "
                 "reported. A permission left off still counts as done, and you are told where in System Settings to "
                 "turn it on"),
  };
}

// The action is present only for `ask`.
Result build_permissions(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (sub && sub->name() == "ask") return Reader(*sub).done(Permissions{PermissionsAction{PermissionsAction::Ask{}}});
  return Command{Command::Variant{Permissions{}}};
}

}  // namespace quorvel::cli::table
