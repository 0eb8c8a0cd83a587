// The schedule, models and permissions commands. schedule and models need a
// sub-command; permissions may be given alone. The schedule spec, a schedule
// number and a recognizer name are plain text, judged by their commands.
#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

// Download and plan share their two options, which exclude each other.
std::vector<ArgDef> model_choice() {
  // Neither option is required, so a bare `models get` parses and build_models hands on an absent
  // recognizer with the local flag false. A change here reaches both sub-commands.
  return {
      with(option("recognizer"),
           [](ArgDef& a) {
             a.value_names = {"NAME"};
             a.conflicts_with = {"local"};
           }),
      flag("local"),
  };
}

}  // namespace

// --- schedule ---------------------------------------------------------------------------

void declare_schedule(CommandDef& c) {
  c.subcommands = {
      subcommand("add",
                 {
                     // One quoted word or several: the command joins them.
                     with(positional("spec", true),
                          [](ArgDef& a) {
                            a.action = Action::append;
                            // No upper limit on the words: `schedule add mon 9:00` arrives as a
                            // list of two, in the order typed.
                            a.max_values = SIZE_MAX;
                          }),
                     option("title"),
                 }),
      subcommand("list"),
      subcommand("remove", {with(positional("id", true), [](ArgDef& a) { a.negative_numbers = true; })}),
      subcommand("off"),
  };
}

Result build_schedule(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) return std::unexpected(no_subcommand());
  // The arguments are declared on the sub-command, so the reader takes its matches, not the
  // command's. The null check has to come first, because this line dereferences the pointer.
  Reader r(*sub);
  const std::string& name = sub->name();
  // The record is filled before done runs, so a missing spec noted by the reader comes back as the
  // failure instead of a half-filled record.
  if (name == "add") return r.done(Schedule{ScheduleAction{ScheduleAction::Add{r.list("spec"), r.opt_text("title")}}});
  if (name == "list") return r.done(Schedule{ScheduleAction{ScheduleAction::List{}}});
  if (name == "remove") return r.done(Schedule{ScheduleAction{ScheduleAction::Remove{r.text("id")}}});
  if (name == "off") return r.done(Schedule{ScheduleAction{ScheduleAction::Off{}}});
  // A sub-command added to declare_schedule without a branch above ends here as unrecognized.
  return std::unexpected(unknown_subcommand(*sub));
}

bool schedule_read_only(const Matches& command) { return sub_name(command) == "list"; }
// Not the negation of schedule_read_only: `remove` and `off`, like a missing sub-command, answer
// false to both.
bool schedule_may_write(const Matches& command) { return sub_name(command) == "add"; }

// --- models ---------------------------------------------------------------------------------

void declare_models(CommandDef& c) {
  c.subcommands = {
      subcommand("get", model_choice()),
      subcommand("plan", model_choice()),
      subcommand("remove",
                 {
                     with(flag("local"), [](ArgDef& a) { a.required = true; }),
                     flag("confirm"),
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
  // The parser already insists on --local here, yet the flag is still read into the record.
  if (name == "remove") return r.done(Models{ModelsAction{ModelsAction::Remove{r.flag("local"), r.flag("confirm")}}});
  return std::unexpected(unknown_subcommand(*sub));
}

// `remove` counts as read-only until --confirm is given; with it, both this rule and
// models_may_write answer false.
bool models_read_only(const Matches& command) {
  const std::string_view sub = sub_name(command);
  return sub == "plan" || (sub == "remove" && !sub_given(command, "confirm"));
}

bool models_may_write(const Matches& command) { return sub_name(command) == "get"; }

// --- permissions -------------------------------------------------------------------------------

void declare_permissions(CommandDef& c) {
  c.subcommands = {
      subcommand("ask"),
  };
}

// The action is present only for `ask`.
Result build_permissions(const Matches& m) {
  const Matches* sub = m.subcommand();
  // A missing sub-command is no error here, unlike in build_schedule and build_models, so the
  // pointer is tested before its name is read.
  if (sub && sub->name() == "ask") return Reader(*sub).done(Permissions{PermissionsAction{PermissionsAction::Ask{}}});
  return Command{Command::Variant{Permissions{}}};
}

// Written as a negation so that `permissions` alone, where sub_name is empty, is read-only too.
bool permissions_read_only(const Matches& command) { return sub_name(command) != "ask"; }

}  // namespace quorvel::cli::table
