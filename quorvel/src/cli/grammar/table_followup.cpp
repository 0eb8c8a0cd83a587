// The meeting follow-up commands (doctor, label, context, export) and the
// minutes and agent commands (summarize, minutes, prompt, submit, agents).
// A meeting argument here is required: none of them has a default meeting.
// Every value a command judges itself (a language, a range, a task word, a
// format) is plain text to the parser.
#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

constexpr std::string_view meeting_tail =
    "a title, folder name, or folder path (relative paths work; . is the current folder). A path selects the "
    "library that contains it. If several meetings share the title, they are listed and nothing runs.";

std::string which_meeting(std::string_view opening) { return std::string(opening) + ": " + std::string(meeting_tail); }

// The meeting a command works on, by title, folder name or folder path.
ArgDef meeting(std::string_view opening) { return positional("session", true, which_meeting(opening)); }

// `--lang`: the language reader judges it, an empty text included.
ArgDef lang_option(std::string help) {
  return with(option("lang", std::move(help)), [](ArgDef& a) { a.empty_ok = true; });
}

ArgDef path_option(std::string_view id, std::string help) {
  return with(option(id, std::move(help)), [](ArgDef& a) { a.value = ValueKind::path; });
}

}  // namespace

// --- doctor, label, context, export -----------------------------------------------------

void declare_doctor(CommandDef&) {}

Result build_doctor(const Matches& m) { return Reader(m).done(Doctor{}); }

void declare_label(CommandDef& c) {
  c.args = {
      meeting("Which meeting the speaker is in"),
      positional("speaker", true,
                 "Speaker number as shown in the transcript, such as S1 or \"Speaker 1\" (case-insensitive). Must be "
                 "a speaker the meeting already has. Giving two numbers the same name merges them into one speaker."),
      positional("name", true,
                 "What to call them, up to 64 characters. It can't begin or end with a space, can't end with a dot, "
                 "and can't contain / \\ : * ? \" < > |"),
      option("line",
             "The line you were looking at when you named them, by its id in the transcript, such as u000123. The "
             "name goes to whoever that line belongs to now, even if that isn't the number given, and stays with "
             "whoever said it when the meeting is saved and the speakers are worked out again. If the meeting has "
             "no such line, nothing changes"),
      flag("no_enroll",
           "Only rename them in this meeting and don't remember their voice, so later meetings won't recognize "
           "them. Default: remember it"),
  };
}

Result build_label(const Matches& m) {
  Reader r(m);
  return r.done(Label{r.text("session"), r.text("speaker"), r.text("name"), r.opt_text("line"), r.flag("no_enroll")});
}

void declare_context(CommandDef& c) {
  c.args = {
      meeting("Which meeting"),
      // Text, not a path: "-" is standard input, and an empty value reaches
      // the command, which refuses it in the person's language.
      with(option("set",
                  "Replace the notes with the whole set in this file; - reads standard input. They have to be in "
                  "the notes' form, or nothing is saved. Default: only show them"),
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

void declare_export(CommandDef& c) {
  c.args = {
      meeting("Which meeting to export"),
      with(option("to",
                  "Which format: md puts the meeting's notes (the meeting notes, the transcript, and the summaries "
                  "if there are any), as they are, in a new folder; docx and pdf are made from the minutes and the "
                  "transcript; vtt is the transcript as subtitles"),
           [](ArgDef& a) { a.required = true; }),
      lang_option(
          "Only for docx and pdf: which language's minutes to use, with the headings and fixed words in that "
          "language, zh or en. The other language needs the meeting to have minutes in it. Default: the library's "
          "own language"),
      path_option("out", "Where the export goes. Default: the current directory"),
  };
}

Result build_export(const Matches& m) {
  Reader r(m);
  return r.done(Export{r.text("session"), r.text("to"), r.opt_text("lang"), r.opt_path("out")});
}

// --- summarize, minutes, prompt, submit, agents --------------------------------------------

void declare_summarize(CommandDef& c) {
  c.args = {
      meeting("Which meeting to summarize"),
      lang_option("Which language to write in: zh or en. Default: the library's own language"),
      option("range",
             "Only this stretch of the meeting, as the start and end in seconds with a colon between them, the "
             "start first, such as 300:600; a sentence belongs to the stretch it starts in. Default: from the last "
             "summary to now"),
  };
}

Result build_summarize(const Matches& m) {
  Reader r(m);
  return r.done(Summarize{r.text("session"), r.opt_text("lang"), r.opt_text("range")});
}

void declare_minutes(CommandDef& c) {
  c.args = {
      meeting("Which meeting to write up"),
      lang_option(
          "Which language to write in: zh or en. Once there are minutes in one language, the other is translated "
          "from them. Until there are any, only the library's own language can be written. Default: the library's "
          "own language"),
  };
}

Result build_minutes(const Matches& m) {
  Reader r(m);
  return r.done(Minutes{r.text("session"), r.opt_text("lang")});
}

void declare_prompt(CommandDef& c) {
  c.args = {
      meeting("Which meeting"),
      positional("task", true,
                 "Which task: summary (a summary so far), minutes (with the names and terms corrected), translate "
                 "(the minutes in the other language, which have to be written first), or names (who the speakers "
                 "without a name may be, from what was said). By the rule in minutes --lang, minutes may give the "
                 "task of translating the minutes already there, and then the answer's task is translate"),
      lang_option("Which language to write in: zh or en; for translate, the language to translate into. Default: the "
                  "library's own language"),
      option("range",
             "Only for summary: which stretch, as the start and end in seconds with a colon between them, the start "
             "first, such as 300:600; a sentence belongs to the stretch it starts in. Default: from the last summary "
             "to now"),
      path_option("out", "Write it into this file instead of printing it. Default: print it"),
  };
}

Result build_prompt(const Matches& m) {
  Reader r(m);
  return r.done(Prompt{r.text("session"), r.text("task"), r.opt_text("lang"), r.opt_text("range"), r.opt_path("out")});
}

void declare_submit(CommandDef& c) {
  c.args = {
      meeting("Which meeting"),
      positional("task", true,
                 "Which task the result is for: summary, minutes, translate, or names. Where the rule in minutes "
                 "--lang makes it a translation, a minutes result is taken as one"),
      // Text, not a path: "-" is standard input, and an empty value reaches
      // the command.
      with(positional("file", false,
                      "The file the result is in; - reads it from standard input. Default: standard input"),
           [](ArgDef& a) { a.empty_ok = true; }),
      lang_option(
          "Which language the result is in: zh or en; for translate, the language it was translated into. Default: "
          "the library's own language"),
      option("range",
             "Only for summary: the stretch this summary is of, as prompt answered it, such as 300:600. Default: the "
             "stretch prompt takes"),
  };
}

Result build_submit(const Matches& m) {
  Reader r(m);
  return r.done(Submit{r.text("session"), r.text("task"), r.opt_text("file"), r.opt_text("lang"), r.opt_text("range")});
}

void declare_agents(CommandDef& c) {
  c.args = {
      with(flag("fresh",
                "Ask each agent again for its models and reasoning effort levels instead of using the saved lists "
                "(about 10 seconds). Agents asked in the last minute are skipped and their lists reused; an agent "
                "that doesn't respond shows its saved list. Not with --try"),
           [](ArgDef& a) { a.conflicts_with = {"try"}; }),
      option("try",
             "Check that an agent works by sending it a short test prompt (gives up after 3 minutes). Use the name "
             "at the start of its line in the agents list, such as claude"),
      // Both need --try: the dependent-option check after parsing says so.
      option("model",
             "Model to use for --try; must be one the agent offers (exit code 2 otherwise). If the agent uses a "
             "different model, the test fails. Default: the agent's own setting"),
      option("effort",
             "Reasoning effort to use for --try; must be one the agent offers, and some agents accept it only when "
             "--model isn't set (exit code 2 if either isn't met). Default: the agent's own setting"),
  };
}

Result build_agents(const Matches& m) {
  Reader r(m);
  return r.done(Agents{r.flag("fresh"), r.opt_text("try"), r.opt_text("model"), r.opt_text("effort")});
}

}  // namespace quorvel::cli::table
