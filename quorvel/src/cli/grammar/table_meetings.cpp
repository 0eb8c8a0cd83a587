// diagnose and feedback (reports to the developer), rename, retranscribe and
// delete (follow-up work on meetings) and uninstall. The parser checks only
// presence and form: lengths and meetings are the commands' to judge.
#include <cstdint>

#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

constexpr std::string_view which_meeting =
    "Which meeting: a title, folder name, or folder path (relative paths work; . is the current folder). A path "
    "selects the library that contains it. If several meetings share the title, they are listed and nothing runs.";

}  // namespace

void declare_diagnose(CommandDef& c) {
  c.args = {flag("confirm",
                 "Save the package. Without this option, list what would go in it and the size of each item, without "
                 "changing anything")};
}

Result build_diagnose(const Matches& m) {
  Reader r(m);
  return r.done(Diagnose{r.flag("confirm")});
}

void declare_feedback(CommandDef& c) {
  c.args = {
      // "-" reads standard input; an empty message reaches the command, which
      // refuses it in the person's language.
      with(option("message",
                  "The description of the problem, 1 to 5,000 characters, not counting leading and trailing spaces. "
                  "Use - to read it from standard input"),
           [](ArgDef& a) {
             a.required = true;
             a.empty_ok = true;
           }),
      option("contact", "How to reach you, such as an email address, up to 200 characters. Default: none"),
      flag("no_diagnostics",
           "Send the description and contact info only, without diagnostics. Use this when a report is too large to "
           "send"),
      flag("confirm",
           "Send the report. Without this option, list what would be sent and the size of each item, without sending "
           "anything"),
  };
}

Result build_feedback(const Matches& m) {
  Reader r(m);
  return r.done(Feedback{r.text("message"), r.opt_text("contact"), r.flag("no_diagnostics"), r.flag("confirm")});
}

void declare_rename(CommandDef& c) {
  c.args = {
      positional("session", true, std::string(which_meeting)),
      positional("title", true, "The new title, 1 to 200 characters once spaces at either end are taken off"),
  };
}

Result build_rename(const Matches& m) {
  Reader r(m);
  return r.done(Rename{r.text("session"), r.text("title")});
}

void declare_retranscribe(CommandDef& c) { c.args = {positional("session", true, std::string(which_meeting))}; }

Result build_retranscribe(const Matches& m) {
  Reader r(m);
  return r.done(Retranscribe{r.text("session")});
}

void declare_delete(CommandDef& c) {
  c.args = {
      with(positional("sessions", true,
                      "The meetings to delete, one or more, each by its title, folder name, or folder path (relative "
                      "paths work; . is the current folder). A path selects the library that contains it. If several "
                      "meetings share a title, they are listed and nothing runs."),
           [](ArgDef& a) {
             a.action = Action::append;
             a.max_values = SIZE_MAX;
           }),
      flag("confirm", "Actually move them to the Trash. Without it, only say what would go and move nothing"),
  };
}

Result build_delete(const Matches& m) {
  Reader r(m);
  return r.done(Delete{r.list("sessions"), r.flag("confirm")});
}

void declare_uninstall(CommandDef& c) {
  c.args = {flag("confirm",
                 "Remove the items. Without this option, list what would be removed, where each item is, and its size "
                 "(recordings on this computer shown separately), without changing anything")};
}

Result build_uninstall(const Matches& m) {
  Reader r(m);
  return r.done(Uninstall{r.flag("confirm")});
}

}  // namespace quorvel::cli::table
