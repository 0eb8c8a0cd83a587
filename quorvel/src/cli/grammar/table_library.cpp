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
      subcommand("list",
                 "List everyone whose voice is remembered: how many meetings they are in, the most recent one, and "
                 "how many seconds of their voice are on file. What people does on its own"),
      subcommand(
          "forget",
          "Forget one person's voice: it is deleted and later meetings stop recognizing them; names already "
          "in meetings stay",
          {
              positional("name", true, "Who to forget, by the name people list shows"),
              flag("confirm", "Actually delete it. Without it, only say what would be deleted and delete nothing"),
          }),
      subcommand("rename",
                 "Rename one person: their voice on file and every speaker with that name in the library's meetings "
                 "change together. If the new name is already someone Quorvel knows, the two become one person: "
                 "both voices are kept under the new name, and this can't be undone. If anything fails along the "
                 "way, nothing changes",
                 {
                     positional("name", true, "Who to rename, by the name people list shows"),
                     positional("new_name", true,
                                "What to call them now, up to 64 characters. It can't begin or end with a space, "
                                "can't end with a dot, and can't contain / \\ : * ? \" < > |, the same rules as a "
                                "name given with label"),
                     flag("confirm",
                          "Actually rename. Without it, only say what would change (how many meetings, and whether "
                          "two people merge) and change nothing"),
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

// --- glossary --------------------------------------------------------------------------

void declare_glossary(CommandDef& c) {
  c.subcommands = {
      subcommand("add",
                 "Add an entry to the glossary. A spelling already there (ignoring case and full or half width) isn't "
                 "added again",
                 {
                     positional("spelling", true, "How the term is written, without | or a line break"),
                     option("alias", "The ways it gets misheard, separated by commas. Default: none"),
                     option("note", "A note about it, without | or a line break. Default: none"),
                 }),
      subcommand("remove",
                 "Remove an entry from the glossary, with its aliases and note. Found by spelling, ignoring case and "
                 "full or half width; a spelling that isn't there removes nothing and isn't an error",
                 {positional("spelling", true, "The spelling to remove, as glossary lists it")}),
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

// --- config ------------------------------------------------------------------------------

void declare_config(CommandDef& c) {
  c.subcommands = {
      subcommand(
          "get", "Read one setting",
          {positional("key", true, "The setting to read, by its key in config --json, such as summary_interval_min")}),
      subcommand(
          "set",
          "Change one of the library's settings. The library's location, its language, and how the minutes are made "
          "are changed with setup",
          {
              positional("key", true,
                         "The setting to change: default_tags (the tags every new meeting's note starts with), "
                         "summary_interval_min (minutes between two summaries during a meeting), minutes_both_langs "
                         "(whether each meeting's minutes come in both Chinese and English), or audio_retention (how "
                         "long recordings are kept)"),
              // "-5" reaches the command, which answers a bad interval itself.
              negative_ok(positional("value", true,
                                     "The new value. default_tags: separated by commas, for example weekly,product")),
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

// --- audio ---------------------------------------------------------------------------------

void declare_audio(CommandDef& c) {
  c.subcommands = {
      subcommand("clear",
                 "Clear this computer's recordings of every meeting in this library. Without --confirm it removes "
                 "nothing and reports what would go \xE2\x80\x94 how many meetings, how much, and from when to when; "
                 "add --confirm to remove them. Transcripts and minutes stay; a meeting that is recording, or whose "
                 "recording is still needed to fill in a transcript or put a voice on file, is left alone and named",
                 {flag("confirm", "Actually remove those recordings. Without it, only say what would go")}),
      subcommand("gc",
                 "Clean up leftover recordings: those still on this computer for meetings that have been deleted, "
                 "and pieces of a recording that broke off and could not be repaired. Without --confirm nothing "
                 "moves and it reports what would, and how much; add --confirm to move them to the Trash. Only this "
                 "computer and this library are looked at; a meeting that is recording or being processed is left "
                 "alone",
                 {flag("confirm", "Actually move them to the Trash. Without it, only say what would go")}),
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

// --- logs ------------------------------------------------------------------------------------

void declare_logs(CommandDef& c) {
  c.subcommands = {
      subcommand("debug",
                 "Turn on detailed logging for a set time, or turn it off. While it's on, Quorvel on this computer "
                 "logs more detail, including during recording, to help track down a problem. It turns itself off "
                 "when the time is up. The log never includes what was said in a meeting, meeting titles, or "
                 "anyone's name. No library needed",
                 {
                     // The one word set the parser checks: its help names the
                     // words in the person's language.
                     with(positional("switch", true, "on or off; off succeeds even if detailed logging is already off"),
                          [](ArgDef& a) {
                            a.value = ValueKind::word;
                            a.words = {"on", "off"};
                          }),
                     // Plain text: the logs command answers a wrong length itself.
                     with(option("length",
                                 "How long to keep it on, such as 30m or 2h, up to 24 hours; turning it on again "
                                 "restarts the timer. Only with on. Default: 60 minutes"),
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
