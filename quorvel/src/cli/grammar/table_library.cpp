// The commands that own sub-commands over the library and this computer:
// people (list, forget, rename), glossary (add, remove) and config (get, set),
// whose sub-command may be left out, and audio (clear, gc) and logs (debug),
// which need one. Only the on/off word of `logs debug` is judged by the
// parser; every other word reaches its command as typed.
#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

// A positional that takes a word looking like a negative number ("-5").
ArgDef negative_ok(ArgDef arg) {
  arg.negative_numbers = true;
  return arg;
}

}  // namespace

// --- people --------------------------------------------------------------------------

void declare_people(CommandDef& c) {
  c.subcommands = {
      subcommand("list"),
      subcommand("forget",
                 {
                     positional("name", true),
                     flag("confirm"),
                 }),
      subcommand("rename",
                 {
                     positional("name", true),
                     positional("new_name", true),
                     flag("confirm"),
                 }),
  };
}

// With no sub-command, or one the record doesn't know, the action is absent.
Result build_people(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) return Command{Command::Variant{People{}}};
  Reader r(*sub);
  if (sub->name() == "list") return r.done(People{PeopleAction{PeopleAction::List{}}});
  if (sub->name() == "forget") {
    return r.done(People{PeopleAction{PeopleAction::Forget{r.text("name"), r.flag("confirm")}}});
  }
  if (sub->name() == "rename") {
    return r.done(People{PeopleAction{PeopleAction::Rename{r.text("name"), r.text("new_name"), r.flag("confirm")}}});
  }
  return Command{Command::Variant{People{}}};
}

// forget and rename only show what they would change until --confirm is given.
bool people_read_only(const Matches& command) {
  const std::string_view sub = sub_name(command);
  return sub.empty() || sub == "list" || ((sub == "forget" || sub == "rename") && !sub_given(command, "confirm"));
}

bool people_may_write(const Matches& command) {
  const std::string_view sub = sub_name(command);
  return (sub == "forget" || sub == "rename") && sub_given(command, "confirm");
}

// --- glossary --------------------------------------------------------------------------

void declare_glossary(CommandDef& c) {
  c.subcommands = {
      subcommand("add",
                 {
                     positional("spelling", true),
                     option("alias"),
                     option("note"),
                 }),
      subcommand("remove", {positional("spelling", true)}),
  };
}

Result build_glossary(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) return Command{Command::Variant{Glossary{}}};
  Reader r(*sub);
  if (sub->name() == "add") {
    return r.done(
        Glossary{GlossaryAction{GlossaryAction::Add{r.text("spelling"), r.opt_text("alias"), r.opt_text("note")}}});
  }
  if (sub->name() == "remove") return r.done(Glossary{GlossaryAction{GlossaryAction::Remove{r.text("spelling")}}});
  return Command{Command::Variant{Glossary{}}};
}

bool glossary_read_only(const Matches& command) { return sub_name(command).empty(); }

bool glossary_may_write(const Matches& command) {
  const std::string_view sub = sub_name(command);
  return sub == "add" || sub == "remove";
}

// --- config ------------------------------------------------------------------------------

void declare_config(CommandDef& c) {
  c.subcommands = {
      subcommand("get", {positional("key", true)}),
      subcommand("set",
                 {
                     positional("key", true),
                     // "-5" reaches the command, which answers a bad interval itself.
                     negative_ok(positional("value", true)),
                 }),
  };
}

Result build_config(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) return Command{Command::Variant{Config{}}};
  Reader r(*sub);
  if (sub->name() == "get") return r.done(Config{ConfigAction{ConfigAction::Get{r.text("key")}}});
  if (sub->name() == "set") return r.done(Config{ConfigAction{ConfigAction::Set{r.text("key"), r.text("value")}}});
  return Command{Command::Variant{Config{}}};
}

bool config_read_only(const Matches& command) {
  const std::string_view sub = sub_name(command);
  return sub.empty() || sub == "get";
}

bool config_may_write(const Matches& command) { return sub_name(command) == "set"; }

// --- audio ---------------------------------------------------------------------------------

void declare_audio(CommandDef& c) {
  c.subcommands = {
      subcommand("clear", {flag("confirm")}),
      subcommand("gc", {flag("confirm")}),
  };
}

Result build_audio(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) return std::unexpected(no_subcommand());
  Reader r(*sub);
  if (sub->name() == "clear") return r.done(Audio{AudioAction{AudioAction::Clear{r.flag("confirm")}}});
  if (sub->name() == "gc") return r.done(Audio{AudioAction{AudioAction::Gc{r.flag("confirm")}}});
  return std::unexpected(unknown_subcommand(*sub));
}

bool audio_read_only(const Matches& command) { return !sub_given(command, "confirm"); }

bool audio_may_write(const Matches& command) {
  const std::string_view sub = sub_name(command);
  return sub == "gc" || (sub == "clear" && sub_given(command, "confirm"));
}

// --- logs ------------------------------------------------------------------------------------

void declare_logs(CommandDef& c) {
  c.subcommands = {
      subcommand("debug",
                 {
                     // The one word set the parser checks: its help names the
                     // words in the person's language.
                     with(positional("switch", true),
                          [](ArgDef& a) {
                            a.value = ValueKind::word;
                            a.words = {"on", "off"};
                          }),
                     // Plain text: the logs command answers a wrong length itself.
                     with(option("length"),
                          [](ArgDef& a) {
                            a.long_name = "for";
                            a.value_names = {"length"};
                          }),
                 }),
  };
}

Result build_logs(const Matches& m) {
  const Matches* sub = m.subcommand();
  if (!sub) return std::unexpected(no_subcommand());
  Reader r(*sub);
  if (sub->name() == "debug")
    return r.done(Logs{LogsAction{LogsAction::Debug{r.text("switch"), r.opt_text("length")}}});
  return std::unexpected(unknown_subcommand(*sub));
}

}  // namespace quorvel::cli::table
