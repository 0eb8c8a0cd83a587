// diagnose and feedback (reports to the developer), rename, retranscribe and
// delete (follow-up work on meetings) and uninstall. The parser checks only
// presence and form: lengths and meetings are the commands' to judge.
#include <cstdint>

#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

}  // namespace

void declare_diagnose(CommandDef& c) { c.args = {flag("confirm")}; }

Result build_diagnose(const Matches& m) {
  Reader r(m);
  return r.done(Diagnose{r.flag("confirm")});
}

void declare_feedback(CommandDef& c) {
  c.args = {
      // "-" reads standard input; an empty message reaches the command, which
      // refuses it in the person's language.
      with(option("message"),
           [](ArgDef& a) {
             a.required = true;
             a.empty_ok = true;
           }),
      // A blank contact is no contact; the command decides.
      with(option("contact"), [](ArgDef& a) { a.empty_ok = true; }),
      flag("no_diagnostics"),
      flag("confirm"),
  };
}

Result build_feedback(const Matches& m) {
  Reader r(m);
  return r.done(Feedback{r.text("message"), r.opt_text("contact"), r.flag("no_diagnostics"), r.flag("confirm")});
}

void declare_rename(CommandDef& c) {
  c.args = {
      positional("session", true),
      positional("title", true),
  };
}

Result build_rename(const Matches& m) {
  Reader r(m);
  return r.done(Rename{r.text("session"), r.text("title")});
}

void declare_retranscribe(CommandDef& c) { c.args = {positional("session", true)}; }

Result build_retranscribe(const Matches& m) {
  Reader r(m);
  return r.done(Retranscribe{r.text("session")});
}

void declare_delete(CommandDef& c) {
  c.args = {
      with(positional("sessions", true),
           [](ArgDef& a) {
             a.action = Action::append;
             a.max_values = SIZE_MAX;
           }),
      flag("confirm"),
  };
}

Result build_delete(const Matches& m) {
  Reader r(m);
  return r.done(Delete{r.list("sessions"), r.flag("confirm")});
}

void declare_uninstall(CommandDef& c) { c.args = {flag("confirm")}; }

Result build_uninstall(const Matches& m) {
  Reader r(m);
  return r.done(Uninstall{r.flag("confirm")});
}

bool read_only_unless_confirmed(const Matches& command) { return !command.given("confirm"); }
bool delete_may_write(const Matches& command) { return command.given("confirm"); }

}  // namespace quorvel::cli::table
