// The setup command: twelve options, no positionals. The parser relates only
// --move-library to the language and back-end options; every other pairing,
// and every word, is the setup command's to judge.
#include "cli/grammar/table_rows.hpp"

namespace quorvel::cli::table {

namespace {

using namespace commands;

ArgDef named(ArgDef arg, std::string value_name) {
  arg.value_names = {std::move(value_name)};
  return arg;
}

ArgDef path_kind(ArgDef arg) {
  arg.value = ValueKind::path;
  return arg;
}

}  // namespace

void declare_setup(CommandDef& c) {
  c.args = {
      // The same form and kind as the global --library, whose value it shares.
      named(path_kind(option("library",
                             "Make this folder your meeting library and use it from now on. Takes a folder path, and "
                             "creates it if it isn't there")),
            "path"),
      option("lang",
             "Which language the library uses: zh or en. With setup --library, that library's; on its own, the "
             "library in use: the default one, or the one --library names before setup. Default: follow the system "
             "language, for a new library"),
      option("mode",
             "How summaries and minutes are written: hosted (Quorvel account; not available yet), byok (your own "
             "API key; needs --endpoint), harness (an agent on this computer; needs --agent), skill (you ask your "
             "agent in a chat), or local (the local model; no consent needed)."),
      named(option("agent",
                   "With --mode harness: which agent, by the id quorvel agents lists; it has to be on this computer "
                   "and new enough"),
            "id"),
      named(option("model",
                   "With --mode harness: the agent's model, one it can be given for a run. Default: the agent's own "
                   "setting. With --mode byok: the service's model, needed to save; it has to be one the service "
                   "lists, and when the service lists none, one short request checks it has it. If not, nothing is "
                   "saved"),
            "model"),
      named(option("effort",
                   "With --mode harness: the reasoning effort, one this agent takes. Default: the agent's own "
                   "setting"),
            "effort"),
      named(option("endpoint",
                   "With --mode byok: the endpoint, starting with https:// or http://, the kind an OpenAI client "
                   "takes (it usually ends in /v1)"),
            "url"),
      flag("test",
           "With --mode byok: only test the connection and list the service's models; nothing is saved, and --model "
           "isn't used. A service that lists no models still counts as connected, and you name the model with "
           "--model when you save. Exit code 6 when it can't connect, the key is refused or anything else fails"),
      flag("agree",
           "With --mode byok: you agree to the meeting text being sent to the --endpoint address. Without it you "
           "are asked on a terminal; elsewhere nothing is saved, and the exit code is 4"),
      flag("accept_terms", "Confirm that you've read and agree to the Terms of Use and the Privacy Notice"),
      with(named(path_kind(option("move_library",
                                  "Move the meeting library to this new place: the meetings' notes and "
                                  "transcripts, the people Quorvel knows, the glossary, and the settings. Without "
                                  "--confirm you're only told what would move")),
                 "path"),
           [](ArgDef& a) {
             a.conflicts_with = {"lang", "mode", "agent", "model", "effort", "endpoint", "test", "agree"};
           }),
      // Needs --move-library: the dependent-option check after parsing says so.
      flag("confirm",
           "With --move-library: really move it. Without it you're only told how many meetings would move, how "
           "much, and from where to where"),
  };
}

}  // namespace quorvel::cli::table

namespace quorvel::cli {

std::expected<commands::SetupArgs, ParseError> Command::setup_from_arg_matches(const Matches& setup,
                                                                               const Matches& root) {
  table::Reader r(setup);
  commands::SetupArgs args{
      r.opt_path("library"), r.opt_text("lang"),     r.opt_text("mode"),         r.opt_text("agent"),
      r.opt_text("model"),   r.opt_text("effort"),   r.opt_text("endpoint"),     r.flag("test"),
      r.flag("agree"),       r.flag("accept_terms"), r.opt_path("move_library"), r.flag("confirm")};
  if (!args.library) args.library = table::Reader(root).opt_path("library");
  if (r.error()) return std::unexpected(*r.error());
  return args;
}

}  // namespace quorvel::cli
