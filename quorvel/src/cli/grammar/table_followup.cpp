// The meeting follow-up commands (doctor, label, context, export) and the
// minutes and agent commands (summarize, minutes, prompt, submit, agents).
// A meeting argument here is required: none of them has a default meeting.
// Every value a command judges itself (a language, a range, a task word, a
// format) is plain text to the parser.
#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

// The meeting a command works on, by title, folder name or folder path.
ArgDef meeting() { return positional("session", true); }

// `--lang`: the language reader judges it, an empty text included.
ArgDef lang_option() {
  return with(option("lang"), [](ArgDef& a) { a.empty_ok = true; });
}

ArgDef path_option(std::string_view id) {
  return with(option(id), [](ArgDef& a) { a.value = ValueKind::path; });
}

}  // namespace

// --- doctor, label, context, export -----------------------------------------------------

void declare_doctor(CommandDef&) {}

Result build_doctor(const Matches& m) { return Reader(m).done(Doctor{}); }

void declare_label(CommandDef& c) {
  c.args = {
      meeting(),
      positional("speaker", true),
      positional("name", true),
      option("line"),
      flag("no_enroll"),
  };
}

Result build_label(const Matches& m) {
  Reader r(m);
  return r.done(Label{r.text("session"), r.text("speaker"), r.text("name"), r.opt_text("line"), r.flag("no_enroll")});
}

void declare_context(CommandDef& c) {
  c.args = {
      meeting(),
      // Text, not a path: "-" is standard input, and an empty value reaches
      // the command, which refuses it in the person's language.
      with(option("set"),
           [](ArgDef& a) {
             a.value_names = {"file"};
             a.empty_ok = true;
           }),
  };
}

Result build_context(const Matches& m) {
  Reader r(m);
  return r.done(Context{r.text("session"), r.opt_text("set")});
}

bool context_read_only(const Matches& command) { return !command.given("set"); }
bool context_may_write(const Matches& command) { return command.given("set"); }

void declare_export(CommandDef& c) {
  c.args = {
      meeting(),
      with(option("to"), [](ArgDef& a) { a.required = true; }),
      lang_option(),
      path_option("out"),
  };
}

Result build_export(const Matches& m) {
  Reader r(m);
  return r.done(Export{r.text("session"), r.text("to"), r.opt_text("lang"), r.opt_path("out")});
}

// --- summarize, minutes, prompt, submit, agents --------------------------------------------

void declare_summarize(CommandDef& c) {
  c.args = {
      meeting(),
      lang_option(),
      option("range"),
  };
}

Result build_summarize(const Matches& m) {
  Reader r(m);
  return r.done(Summarize{r.text("session"), r.opt_text("lang"), r.opt_text("range")});
}

void declare_minutes(CommandDef& c) {
  c.args = {
      meeting(),
      lang_option(),
  };
}

Result build_minutes(const Matches& m) {
  Reader r(m);
  return r.done(Minutes{r.text("session"), r.opt_text("lang")});
}

void declare_prompt(CommandDef& c) {
  c.args = {
      meeting(),
      positional("task", true),
      lang_option(),
      option("range"),
      path_option("out"),
  };
}

Result build_prompt(const Matches& m) {
  Reader r(m);
  return r.done(Prompt{r.text("session"), r.text("task"), r.opt_text("lang"), r.opt_text("range"), r.opt_path("out")});
}

// --out writes outside the library, where told to.
bool prompt_read_only(const Matches& command) { return !command.given("out"); }

void declare_submit(CommandDef& c) {
  c.args = {
      meeting(),
      positional("task", true),
      // Text, not a path: "-" is standard input, and an empty value reaches
      // the command.
      with(positional("file", false), [](ArgDef& a) { a.empty_ok = true; }),
      lang_option(),
      option("range"),
  };
}

Result build_submit(const Matches& m) {
  Reader r(m);
  return r.done(Submit{r.text("session"), r.text("task"), r.opt_text("file"), r.opt_text("lang"), r.opt_text("range")});
}

void declare_agents(CommandDef& c) {
  c.args = {
      with(flag("fresh"), [](ArgDef& a) { a.conflicts_with = {"try"}; }),
      option("try"),
      // Both need --try: the dependent-option check after parsing says so.
      option("model"),
      option("effort"),
  };
}

Result build_agents(const Matches& m) {
  Reader r(m);
  return r.done(Agents{r.flag("fresh"), r.opt_text("try"), r.opt_text("model"), r.opt_text("effort")});
}

bool agents_read_only(const Matches& command) { return !command.given("fresh") && !command.given("try"); }

}  // namespace quorvel::cli::table
